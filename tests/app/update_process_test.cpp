// The running program against a fake update host over HTTPS: what the page
// is offered, what it is refused, and that an installation which cannot go on
// gives the bridge back and leaves nothing in the temporary folder. Tests
// that go past the offer run a copy of the program in a folder of their own
// that a plain user owns, as an unpacked copy would be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/child_process.h"
#include "app/program_fixture.h"
#include "base/json.h"
#include "fakes/update_feed.h"
#include "fendix/bridge/bridge_test_client.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fakes::UpdateFeed;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class UpdateProcessTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    server_ = fakes::HttpServer::start({.tls = true});
    feed_.emplace(*server_, std::string(32, '\x44'));
    feed_->publish("3.1.0", "Новые справочники ФГИС", std::string(70000, 'd'));
    std::ofstream(root_ / "ca.pem") << server_->ca_pem();
    fs::create_directory(root_ / "tmp");
  }

  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
    app_.reset();
    ProgramTest::TearDown();
  }

  // The program from the build, or a copy that a plain user owns.
  void start(bool own_copy) {
    std::string path = program("fendix");
    if (own_copy) {
      const fs::path folder = root_ / "app";
      fs::create_directory(folder);
      fs::copy_file(path, folder / "orvane-fendix");
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown((folder / "orvane-fendix").c_str(), kNobody, kNobody), 0);
      path = (folder / "orvane-fendix").string();
    }
    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_UPDATE_FEED"] = feed_->feed_url();
    e["ORVANE_FENDIX_UPDATE_KEY"] = feed_->public_key();
    e["ORVANE_FENDIX_CA_FILE"] = (root_ / "ca.pem").string();
    e["TMPDIR"] = (root_ / "tmp").string();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{path}, e);
    pages_ = page_address(*app_);
    ASSERT_FALSE(pages_.empty());
  }

  HttpReply call(const std::string& method, const std::string& args = "[]") {
    return post_call(pages_, "/call/Desktop/" + method, args);
  }
  json::Value state(const std::string& method = "GetUpdates", const std::string& args = "[]") {
    HttpReply r = call(method, args);
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    return json::parse(r.body).value_or(json::Value());
  }
  // The state once its phase has left `passing` (or after 30 seconds).
  json::Value settled(std::set<std::string> passing = {"idle", "checking"}) {
    json::Value s;
    for (int i = 0; i < 300; ++i) {
      s = state();
      if (!passing.contains(json::text_of(s, "phase"))) break;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  std::unique_ptr<fakes::HttpServer> server_;
  std::optional<UpdateFeed> feed_;
  std::unique_ptr<ChildProcess> app_;
  std::string pages_;
};

TEST_F(UpdateProcessTest, ChecksTheFeedAtStartAndOnRequest) {
  start(false);
  // Served to a browser, the program checks at once.
  json::Value s = settled();
  EXPECT_EQ(json::text_of(s, "phase"), "available") << json::write(s);
  EXPECT_EQ(json::text_of(s, "message"), "Доступно обновление.");
  EXPECT_EQ(json::text_of(s, "version"), "3.1.0");
  EXPECT_EQ(json::text_of(s, "notes"), "Новые справочники ФГИС");
  EXPECT_EQ(s.get("check"), json::Value(true));

  struct Case {
    std::string version;
    UpdateFeed::Fault fault;
    std::string phase, message;
  };
  const Case cases[] = {
      {"3.0.5", UpdateFeed::Fault::none, "current", "Установлена последняя версия."},
      {"3.0.4", UpdateFeed::Fault::none, "current", "Установлена последняя версия."},
      {"3.1.0", UpdateFeed::Fault::wrong_signature, "error",
       "Подпись описания обновления Fendix не подтверждена"},
      {"3.1.0", UpdateFeed::Fault::redirect, "error",
       "Сервер обновлений Fendix вернул перенаправление. Требуется прямой HTTPS-адрес"},
      {"3.0.10", UpdateFeed::Fault::none, "available", "Доступно обновление."},
  };
  for (const auto& c : cases) {
    feed_->publish(c.version, "", "package");
    feed_->set_fault(c.fault);
    json::Value started = state("CheckUpdates");
    EXPECT_EQ(json::text_of(started, "phase"), "checking") << c.version;
    s = settled();
    EXPECT_EQ(json::text_of(s, "phase"), c.phase) << c.version;
    EXPECT_EQ(json::text_of(s, "message"), c.message) << c.version;
    EXPECT_EQ(json::text_of(s, "version"), c.phase == "available" ? c.version : "") << c.version;
  }

  // The setting is kept across starts, and off means no check at start.
  EXPECT_EQ(state("SetUpdates", "[false]").get("check"), json::Value(false));
  std::ifstream in(root_ / "profile" / "OrvaneFendix" / "updates.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"check\":false}\n");
}

TEST_F(UpdateProcessTest, ACopyTheSystemInstalledIsOnlyOffered) {
  start(false);  // the build's output belongs to root, as a .deb's files do
  json::Value s = settled();
  ASSERT_EQ(json::text_of(s, "phase"), "available") << json::write(s);
  EXPECT_EQ(s.get("systemPackage"), json::Value(true));
  HttpReply r = call("InstallUpdate", "[\"3.1.0\"]");
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.body.find("системным менеджером пакетов"), std::string::npos) << r.body;
  EXPECT_EQ(json::text_of(state(), "phase"), "available");
}

