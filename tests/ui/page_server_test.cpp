/*
 * Runs a real page server on a loopback port and talks to it over plain sockets, so that routing,
 * access checks and threading are tested through HTTP. The fixture binds a small service whose
 * methods echo, fail or block, then starts the server on a port the system picks. Tests describe a
 * request, send it on a connection of its own and compare the reply. The blocking methods share a
 * promise and a flag with the test, which lets it order events between threads. Address rules are
 * tested apart, with servers started by the test itself.
 */
#include "ui/page_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "ui/page_content.h"

namespace orvane::ui {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The table of refused calls spells out variants of this token: one with another last digit, one
// cut after "test-token". Change them together.
constexpr std::string_view kToken = "test-token-0123456789";

// A zero status means that no complete reply was read.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// An unset origin or auth leaves that header out of the request, while an unset host still sends a
// valid one.
struct Call {
  http::verb method = http::verb::post;
  std::string target;
  std::optional<std::string> host;  // unset: the server's own
  std::optional<std::string> origin;
  std::optional<std::string> auth;
  std::string body;
  std::optional<size_t> content_length;  // claimed instead of the body's size
};

class PageServerTest : public ::testing::Test {
 protected:
  // Methods are added before the service is moved into the bindings, and the bindings are filled
  // before the server gets their address.
  void SetUp() override {
    ServiceObject test{"Test", {}};
    test.methods.emplace_back("Echo", [](const Context&, const json::Value& args) {
      return Result<json::Value>(args);
    });
    test.methods.emplace_back("Nothing", [](const Context&, const json::Value&) {
      return Result<json::Value>(json::Value());
    });
    // The message has quotes and Cyrillic letters, so the expected reply also shows how an error
    // is escaped in JSON.
    test.methods.emplace_back("Fail", [](const Context&, const json::Value&) -> Result<json::Value> {
      return fail("отказ: \"причина\"");
    });
    // Holds until Release is called, to show that one slow call does not
    // keep the others waiting.
    test.methods.emplace_back("Hold", [this](const Context&, const json::Value&) {
      // Works in either order: if Release ran first, the future is ready at once. A promise gives
      // out its future once and takes one value, so a test may call Hold and Release once each.
      released_.get_future().wait();
      return Result<json::Value>(json::Value("held"));
    });
    test.methods.emplace_back("Release", [this](const Context&, const json::Value&) {
      released_.set_value();
      return Result<json::Value>(json::Value("released"));
    });
    test.methods.emplace_back("UntilStopped",
                              [this](const Context& ctx, const json::Value&) -> Result<json::Value> {
                                // Tells the test that the call is inside the method, so that
                                // stopping the server meets a running call and not one still on
                                // its way.
                                entered_ = true;
                                ctx.wait();
                                // The context has an error to read only once it has ended, hence
                                // after the wait.
                                return fail(*ctx.err());
                              });
    bindings_.add(std::move(test));
    auto server = PageServer::start({.address = "127.0.0.1:0",
                                     .token = std::string(kToken),
                                     .index_page = "/fendix.html",
                                     .bindings = &bindings_});
    // A fatal failure in SetUp skips the test body, so tests may use server_ without checking it.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  Reply send(const Call& c) {
    net::io_context io;
    tcp::socket socket(io);
    // The server was asked for port 0, so the port really bound is read back from its address.
    auto colon = server_->host_port().rfind(':');
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(
                                     std::stoi(server_->host_port().substr(colon + 1)))));
    // A server that never answers fails the case instead of hanging the run.
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> req{c.method, c.target, 11};
    req.set(http::field::host, c.host.value_or(server_->host_port()));
    if (c.origin) req.set(http::field::origin, *c.origin);
    if (c.auth) req.set(http::field::authorization, *c.auth);
    req.body() = c.body;
    req.prepare_payload();
    // Must follow prepare_payload, which would write the body's real size over the claim.
    if (c.content_length) req.content_length(*c.content_length);
    beast::error_code ec;
    http::write(socket, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res, ec);
    // No test expects status 0, so a dropped connection fails a status check instead of passing
    // for a refusal.
    if (ec) return {};
    return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
  }

  std::string origin() const { return "http://" + server_->host_port(); }
  std::string bearer() const { return "Bearer " + std::string(kToken); }
  // A call with the right Origin and token; tests start from it and spoil one part.
  Call call(std::string target, std::string body) const {
    return {http::verb::post, std::move(target), std::nullopt, origin(), bearer(),
            std::move(body), std::nullopt};
  }

  Bindings bindings_;
  std::promise<void> released_;
  std::atomic<bool> entered_{false};
  // Declared last so that it is destroyed first: the server was given a pointer to bindings_, and
  // the bound methods use released_ and entered_ through this.
  std::unique_ptr<PageServer> server_;
};

