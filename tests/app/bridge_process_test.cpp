// The running program as a lab page and the user's settings page meet it:
// browser admission and malformed messages on the program's own bridge, older
// settings files, and where a proxy password may end up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/program_fixture.h"
#include "base/json.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fendix::testing::Page;
using fendix::testing::Refusal;
using fendix::testing::Upgrade;
using namespace std::chrono_literals;

// Runs the real program on a profile under root_. A test calls start() before anything else,
// because it launches the process and fills pages_, the address that call() posts to.
class BridgeProcessTest : public ProgramTest {
 protected:
  // Starts the program on `profile` and returns its GetState.
  json::Value start(const fs::path& profile, Env extra = {}) {
    Env e = env(profile.string());
    // Entries of `extra` are written after the common ones, so a test can replace a variable as
    // well as add one.
    for (auto& [k, v] : extra) e[k] = v;
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    pages_ = page_address(*app_);
    return call("GetState", "[]");
  }

  // `args` is the JSON text of the argument array, "[]" for none. A wrong status or an unreadable
  // body fails the test without stopping it: the caller then gets a null value and goes on.
  json::Value call(const std::string& method, const std::string& args) {
    HttpReply reply = post_call(pages_, "/call/Desktop/" + method, args);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value.value_or(json::Value());
  }

  void TearDown() override {
    // app_ is null when a test never reached start(). Otherwise every test here also checks that
    // SIGTERM ends the program with status 0 within 30 seconds, before the base fixture takes its
    // own things down.
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
    ProgramTest::TearDown();
  }

  std::unique_ptr<ChildProcess> app_;
  std::string pages_;
};

TEST_F(BridgeProcessTest, AdmitsOnlyAllowedPagesAndSurvivesMalformedMessages) {
  json::Value state = start(root_ / "profile", {{"ORVANE_FENDIX_ALLOWED_ORIGINS",
                                                 "http://localhost:5173"}});
  ASSERT_TRUE(state.get("bridge").get("running").as_bool()) << json::write(state);
  const std::string bridge = json::text_of(state.get("bridge"), "address");
  const std::string port = bridge.substr(bridge.rfind(':') + 1);

  // Replaces the whole origin list of an upgrade and leaves its other fields at their defaults, so
  // a refused row is refused for its origins. An empty list stands for a request with no origin.
  auto origins = [](std::vector<std::string> list) {
    Upgrade u;
    u.origins = std::move(list);
    return u;
  };
  Upgrade foreign_host;
  foreign_host.host = "example.org:" + port;
  Upgrade other_path;
  other_path.target = "/ws";
  struct Case {
    const char* what;
    Upgrade upgrade;
    bool admitted;
  } cases[] = {
      {"vendor origin", origins({"https://orvane.ru"}), true},
      {"vendor subdomain with a port", origins({"https://lab.orvane.ru:8443"}), true},
      {"vendor origin over http", origins({"http://orvane.ru"}), false},
      {"loopback origin from the environment", origins({"http://localhost:5173"}), true},
      {"the same host on another port", origins({"http://localhost:5174"}), false},
      {"two origin lines", origins({"https://orvane.ru", "https://orvane.ru"}), false},
      {"no origin", origins({}), false},
      {"foreign host name", foreign_host, false},
      {"another path", other_path, false},
  };
  for (const Case& c : cases) {
    Refusal refusal;
    // The page lives for one turn of the loop. None of the admitted ones is left when the browsers
    // are counted further down.
    auto page = Page::open(bridge, c.upgrade, &refusal);
    EXPECT_EQ(page != nullptr, c.admitted) << c.what;
    if (!c.admitted) {
      // Each refusal has the same status and text, whichever of origin, host or path was wrong.
      EXPECT_EQ(refusal.status, 403) << c.what;
      EXPECT_EQ(refusal.body, "локальное подключение запрещено") << c.what;
    }
  }

  auto page = Page::open(bridge);
  ASSERT_NE(page, nullptr);
  // The first and last are valid JSON but not objects, and the middle one is two objects in one
  // message. Each must get an error reply, not a closed connection.
  for (const char* bad : {"null", "{}{}", "[1]"}) {
    ASSERT_TRUE(page->send(bad));
    json::Value reply = page->receive_json();
    EXPECT_EQ(json::text_of(reply, "cmd"), "error") << bad;
    EXPECT_EQ(json::text_of(reply, "mess"), "Некорректная команда агента") << bad;
  }
  // Still open: the next command is answered.
  ASSERT_TRUE(page->send(R"({"cmd":"getStatus"})"));
  EXPECT_EQ(json::text_of(page->receive_json(), "cmd"), "changeStatus");
  // Just the page opened after the table counts. The malformed messages must not have dropped it,
  // nor may pages of the loop linger.
  EXPECT_EQ(call("GetState", "[]").get("bridge").get("browsers").to_int64(), 1);

  // One byte over the limit ends the connection.
  page->send(std::string(1'048'577, ' '));
  EXPECT_EQ(page->receive(10s).kind, fendix::testing::Received::Kind::ended);
}

