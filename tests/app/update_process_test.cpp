// The running program against a fake update host over HTTPS: what the page
// is offered, what it is refused, and that an installation which cannot go on
// gives the bridge back and leaves nothing in the temporary folder. Tests
// that go past the offer run a copy of the program in a folder of their own
// that a plain user owns, as an unpacked copy would be. A ready installation
// waits for the pages of the lab server: while one runs a command, for a
// short quiet period after its last reply, and while one is expected to send
// protocols next; a page that goes away is no longer waited for.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "app/lab_page_connect.h"
#include "app/program_fixture.h"
#include "base/json.h"
#include "fakes/labsim.h"
#include "fakes/update_feed.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fakes::UpdateFeed;
using namespace std::chrono_literals;

constexpr uid_t kNobodyUid = 65534;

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

  // The program from the build, or a copy that a plain user owns; with `sim`,
  // talking to its FGIS and taking pages of its lab server.
  void start(bool own_copy, fakes::LabSim* sim = nullptr) {
    std::string path = program("fendix");
    if (own_copy) {
      const fs::path folder = root_ / "app";
      fs::create_directory(folder);
      fs::copy_file(path, folder / "orvane-fendix");
      ASSERT_EQ(::chown(folder.c_str(), kNobodyUid, kNobodyUid), 0);
      ASSERT_EQ(::chown((folder / "orvane-fendix").c_str(), kNobodyUid, kNobodyUid), 0);
      path = (folder / "orvane-fendix").string();
    }
    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_UPDATE_FEED"] = feed_->feed_url();
    e["ORVANE_FENDIX_UPDATE_KEY"] = feed_->public_key();
    e["ORVANE_FENDIX_CA_FILE"] = (root_ / "ca.pem").string();
    e["TMPDIR"] = (root_ / "tmp").string();
    if (sim) {
      e["ORVANE_FENDIX_FGIS_BASE"] = sim->fgis_base();
      e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = sim->lab_origin();
    }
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

  std::string phase() { return json::text_of(state(), "phase"); }

  // How long the phase stays `held` from now on, polled closely; gives up
  // after `limit`.
  std::chrono::milliseconds time_in(const std::string& held, std::chrono::milliseconds limit) {
    const auto from = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - from);
    };
    while (phase() == held && elapsed() < limit) std::this_thread::sleep_for(20ms);
    return elapsed();
  }

  // Whether the phase is `held` at every look for `span`.
  bool stays(const std::string& held, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      const std::string now = phase();
      if (now != held) {
        ADD_FAILURE() << "phase " << now << " instead of " << held;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  json::Value bridge_state() { return state("GetState").get("bridge"); }

  // Checked for and found, the update is ready to be installed by a copy
  // that may replace itself; a lab page is connected through the bridge.
  std::unique_ptr<fendix::testing::Page> ready_with_page() {
    sim_ = fakes::LabSim::start();
    start(true, sim_.get());
    if (HasFatalFailure()) return nullptr;
    const json::Value s = settled();
    EXPECT_EQ(json::text_of(s, "phase"), "available") << json::write(s);
    bridge_ = json::text_of(bridge_state(), "address");
    EXPECT_FALSE(bridge_.empty());
    auto page = connect_lab_page(bridge_, *sim_);
    EXPECT_NE(page, nullptr);
    return page;
  }

  // Installs, and sees the download done and the installation waiting.
  void install_and_wait() {
    EXPECT_EQ(json::text_of(state("InstallUpdate", "[\"3.1.0\"]"), "phase"), "downloading");
    const json::Value s = settled({"downloading"});
    EXPECT_EQ(json::text_of(s, "phase"), "waiting") << json::write(s);
  }

  // Once past waiting, the installer's hand-over fails (the fake host's
  // package is no Debian package), leaves no stage beside the program and
  // gives the bridge back.
  void expect_failed_hand_over() {
    const json::Value s = settled({"waiting", "installing"});
    EXPECT_EQ(json::text_of(s, "phase"), "failed") << json::write(s);
    EXPECT_TRUE(json::text_of(s, "message").starts_with("Не удалось подготовить копию пакета: "))
        << json::write(s);
    for (const auto& e : fs::directory_iterator(root_ / "app")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".orvane-fendix-update-")) << e.path();
    }
  }

  static bool drafts_loaded(const json::Value& m) {
    return json::text_of(m, "cmd") == "getDrafts" && json::text_of(m, "status") == "loaded";
  }

  std::unique_ptr<fakes::HttpServer> server_;
  std::unique_ptr<fakes::LabSim> sim_;  // for the tests with a lab page
  std::string bridge_;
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
  settled({"downloading"});
  expect_failed_hand_over();
  s = state();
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

