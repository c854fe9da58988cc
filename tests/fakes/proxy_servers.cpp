/*
 * Runs small proxies on loopback for tests: HTTP CONNECT, the same over TLS, or SOCKS5.
 * ProxyServer::start() builds a Proxy and listens; one thread accepts clients and starts a thread
 * per connection in serve(), which picks the protocol. The protocol handlers read the request,
 * record what they saw in the connection's ProxyVisit through note(), open the upstream socket and
 * hand both sockets to relay(). The mutex mu_ covers the visit log, the script, the connection
 * list and the opening and closing of connection sockets. stop() relies on that to wake blocked
 * threads before joining them.
 */
#include "fakes/proxy_servers.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/encoding.h"
#include "fakes/http_server.h"

namespace orvane::fakes {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Far more than curl's CONNECT request with a long login.
constexpr size_t kHeadLimit = 16384;

// SOCKS5 method codes, compared with the bytes the client offers and sent back as the chosen one.
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kLogin = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xFF;

// Compares without regard to case, since header names and the "Basic" scheme may arrive in any
// case. The cast to unsigned char is needed because std::tolower is undefined for negative char
// values.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Gives the reason phrase for the status line; a scripted status outside this list still gets a
// well-formed line, with "Refused".
std::string_view status_reason(int status) {
  switch (status) {
    case 200:
      return "Connection established";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Refused";
  }
}

// "host:port" or "[v6]:port" into its parts; nullopt when malformed.
std::optional<std::pair<std::string, uint16_t>> split_target(std::string_view target) {
  // The last colon separates the port, so the colons inside "[::1]:8080" stay with the host, which
  // then loses its brackets and becomes "::1".
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == target.size()) return std::nullopt;
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : target.substr(colon + 1)) {
    // The range test before each further digit stops a long number from wrapping around: for
    // "655360" the value is 65536 when the last digit is reached, and the target is rejected. A
    // five-digit value such as 70000 gets past the loop and is caught by the test after it.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair{host, static_cast<uint16_t>(port)};
}

// Copies what `from` reads to `to` until either side ends, which ends the
// whole tunnel.
template <class From, class To>
void pump(From& from, To& to, std::array<char, 16384>& buf, asio::io_context& io) {
  // One chunk is in flight per direction: the next read starts only when the write has completed,
  // so buf is not overwritten while it is being sent. The streams, buf and io are held by
  // reference and must outlive the pending operations.
  from.async_read_some(asio::buffer(buf), [&from, &to, &buf, &io](error_code ec, size_t n) {
    if (ec) return io.stop();
    asio::async_write(to, asio::buffer(buf.data(), n),
                      [&from, &to, &buf, &io](error_code ec, size_t) {
                        if (ec) return io.stop();
                        pump(from, to, buf, io);
                      });
  });
}

// State of one client connection, used by its own thread and by stop(). io is declared before the
// sockets because they are built on it and must be destroyed before it. The visit is shared with
// the log, so either side can let go of it first.
struct Connection {
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket upstream{io};
  std::thread thread;
  std::shared_ptr<ProxyVisit> visit = std::make_shared<ProxyVisit>();
};

class Proxy final : public ProxyServer {
 public:
  explicit Proxy(Options options) : options_(std::move(options)) {}
  // The threads use members of Proxy, so they have to be joined here, before those members are
  // destroyed.
  ~Proxy() override { stop(); }

  void listen();

