/*
 * Tests the check that a proxy typed into the settings page can reach FGIS. First comes the pure
 * judgement of HTTP statuses, then real connections from check_proxy through fake HTTP, HTTPS and
 * SOCKS5 proxies to a simulated FGIS with TLS, and last the same check through Desktop with a
 * stored password. In the fixture, proxy() starts a server and writes the file of trusted roots,
 * typed() builds settings that point at both, and check() runs them. proxy() must therefore come
 * before check(), and each new call rewrites the shared roots file.
 */
#include "fendix/desktop/internal/proxy_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fakes/labsim.h"
#include "fakes/proxy_servers.h"
#include "fendix/desktop/desktop.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "platform/secret_store.h"
#include "support/file_contents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using fakes::ProxyKind;
using fakes::ProxyScript;
using fakes::ProxyServer;
using namespace std::chrono_literals;

TEST(ProxyStatusJudgement, EachStatusGetsItsText) {
  // 407 gets a proxy login text whatever the answer kind, and auth only chooses between a rejected
  // login and a missing one. 502 to 504 also read alike for both kinds. Otherwise a tunnel status
  // is a refusal by the proxy, while a direct one is FGIS speaking: 200, 399, 401, 403 and 405
  // pass here, but 199, 404 and 500 do not.
  const struct {
    int status;
    ProxyAnswer answer;
    bool auth;
    std::optional<std::string> text;  // nullopt: passes
  } cases[] = {
      {407, ProxyAnswer::tunnel, true,
       "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль"},
      {407, ProxyAnswer::direct, true,
       "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль"},
      {407, ProxyAnswer::tunnel, false,
       "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и "
       "пароль"},
      {502, ProxyAnswer::tunnel, false, "ФГИС недоступна через прокси (HTTP 502)"},
      {503, ProxyAnswer::direct, true, "ФГИС недоступна через прокси (HTTP 503)"},
      {504, ProxyAnswer::direct, false, "ФГИС недоступна через прокси (HTTP 504)"},
      {403, ProxyAnswer::tunnel, false, "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 403)"},
      {200, ProxyAnswer::direct, false, std::nullopt},
      {399, ProxyAnswer::direct, false, std::nullopt},
      {401, ProxyAnswer::direct, false, std::nullopt},
      {403, ProxyAnswer::direct, true, std::nullopt},
      {405, ProxyAnswer::direct, false, std::nullopt},
      {199, ProxyAnswer::direct, false, "ФГИС вернула HTTP 199 при проверке через прокси"},
      {404, ProxyAnswer::direct, false, "ФГИС вернула HTTP 404 при проверке через прокси"},
      {500, ProxyAnswer::direct, true, "ФГИС вернула HTTP 500 при проверке через прокси"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << tc.status << (tc.answer == ProxyAnswer::tunnel ? " tunnel" : " direct")
                 << (tc.auth ? " auth" : ""));
    auto r = judge_proxy_status(tc.status, tc.answer, tc.auth);
    if (!tc.text) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *tc.text);
    }
  }
}