TEST_F(UpdateProcessTest, AnInstallationThatCannotStartGivesTheBridgeBack) {
  start(true);
  json::Value s = settled();
  ASSERT_EQ(json::text_of(s, "phase"), "available") << json::write(s);
  EXPECT_EQ(s.get("systemPackage"), json::Value(false));

  for (const char* wrong : {"[\"3.1.1\"]", "[\"3.1\"]"}) {
    HttpReply r = call("InstallUpdate", wrong);
    EXPECT_NE(r.status, 200) << wrong;
    EXPECT_NE(r.body.find("Проверьте доступную версию и подтвердите обновление ещё раз"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(json::text_of(state(), "phase"), "available");

  EXPECT_EQ(json::text_of(state("InstallUpdate", "[\"3.1.0\"]"), "phase"), "downloading");
  s = settled({"downloading", "waiting", "installing"});
  EXPECT_EQ(json::text_of(s, "phase"), "failed") << json::write(s);
  EXPECT_EQ(json::text_of(s, "version"), "");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

  // The reservation was given back: a command is judged on its own merits,
  // not refused for an installation.
  const std::string bridge = json::text_of(state("GetState").get("bridge"), "address");
  fendix::testing::Upgrade upgrade;
  upgrade.origins = {"https://orvane.ru"};
  auto page = fendix::testing::Page::open(bridge, upgrade);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->send(R"({"cmd":"getDrafts","messID":"1"})"));
  const std::string reply = json::write(page->receive_json(10s));
  EXPECT_EQ(reply.find("устанавливает обновление"), std::string::npos) << reply;
  EXPECT_NE(reply.find("подключитесь"), std::string::npos) << reply;
}

TEST_F(UpdateProcessTest, ClosingDuringASlowDownloadEndsAtOnceAndLeavesNothing) {
  start(true);
  ASSERT_EQ(json::text_of(settled(), "phase"), "available");
  feed_->set_fault(UpdateFeed::Fault::slow_package);
  EXPECT_EQ(json::text_of(state("InstallUpdate", "[\"3.1.0\"]"), "phase"), "downloading");
  // The package has begun to arrive in the temporary folder.
  for (int i = 0; i < 100 && fs::is_empty(root_ / "tmp"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(fs::is_empty(root_ / "tmp"));
  std::this_thread::sleep_for(1500ms);

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait_exit(5s), 0) << app_->stderr_text();
  app_.reset();
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"))
      << fs::begin(fs::directory_iterator(root_ / "tmp"))->path();
}

}  // namespace
}  // namespace orvane::testing