  std::string url() const override {
    const char* scheme = options_.kind == ProxyKind::http    ? "http"
                         : options_.kind == ProxyKind::https ? "https"
                                                             : "socks5";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  uint16_t port() const override { return port_; }
  const std::string& ca_pem() const override { return certificates_.ca_pem; }

  void script(ProxyScript script) override {
    std::lock_guard lock(mu_);
    script_ = script;
  }
  // Returns copies made under the lock, so the caller's list does not change while connections go
  // on.
  std::vector<ProxyVisit> visits() const override {
    std::lock_guard lock(mu_);
    std::vector<ProxyVisit> out;
    for (const auto& v : visits_) out.push_back(*v);
    return out;
  }
  void clear_visits() override {
    std::lock_guard lock(mu_);
    // A connection still running keeps its own reference to its visit, so its later notes go to a
    // record that is no longer listed.
    visits_.clear();
  }

 private:
  void accept_loop();
  void serve(Connection& c, const ProxyScript& script);
  template <class Stream>
  void serve_http(Connection& c, Stream& client, const ProxyScript& script);
  template <class Stream>
  void serve_socks5(Connection& c, Stream& client, const ProxyScript& script);
  template <class Stream>
  void relay(Connection& c, Stream& client, std::string_view early);
  bool open_upstream(Connection& c, const std::string& host, uint16_t port);
  // An offered login is needed as well as equal strings, so a client that sent none does not match
  // even an empty configured password.
  bool login_matches(const ProxyVisit& v) const {
    return v.offered_credentials && v.username == options_.username &&
           v.password == options_.password;
  }
  // Changes a visit under the lock, so visits() never sees half an update.
  template <class F>
  void note(Connection& c, F&& change) {
    std::lock_guard lock(mu_);
    change(*c.visit);
  }
  void stop();

  // Constant after construction, so connection threads read it without the lock.
  const Options options_;
  TestCertificates certificates_;
  // Filled for HTTPS only; serve() dereferences it only for that kind.
  std::optional<ssl::context> tls_;
  asio::io_context accept_io_;
  tcp::acceptor acceptor_{accept_io_};
  uint16_t port_ = 0;
  std::thread acceptor_thread_;

  // Guards everything below, and the sockets' opening and closing, so that
  // stop() can shut down what is open.
  mutable std::mutex mu_;
  bool stopping_ = false;
  ProxyScript script_;
  std::vector<std::shared_ptr<ProxyVisit>> visits_;
  // Finished connections stay here until the proxy is destroyed, which lets stop() join each
  // thread.
  std::list<std::unique_ptr<Connection>> conns_;
};

// Prepares the certificate and the socket before starting the accept thread, so that thread finds
// everything it reads in place. A failure throws, and start() turns it into one error type.
void Proxy::listen() {
  if (options_.kind == ProxyKind::https) {
    certificates_ = TestCertificates::make(options_.certificate_names);
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(certificates_.certificate_pem));
    tls_->use_private_key(asio::buffer(certificates_.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so several proxies can run at once; the real number
  // is read back after binding.
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(local.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(local);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

void Proxy::accept_loop() {
  for (;;) {
    auto conn = std::make_unique<Connection>();
    error_code ec;
    acceptor_.accept(conn->client, ec);
    // Taken after accept() returns and not around it, since stop() needs this lock to wake a
    // blocked accept. A client accepted while stopping is dropped along with conn.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) {
      // These two errors concern a single attempt, so the loop goes on; other errors end it.
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      return;
    }
    visits_.push_back(conn->visit);
    // The thread keeps a reference to the connection, which stays valid because the list owns it
    // through a pointer and does not erase it while threads run.
    Connection& c = *conns_.emplace_back(std::move(conn));
    // The script is copied under the lock, so a later script() call changes only connections
    // accepted after it.
    c.thread = std::thread([this, &c, script = script_] { serve(c, script); });
  }
}

void Proxy::serve(Connection& c, const ProxyScript& script) {
  error_code ec;
  c.client.set_option(tcp::no_delay(true), ec);
  // Tested before the protocol is chosen, so a silent HTTPS proxy does not answer the TLS
  // handshake either.
  if (script.silent) {
    // Takes whatever comes and answers nothing, until the client gives up.
    std::array<char, 4096> sink;
    while (!ec) c.client.read_some(asio::buffer(sink), ec);
  } else if (options_.kind == ProxyKind::socks5) {
    serve_socks5(c, c.client, script);
  } else if (options_.kind == ProxyKind::http) {
    serve_http(c, c.client, script);
  } else {
    // The TLS stream only refers to c.client, so stop() and relay() can still shut down or close
    // the connection through that socket.
    ssl::stream<tcp::socket&> tls(c.client, *tls_);
    tls.handshake(ssl::stream_base::server, ec);
    if (!ec) serve_http(c, tls, script);
  }
  // The lock keeps stop() from calling shutdown() on a descriptor that is being closed here.
  std::lock_guard lock(mu_);
  c.client.close(ec);
  c.upstream.close(ec);
}

template <class Stream>
void Proxy::serve_http(Connection& c, Stream& client, const ProxyScript& script) {
  error_code ec;
  std::string buffered;
  // The read may go past the blank line; end counts the bytes up to and including it, and the rest
  // is passed to relay() as early tunnel data. A head that does not end within kHeadLimit is an
  // error, and the connection closes without an answer.
  const size_t end =
      asio::read_until(client, asio::dynamic_buffer(buffered, kHeadLimit), "\r\n\r\n", ec);
  if (ec) return;
  // head and the views cut from it point into buffered, which must not change from here on.
  const std::string_view head(buffered.data(), end);
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  const std::string_view method = request_line.substr(0, sp1);
  const std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));

  std::optional<std::string> login;
  // Walks the header lines. The head ends with two line breaks, so each search for one succeeds;
  // the empty last line has no colon and is skipped.
  for (size_t at = request_line.size() + 2; at < head.size();) {
    const size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !same_letters(line.substr(0, colon), "Proxy-Authorization")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (value.size() > 6 && same_letters(value.substr(0, 6), "Basic ")) {
      // Text that does not decode leaves login as it was; with several usable headers the last one
      // counts.
      if (auto decoded = base64_decode(value.substr(6))) login = std::move(*decoded);
    }
  }
  // Recorded before any decision, so the log shows the target and credentials even when a scripted
  // status refuses the request.
  note(c, [&](ProxyVisit& v) {
    v.target = target;
    if (login) {
      const size_t colon = login->find(':');
      v.offered_credentials = true;
      v.username = login->substr(0, colon);
      // A login without a colon is taken as a user name with an empty password.
      v.password = colon == std::string::npos ? "" : login->substr(colon + 1);
    }
  });

  int status = script.connect_status;
  const auto host_port = split_target(target);
  // A non-zero scripted status skips the checks and the upstream connection. Otherwise a request
  // that is not a valid CONNECT gives 405 before the login is looked at, and the upstream is
  // opened only after the login has passed.
  if (status == 0) {
    if (method != "CONNECT" || !host_port) {
      status = 405;
    } else if (!options_.username.empty() && !login_matches(*c.visit)) {
      status = 407;
    } else {
      status = open_upstream(c, host_port->first, host_port->second) ? 200 : 502;
    }
  }
  note(c, [&](ProxyVisit& v) { v.answer = status; });

  std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) + "\r\n";
  if (status != 200) {
    if (status == 407) answer += "Proxy-Authenticate: Basic realm=\"proxy\"\r\n";
    answer += "Content-Length: 0\r\nConnection: close\r\n";
  }
  answer += "\r\n";
  asio::write(client, asio::buffer(answer), ec);
  if (ec || status != 200) return;
  note(c, [](ProxyVisit& v) { v.tunnelled = true; });
  // Bytes the client sent right behind its request head were already read into buffered and would
  // be lost if not forwarded.
  relay(c, client, std::string_view(buffered).substr(end));
}

template <class Stream>
void Proxy::serve_socks5(Connection& c, Stream& client, const ProxyScript& script) {
  error_code ec;
  std::array<uint8_t, 2> greeting{};
  asio::read(client, asio::buffer(greeting), ec);
  if (ec || greeting[0] != 5) return;
  // The second greeting byte is the number of methods that follow, from 0 to 255; with 0 nothing
  // more is read and no method can match.
  std::vector<uint8_t> methods(greeting[1]);
  asio::read(client, asio::buffer(methods), ec);
  if (ec) return;
  auto offered = [&](uint8_t m) {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  };
  uint8_t chosen = kNoAcceptableMethod;
  if (!script.refuse_methods) {
    // With a user name configured only the login method will do, so a client that offers just "no
    // login" is refused; without one, only "no login" is accepted.
    if (!options_.username.empty()) {
      if (offered(kLogin)) chosen = kLogin;
    } else if (offered(kNoAuth)) {
      chosen = kNoAuth;
    }
  }
  note(c, [&](ProxyVisit& v) {
    v.methods = methods;
    v.answer = chosen;
  });
  const std::array<uint8_t, 2> choice{5, chosen};
  asio::write(client, asio::buffer(choice), ec);
  if (ec || chosen == kNoAcceptableMethod) return;

  if (chosen == kLogin) {
    // RFC 1929: version 1, then the user name and the password, each after
    // its length byte.
    std::array<uint8_t, 2> start{};
    // Both lengths are single bytes, so each string holds at most 255 bytes. If reading the user
    // name or the password length fails, the later reads are skipped and ec ends the connection.
    std::string user, password;
    uint8_t password_length = 0;
    asio::read(client, asio::buffer(start), ec);
    if (ec || start[0] != 1) return;
    user.resize(start[1]);
    asio::read(client, asio::buffer(user), ec);
    if (!ec) asio::read(client, asio::buffer(&password_length, 1), ec);
    password.resize(password_length);
    if (!ec) asio::read(client, asio::buffer(password), ec);
    if (ec) return;
    bool accepted = false;
    note(c, [&](ProxyVisit& v) {
      v.offered_credentials = true;
      v.username = user;
      v.password = password;
      // Compared inside the callback because login_matches() needs the fields just stored;
      // accepted is carried out by reference to choose the verdict byte.
      accepted = !script.refuse_login && login_matches(v);
      if (!accepted) v.answer = -1;
    });
    const std::array<uint8_t, 2> verdict{1, static_cast<uint8_t>(accepted ? 0 : 1)};
    asio::write(client, asio::buffer(verdict), ec);
    if (ec || !accepted) return;
  }

  // The request: version, command, reserved, address type, address, port.
  std::array<uint8_t, 4> request{};
  asio::read(client, asio::buffer(request), ec);
  if (ec || request[0] != 5) return;
  std::string host;
  // Types 1 and 4 are raw IPv4 and IPv6 addresses of 4 and 16 bytes; type 3 is a name after its
  // length byte. They all become text, so open_upstream() handles one form.
  if (request[3] == 1 || request[3] == 4) {
    std::vector<uint8_t> raw(request[3] == 1 ? 4 : 16);
    asio::read(client, asio::buffer(raw), ec);
    if (ec) return;
    if (raw.size() == 4) {
      host = asio::ip::address_v4({raw[0], raw[1], raw[2], raw[3]}).to_string();
    } else {
      asio::ip::address_v6::bytes_type bytes;
      std::copy(raw.begin(), raw.end(), bytes.begin());
      host = asio::ip::address_v6(bytes).to_string();
    }
  } else if (request[3] == 3) {
    uint8_t length = 0;
    asio::read(client, asio::buffer(&length, 1), ec);
    host.resize(length);
    if (!ec) asio::read(client, asio::buffer(host), ec);
    if (ec) return;
  } else {
    return;
  }
  std::array<uint8_t, 2> port_bytes{};
  asio::read(client, asio::buffer(port_bytes), ec);
  if (ec) return;
  // The port arrives high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
  const uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  note(c, [&](ProxyVisit& v) {
    // A host with colons, such as an IPv6 address, gets brackets so that the port stays distinct,
    // as in "[::1]:8080".
    v.target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
  });

  // Reply codes: 0 succeeded, 5 connection refused, 7 command not supported.
  uint8_t reply = request[1] != 1 ? 7 : open_upstream(c, host, port) ? 0 : 5;
  const std::array<uint8_t, 10> answer{5, reply, 0, 1, 127, 0, 0, 1, port_bytes[0], port_bytes[1]};
  asio::write(client, asio::buffer(answer), ec);
  if (ec || reply != 0) return;
  note(c, [](ProxyVisit& v) { v.tunnelled = true; });
  relay(c, client, {});
}

bool Proxy::open_upstream(Connection& c, const std::string& host, uint16_t port) {
  // Only ever to this machine: the fakes behind a proxy live here, and a test
  // must never reach out through one.
  error_code ec;
  // make_address() parses numeric addresses and looks nothing up, so a name other than "localhost"
  // fails here and the caller reports a failed connection.
  auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec || !address.is_loopback()) return false;
  const tcp::endpoint to(address, port);
  {
    // Checking stopping_ and opening the socket under one lock leaves no gap: either stop() finds
    // the socket open and shuts it down, or this sees the flag and gives up. The blocking connect
    // stays outside the lock.
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    c.upstream.open(to.protocol(), ec);
    if (ec) return false;
  }
  c.upstream.connect(to, ec);
  if (!ec) c.upstream.set_option(tcp::no_delay(true), ec);
  return !ec;
}

