/*
 * Drives a WebSocket client over a plain TCP socket. open() connects and upgrades with blocking
 * calls and hands the finished stream to a Page. send() then writes synchronously, while receive()
 * starts an asynchronous read and runs the page's own io_context for as long as the caller allows,
 * which is what gives reads a time limit. A read that fails or times out, or a call to drop(),
 * sets the broken flag, after which receive() reports the end at once.
 */
#include "support/bridge_test_client.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/url.h"

namespace orvane::fendix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream is built on io, so io is declared before it and destroyed after it.
struct Page::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool broken = false;
};

Page::Page(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Page::~Page() = default;

std::unique_ptr<Page> Page::open(const std::string& address, const Upgrade& upgrade,
                                 Refusal* refusal) {
  auto impl = std::make_unique<Impl>();
  const auto hp = net::split_host_port(address);
  if (!hp) {
    ADD_FAILURE() << "not host:port: " << address;
    return nullptr;
  }
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(hp->first),
                         static_cast<unsigned short>(std::stoi(hp->second)));
  impl->ws.next_layer().connect(endpoint, ec);
  if (ec) {
    ADD_FAILURE() << "connect " << address << ": " << ec.message();
    return nullptr;
  }
  // The handshake below runs this decorator while it builds the request, so the captured reference
  // is still valid. insert() adds a field where set() would replace it: two origins give two
  // Origin lines, an empty list gives none.
  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& origin : upgrade.origins) req.insert(http::field::origin, origin);
  }));
  websocket::response_type response;
  impl->ws.handshake(response, upgrade.host.value_or(address), upgrade.target, ec);
  if (ec) {
    if (refusal) {
      refusal->status = response.result_int();
      refusal->body = response.body();
    } else {
      ADD_FAILURE() << "upgrade refused: " << response.result_int() << " " << response.body();
    }
    return nullptr;
  }
  return std::unique_ptr<Page>(new Page(std::move(impl)));
}

bool Page::send(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

Received Page::receive(std::chrono::milliseconds timeout) {
  if (impl_->broken) return {Received::Kind::ended, ""};
  std::optional<beast::error_code> outcome;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, size_t) { outcome = ec; });
  // An io_context that has run out of work stays stopped, and run_for() would then return at once,
  // so each read restarts it first.
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!outcome) {
    // A read cut short leaves the stream unusable; so is this page.
    impl_->broken = true;
    beast::error_code ignored;
    // The pending handler writes to the local outcome. Cancelling and then running io until it is
    // idle makes the handler finish before this frame goes away.
    impl_->ws.next_layer().cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
    return {Received::Kind::timeout, ""};
  }
  if (*outcome) {
    impl_->broken = true;
    return {Received::Kind::ended, outcome->message()};
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  // The next read appends to the buffer, so this message must be taken out or it would show up
  // again in front of the next one.
  impl_->buffer.consume(impl_->buffer.size());
  return {Received::Kind::message, std::move(text)};
}

json::Value Page::receive_json(std::chrono::milliseconds timeout) {
  const Received r = receive(timeout);
  if (r.kind != Received::Kind::message) {
    ADD_FAILURE() << (r.kind == Received::Kind::ended ? "connection ended: " + r.text
                                                      : std::string("no message in time"));
    return {};
  }
  auto value = json::parse(r.text);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << r.text;
    return {};
  }
  return std::move(*value);
}

bool accepts_connections(const std::string& address) {
  const auto hp = net::split_host_port(address);
  if (!hp) return false;
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(
      {asio::ip::make_address(hp->first), static_cast<unsigned short>(std::stoi(hp->second))}, ec);
  return !ec;
}

// Closing the socket beneath the WebSocket layer sends no close frame.
void Page::drop() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
  impl_->broken = true;
}

}  // namespace orvane::fendix::testing
