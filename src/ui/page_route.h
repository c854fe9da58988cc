// What the page server does with one request, apart from sockets and
// threads: refuse it, answer it with a page file, or hand it to a binding.
// Any local process can reach a loopback port, so this is where a page from
// another site, a DNS name rebound to 127.0.0.1 or a caller without the
// per-launch token is turned away.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace orvane::ui {

using PageRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct PageRouteConfig {
  std::string host_port;   // "127.0.0.1:41234"
  std::string origin;      // "http://127.0.0.1:41234"
  std::string token;       // the per-launch token
  std::string index_page;  // served for "/"
};

// A binding call the request asks for, already authorised.
struct PageCall {
  std::string type;
  std::string method;
  json::Value args;
};

std::variant<PageResponse, PageCall> route_page_request(const PageRequest& req,
                                                        const PageRouteConfig& config);

PageResponse page_response(const PageRequest& req, boost::beast::http::status status,
                           std::string_view type, std::string body);
// {"error": text}
PageResponse page_error(const PageRequest& req, boost::beast::http::status status,
                        std::string_view text);

}  // namespace orvane::ui
