// The update controller against a fake update host over HTTPS, with the
// bridge's reservation, the installer and the quit played by the test: the
// phases an installation passes, what it waits for, and what a failure or a
// stop gives back.
#include "fendix/desktop/internal/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "fakes/update_feed.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::UpdateFeed;

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fakes::HttpServer::start({.tls = true});
    feed_.emplace(*server_, std::string(32, '\x55'));
    feed_->publish("3.1.0", "Заметки", std::string(50000, 'z'));
    std::ofstream(dir_ / "ca.pem") << server_->ca_pem();
    fs::create_directory(dir_ / "tmp");
  }
  void TearDown() override {
    if (c_) c_->stop();
  }

  UpdateDeps deps() {
    UpdateDeps d;
    d.current = "3.0.5";
    d.feed_url = feed_->feed_url();
    d.public_key = feed_->public_key();
    d.settings_file = dir_ / "updates.json";
    d.temp_root = dir_ / "tmp";
    d.client = [ca = (dir_ / "ca.pem").string()] {
      return net::HttpClient::create({.proxy_from_environment = false, .ca_file = ca});
    };
    d.reserve_restart = [this] {
      ++reserve_calls_;
      return free_.load();
    };
    d.release_restart = [this] { ++released_; };
    d.launch = [this](const fs::path& package, const std::string& version,
                      const crypto::Digest& digest) -> Result<void> {
      launched_version_ = version;
      launched_digest_ = digest;
      launched_existed_ = fs::exists(package);
      if (!launch_ok_) return fail("помощник не принял пакет");
      return ok();
    };
    d.quit = [this] { quit_ = true; };
    return d;
  }

  void start(UpdateDeps d) {
    c_ = UpdateController::create(std::move(d));
    c_->first_run();
  }
  // The state once its phase is not one of `passing` (or after 20 s).
  UpdateState settled(std::set<std::string> passing) {
    UpdateState s;
    for (int i = 0; i < 400; ++i) {
      s = c_->get();
      if (!passing.contains(s.phase)) break;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  UpdateState available() {
    UpdateState s = settled({"idle", "checking"});
    EXPECT_EQ(s.phase, "available") << s.message;
    return s;
  }

  orvane::testing::TempDir dir_{"updates"};
  std::unique_ptr<fakes::HttpServer> server_;
  std::optional<UpdateFeed> feed_;
  std::shared_ptr<UpdateController> c_;
  std::atomic<bool> free_ = true;
  std::atomic<int> reserve_calls_ = 0;
  std::atomic<int> released_ = 0;
  std::atomic<bool> quit_ = false;
  bool launch_ok_ = true;
  std::string launched_version_;
  crypto::Digest launched_digest_{};
  bool launched_existed_ = false;
};

TEST_F(UpdatesTest, InstallationWaitsForTheReservationThenHandsOverAndQuits) {
  free_ = false;
  start(deps());
  available();
  ASSERT_TRUE(c_->install("3.1.0"));
  UpdateState s = settled({"downloading"});
  ASSERT_EQ(s.phase, "waiting") << s.message;
  EXPECT_EQ(s.message, "Обновление готово. Дожидаемся завершения обмена с ФГИС.");
  // A check asked for meanwhile changes nothing.
  EXPECT_EQ(c_->check_now().phase, "waiting");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c_->get().phase, "waiting");
  EXPECT_GE(reserve_calls_.load(), 3) << "the reservation is asked for again every 300 ms";

  free_ = true;
  s = settled({"waiting", "installing"});
  EXPECT_EQ(s.phase, "restarting");
  EXPECT_EQ(s.message, "Перезапускаем Fendix.");
  EXPECT_EQ(launched_version_, "3.1.0");
  EXPECT_EQ(launched_digest_, crypto::sha256(std::string(50000, 'z')));
  EXPECT_TRUE(launched_existed_);
  for (int i = 0; i < 100 && !quit_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quit_);
  EXPECT_EQ(released_.load(), 0);
  c_->stop();
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(UpdatesTest, AFailedLaunchGivesTheBridgeBack) {
  launch_ok_ = false;
  start(deps());
  available();
  ASSERT_TRUE(c_->install("3.1.0"));
  UpdateState s = settled({"downloading", "waiting", "installing"});
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.message, "помощник не принял пакет");
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(released_.load(), 1);
  EXPECT_FALSE(quit_);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // A failed installation may be checked for again.
  EXPECT_EQ(c_->check_now().phase, "checking");
}