TEST_F(BridgeProcessTest, OlderSettingsWithOneProxyAddressReadAsEnabledProxy) {
  fs::path folder = root_ / "profile" / "OrvaneFendix";
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before start() launches the program that reads it.
  std::ofstream(folder / "settings.json") << R"({"proxy":"http://proxy.lab.local"})";

  json::Value settings = start(root_ / "profile").get("settings");
  EXPECT_EQ(settings.get("proxyEnabled"), json::Value(true)) << json::write(settings);
  EXPECT_EQ(json::text_of(settings, "proxyProtocol"), "http");
  EXPECT_EQ(json::text_of(settings, "proxyHost"), "proxy.lab.local");
  // The old address names no port, so 80 has to come from its http scheme.
  EXPECT_EQ(json::text_of(settings, "proxyPort"), "80");
}

TEST_F(BridgeProcessTest, ProxyPasswordNeverReachesAFile) {
  // The process ID makes the value differ between runs, and the Cyrillic part makes it differ from
  // its own escaped form. That is why the plain "Pa55" is searched for as well below.
  const std::string password = "Pa55-секрет-" + std::to_string(::getpid());
  json::Value state = start(root_ / "profile");
  // The edit starts from the settings the program returned, so fields this test doesn't name go
  // back as they came.
  json::Value settings = state.get("settings");
  settings.set("proxyEnabled", true);
  settings.set("proxyProtocol", "http");
  settings.set("proxyHost", "127.0.0.1");
  settings.set("proxyPort", "3128");
  settings.set("proxyAuth", true);
  settings.set("proxyUsername", "lab");
  settings.set("proxyPassword", password);
  // A call takes an array of arguments, and SaveSettings gets the settings object as its one
  // element.
  json::Value args;
  args.push(settings);
  call("SaveSettings", json::write(args));

  json::Value saved = call("GetState", "[]").get("settings");
  EXPECT_EQ(saved.get("proxyPasswordSaved"), json::Value(true)) << json::write(saved);
  // The field must be missing altogether, not merely blank: the page learns from
  // proxyPasswordSaved that a password exists.
  EXPECT_EQ(saved.find("proxyPassword"), nullptr);

  // Every file the program may have written: the profile and the user's data
  // folder, where the sealed password store lives.
  int files = 0;
  // The iterator throws when a folder is missing, so a data folder the program never created fails
  // the test instead of being skipped.
  for (const fs::path& top : {root_ / "profile", root_ / "data"}) {
    for (const auto& item : fs::recursive_directory_iterator(top)) {
      if (!item.is_regular_file()) continue;
      ++files;
      std::ifstream in(item.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(bytes.find(password), std::string::npos) << item.path();
      EXPECT_EQ(bytes.find("Pa55"), std::string::npos) << item.path();
    }
  }
  // The settings file and the sealed password at least.
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace orvane::testing