// The simulated FGIS over TLS, and the proxies in front of it, checked the way
// the settings page does it.
class ProxyCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS is needed because check_proxy refuses an FGIS address that is not HTTPS.
    sim_ = fakes::LabSim::start({.tls = true});
    // FGIS asks a caller without a token to log in.
    sim_->fgis().answer("HEAD", "/lk/api/account", 401, "");
  }

  std::unique_ptr<ProxyServer> proxy(ProxyKind kind, std::string user = "",
                                     std::string password = "") {
    auto p = ProxyServer::start({.kind = kind, .username = user, .password = password});
    // One file trusted for FGIS and, for an HTTPS proxy, the proxy.
    orvane::testing::put_file(ca_file(), sim_->fgis().ca_pem() + p->ca_pem());
    return p;
  }
  fs::path ca_file() const { return dir_ / "roots.pem"; }

  // What the page sends: the proxy's address, with a login when `user` is given.
  DesktopSettings typed(const ProxyServer& p, std::string user = "",
                        std::string password = "") const {
    DesktopSettings s;
    s.proxy_enabled = true;
    const std::string url = p.url();
    s.proxy_protocol = url.substr(0, url.find("://"));
    s.proxy_host = "127.0.0.1";
    s.proxy_port = std::to_string(p.port());
    // Has to be read before the next line moves user away, or authentication would be judged by a
    // moved-from string.
    s.proxy_auth = !user.empty();
    s.proxy_username = std::move(user);
    s.proxy_password = std::move(password);
    s.ca_file = ca_file().string();
    return s;
  }

  // The check with the typed password only; nothing is stored in these tests.
  Result<void> check(const DesktopSettings& s, const Context& ctx = Context::background()) {
    auto url_of = [](const DesktopSettings& next) {
      // An empty saved record and a store whose reads fail leave the typed password as the only
      // source, so nothing can fill in a missing one.
      NoSecrets none;
      return proxy_url_with_credentials(DesktopSettings{}, next, none);
    };
    return check_proxy(ctx, s, url_of, {.fgis_base = sim_->fgis_base()});
  }
  static std::string text(const Result<void>& r) { return r ? "passed" : r.error().message(); }

  void fgis_answers(int status) {
    // Earlier faults go first so that they do not pile up over the table rows; a status of 0 sets
    // no new one.
    sim_->fgis().clear_faults();
    if (status != 0) sim_->fgis().fault("*", "/lk/api/account", {.status = status});
  }

  struct NoSecrets final : platform::SecretStore {
    Result<void> put(std::string_view, std::string_view) override { return fail("no store"); }
    Result<std::string> get(std::string_view) override { return fail("no store"); }
    Result<void> remove(std::string_view) override { return ok(); }
  };

  std::unique_ptr<fakes::LabSim> sim_;
  const orvane::testing::TempDir dir_{"proxy-check"};
};

TEST_F(ProxyCheckTest, FgisAnswerThroughAWorkingProxyIsJudgedAsDirect) {
  // Each proxy kind runs through the same five FGIS answers, so the verdict must not depend on how
  // the tunnel was opened.
  for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks5}) {
    auto p = proxy(kind);
    const struct {
      int fgis;
      std::string expected;
    } cases[] = {
        {200, "passed"},
        {401, "passed"},
        {403, "passed"},
        {500, "ФГИС вернула HTTP 500 при проверке через прокси"},
        {503, "ФГИС недоступна через прокси (HTTP 503)"},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(p->url() + " FGIS " + std::to_string(tc.fgis));
      fgis_answers(tc.fgis);
      // Without this the count of one below would include earlier rows.
      sim_->fgis().clear_requests();
      EXPECT_EQ(text(check(typed(*p))), tc.expected);
      // It really went to FGIS, as a HEAD, through the tunnel.
      const auto seen = sim_->fgis().requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, "HEAD");
      EXPECT_EQ(seen[0].path, "/lk/api/account");
    }
    ASSERT_FALSE(p->visits().empty());
    // Even a plain HTTP proxy has to be asked for a tunnel, and its target is the address of FGIS
    // itself.
    EXPECT_TRUE(p->visits().back().tunnelled);
    EXPECT_EQ(p->visits().back().target, "127.0.0.1:" + std::to_string(sim_->fgis().port()));
  }
}

