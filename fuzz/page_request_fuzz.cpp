// The page server's door, for any bytes a local process sends to its port.
// The input is one HTTP request as it arrives, read with the server's own
// limits. What must hold: a binding is called only for a POST to "/call/"
// with this server's Host and Origin, the launch's token and JSON arguments;
// a page is served only to a GET or HEAD naming this server, with the page
// policy headers; and every refusal is one of the server's own answers.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "ui/page_route.h"
#include "ui/page_server.h"

namespace http = boost::beast::http;
namespace ui = orvane::ui;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const ui::PageRouteConfig& config() {
  static const ui::PageRouteConfig c{.host_port = "127.0.0.1:41234",
                                     .origin = "http://127.0.0.1:41234",
                                     .token = "k7Qx2mW9pL4sT8vB",
                                     .index_page = "/fendix.html"};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(ui::kMaxRequestHeader);
  parser.body_limit(ui::kMaxCallBody);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(data, size), ec);
  (void)used;
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const ui::PageRequest req = parser.release();

  auto routed = ui::route_page_request(req, config());
  if (const auto* call = std::get_if<ui::PageCall>(&routed)) {
    require(req.method() == http::verb::post);
    require(req[http::field::host] == config().host_port);
    require(req[http::field::origin] == config().origin);
    require(req[http::field::authorization] == "Bearer " + config().token);
    require(std::string_view(req.target()).starts_with("/call/" + call->type + "/" + call->method));
    require(!call->type.empty() && !call->method.empty());
    require(call->method.find('/') == std::string::npos);
    return 0;
  }
  const auto& res = std::get<ui::PageResponse>(routed);
  switch (res.result()) {
    case http::status::ok:
      require(req.method() == http::verb::get || req.method() == http::verb::head);
      require(req[http::field::host] == config().host_port);
      require(req.find(http::field::origin) == req.end() ||
              req[http::field::origin] == config().origin);
      require(!std::string_view(req.target()).starts_with("/call/"));
      require(res.find("Content-Security-Policy") != res.end());
      require(res[http::field::x_frame_options] == "DENY");
      break;
    case http::status::bad_request:
    case http::status::unauthorized:
    case http::status::forbidden:
    case http::status::not_found:
    case http::status::method_not_allowed:
      require(res[http::field::content_type] == "application/json");
      break;
    default:
      std::abort();
  }
  require(res[http::field::cache_control] == "no-store");
  return 0;
}
