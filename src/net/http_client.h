// The outbound HTTP client: what the program's requests to FGIS and the lab
// server go through. It is built on libcurl and keeps to what those peers and
// the lab's network need: TLS 1.2 or later, the system's roots plus a file of
// extra roots, an HTTP, HTTPS or SOCKS5 proxy, redirects never followed (a 3xx
// is an answer like any other), and a transfer that stops as soon as its
// Context ends. Bodies stream both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_body.h"

namespace orvane::net {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (ASCII letter case ignored).
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// A header name is an HTTP token; a value holds no line break or zero byte.
// libcurl sends both as they are, so anything else could add headers.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. libcurl's own "Expect" and default "Content-Type"
  // are suppressed; an "Accept" here replaces its default.
  HttpHeaders headers;
  // No body when empty.
  Reader body;
  // Sent as Content-Length; unknown lengths go chunked.
  std::optional<uint64_t> body_length;
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
};

// Receives an answer as it arrives, on the thread that called send().
class ResponseHandler {
 public:
  enum class Next { more, enough };
  virtual ~ResponseHandler() = default;
  // The final head (interim 1xx answers are not passed on). An error aborts
  // the transfer and is what send() returns.
  virtual Result<void> head(const HttpResponseHead& head) = 0;
  // The next piece of the body. `enough` ends the transfer early as a
  // success; the connection is then not reused.
  virtual Result<Next> body(std::string_view chunk) = 0;
};

struct HttpClientOptions {
  // A proxy URL as check_proxy_url accepts it, credentials included; empty:
  // direct, or the environment's proxy when proxy_from_environment is set.
  std::string proxy{};
  bool proxy_from_environment = true;
  // PEM file whose certificates are trusted besides the system's roots.
  std::string ca_file{};
  // Where the system's roots are read from when a CA file is added to them.
  std::string system_roots_file = "/etc/ssl/certs/ca-certificates.crt";
  // Reaching the server (or the proxy) and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(40)};
  // From the end of the request to the answer's head.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(300)};
  // A proxy's answer other than 200 to the tunnel (CONNECT) request fails
  // send() as an HTTP error with that status (see tunnel_refused). Off by
  // default: callers that read http() as the server's answer must not take a
  // proxy's 407 or 502 for one.
  bool tunnel_status_as_http_error = false;
};

// Marks on a failed send(), for callers that tell these failures apart.
// The server's or the proxy's certificate could not be verified.
extern const ErrorCode certificate_unverified;
// The proxy answered the tunnel request with other than 200.
extern const ErrorCode tunnel_refused;
// A SOCKS5 proxy accepted none of the offered methods (RFC 1928), or refused
// the user name and password (RFC 1929).
extern const ErrorCode socks5_methods_refused;
extern const ErrorCode socks5_login_refused;

class HttpClient {
 public:
  // Checks the proxy and reads the CA file: "не удалось прочитать файл
  // доверенных сертификатов", "не удалось получить системные доверенные
  // сертификаты", "файл доверенных сертификатов не содержит сертификатов PEM",
  // and check_proxy_url's texts.
  static Result<std::shared_ptr<const HttpClient>> create(HttpClientOptions options);
  // Direct or through the environment's proxy, with the system's roots; for
  // requests made without a configured client.
  static std::shared_ptr<const HttpClient> system_default();

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const;

  // The same client with another proxy (empty: none) and connections of its
  // own; the trusted roots are shared, not read again.
  Result<std::shared_ptr<const HttpClient>> with_proxy(std::string_view proxy_url) const;

  // Sends one request and hands the answer to `handler`. Safe to call from
  // several threads at once. Fails with:
  //   - ctx's error once ctx has ended (the transfer stops at once);
  //   - the error of the request body's Reader or of the handler, as it is;
  //   - "не удалось проверить сертификат сервера" when the server's (or the
  //     proxy's) certificate could not be verified (certificate_unverified);
  //   - "не удалось выполнить защищённый запрос" for any other failure, with
  //     libcurl's own description as the cause, marked tunnel_refused or
  //     socks5_... when the proxy refused.
  // With no proxy from the environment, its list of hosts to reach directly
  // (no_proxy) is ignored as well: the configured proxy carries everything.
  Result<void> send(const Context& ctx, const HttpRequest& request,
                    ResponseHandler& handler) const;

  // Closes the connections kept for reuse; requests in flight go on, and
  // their connections are closed when they end.
  void close_idle_connections() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A proxy URL: a host name, a path that is empty or "/", no query or fragment
// ("некорректный адрес прокси"), and the scheme http, https, socks5 or socks5h
// ("укажите HTTP, HTTPS или SOCKS5 прокси").
Result<void> check_proxy_url(std::string_view proxy_url);

}  // namespace orvane::net
