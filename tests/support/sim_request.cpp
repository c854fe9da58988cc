/*
 * Each request opens its own connection, blocks until the reply is read and drops the connection
 * on return. One path talks to a listener in this process, sends both peers' credentials and
 * reports a failed read to the caller. The other takes its address from a URL, sends no
 * credentials and records failures as test expectations.
 */
#include "support/sim_request.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/labsim.h"

namespace orvane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

http::verb verb_of(testing::Method method) {
  switch (method) {
    case testing::Method::get:
      return http::verb::get;
    case testing::Method::post:
      return http::verb::post;
    case testing::Method::delete_:
      return http::verb::delete_;
  }
  return http::verb::unknown;
}

}  // namespace

namespace fakes {

SimReply sim_request(HttpServer& server, testing::Method method, const std::string& target,
                     const std::string& body, const std::string& content_type) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // This connect takes no error code, so a refused connection throws; a failed read gives an empty
  // reply with answered false.
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  http::request<http::string_body> req{verb_of(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, content_type);
  req.set(http::field::authorization, "Bearer sim-fgis-key");
  req.set("Auth", LabSim::kLabAuth);
  req.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  beast::error_code ec;
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);  // generated scans
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  return {true, static_cast<int>(parser.get().result_int()), parser.get().body()};
}

}  // namespace fakes

namespace testing {

json::Value sim_call(const std::string& base, Method method, const std::string& target,
                     const std::string& body) {
  const std::string rest = base.substr(base.find("//") + 2);
  const std::string host_port = rest.substr(0, rest.find('/'));
  const auto colon = host_port.rfind(':');
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({asio::ip::make_address(host_port.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))},
                 ec);
  EXPECT_FALSE(ec) << ec.message();
  http::request<http::string_body> req{verb_of(method), target, 11};
  req.set(http::field::host, host_port);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  // A body that is not JSON gives a default value without failing the test.
  return json::parse(res.body()).value_or(json::Value());
}

}  // namespace testing
}  // namespace orvane
