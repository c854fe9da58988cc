// One request to a listener of the in-process simulator, signed in to both
// peers the way the program is.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "base/json.h"
#include "fakes/labsim.h"

namespace orvane::fakes {

// Makes one blocking HTTP exchange over a fresh loopback connection. sim_request() puts the
// credentials of both peers on each request, so the same call serves either listener, and returns
// a SimReply whose answered flag tells a reply of whatever status from a failed read.
struct SimReply {
  bool answered = false;
  int status = 0;
  std::string body;
  json::Value json() const { return json::parse(body).value_or(json::Value()); }
};

inline SimReply sim_request(HttpServer& server, boost::beast::http::verb method,
                            const std::string& target, const std::string& body = "",
                            const std::string& content_type = "application/json") {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, content_type);
  req.set(http::field::authorization, "Bearer sim-fgis-key");
  req.set("Auth", LabSim::kLabAuth);
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  boost::beast::error_code ec;
  http::write(socket, req, ec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for a response to 64 MiB; a longer body ends the read with an
  // error, hence an unanswered reply.
  parser.body_limit(64 << 20);  // generated scans
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  return {true, static_cast<int>(parser.get().result_int()), parser.get().body()};
}

}  // namespace orvane::fakes