TEST_F(ProxyCheckTest, HttpProxyLoginAndTunnelRefusals) {
  for (ProxyKind kind : {ProxyKind::http, ProxyKind::https}) {
    auto p = proxy(kind, "lab", "right-pass");
    SCOPED_TRACE(p->url());
    // The proxy wants a login in both checks that follow; the text differs by whether the settings
    // had one to send.
    EXPECT_EQ(text(check(typed(*p))),
              "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите "
              "логин и пароль");
    EXPECT_EQ(text(check(typed(*p, "lab", "wrong-pass"))),
              "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
    EXPECT_EQ(p->visits().back().password, "wrong-pass");

    // Drops the two refused attempts, so the single visit below is the successful one and carries
    // the login.
    p->clear_visits();
    EXPECT_EQ(text(check(typed(*p, "lab", "right-pass"))), "passed");
    ASSERT_EQ(p->visits().size(), 1u);
    EXPECT_EQ(p->visits()[0].username, "lab");
    EXPECT_EQ(p->visits()[0].password, "right-pass");

    const struct {
      int status;
      std::string expected;
    } refusals[] = {
        {502, "ФГИС недоступна через прокси (HTTP 502)"},
        {504, "ФГИС недоступна через прокси (HTTP 504)"},
        {403, "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 403)"},
        // A tunnel answer never passes, whatever FGIS would say.
        {401, "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 401)"},
    };
    for (const auto& tc : refusals) {
      SCOPED_TRACE(tc.status);
      // The login is right here, so the scripted CONNECT status alone decides the text.
      p->script({.connect_status = tc.status});
      EXPECT_EQ(text(check(typed(*p, "lab", "right-pass"))), tc.expected);
    }
  }
}

TEST_F(ProxyCheckTest, Socks5MethodAndLoginRefusals) {
  auto p = proxy(ProxyKind::socks5, "lab", "right-pass");
  EXPECT_EQ(text(check(typed(*p))),
            "Прокси SOCKS5 требует авторизацию. Включите «Требуется авторизация» и введите логин "
            "и пароль");
  // Without a login to give, the client never offers one (0x02).
  const auto offered = p->visits().back().methods;
  // In SOCKS5, method 0x02 is a user name and password, and 0x00 is no authentication, which must
  // be offered exactly once.
  EXPECT_EQ(std::count(offered.begin(), offered.end(), 0x02), 0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), 0x00), 1);
  EXPECT_EQ(text(check(typed(*p, "lab", "wrong-pass"))), "Прокси SOCKS5 отклонил логин или пароль");
  EXPECT_EQ(text(check(typed(*p, "lab", "right-pass"))), "passed");
  EXPECT_EQ(p->visits().back().password, "right-pass");

  p->script({.refuse_methods = true});
  EXPECT_EQ(text(check(typed(*p, "lab", "right-pass"))),
            "Прокси SOCKS5 отклонил предложенные способы авторизации");
  // Replaces the script before it: were refuse_methods still on, the exchange would stop earlier
  // with the other text. The login is the right one, so the refusal comes from the script.
  p->script({.refuse_login = true});
  EXPECT_EQ(text(check(typed(*p, "lab", "right-pass"))), "Прокси SOCKS5 отклонил логин или пароль");
}

// The roots are the client's to read: its own text tells the user what is
// wrong with the file, and nothing reaches the proxy.
TEST_F(ProxyCheckTest, AnUnusableCaFileIsNamedAsTheClientNamesIt) {
  auto p = proxy(ProxyKind::http);
  // Written after proxy(), which would otherwise overwrite it with usable roots.
  orvane::testing::put_file(ca_file(), "no certificates here\n");
  EXPECT_EQ(text(check(typed(*p))), "файл доверенных сертификатов не содержит сертификатов PEM");
  EXPECT_TRUE(p->visits().empty());
}

