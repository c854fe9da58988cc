// A scriptable HTTP and HTTPS server on 127.0.0.1 that plays the program's
// remote peers in tests, benchmarks and the simulator. Routes are handlers by
// method and path; a handler reads the request body as a stream and answers
// with a whole body or a streamed one, so gigabyte transfers pass with flat
// memory. Any route can be told to fail (a status and body, a delay, a
// dropped connection before or after it acts), and every request is logged
// with its headers, so a test can prove what was, or was not, sent.
//
// TLS uses a certificate authority and a server certificate made when the
// server starts; the CA's PEM is what a client is told to trust. No key is
// ever written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::fakes {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header named `name` (ASCII letter case ignored);
// empty when absent.
std::string header_value(const Headers& headers, std::string_view name);

// One request as the server received it.
struct LoggedRequest {
  std::string method;
  std::string target;  // as in the request line: path and query
  std::string path;
  Headers headers;     // in the order received, names as sent
  uint64_t body_size = 0;  // bytes of body the server received
  std::string body;        // the first Options::log_body_limit bytes of it
  std::string header(std::string_view name) const { return header_value(headers, name); }
};

// One request being answered; handed to a route's handler on the
// connection's own thread.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;
  virtual const std::string& path() const = 0;
  virtual const std::string& query() const = 0;
  virtual const Headers& headers() const = 0;
  std::string header(std::string_view name) const { return header_value(headers(), name); }

  // The next bytes of the request body (Content-Length or chunked); 0 at its
  // end or when the connection failed.
  virtual size_t read(std::span<char> buf) = 0;
  // The rest of the body, at most `limit` bytes of it.
  std::string body(size_t limit = size_t{64} << 20);
  // Reads the rest of the body and returns how many bytes it had.
  uint64_t discard();

  // A whole answer with Content-Length.
  virtual void respond(int status, std::string_view body, const Headers& headers = {}) = 0;
  void respond_json(int status, const json::Value& body);
  // A streamed answer: Content-Length when `length` is given, else chunked.
  // write() and end() return false once the client has gone.
  virtual bool begin(int status, const Headers& headers, std::optional<uint64_t> length) = 0;
  virtual bool write(std::string_view data) = 0;
  virtual bool end() = 0;
  // Closes the connection at once, answered or not.
  virtual void drop() = 0;
  // Waits, but returns false at once when the server is stopping.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};

using Handler = std::function<void(HttpExchange&)>;

// How a route misbehaves, in this order: wait `delay`; with drop_before,
// close the connection without acting; with a status, answer it with `body`
// instead of the handler (with `apply`, after the handler has acted, in place
// of what it answered: a peer that does the work and answers otherwise);
// otherwise run the handler, and with drop_after close the connection
// instead of sending what it answered.
struct Fault {
  std::chrono::milliseconds delay{0};
  bool drop_before = false;
  int status = 0;
  std::string body{};
  Headers headers{};
  bool apply = false;
  bool drop_after = false;
  int times = -1;  // how many requests it applies to; -1: all
};

// A certificate authority and a server certificate signed by it, in PEM.
struct TestCertificates {
  std::string ca_pem;
  std::string certificate_pem;
  std::string key_pem;
  // `names` go into the server certificate: IP literals as IP addresses,
  // anything else as DNS names.
  static TestCertificates make(const std::vector<std::string>& names);
};

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    // 0: a port of the system's choosing.
    uint16_t port = 0;
    // The names the server certificate is made for.
    std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
    // Bytes of each request body kept in the log.
    size_t log_body_limit = 64 << 10;
  };

  // Listens on 127.0.0.1, by default on a port of the system's choosing.
  static std::unique_ptr<HttpServer> start();
  static std::unique_ptr<HttpServer> start(Options options);
  // Stops: closes the listener and every connection, waits for handlers.
  virtual ~HttpServer() = default;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a slash.
  virtual std::string base_url() const = 0;
  virtual uint16_t port() const = 0;
  // The CA that signed the server certificate; empty without TLS.
  virtual const std::string& ca_pem() const = 0;

  // `method` "*" matches any method; a `path` ending in "*" matches every
  // path that starts with what precedes it. The latest route that matches
  // wins; no match answers 404.
  virtual void route(std::string method, std::string path, Handler handler) = 0;
  // Answers a route with a fixed status and body.
  void answer(std::string method, std::string path, int status, std::string body,
              Headers headers = {});
  void answer_json(std::string method, std::string path, int status, const json::Value& body);

  // Matches as route() does; the latest matching fault applies.
  virtual void fault(std::string method, std::string path, Fault fault) = 0;
  virtual void clear_faults() = 0;

  virtual std::vector<LoggedRequest> requests() const = 0;
  // Requests to one path (any method when `method` is empty).
  size_t count(std::string_view path, std::string_view method = "") const;
  virtual void clear_requests() = 0;
  // Connections accepted so far.
  virtual size_t connections() const = 0;
};

}  // namespace orvane::fakes
