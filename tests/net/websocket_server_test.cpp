/*
 * Runs a WebSocket server on loopback sockets and checks how it treats unfinished, oversized and
 * refused HTTP requests, a closed listener, failed listens and writes from different threads. The
 * request tests share a fixture whose server listens on port 0, so the system picks a free port
 * and the test reads it back through address(). A raw client sends exact bytes and reads until the
 * stream ends, which shows both the answer and whether the connection was closed. The write test
 * makes a real handshake instead and carries values out of the server's callbacks through
 * promises.
 */
#include "net/websocket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "net/url.h"

namespace orvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A plain TCP client that sends raw request bytes and reads what comes back
// until the server closes, or nothing more comes for a while.
class RawClient {
 public:
  // The address must be a numeric IP with a numeric port, such as the server's address() gives:
  // make_address looks up no names, and the split is used without a fallback.
  explicit RawClient(const std::string& address) : socket_(io_) {
    const auto hp = split_host_port(address);
    socket_.connect({asio::ip::make_address(hp->first), static_cast<unsigned short>(std::stoi(hp->second))});
    // Each recv waits at most three seconds, ten times the fixture's 300 ms request timeout, so a
    // server that keeps the connection open fails a test instead of hanging it.
    timeval tv{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the server closes; `closed` tells whether it did.
  std::string read_all(bool& closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      // Calling recv directly lets the receive timeout come back as an error that ends the loop.
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A reset counts as closed too, since a peer that closes with unread input may send one
      // instead of an orderly end. A timeout leaves `closed` false, and the text received so far
      // is returned either way.
      closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Each test gets its own server, which answers every request that reaches the first callback with
// a 403, so no test here upgrades a connection.
class WebSocketServerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    WebSocketServerOptions options;
    options.request_timeout = std::chrono::milliseconds(300);
    // The limit lies between the two paddings used below: 800 bytes leave room for the other
    // headers, 1100 exceed it alone.
    options.header_limit = 1024;
    auto server = WebSocketServer::listen("127.0.0.1:0", options);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without checking it.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->serve([](const HttpRequestHead& head) -> std::optional<HttpRefusal> {
                     // The body repeats the target, so a test can tell which request was answered:
                     // "/one" gives "no /one".
                     return HttpRefusal{.status = 403, .body = "no " + head.target,
                                        .content_type = "text/plain; charset=utf-8"};
                   },
                   [](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead&) { conn->drop(); },
                   [](const Error&) {});
  }

  std::unique_ptr<WebSocketServer> server_;
};

TEST_F(WebSocketServerRequests, ARequestNotFinishedInTimeIsCutOff) {
  RawClient client(server_->address());
  // The blank line that ends the headers is missing, so the server goes on waiting until its
  // request timeout. The empty answer expected below means that it closes without sending any
  // response.
  client.send("GET / HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  EXPECT_EQ(client.read_all(closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(WebSocketServerRequests, HeadersOverTheLimitAreRefusedAndTheConnectionEnds) {
  RawClient client(server_->address());
  // The header block is complete here, so its size and not the timeout decides the outcome.
  client.send("GET /big HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1100, 'p') + "\r\n\r\n");
  bool closed = false;
  const std::string answer = client.read_all(closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(WebSocketServerRequests, RefusalsKeepAKeptAliveConnectionForTheNextRequest) {
  RawClient client(server_->address());
  const std::string pad(800, 'p');
  // The first request is 839 bytes and passes the 1024 limit. Both go out in one write, so the
  // server may already hold the second while answering the first and must not lose it.
  // "Connection: close" on the second lets read_all end by a close rather than by its timeout.
  client.send("GET /one HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n"
              "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string answers = client.read_all(closed);
  EXPECT_NE(answers.find("HTTP/1.1 403 Forbidden"), std::string::npos) << answers;
  EXPECT_NE(answers.find("no /one"), std::string::npos) << answers;
  EXPECT_NE(answers.find("no /two"), std::string::npos) << answers;
  EXPECT_TRUE(closed);
}

TEST_F(WebSocketServerRequests, AfterCloseNothingIsAccepted) {
  // Only the listener is closed; the object stays alive because its address is still needed for
  // the attempt below.
  server_->close();
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const auto hp = split_host_port(server_->address());
  // The overload with an error code reports a refused connection instead of throwing.
  socket.connect({asio::ip::make_address(hp->first), static_cast<unsigned short>(std::stoi(hp->second))}, ec);
  EXPECT_TRUE(ec);
}

// The bridge passes these texts on as they are.
TEST(WebSocketServerListen, FailuresNameTheAddressAndTheStep) {
  // This server stays alive to the end of the test and keeps its port occupied for the last case.
  auto held = WebSocketServer::listen("127.0.0.1:0");
  ASSERT_TRUE(held) << held.error().message();
  const std::string taken = (*held)->address();
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: unknown port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
  };
  for (const auto& [address, message] : cases) {
    auto server = WebSocketServer::listen(address);
    ASSERT_FALSE(server) << address;
    EXPECT_EQ(server.error().message(), message);
  }
}

// A write on one of the server's own threads cannot wait for itself, so it
// must say that the frame is only queued; from any other thread it returns
// once the frame is written. Both frames reach the page, in order.
TEST(WebSocketServerWrites, WriteSaysWhetherTheFrameWasWrittenOrOnlyQueued) {
  using Delivery = WebSocketConnection::Delivery;
  auto server = WebSocketServer::listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  std::promise<std::shared_ptr<WebSocketConnection>> handed_over;
  std::promise<Result<Delivery>> on_server_thread;
  (*server)->serve([](const HttpRequestHead&) -> std::optional<HttpRefusal> { return std::nullopt; },
                   [&](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead&) {
                     conn->start([](std::string) {}, [](Error) {});
                     // The write happens inside the callback, hence on a server thread. It must
                     // come before the handover below, which moves `conn` away.
                     on_server_thread.set_value(conn->write(
                         "first", Context::background(), Clock::now() + std::chrono::seconds(5)));
                     handed_over.set_value(std::move(conn));
                   },
                   [](Error) {});

  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> page(io);
  const auto hp = split_host_port((*server)->address());
  page.next_layer().connect(
      {asio::ip::make_address(hp->first), static_cast<unsigned short>(std::stoi(hp->second))});
  page.handshake((*server)->address(), "/");

  // The client's handshake may return before the server's callback has run, so the test waits for
  // the promise.
  auto conn = handed_over.get_future().get();
  const Result<Delivery> inside = on_server_thread.get_future().get();
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, Delivery::queued);
  // The page has read nothing yet, so `written` says that the frame was sent, not that the page
  // received it.
  const Result<Delivery> outside =
      conn->write("second", Context::background(), Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(*outside, Delivery::written);

  for (const char* expected : {"first", "second"}) {
    // A read appends to its buffer, so each frame gets a fresh one and can be compared alone.
    boost::beast::flat_buffer frame;
    page.read(frame);
    EXPECT_EQ(boost::beast::buffers_to_string(frame.data()), expected);
  }
  conn->drop();
}

}  // namespace
}  // namespace orvane::net
