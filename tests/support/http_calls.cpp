/*
 * Sends one JSON POST over a fresh connection, with the Origin and bearer token a page would send,
 * and returns the status and body; a failed connect or read gives a default HttpReply.
 */
#include "support/http_calls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvane::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpReply page_call(const std::string& host_port, const std::string& target,
                    const std::string& body, const std::string& token) {
  auto colon = host_port.rfind(':');
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(host_port.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))),
                 ec);
  if (ec) return {};
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, host_port);
  req.set(http::field::origin, "http://" + host_port);
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

}  // namespace orvane::testing
