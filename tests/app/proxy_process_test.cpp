// The running program behind real proxies: the settings page's proxy check
// through the page server, and a lab page's whole connect carried by each
// kind of proxy once the settings are saved, with the proxy's password seen
// by the proxy and by no file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/program_fixture.h"
#include "base/json.h"
#include "fakes/labsim.h"
#include "fakes/proxy_servers.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fakes::ProxyKind;
using fakes::ProxyServer;
using fendix::testing::Page;
using fendix::testing::Upgrade;
using namespace std::chrono_literals;

// Drives a child process of the program over two channels: HTTP calls to its page server and a lab
// page's connection to its bridge. SetUp starts the simulator and proxies first, then learns the
// page server's address from the child's log and the bridge's from GetState, so call() works only
// once the former is known. One index ties proxies_, passwords_ and settings() together, and the
// tests compare the program's answers with the visits each proxy recorded.
constexpr std::string_view kUser = "lab-user";

class ProxyProcessTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    sim_ = fakes::LabSim::start({.tls = true});
    // FGIS asks a caller without a token to log in.
    sim_->fgis().answer("HEAD", "/lk/api/account", 401, "");
    // Every proxy asks for a login; each its own password.
    for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks5}) {
      // The kind's number keeps the passwords apart, so one proxy's login would not pass at
      // another. The shared "Pr0xy" prefix is searched for in the files at the end of the second
      // test.
      const std::string password =
          "Pr0xy-" + std::to_string(static_cast<int>(kind)) + "-" + std::to_string(::getpid());
      proxies_.push_back(
          ProxyServer::start({.kind = kind, .username = std::string(kUser), .password = password}));
      passwords_.push_back(password);
    }
    // The program trusts the simulator's two servers and the HTTPS proxy.
    const fs::path roots = root_ / "roots.pem";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is started. Index 1 is the HTTPS proxy, by the order of the loop
    // above.
    std::ofstream(roots) << sim_->fgis().ca_pem() << sim_->lab().ca_pem() << proxies_[1]->ca_pem();

    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_FGIS_BASE"] = sim_->fgis_base();
    e["ORVANE_FENDIX_CA_FILE"] = roots.string();
    e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = sim_->lab_origin();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    pages_ = page_address(*app_);
    ASSERT_FALSE(pages_.empty());
    json::Value state = call("GetState").value_or(json::Value());
    bridge_ = json::text_of(state.get("bridge"), "address");
    ASSERT_FALSE(bridge_.empty()) << json::write(state);
  }

  // GoogleTest runs this even after a SetUp that stopped early, hence the test of app_. The
  // program ends before the proxies and the simulator it talks to, and must exit with 0.
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
    app_.reset();
    proxies_.clear();
    sim_.reset();
    ProgramTest::TearDown();
  }

  // The call's result, or its error text.
  Result<json::Value> call(const std::string& method, const json::Value& arg = json::Value()) {
    // The body is the argument list: "[]" without an argument, "[{...}]" with one. A null argument
    // counts as none.
    json::Value args = json::Array{};
    if (!arg.is_null()) args.push(arg);
    HttpReply reply = post_call(pages_, "/call/Desktop/" + method, json::write(args));
    auto body = json::parse(reply.body);
    // Parsing comes before the status test because a refused call carries its text as JSON under
    // "error". A body that is not JSON is reported whole with its status.
    if (!body) return fail("unreadable reply " + std::to_string(reply.status) + ": " + reply.body);
    if (reply.status != 200) return fail(json::text_of(*body, "error"));
    return *body;
  }
  std::string check(const json::Value& settings) {
    auto r = call("CheckProxy", settings);
    return r ? "passed" : r.error().message();
  }

  // The settings page's record for proxy `i`, with or without its login.
  json::Value settings(size_t i, bool auth, std::string password = "") const {
    const std::string url = proxies_[i]->url();
    json::Value s = json::Object{};
    s.set("proxyEnabled", true);
    s.set("proxyProtocol", url.substr(0, url.find("://")));
    s.set("proxyHost", "127.0.0.1");
    s.set("proxyPort", std::to_string(proxies_[i]->port()));
    s.set("proxyAuth", auth);
    if (auth) s.set("proxyUsername", kUser);
    // An empty password leaves the key out altogether, which is how the second test asks for the
    // stored one.
    if (!password.empty()) s.set("proxyPassword", password);
    return s;
  }

  std::unique_ptr<fakes::LabSim> sim_;
  std::vector<std::unique_ptr<ProxyServer>> proxies_;  // http, https, socks5
  std::vector<std::string> passwords_;
  std::unique_ptr<ChildProcess> app_;
  std::string pages_, bridge_;
};