TEST_F(PageServerTest, AnswersCallsAndRefusesStrangers) {
  std::string port = server_->host_port().substr(server_->host_port().rfind(':') + 1);
  // A neighbouring port that stays in range: 40000 gives 40001, and 65535 gives 1.
  std::string wrong_port = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;  // exact, unless empty
  };
  // Takes the call by value, so each change applies to a copy and echo stays good for the next
  // case.
  auto with = [&](Call c, auto change) {
    change(c);
    return c;
  };
  Call echo = call("/call/Test/Echo", R"(["а",1,{"k":null}])");
  // The refusals built by `with` differ from the accepted echo call in one field, so the status
  // shows which check answered: 401 for the token, 403 for Host or Origin, 405 for the method, 413
  // for the size. The last one claims a length one byte over the limit but sends only the short
  // echo body.
  std::vector<Case> cases = {
      {"result", echo, 200, R"(["а",1,{"k":null}])"},
      {"no result", call("/call/Test/Nothing", "[]"), 200, "null"},
      {"error of the method", call("/call/Test/Fail", "[]"), 400,
       R"({"error":"отказ: \"причина\""})"},
      {"unknown method", call("/call/Test/Missing", "[]"), 400,
       R"({"error":"неизвестная операция Test.Missing"})"},
      {"unknown type", call("/call/Other/Echo", "[]"), 400,
       R"({"error":"неизвестная операция Other.Echo"})"},
      {"object instead of array", call("/call/Test/Echo", R"({"a":1})"), 400,
       R"({"error":"аргументы операции Test.Echo должны быть массивом JSON"})"},
      {"not JSON", call("/call/Test/Echo", "[1,"), 400, ""},
      {"two values", call("/call/Test/Echo", "[1] [2]"), 400, ""},
      {"no token", with(echo, [](Call& c) { c.auth.reset(); }), 401, ""},
      {"wrong token", with(echo, [](Call& c) { c.auth = "Bearer test-token-0123456788"; }), 401,
       ""},
      {"token prefix only", with(echo, [](Call& c) { c.auth = "Bearer test-token"; }), 401, ""},
      {"other scheme", with(echo, [](Call& c) { c.auth = "Basic " + std::string(kToken); }), 401,
       ""},
      {"wrong Host port", with(echo, [&](Call& c) { c.host = "127.0.0.1:" + wrong_port; }), 403,
       ""},
      {"Host by name", with(echo, [&](Call& c) { c.host = "localhost:" + port; }), 403, ""},
      {"rebound Host", with(echo, [&](Call& c) { c.host = "evil.example:" + port; }), 403, ""},
      {"foreign Origin", with(echo, [](Call& c) { c.origin = "https://evil.example"; }), 403, ""},
      {"Origin of another port",
       with(echo, [&](Call& c) { c.origin = "http://127.0.0.1:" + wrong_port; }), 403, ""},
      {"no Origin", with(echo, [](Call& c) { c.origin.reset(); }), 403, ""},
      {"GET of a call", with(echo, [](Call& c) { c.method = http::verb::get; }), 405, ""},
      {"body over the limit", with(echo, [](Call& c) { c.content_length = kMaxCallBody + 1; }),
       413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = send(c.call);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Refusals must carry a JSON object with an error text, even where the table gives no exact
    // body. Status 0 is left out because it has no body to parse and has already failed above.
    if (r.status != 200 && r.status != 0) {
      auto parsed = json::parse(r.body);
      ASSERT_TRUE(parsed) << r.body;
      EXPECT_TRUE(parsed->get("error").is_string()) << r.body;
    }
  }
}

