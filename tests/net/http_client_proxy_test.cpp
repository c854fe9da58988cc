// How the client reports a proxy's refusal, through real proxies in front of
// a TLS server: the tunnel's status, SOCKS5 method and login refusals, and
// the environment's bypass list ignored when the environment is not asked.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include "fakes/http_server.h"
#include "fakes/proxy_servers.h"
#include "net/http_client.h"
#include "support/file_contents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::net {
namespace {

namespace fs = std::filesystem;
using fakes::ProxyKind;
using fakes::ProxyServer;

class Discard final : public ResponseHandler {
 public:
  Result<void> head(const HttpResponseHead& h) override {
    status = h.status;
    return ok();
  }
  Result<Next> body(std::string_view) override { return Next::more; }
  int status = 0;
};

class ClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fakes::HttpServer::start({.tls = true});
    server_->answer("GET", "/x", 200, "ok");
    orvane::testing::put_file(dir_ / "roots.pem", server_->ca_pem());
  }

  Result<void> get(const std::string& proxy, bool tunnel_status = false, int* status = nullptr) {
    auto c = HttpClient::create({.proxy = proxy,
                                 .proxy_from_environment = false,
                                 .ca_file = (dir_ / "roots.pem").string(),
                                 .tunnel_status_as_http_error = tunnel_status});
    if (!c) return fail(c.error());
    Discard d;
    HttpRequest request;
    request.url = server_->base_url() + "/x";
    auto r = (*c)->send(Context::background(), request, d);
    if (status) *status = d.status;
    return r;
  }
  static std::string with_login(const ProxyServer& p, const std::string& login) {
    const std::string url = p.url();
    const size_t rest = url.find("://") + 3;
    return url.substr(0, rest) + login + "@" + url.substr(rest);
  }

  std::unique_ptr<fakes::HttpServer> server_;
  const orvane::testing::TempDir dir_{"client-proxy"};
};

TEST_F(ClientProxyTest, TunnelRefusalCarriesItsStatusOnlyWhenAsked) {
  auto p = ProxyServer::start({.kind = ProxyKind::http, .username = "u", .password = "p"});
  auto refused = get(p->url(), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(tunnel_refused));
  ASSERT_NE(refused.error().http(), nullptr);
  EXPECT_EQ(refused.error().http()->status, 407);
  EXPECT_EQ(refused.error().message(), "не удалось выполнить защищённый запрос");

  // By default a proxy's answer is never taken for the server's.
  p->script({.connect_status = 502});
  auto plain = get(with_login(*p, "u:p"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(tunnel_refused));
  EXPECT_EQ(plain.error().http(), nullptr);

  p->script({});
  int status = 0;
  ASSERT_TRUE(get(with_login(*p, "u:p"), true, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(p->visits().back().username, "u");
}

TEST_F(ClientProxyTest, Socks5RefusalsAreToldApart) {
  auto p = ProxyServer::start({.kind = ProxyKind::socks5, .username = "u", .password = "p"});
  const struct {
    std::string proxy;
    fakes::ProxyScript script;
    const ErrorCode* code;
  } cases[] = {
      {p->url(), {}, &socks5_methods_refused},
      {with_login(*p, "u:p"), {.refuse_methods = true}, &socks5_methods_refused},
      {with_login(*p, "u:wrong"), {}, &socks5_login_refused},
      {with_login(*p, "u:p"), {.refuse_login = true}, &socks5_login_refused},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code->name);
    p->script(tc.script);
    auto r = get(tc.proxy);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*tc.code));
    EXPECT_FALSE(r.error().is(tunnel_refused));
  }
  p->script({});
  EXPECT_TRUE(get(with_login(*p, "u:p")));
}

TEST_F(ClientProxyTest, UntrustedProxyCertificateIsAVerificationFailure) {
  auto p = ProxyServer::start({.kind = ProxyKind::https});
  auto r = get(p->url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(certificate_unverified));
  EXPECT_EQ(r.error().message(), "не удалось проверить сертификат сервера");
}

TEST_F(ClientProxyTest, BypassListOfTheEnvironmentIsIgnoredWithoutItsProxy) {
  auto p = ProxyServer::start({.kind = ProxyKind::http});
  orvane::testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  orvane::testing::ScopedEnv no_proxy_upper("NO_PROXY", "*");
  ASSERT_TRUE(get(p->url()));
  ASSERT_EQ(p->visits().size(), 1u);
  EXPECT_TRUE(p->visits()[0].tunnelled);
}

}  // namespace
}  // namespace orvane::net