// The steps share one program and the same proxies, so a scripted fault lasts until the next
// script() call on that proxy.
TEST_F(ProxyProcessTest, CheckProxyJudgesWhatTheProxyAndFgisAnswered) {
  ProxyServer& http = *proxies_[0];
  EXPECT_EQ(check(settings(0, false)),
            "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите "
            "логин и пароль");
  EXPECT_EQ(check(settings(0, true, "wrong")),
            "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
  EXPECT_EQ(http.visits().back().username, kUser);
  EXPECT_EQ(http.visits().back().password, "wrong");

  http.script({.connect_status = 502});
  EXPECT_EQ(check(settings(0, true, passwords_[0])), "ФГИС недоступна через прокси (HTTP 502)");
  // Clears the 502, which the loop below would otherwise still meet at index 0.
  http.script({});
  // A refusal by FGIS itself counts as passed: its answer shows that the proxy let the request
  // through.
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    sim_->fgis().fault("*", "/lk/api/account", {.status = status});
    for (size_t i = 0; i < proxies_.size(); ++i) {
      SCOPED_TRACE(proxies_[i]->url());
      EXPECT_EQ(check(settings(i, true, passwords_[i])), "passed");
    }
  }

  ProxyServer& socks = *proxies_[2];
  socks.script({.refuse_methods = true});
  EXPECT_EQ(check(settings(2, true, passwords_[2])),
            "Прокси SOCKS5 отклонил предложенные способы авторизации");
  socks.script({.refuse_login = true});
  EXPECT_EQ(check(settings(2, true, passwords_[2])), "Прокси SOCKS5 отклонил логин или пароль");

  http.script({.silent = true});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(settings(0, true, passwords_[0])), "Истекло время проверки ФГИС через прокси");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the check waited for an answer instead of failing early, the upper
  // one that its time limit held.
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 20s);

  // Nothing was stored by any check.
  EXPECT_FALSE(fs::exists(root_ / "profile" / "settings.json"));
}

// One program runs through all the rounds, so from the second on a save must also move it off the
// previous proxy.
TEST_F(ProxyProcessTest, EachProxyCarriesAWholeConnectAndThePasswordStaysSealed) {
  for (size_t i = 0; i < proxies_.size(); ++i) {
    ProxyServer& proxy = *proxies_[i];
    SCOPED_TRACE(proxy.url());
    auto saved = call("SaveSettings", settings(i, true, passwords_[i]));
    ASSERT_TRUE(saved) << saved.error().message();
    json::Value state = call("GetState").value_or(json::Value());
    EXPECT_EQ(state.get("settings").get("proxyPasswordSaved"), json::Value(true))
        << json::write(state);
    // The check needs no password typed again: the stored one serves.
    EXPECT_EQ(check(settings(i, true)), "passed");
    // Drops the visit of the check above, so that it cannot stand in for those of the connect.
    proxy.clear_visits();

    Upgrade upgrade;
    upgrade.origins = {sim_->lab_origin()};
    auto page = Page::open(bridge_, upgrade);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->send(json::write(sim_->connect_message())));
    json::Value status;
    // Other messages may precede the status, so up to ten are read. A null message ends the loop
    // at once, and the expectation below then fails.
    for (int n = 0; n < 10; ++n) {
      json::Value m = page->receive_json(30s);
      if (m.is_null() || json::text_of(m, "cmd") == "changeStatus") {
        status = m;
        break;
      }
    }
    EXPECT_EQ(status.get("connect"), json::Value(true)) << json::write(status);

    // Both peers were reached only through the tunnel, with the login.
    const auto visits = proxy.visits();
    ASSERT_FALSE(visits.empty());
    // The flags gather over the visits, so their order and number do not matter, while the tunnel
    // and login are checked on each one.
    bool fgis = false, lab = false;
    for (const auto& v : visits) {
      EXPECT_TRUE(v.tunnelled) << v.target;
      EXPECT_EQ(v.username, kUser);
      EXPECT_EQ(v.password, passwords_[i]);
      fgis = fgis || v.target == "127.0.0.1:" + std::to_string(sim_->fgis().port());
      lab = lab || v.target == "127.0.0.1:" + std::to_string(sim_->lab().port());
    }
    EXPECT_TRUE(fgis);
    EXPECT_TRUE(lab);
  }

  // The profile and the user's data folder, where the sealed store lives.
  int files = 0;
  for (const fs::path& top : {root_ / "profile", root_ / "data"}) {
    for (const auto& item : fs::recursive_directory_iterator(top)) {
      if (!item.is_regular_file()) continue;
      ++files;
      std::ifstream in(item.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      for (const std::string& password : passwords_) {
        EXPECT_EQ(bytes.find(password), std::string::npos) << item.path();
      }
      // The common prefix also catches a password written only in part.
      EXPECT_EQ(bytes.find("Pr0xy"), std::string::npos) << item.path();
    }
  }
  // Without a minimum, a search that found no files would pass without having looked at anything.
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace orvane::testing