TEST_F(UpdatesTest, StopEndsAWaitOrASlowDownloadAtOnce) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow download" : "waiting for the reservation");
    free_ = false;
    feed_->set_fault(slow ? UpdateFeed::Fault::slow_package : UpdateFeed::Fault::none);
    start(deps());
    available();
    ASSERT_TRUE(c_->install("3.1.0"));
    if (!slow) {
      ASSERT_EQ(settled({"downloading"}).phase, "waiting");
    }
    if (slow) std::this_thread::sleep_for(1500ms);
    const auto before = std::chrono::steady_clock::now();
    c_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(c_->get().phase, "failed");
    EXPECT_FALSE(quit_);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    c_.reset();
  }
}

TEST_F(UpdatesTest, InstallIsRefusedUnlessTheOfferedVersionIsConfirmed) {
  feed_->publish("3.0.5", "", "x");
  start(deps());
  ASSERT_EQ(settled({"idle", "checking"}).phase, "current");
  auto r = c_->install("3.0.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Проверьте доступную версию и подтвердите обновление ещё раз");

  feed_->publish("3.1.0", "", "x");
  c_->check_now();
  available();
  for (const char* v : {"3.1.1", "3.1.0 ", ""}) {
    r = c_->install(v);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(c_->get().phase, "available") << v;
  }

  // A copy the system's package manager owns is only offered the version.
  c_->stop();
  UpdateDeps d = deps();
  d.system_package = true;
  start(std::move(d));
  EXPECT_TRUE(available().system_package);
  r = c_->install("3.1.0");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("системным менеджером пакетов"), std::string::npos);
  EXPECT_EQ(c_->get().phase, "available");
}

TEST_F(UpdatesTest, TheCheckSettingAndADisabledBuild) {
  struct Case {
    std::string file;  // updates.json; empty: none
    std::string phase, message;
    bool check;
  };
  const Case cases[] = {
      {"", "available", "Доступно обновление.", true},
      {"{\"check\":false}", "idle", "", false},
      {"{\"check\":\"no\"}", "error",
       "Не удалось прочитать настройку проверки обновлений. Сохраните её заново.", false},
      {"{\"check\":", "error",
       "Не удалось прочитать настройку проверки обновлений. Сохраните её заново.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(dir_ / "updates.json");
    if (!c.file.empty()) std::ofstream(dir_ / "updates.json") << c.file;
    UpdateDeps d = deps();
    // With checks off the daily task, made quick here, starts none either.
    d.check_every = 100ms;
    start(std::move(d));
    UpdateState s;
    if (c.phase == "idle") {
      std::this_thread::sleep_for(500ms);
      s = c_->get();
    } else {
      s = settled({"idle", "checking"});
    }
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.check, c.check);
    c_->stop();
  }

  // Switching checks on writes the file and starts a check.
  std::ofstream(dir_ / "updates.json") << "{\"check\":false}";
  start(deps());
  auto s = c_->set(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, "checking");
  std::ifstream in(dir_ / "updates.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"check\":true}\n");
  c_->stop();

  for (auto edit : {+[](UpdateDeps& d) { d.current.clear(); },
                    +[](UpdateDeps& d) { d.public_key = " \n"; },
                    +[](UpdateDeps& d) { d.feed_url.clear(); }}) {
    UpdateDeps d = deps();
    edit(d);
    start(std::move(d));
    EXPECT_EQ(c_->get().phase, "disabled");
    EXPECT_EQ(c_->check_now().message, "В этой сборке проверка обновлений недоступна.");
    c_->stop();
  }
}

}  // namespace
}  // namespace orvane::fendix