TEST_F(PageServerTest, ServesThePages) {
  const PageFile* index = find_page("/fendix.html", "");
  ASSERT_NE(index, nullptr);
  // Pages are asked for with neither Origin nor token, unlike calls; the Host is still checked, as
  // the last request here shows.
  Call get{http::verb::get, "/", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt};
  Reply r = send(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, index->data);

  // The query must not take part in finding the page.
  get.target = "/bridge.js?v=2";
  r = send(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");

  // A path that climbs out of the page root gets the same 404 as a missing page, whether its dots
  // are plain or percent-encoded.
  for (std::string target : {"/missing.html", "/../CMakeLists.txt", "/%2e%2e/fendix.html"}) {
    get.target = target;
    EXPECT_EQ(send(get).status, 404) << target;
  }
  get.target = "/";
  get.host = "evil.example";
  EXPECT_EQ(send(get).status, 403);
}

// If the server ran calls one at a time, a Hold that came first would block the Release it waits
// for.
TEST_F(PageServerTest, SlowCallDoesNotHoldOthers) {
  auto held = std::async(std::launch::async, [&] { return send(call("/call/Test/Hold", "[]")); });
  Reply released = send(call("/call/Test/Release", "[]"));
  EXPECT_EQ(released.body, R"("released")");
  EXPECT_EQ(held.get().body, R"("held")");
}

TEST_F(PageServerTest, StopEndsRunningCalls) {
  // The client runs on a thread of its own because its call returns only once the server is
  // stopped.
  auto pending =
      std::async(std::launch::async, [&] { return send(call("/call/Test/UntilStopped", "[]")); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  server_->stop();  // would hang if the call's context were not cancelled
  // Only the end of the exchange matters here: the client may get a reply or a closed connection.
  EXPECT_EQ(pending.wait_for(10s), std::future_status::ready);
}

TEST(PageServerAddress, RefusesAddressesOffLoopback) {
  Bindings none;
  // Covers wildcard and outside addresses, a host name that is not local, a missing port, a
  // missing host and a port above 65535. All give the same message with the address as it was
  // written.
  for (std::string address : {"0.0.0.0:0", "192.0.2.1:0", "example.com:0", "127.0.0.1", ":0",
                              "127.0.0.1:70000", "[::]:0"}) {
    auto server = PageServer::start({.address = address, .token = "", .index_page = "/", .bindings = &none});
    ASSERT_FALSE(server) << address;
    EXPECT_EQ(server.error().message(),
              "адрес страниц \"" + address + "\" должен быть локальным адресом с портом");
  }
  // The name localhost is accepted, and the server reports the numeric address with the port it
  // got.
  auto server = PageServer::start(
      {.address = "localhost:0", .token = "", .index_page = "/", .bindings = &none});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->host_port().starts_with("127.0.0.1:"));
  // Without a fixed token every launch gets its own.
  EXPECT_EQ((*server)->token().size(), 26u);

  // A port another program holds: the system's reason, not the address rule.
  const std::string taken = (*server)->host_port();
  // The first server is still listening, so binding the same address fails. The end of the
  // expected message is the system's own text for EADDRINUSE.
  auto second =
      PageServer::start({.address = taken, .token = "", .index_page = "/", .bindings = &none});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "адрес страниц \"" + taken + "\": Address already in use");
}

}  // namespace
}  // namespace orvane::ui
