/*
 * Decides the fate of one parsed request without doing any input or output. route_page_request()
 * checks Host and Origin first, then splits on the target: "/call/" targets must be POSTs and go
 * through call(), which checks the token before it parses anything, while other targets are looked
 * up among the page files. The result is either a finished response or a PageCall for the server
 * to run. Every response is built by page_response(), directly or through page_error(), so all
 * carry the same basic headers.
 */
#include "ui/page_route.h"

#include "base/crypto.h"
#include "base/format.h"
#include "ui/page_content.h"

namespace orvane::ui {
namespace {

namespace http = boost::beast::http;

bool authorised(const PageRequest& req, const std::string& token) {
  auto header = req[http::field::authorization];
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme must match exactly, including case and the single space. A missing header reads as
  // empty and fails here.
  if (!header.starts_with(kScheme)) return false;
  // Constant time, so that how long a refusal takes does not tell how much of a guessed token was
  // right.
  return crypto::equal_constant_time(header.substr(kScheme.size()), token);
}

std::variant<PageResponse, PageCall> call(const PageRequest& req, std::string_view name,
                                          const PageRouteConfig& config) {
  if (!authorised(req, config.token)) {
    auto res = page_error(req, http::status::unauthorized, "требуется ключ доступа");
    res.set(http::field::www_authenticate, "Bearer");
    return res;
  }
  // "App/save" gives type "App" and method "save". "App" alone leaves the method empty and
  // "App/a/b" leaves a slash in it, so both are answered with 404. A query is not cut off here and
  // would become part of the method name.
  auto slash = name.find('/');
  std::string type(name.substr(0, slash));
  std::string method(slash == std::string_view::npos ? "" : name.substr(slash + 1));
  if (type.empty() || method.empty() || method.find('/') != std::string::npos) {
    return page_error(req, http::status::not_found, "операция не найдена");
  }
  auto args = json::parse(req.body());
  if (!args) {
    return page_error(req, http::status::bad_request,
                      textf("аргументы операции: %s", args.error().message()));
  }
  return PageCall{std::move(type), std::move(method), std::move(*args)};
}

}  // namespace

PageResponse page_response(const PageRequest& req, http::status status, std::string_view type,
                           std::string body) {
  PageResponse res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Computes Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  return res;
}

PageResponse page_error(const PageRequest& req, http::status status, std::string_view text) {
  json::Value body(json::Object{});
  body.set("error", std::string(text));
  return page_response(req, status, "application/json", json::write(body));
}

std::variant<PageResponse, PageCall> route_page_request(const PageRequest& req,
                                                        const PageRouteConfig& config) {
  // A page of another site, or a DNS name rebound to this address, reaches
  // the server with a Host or Origin of its own; the browser cannot forge
  // either.
  if (req[http::field::host] != config.host_port) {
    return page_error(req, http::status::forbidden, "доступ запрещён");
  }
  auto origin = req[http::field::origin];
  // Reading an absent field gives an empty string, so presence is looked up separately: a missing
  // Origin is acceptable for a page file, but an empty or "null" one is refused.
  const bool has_origin = req.find(http::field::origin) != req.end();
  if (has_origin && origin != config.origin) {
    return page_error(req, http::status::forbidden, "доступ запрещён");
  }
  std::string_view target = req.target();
  if (target.starts_with("/call/")) {
    if (req.method() != http::verb::post) {
      auto res = page_error(req, http::status::method_not_allowed, "ожидается POST");
      res.set(http::field::allow, "POST");
      return res;
    }
    // Browsers always send Origin on a POST; a call without one does not
    // come from our page.
    if (!has_origin) return page_error(req, http::status::forbidden, "доступ запрещён");
    // Drops the six characters of "/call/". The page files below need no token; only calls do.
    return call(req, target.substr(6), config);
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = page_error(req, http::status::method_not_allowed, "ожидается GET");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  const PageFile* file = find_page(target, config.index_page);
  if (!file) return page_error(req, http::status::not_found, "страница не найдена");
  auto res = page_response(req, http::status::ok, media_type(file->path), std::string(file->data));
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
          "form-action 'none'; frame-ancestors 'none'");
  res.set("X-Frame-Options", "DENY");
  if (req.method() == http::verb::head) {
    res.body().clear();
    // A HEAD answer has no body but still states the length a GET would send.
    res.content_length(file->data.size());
  }
  return res;
}

}  // namespace orvane::ui
