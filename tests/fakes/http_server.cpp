#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvane::fakes {
namespace {

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- Certificates ----------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void openssl_failed(const char* what) {
  ERR_print_errors_fp(stderr);
  throw std::runtime_error(std::string("test certificates: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) openssl_failed("extension");
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& alt_names) {
  Cert cert(X509_new());
  if (!cert) openssl_failed("X509_new");
  X509* x = cert.get();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // An hour back, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Orvane test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer, NID_authority_key_identifier, "keyid");
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty()) add_extension(x, signer, NID_subject_alt_name, alt_names.c_str());
  }
  if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) == 0) openssl_failed("sign");
  return cert;
}

template <class F>
std::string to_pem(F write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool is_ip_literal(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// ---- Connections ------------------------------------------------------------

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool path_matches(const std::string& pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

bool method_matches(const std::string& pattern, std::string_view method) {
  return pattern == "*" || pattern == method;
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

struct FaultRule {
  std::string method;
  std::string path;
  Fault fault;
};

class Server;

// The socket of one connection, with TLS over it when the server has TLS.
// Reads are buffered only for the request head and chunk framing; body bytes
// go straight into the reader's buffer.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }

  ssize_t raw_read(char* buf, size_t n) {
    if (ssl_) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      return r > 0 ? r : -1;
    }
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : -1;
    }
  }

  // Reads into the buffer; false at the end of the stream.
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[16384];
    const ssize_t n = raw_read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // A line without its CRLF; nullopt at the end of the stream or past `limit`.
  std::optional<std::string> line(size_t limit) {
    for (;;) {
      const size_t eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        std::string out = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        return out;
      }
      if (buf_.size() - pos_ > limit) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }

  size_t read(char* out, size_t n) {
    if (pos_ < buf_.size()) {
      const size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    const ssize_t r = raw_read(out, n);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        const int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        n = r > 0 ? r : -1;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string buf_;
  size_t pos_ = 0;
};

class Exchange final : public HttpExchange {
 public:
  Exchange(Server& server, Stream& stream, size_t log_index)
      : server_(server), stream_(stream), log_index_(log_index) {}

  std::string method_, target_, path_, query_;
  Headers headers_;
  bool chunked_ = false;
  uint64_t body_left_ = 0;  // of a Content-Length body, or of the current chunk
  bool body_done_ = false;
  bool failed_ = false;       // the connection broke or was dropped
  bool started_ = false;      // a response head went out
  bool finished_ = false;     // and its end
  bool response_chunked_ = false;
  bool silent_ = false;       // a drop_after fault swallows the answer
  bool dropped_ = false;
  bool close_after_ = false;
  bool expect_continue_ = false;  // the client waits for "100 Continue"

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }
  const Headers& headers() const override { return headers_; }

  size_t read(std::span<char> buf) override;
  void respond(int status, std::string_view body, const Headers& headers) override {
    if (!begin(status, headers, body.size())) return;
    if (!body.empty() && !write(body)) return;
    end();
  }
  bool begin(int status, const Headers& headers, std::optional<uint64_t> length) override {
    if (started_ || failed_) return false;
    started_ = true;
    response_chunked_ = !length;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& h : headers) head += h.name + ": " + h.value + "\r\n";
    if (length) {
      head += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (close_after_) head += "Connection: close\r\n";
    head += "\r\n";
    return send(head);
  }
  bool write(std::string_view data) override {
    if (!started_ || finished_ || failed_) return false;
    if (data.empty()) return true;
    if (!response_chunked_) return send(data);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send(size) && send(data) && send("\r\n");
  }
  bool end() override {
    if (!started_ || finished_ || failed_) return false;
    finished_ = true;
    return !response_chunked_ || send("0\r\n\r\n");
  }
  void drop() override;
  bool sleep(std::chrono::milliseconds d) override;

 private:
  bool send(std::string_view data) {
    if (silent_) return true;
    if (failed_ || !stream_.write(data)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  size_t read_body(char* out, size_t n);

  Server& server_;
  Stream& stream_;
  size_t log_index_;
};

class Server final : public HttpServer {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}
  ~Server() override { stop(); }

  Result<void> listen();

  std::string base_url() const override {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  uint16_t port() const override { return port_; }
  const std::string& ca_pem() const override { return certificates_.ca_pem; }

  void route(std::string method, std::string path, Handler handler) override {
    std::lock_guard lock(mu_);
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
  }
  void fault(std::string method, std::string path, Fault fault) override {
    std::lock_guard lock(mu_);
    faults_.push_back({std::move(method), std::move(path), std::move(fault)});
  }
  void clear_faults() override {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  std::vector<LoggedRequest> requests() const override {
    std::lock_guard lock(mu_);
    return log_;
  }
  void clear_requests() override {
    std::lock_guard lock(mu_);
    log_.clear();
    log_generation_++;
  }
  size_t connections() const override { return accepted_.load(); }

  // Logging, keyed by the index a request got when its head arrived; a
  // cleared log ignores updates for requests from before.
  size_t log_request(LoggedRequest r) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(r));
    return (log_generation_ << 32) | (log_.size() - 1);
  }
  void log_body(size_t index, const char* data, size_t n) {
    std::lock_guard lock(mu_);
    if ((index >> 32) != log_generation_) return;
    auto& entry = log_[index & 0xffffffff];
    entry.body_size += n;
    if (entry.body.size() < options_.log_body_limit) {
      entry.body.append(data, std::min(n, options_.log_body_limit - entry.body.size()));
    }
  }

  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Connection& conn);
  bool serve_one(Stream& stream, bool& keep_alive);
  void stop();

  Options options_;
  TestCertificates certificates_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<size_t> accepted_{0};

  // Guards everything below; never held while a handler runs or I/O waits.
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<FaultRule> faults_;
  std::vector<LoggedRequest> log_;
  size_t log_generation_ = 0;
  std::list<Connection> conns_;
};

size_t Exchange::read_body(char* out, size_t n) {
  if (body_done_ || failed_ || n == 0) return 0;
  if (!chunked_) {
    if (body_left_ == 0) {
      body_done_ = true;
      return 0;
    }
    const size_t got = stream_.read(out, static_cast<size_t>(std::min<uint64_t>(n, body_left_)));
    if (got == 0) {
      failed_ = true;
      return 0;
    }
    body_left_ -= got;
    return got;
  }
  while (body_left_ == 0) {
    auto size_line = stream_.line(1024);
    if (!size_line) {
      failed_ = true;
      return 0;
    }
    const std::string hex = size_line->substr(0, size_line->find(';'));
    char* end = nullptr;
    const unsigned long long size = std::strtoull(hex.c_str(), &end, 16);
    if (hex.empty() || end != hex.c_str() + hex.size()) {
      failed_ = true;
      return 0;
    }
    if (size == 0) {
      // Trailers up to the blank line.
      for (;;) {
        auto trailer = stream_.line(16384);
        if (!trailer) {
          failed_ = true;
          return 0;
        }
        if (trailer->empty()) break;
      }
      body_done_ = true;
      return 0;
    }
    body_left_ = size;
  }
  const size_t got = stream_.read(out, static_cast<size_t>(std::min<uint64_t>(n, body_left_)));
  if (got == 0) {
    failed_ = true;
    return 0;
  }
  body_left_ -= got;
  if (body_left_ == 0) {
    auto crlf = stream_.line(2);
    if (!crlf || !crlf->empty()) failed_ = true;
  }
  return got;
}

size_t Exchange::read(std::span<char> buf) {
  // As real servers do: the go-ahead is sent only once the body is wanted.
  if (expect_continue_) {
    expect_continue_ = false;
    if (!silent_ && !started_ && !stream_.write("HTTP/1.1 100 Continue\r\n\r\n")) failed_ = true;
  }
  const size_t n = read_body(buf.data(), buf.size());
  if (n > 0) server_.log_body(log_index_, buf.data(), n);
  return n;
}

void Exchange::drop() {
  dropped_ = true;
  failed_ = true;
}

bool Exchange::sleep(std::chrono::milliseconds d) { return server_.sleep(d); }

Result<void> Server::listen() {
  // A client that goes away mid-answer must fail a write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    certificates_ = TestCertificates::make(options_.certificate_names);
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(certificates_.certificate_pem.data(),
                                    static_cast<int>(certificates_.certificate_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(certificates_.key_pem.data(),
                                   static_cast<int>(certificates_.key_pem.size()));
    Cert cert(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
    Pkey key(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ssl_ctx_ || !cert || !key || SSL_CTX_use_certificate(ssl_ctx_, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ssl_ctx_, key.get()) != 1) {
      return fail("fake server: TLS set-up failed");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("fake server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    return fail("fake server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return ok();
}

void Server::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    // Finished connections are reaped here, so a long run keeps no threads.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    Connection& conn = conns_.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([this, &conn] { serve(conn); });
  }
}

void Server::serve(Connection& conn) {
  int one = 1;
  ::setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  bool ready = true;
  if (ssl_ctx_) {
    ssl = SSL_new(ssl_ctx_);
    SSL_set_fd(ssl, conn.fd);
    // A client that refuses the certificate ends the handshake; that is a
    // test's expected outcome, not a server failure.
    ready = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  {
    Stream stream(conn.fd, ssl);
    bool keep_alive = ready;
    while (keep_alive) {
      if (!serve_one(stream, keep_alive)) break;
    }
    if (ssl && ready) SSL_shutdown(ssl);
  }
  {
    std::lock_guard lock(mu_);
    ::shutdown(conn.fd, SHUT_RDWR);
    ::close(conn.fd);
    conn.fd = -1;
  }
  conn.done = true;
}

bool Server::serve_one(Stream& stream, bool& keep_alive) {
  keep_alive = false;
  auto request_line = stream.line(16384);
  if (!request_line || request_line->empty()) return false;
  LoggedRequest logged;
  {
    const size_t sp1 = request_line->find(' ');
    const size_t sp2 = request_line->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    logged.method = request_line->substr(0, sp1);
    logged.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
  }
  size_t head_bytes = request_line->size();
  for (;;) {
    auto line = stream.line(65536);
    if (!line) return false;
    if (line->empty()) break;
    head_bytes += line->size();
    if (head_bytes > 1 << 20) return false;
    const size_t colon = line->find(':');
    if (colon == std::string::npos) return false;
    std::string_view value = std::string_view(*line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    logged.headers.push_back({line->substr(0, colon), std::string(value)});
  }
  const size_t q = logged.target.find('?');
  logged.path = logged.target.substr(0, q);

  Handler handler;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (method_matches(it->method, logged.method) && path_matches(it->path, logged.path)) {
        handler = it->handler;
        break;
      }
    }
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
      if (it->fault.times != 0 && method_matches(it->method, logged.method) &&
          path_matches(it->path, logged.path)) {
        if (it->fault.times > 0) --it->fault.times;
        fault = it->fault;
        break;
      }
    }
  }

  Headers headers = logged.headers;
  std::string method = logged.method, target = logged.target, path = logged.path;
  // The log entry exists before anything is acted on, so a test sees a
  // request even when its connection is dropped.
  Exchange ex(*this, stream, log_request(std::move(logged)));
  ex.method_ = std::move(method);
  ex.target_ = std::move(target);
  ex.path_ = std::move(path);
  ex.query_ = q == std::string::npos ? "" : ex.target_.substr(q + 1);
  ex.headers_ = std::move(headers);
  const std::string te = header_value(ex.headers_, "Transfer-Encoding");
  const std::string cl = header_value(ex.headers_, "Content-Length");
  if (!te.empty()) {
    if (!equal_fold(te, "chunked")) return false;
    ex.chunked_ = true;
  } else if (!cl.empty()) {
    char* end = nullptr;
    ex.body_left_ = std::strtoull(cl.c_str(), &end, 10);
    if (end != cl.c_str() + cl.size()) return false;
  }
  ex.close_after_ = equal_fold(header_value(ex.headers_, "Connection"), "close");
  ex.expect_continue_ = equal_fold(header_value(ex.headers_, "Expect"), "100-continue");

  if (fault && fault->delay.count() > 0 && !sleep(fault->delay)) return false;
  if (fault && fault->drop_before) return false;
  if (fault && fault->status != 0 && !fault->apply) {
    ex.discard();
    ex.respond(fault->status, fault->body, fault->headers);
  } else {
    const bool replace = fault && fault->status != 0 && !fault->drop_after;
    ex.silent_ = fault && (fault->drop_after || replace);
    if (handler) {
      handler(ex);
    } else {
      ex.discard();
      ex.respond(404, R"({"error":"not found"})", {{"Content-Type", "application/json"}});
    }
    if (replace && !ex.dropped_ && !ex.failed_) {
      // What the handler answered went nowhere; the fault's answer goes instead.
      ex.silent_ = false;
      ex.started_ = ex.finished_ = ex.response_chunked_ = false;
      ex.discard();
      ex.respond(fault->status, fault->body, fault->headers);
    } else if (ex.silent_) {
      return false;
    }
  }
  if (ex.dropped_ || ex.failed_) return false;
  if (!ex.started_) ex.respond(500, "the handler gave no answer", {});
  // A streamed answer left open cannot be followed by another.
  if (!ex.finished_ || ex.failed_) return false;
  // What the handler left of the body must be read before the next request;
  // a large rest is not worth it.
  if (!ex.body_done_) {
    if (!ex.chunked_ && ex.body_left_ > (8u << 20)) return false;
    ex.discard();
    if (!ex.body_done_) return false;
  }
  if (ex.close_after_) return false;
  keep_alive = true;
  return true;
}

void Server::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  stop_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

}  // namespace

// ---- Public helpers ---------------------------------------------------------

std::string header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return h.value;
  }
  return {};
}

std::string HttpExchange::body(size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const size_t n = read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

uint64_t HttpExchange::discard() {
  uint64_t total = 0;
  static thread_local char buf[256 << 10];
  while (const size_t n = read(std::span<char>(buf, sizeof buf))) total += n;
  return total;
}

void HttpExchange::respond_json(int status, const json::Value& body) {
  respond(status, json::write(body), {{"Content-Type", "application/json"}});
}

void HttpServer::answer(std::string method, std::string path, int status, std::string body,
                        Headers headers) {
  route(std::move(method), std::move(path),
        [status, body = std::move(body), headers = std::move(headers)](HttpExchange& ex) {
          ex.discard();
          ex.respond(status, body, headers);
        });
}

void HttpServer::answer_json(std::string method, std::string path, int status,
                             const json::Value& body) {
  answer(std::move(method), std::move(path), status, json::write(body),
         {{"Content-Type", "application/json"}});
}

size_t HttpServer::count(std::string_view path, std::string_view method) const {
  size_t n = 0;
  for (const auto& r : requests()) {
    if (r.path == path && (method.empty() || r.method == method)) ++n;
  }
  return n;
}

TestCertificates TestCertificates::make(const std::vector<std::string>& names) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) openssl_failed("key");
  Cert ca = make_certificate(ca_key.get(), "Orvane test CA", nullptr, nullptr, "");
  std::string alt;
  for (const auto& n : names) {
    if (!alt.empty()) alt += ',';
    alt += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
  }
  Cert cert = make_certificate(key.get(), names.empty() ? "server" : names[0].c_str(), ca.get(),
                               ca_key.get(), alt);
  TestCertificates out;
  out.ca_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
  out.certificate_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

std::unique_ptr<HttpServer> HttpServer::start() { return start(Options{}); }

std::unique_ptr<HttpServer> HttpServer::start(Options options) {
  auto server = std::make_unique<Server>(std::move(options));
  if (auto r = server->listen(); !r) throw std::runtime_error(r.error().message());
  return server;
}

}  // namespace orvane::fakes