TEST_F(ProxyCheckTest, NoAnswerCertificatesAndNoProxy) {
  auto p = proxy(ProxyKind::https);
  // The proxy's certificate is not trusted when only FGIS's CA is.
  orvane::testing::put_file(ca_file(), sim_->fgis().ca_pem());
  // One text covers both certificates, so it does not tell which of the two failed.
  EXPECT_EQ(text(check(typed(*p))), "Не удалось проверить TLS-сертификат прокси или ФГИС");

  // This call also writes roots.pem again, so the checks below no longer fail on certificates but
  // on the silent server.
  auto silent = proxy(ProxyKind::http);
  silent->script({.silent = true});
  {
    // A token that ends first ends the check as the limit would.
    auto [ctx, stop] = Context::background().with_timeout(500ms);
    // The context ends after 500 ms, and the check must stop then rather than wait for an answer
    // that does not come; 5 s is a loose upper bound for slow machines.
    const auto started = Clock::now();
    EXPECT_EQ(text(check(typed(*silent), ctx)), "Истекло время проверки ФГИС через прокси");
    EXPECT_LT(Clock::now() - started, 5s);
  }
  {
    auto [ctx, cancel] = Context::background().with_cancel();
    // Cancels from a second thread, since check() blocks this one. The join further down is
    // needed: destroying a joinable std::thread ends the program.
    std::thread later([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    EXPECT_EQ(text(check(typed(*silent), ctx)), "Проверка прокси отменена");
    later.join();
  }

  // Nothing listens on a port just closed.
  uint16_t closed = 0;
  {
    auto gone = ProxyServer::start({});
    closed = gone->port();
  }
  DesktopSettings unreachable = typed(*silent);
  unreachable.proxy_port = std::to_string(closed);
  EXPECT_EQ(text(check(unreachable)), "Не удалось установить HTTPS-соединение с ФГИС через прокси");
}

TEST_F(ProxyCheckTest, RefusesBeforeSendingAnything) {
  auto p = proxy(ProxyKind::http);
  DesktopSettings off = typed(*p);
  off.proxy_enabled = false;
  DesktopSettings bad_port = typed(*p);
  bad_port.proxy_port = "70000";
  DesktopSettings relative_ca = typed(*p);
  relative_ca.ca_file = "roots.pem";
  // A user is passed so that typed() turns authentication on; the name is then blanked, which the
  // check treats as missing.
  DesktopSettings no_user = typed(*p, "lab", "x");
  no_user.proxy_username = " ";
  const struct {
    const char* name;
    DesktopSettings s;
    std::string expected;
  } cases[] = {
      {"off", off, "Включите прокси для проверки"},
      {"port", bad_port, "Укажите порт прокси от 1 до 65535"},
      {"ca file", relative_ca, "Укажите полный путь к файлу сертификатов PEM"},
      {"user", no_user, "Введите логин прокси"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(text(check(tc.s)), tc.expected);
  }
  // FGIS only over HTTPS: a plain address has nothing to tunnel to.
  auto plain = check_proxy(
      Context::background(), typed(*p),
      [](const DesktopSettings&) -> Result<std::string> { return "http://127.0.0.1:1"; },
      {.fgis_base = "http://127.0.0.1:8080/"});
  // The callback returns a proxy URL without complaint, so the error can only be about the FGIS
  // base.
  EXPECT_EQ(text(plain), "Не указан HTTPS-адрес ФГИС для проверки прокси");
  // Covers the cases above at once: neither the proxy nor FGIS was contacted.
  EXPECT_TRUE(p->visits().empty());
  EXPECT_TRUE(sim_->fgis().requests().empty());
}

// Through the Desktop: the page's call, the bridge's FGIS address, and the
// password stored by an earlier save reused when the page sends none.
TEST_F(ProxyCheckTest, DesktopChecksWithTheStoredPassword) {
  auto p = proxy(ProxyKind::socks5, "lab", "stored-pass");
  const std::string base = sim_->fgis_base();
  auto secrets = std::make_shared<platform::FileSecretStore>(
      dir_ / "credentials",
      platform::DataProtector(platform::ProtectionScope::user, dir_ / "keys" / "user.key"),
      proxy_credential_prefix());
  DesktopOptions options;
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  options.bridge_address = "127.0.0.1:0";
  options.fgis_base = base;
  options.secrets = secrets;
  auto desktop = Desktop::create((dir_ / "profile").string(), "3.0.5", std::move(options));
  ASSERT_TRUE(desktop) << desktop.error().message();
  const ui::ServiceObject service = (*desktop)->service();
  // Calls a service method with its arguments in one JSON array, looking it up by name. An unknown
  // name gives a text of its own, so it can't pass for success.
  auto call = [&](std::string_view method, const DesktopSettings& s) -> std::string {
    for (const auto& [name, fn] : service.methods) {
      if (name != method) continue;
      auto r = fn(Context::background(), json::Value(json::Array{s.to_json()}));
      return r ? "passed" : r.error().message();
    }
    return "no method";
  };

  DesktopSettings s = typed(*p, "lab", "stored-pass");
  ASSERT_EQ(call("SaveSettings", s), "passed");
  // to_json leaves an empty password out, so CheckProxy receives none and has to take the one
  // SaveSettings stored.
  s.proxy_password.clear();
  p->clear_visits();
  EXPECT_EQ(call("CheckProxy", s), "passed");
  ASSERT_EQ(p->visits().size(), 1u);
  EXPECT_EQ(p->visits()[0].password, "stored-pass");

  // Another user name: the stored password belongs to the old one.
  s.proxy_username = "other";
  EXPECT_EQ(call("CheckProxy", s), "Введите пароль прокси");
  // Still the one visit from before: the check stopped before connecting.
  EXPECT_EQ(p->visits().size(), 1u);
  (*desktop)->close();
}

}  // namespace
}  // namespace orvane::fendix