template <class Stream>
void Proxy::relay(Connection& c, Stream& client, std::string_view early) {
  error_code ec;
  // Sent before the pumps start, so these bytes reach the target ahead of anything read later.
  if (!early.empty()) asio::write(c.upstream, asio::buffer(early), ec);
  if (ec) return;
  std::array<char, 16384> up{}, down{};
  pump(client, c.upstream, up, c.io);
  pump(c.upstream, client, down, c.io);
  // Runs both directions on this one thread, so their handlers do not overlap. It returns when a
  // pump fails or reaches the end of its input, or when stop() stops the context.
  c.io.run();
  // Closing cancels what is still pending; running again lets those
  // handlers finish while the buffers above still exist.
  {
    std::lock_guard lock(mu_);
    c.client.close(ec);
    c.upstream.close(ec);
  }
  c.io.restart();
  c.io.run();
}

// Wakes all blocked threads first and joins them afterwards. The joins happen without the lock,
// because the connection threads need it to record notes and close their sockets.
void Proxy::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes a thread blocked in accept or read; close() would not.
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (auto& c : conns_) {
      if (c->client.is_open()) ::shutdown(c->client.native_handle(), SHUT_RDWR);
      if (c->upstream.is_open()) ::shutdown(c->upstream.native_handle(), SHUT_RDWR);
      c->io.stop();
    }
  }
  // The accept thread is joined first; after that no connection can be added, so conns_ can be
  // walked without the lock.
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
  }
  error_code ec;
  acceptor_.close(ec);
}

}  // namespace

std::unique_ptr<ProxyServer> ProxyServer::start(Options options) {
  // If listen() throws, the proxy is destroyed on the way out, and stop() copes with an acceptor
  // that was not opened and a thread that was not started.
  auto proxy = std::make_unique<Proxy>(std::move(options));
  try {
    proxy->listen();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fake proxy: ") + e.what());
  }
  return proxy;
}

}  // namespace orvane::fakes
