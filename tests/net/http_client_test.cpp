#include "net/http_client.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "fakes/http_server.h"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::HttpExchange;
using fakes::HttpServer;

// Keeps what arrives, up to an optional limit after which it has enough.
class Collect : public ResponseHandler {
 public:
  explicit Collect(size_t enough_after = SIZE_MAX) : enough_after_(enough_after) {}
  Result<void> head(const HttpResponseHead& h) override {
    head_ = h;
    return ok();
  }
  Result<Next> body(std::string_view chunk) override {
    body_ += chunk;
    return body_.size() >= enough_after_ ? Next::enough : Next::more;
  }
  HttpResponseHead head_;
  std::string body_;

 private:
  size_t enough_after_;
};

std::shared_ptr<const HttpClient> client(HttpClientOptions options = {}) {
  options.proxy_from_environment = false;
  auto c = HttpClient::create(std::move(options));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

Result<void> get(const HttpClient& c, const std::string& url, Collect& out,
                 const Context& ctx = Context::background()) {
  HttpRequest request;
  request.url = url;
  return c.send(ctx, request, out);
}

// A temporary file removed at the end of the test.
struct TempFile {
  explicit TempFile(std::string_view content)
      : path(std::filesystem::temp_directory_path() / ("orvane-http-" + hex_encode(crypto::random_bytes(6)))) {
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

TEST(HttpClient, StreamsBodiesBothWaysWithOrWithoutAKnownLength) {
  auto server = HttpServer::start();
  // Echoes the body back in pieces, chunked, with what framing it came in.
  server->route("*", "/echo", [](HttpExchange& ex) {
    const std::string body = ex.body();
    const std::string framing = ex.header("Transfer-Encoding").empty()
                                    ? "length " + ex.header("Content-Length")
                                    : "chunked";
    ex.begin(200, {{"X-Framing", framing}, {"X-Method", ex.method()}}, std::nullopt);
    for (size_t i = 0; i < body.size(); i += 100000) ex.write(std::string_view(body).substr(i, 100000));
    ex.end();
  });
  std::string payload(3'000'001, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);

  const struct {
    const char* method;
    bool known_length;
    const char* framing;
  } cases[] = {
      {"POST", true, "length 3000001"},
      {"POST", false, "chunked"},
      {"PUT", true, "length 3000001"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + (tc.known_length ? " known" : " unknown"));
    HttpRequest request;
    request.method = tc.method;
    request.url = server->base_url() + "/echo";
    request.body = string_reader(payload);
    if (tc.known_length) request.body_length = payload.size();
    Collect out;
    auto r = c->send(Context::background(), request, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out.head_.status, 200);
    EXPECT_EQ(*find_header(out.head_.headers, "x-framing"), tc.framing);
    EXPECT_EQ(*find_header(out.head_.headers, "X-Method"), tc.method);
    EXPECT_TRUE(out.body_ == payload);
  }
}

TEST(HttpClient, SendsHeadersAsGivenAndRefusesOnesThatCouldAddOthers) {
  auto server = HttpServer::start();
  server->answer("*", "/h", 204, "");
  auto c = client();

  HttpRequest request;
  request.method = "POST";
  request.url = server->base_url() + "/h";
  request.headers = {{"Accept", "application/json"}, {"Lkid", "42"}};
  Collect out;
  ASSERT_TRUE(c->send(Context::background(), request, out));
  auto seen = server->requests().at(0);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Lkid"), "42");
  // libcurl's own additions would tell the peer things the program never said.
  EXPECT_EQ(seen.header("Expect"), "");
  EXPECT_EQ(seen.header("Content-Type"), "");
  EXPECT_EQ(seen.header("Content-Length"), "0");

  for (const HttpHeader& bad : {HttpHeader{"X-A", "1\r\nX-Injected: 1"}, HttpHeader{"X A", "1"},
                                HttpHeader{"X-A", std::string("a\0b", 3)}}) {
    request.headers = {bad};
    auto refused = c->send(Context::background(), request, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "не удалось создать HTTP-запрос");
  }
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(HttpClient, RedirectsAreAnswersNotFollowed) {
  auto server = HttpServer::start();
  server->answer("GET", "/from", 302, "moved", {{"Location", "/to"}});
  server->answer("GET", "/to", 200, "followed");
  Collect out;
  ASSERT_TRUE(get(*client(), server->base_url() + "/from", out));
  EXPECT_EQ(out.head_.status, 302);
  EXPECT_EQ(out.body_, "moved");
  EXPECT_EQ(server->count("/to"), 0u);
}

TEST(HttpClient, AHandlerThatHasEnoughEndsTheTransferAsASuccess) {
  auto server = HttpServer::start();
  server->route("GET", "/big", [](HttpExchange& ex) {
    ex.begin(200, {}, std::nullopt);
    const std::string piece(65536, 'x');
    while (ex.write(piece)) {
    }
  });
  Collect out(100000);
  ASSERT_TRUE(get(*client(), server->base_url() + "/big", out));
  EXPECT_GE(out.body_.size(), 100000u);
}

TEST(HttpClient, AnEndedContextStopsASlowDownloadAtOnceWithItsOwnError) {
  auto server = HttpServer::start();
  server->route("GET", "/slow", [](HttpExchange& ex) {
    ex.begin(200, {}, std::nullopt);
    while (ex.write("x") && ex.sleep(50ms)) {
    }
  });
  auto c = client();
  const struct {
    const char* name;
    bool deadline;
    const ErrorCode* code;
  } cases[] = {{"cancelled", false, &errc::cancelled}, {"deadline", true, &errc::deadline}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = tc.deadline ? Context::background().with_timeout(300ms)
                                     : Context::background().with_cancel();
    Clock::time_point ended;
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      ended = Clock::now();
      if (!tc.deadline) cancel();
    });
    Collect out;
    auto r = get(*c, server->base_url() + "/slow", out, ctx);
    const auto returned = Clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*tc.code)) << r.error().message();
    EXPECT_EQ(r.error().message(), ctx.err()->message());
    EXPECT_FALSE(out.body_.empty());
    EXPECT_LT(returned - ended, 200ms);
  }
}