TEST_F(UpdateProcessTest, WaitsForARunningCommandAndGoesOnWhenItsPageLeaves) {
  auto page = ready_with_page();
  ASSERT_NE(page, nullptr);
  // FGIS answers the draft list only after a long while: the command runs
  // for as long as the test needs.
  sim_->fgis().fault("POST", "/api/v1/rpi/common/showcases/get", {.delay = 20s});
  ASSERT_TRUE(page->send(R"({"cmd":"getDrafts","messID":"d1"})"));
  ASSERT_TRUE(fendix::testing::eventually(
      [&] { return json::text_of(bridge_state(), "activeJobs") == "1"; }, 10s));

  install_and_wait();
  EXPECT_TRUE(stays("waiting", 2500ms));
  EXPECT_EQ(json::text_of(bridge_state(), "activeJobs"), "1");

  // Nobody is left to deliver to: no quiet period is owed to a page that
  // has gone.
  page->drop();
  const auto delay = time_in("waiting", 10s);
  RecordProperty("leftWaitingAfterDisconnectMs", static_cast<int>(delay.count()));
  std::cout << "left waiting " << delay.count() << " ms after the page disconnected\n";
  EXPECT_LT(delay, 1500ms) << "still waiting long after the page left";
  expect_failed_hand_over();

  // The bridge is given back: a new page connects and its command is done.
  sim_->fgis().clear_faults();
  auto next = connect_lab_page(bridge_, *sim_);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->send(R"({"cmd":"getDrafts","messID":"d2"})"));
  json::Value reply;
  for (int i = 0; i < 10 && !drafts_loaded(reply); ++i) {
    reply = next->receive_json(30s);
    ASSERT_NE(json::text_of(reply, "cmd"), "error") << json::write(reply);
  }
  EXPECT_TRUE(drafts_loaded(reply)) << json::write(reply);
}

TEST_F(UpdateProcessTest, WaitsAQuietPeriodAfterACommandItsPageStaysFor) {
  auto page = ready_with_page();
  ASSERT_NE(page, nullptr);
  sim_->fgis().fault("POST", "/api/v1/rpi/common/showcases/get", {.delay = 4s});
  ASSERT_TRUE(page->send(R"({"cmd":"getDrafts","messID":"d1"})"));
  ASSERT_TRUE(fendix::testing::eventually(
      [&] { return json::text_of(bridge_state(), "activeJobs") == "1"; }, 10s));
  install_and_wait();

  json::Value reply;
  for (int i = 0; i < 10 && !drafts_loaded(reply); ++i) reply = page->receive_json(30s);
  ASSERT_TRUE(drafts_loaded(reply)) << json::write(reply);
  const auto ended = std::chrono::steady_clock::now();

  // The page that just got its drafts may still act on them.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(phase(), "waiting");
  time_in("waiting", 10s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - ended);
  RecordProperty("leftWaitingAfterReplyMs", static_cast<int>(waited.count()));
  std::cout << "left waiting " << waited.count() << " ms after the last reply\n";
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 5s);
  expect_failed_hand_over();
}

TEST_F(UpdateProcessTest, WaitsForAPageThatIsToSendProtocolsNext) {
  auto page = ready_with_page();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->send(
      R"({"cmd":"updateAddress","messID":"a1","next":"sendProt","list":[501]})"));
  json::Value last;
  for (int i = 0; i < 20 && !last.find("nextFunc"); ++i) {
    last = page->receive_json(30s);
    ASSERT_FALSE(last.is_null());
  }
  ASSERT_EQ(json::text_of(last, "nextFunc"), "sendProt") << json::write(last);
  ASSERT_TRUE(fendix::testing::eventually(
      [&] { return json::text_of(bridge_state(), "activeJobs") == "0"; }, 10s));

  install_and_wait();
  // Well past the quiet period, the page is still expected to send.
  EXPECT_TRUE(stays("waiting", 3500ms));

  page->drop();
  const auto delay = time_in("waiting", 10s);
  RecordProperty("leftWaitingAfterDisconnectMs", static_cast<int>(delay.count()));
  std::cout << "left waiting " << delay.count() << " ms after the page disconnected\n";
  EXPECT_LT(delay, 1500ms);
  expect_failed_hand_over();
}

}  // namespace
}  // namespace orvane::testing