TEST(HttpClient, TrustsTheCaFileBesideTheSystemRootsAndChecksTheName) {
  const struct {
    const char* name;
    std::vector<std::string> certificate_names;
    bool trust_ca;
    const char* error;  // null: success
  } cases[] = {
      {"unknown authority", {"127.0.0.1"}, false, "не удалось проверить сертификат сервера"},
      {"trusted through the CA file", {"127.0.0.1"}, true, nullptr},
      {"certificate for another host", {"other.example"}, true,
       "не удалось проверить сертификат сервера"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = HttpServer::start({.tls = true, .certificate_names = tc.certificate_names});
    server->answer("GET", "/x", 200, "secret");
    TempFile ca(server->ca_pem());
    HttpClientOptions options;
    if (tc.trust_ca) options.ca_file = ca.path;
    Collect out;
    auto r = get(*client(options), server->base_url() + "/x", out);
    if (!tc.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(out.body_, "secret");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(server->count("/x"), 0u);
    }
  }
}

TEST(HttpClient, RefusesCaFilesItCannotUse) {
  TempFile no_pem("just text\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  TempFile good(fakes::TestCertificates::make({"127.0.0.1"}).ca_pem);
  const struct {
    std::string ca_file;
    std::string system_roots;
    const char* error;
    bool cause_kept;  // the file system's error travels as the cause
  } cases[] = {
      {"/nonexistent/ca.pem", "/etc/ssl/certs/ca-certificates.crt",
       "не удалось прочитать файл доверенных сертификатов", true},
      {no_pem.path, "/etc/ssl/certs/ca-certificates.crt",
       "файл доверенных сертификатов не содержит сертификатов PEM", false},
      {good.path, "/nonexistent/roots.crt", "не удалось получить системные доверенные сертификаты",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ca_file);
    auto c = HttpClient::create({.ca_file = tc.ca_file, .system_roots_file = tc.system_roots});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), tc.error);
    EXPECT_EQ(c.error().cause() != nullptr, tc.cause_kept);
    EXPECT_EQ(c.error().is(errc::not_found), tc.cause_kept);
  }
}

TEST(HttpClient, ChecksProxyAddresses) {
  const struct {
    const char* url;
    const char* error;  // null: accepted
  } cases[] = {
      {"http://user:pa%40ss@proxy.local:3128", nullptr},
      {"https://proxy.local/", nullptr},
      {"socks5://127.0.0.1:1080", nullptr},
      {"socks5h://proxy.local:1080", nullptr},
      {"http://proxy.local/path", "некорректный адрес прокси"},
      {"http://proxy.local/?q", "некорректный адрес прокси"},
      {"http://proxy.local/#f", "некорректный адрес прокси"},
      {"http://:3128", "некорректный адрес прокси"},
      {"proxy.local:3128", "некорректный адрес прокси"},
      {"ftp://proxy.local", "укажите HTTP, HTTPS или SOCKS5 прокси"},
      {"socks4://proxy.local", "укажите HTTP, HTTPS или SOCKS5 прокси"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto c = HttpClient::create({.proxy = tc.url});
    if (!tc.error) {
      EXPECT_TRUE(c) << c.error().message();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), tc.error);
    }
  }
}

using orvane::testing::ScopedEnv;

TEST(HttpClient, GoesThroughTheConfiguredProxyWithItsCredentials) {
  // The fake takes absolute targets, as a forward proxy does.
  auto proxy = HttpServer::start();
  proxy->answer("GET", "http://lab.invalid/*", 200, "via proxy");
  auto c = client({.proxy = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy->port())});
  Collect out;
  ASSERT_TRUE(get(*c, "http://lab.invalid/api/x", out));
  EXPECT_EQ(out.body_, "via proxy");
  const auto seen = proxy->requests().at(0);
  EXPECT_EQ(seen.target, "http://lab.invalid/api/x");
  EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic " + base64_encode("us@er:p:ss"));

  // A copy with another proxy (none) goes direct; the original keeps its own.
  auto direct = c->with_proxy("");
  ASSERT_TRUE(direct);
  proxy->answer("GET", "/own", 200, "direct");
  Collect own;
  ASSERT_TRUE(get(**direct, proxy->base_url() + "/own", own));
  EXPECT_EQ(proxy->requests().back().target, "/own");
  EXPECT_EQ(c->options().proxy.substr(0, 7), "http://");
}

TEST(HttpClient, TheEnvironmentsProxyIsUsedOnlyWhenAllowed) {
  auto server = HttpServer::start();
  server->answer("GET", "*", 200, "");
  ScopedEnv proxy("http_proxy", (server->base_url() + "/").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  // The environment's proxy would be asked for the absolute URL.
  const std::string url = "http://lab.invalid/x";
  const struct {
    bool from_environment;
    bool reaches_proxy;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.from_environment);
    server->clear_requests();
    auto c = HttpClient::create({.proxy_from_environment = tc.from_environment});
    ASSERT_TRUE(c);
    Collect out;
    auto r = get(**c, url, out);
    EXPECT_EQ(bool(r), tc.reaches_proxy);
    EXPECT_EQ(server->count(url), tc.reaches_proxy ? 1u : 0u);
  }
}

TEST(HttpClient, TransportFailuresHaveOneText) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"dropped before the answer", Fault{.drop_before = true}},
      {"dropped after acting", Fault{.drop_after = true}},
      {"no head in time", Fault{.delay = 2s}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = HttpServer::start();
    server->answer("GET", "/x", 200, "fine");
    server->fault("GET", "/x", tc.fault);
    Collect out;
    const auto start = Clock::now();
    auto r = get(*client({.header_timeout = 300ms}), server->base_url() + "/x", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "не удалось выполнить защищённый запрос");
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  Collect out;
  auto r = get(*client(), "http://127.0.0.1:1/x", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не удалось выполнить защищённый запрос");
}

TEST(HttpClient, ReusesConnectionsAcrossThreadsUntilIdleOnesAreClosed) {
  auto server = HttpServer::start();
  server->answer("GET", "/x", 200, "ok");
  auto c = client();
  Collect first;
  ASSERT_TRUE(get(*c, server->base_url() + "/x", first));
  Collect second;
  ASSERT_TRUE(get(*c, server->base_url() + "/x", second));
  EXPECT_EQ(server->connections(), 1u);

  c->close_idle_connections();
  Collect third;
  ASSERT_TRUE(get(*c, server->base_url() + "/x", third));
  EXPECT_EQ(server->connections(), 2u);

  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Collect out;
        if (!get(*c, server->base_url() + "/x", out) || out.body_ != "ok") ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server->count("/x"), 43u);
}

}  // namespace
}  // namespace orvane::net
