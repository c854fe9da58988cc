// Proxies on 127.0.0.1 that stand between the program and the fake FGIS or
// lab server in tests: an HTTP proxy (CONNECT tunnels, optional Basic login),
// the same behind TLS, and a SOCKS5 proxy (no login or RFC 1929 login). Each
// tunnels only to loopback addresses, keeps a log of every client connection
// with the credentials it offered, and can be told to refuse or to stay
// silent, so a test can see both what the program sent and how it judged the
// refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::fakes {

enum class ProxyKind { http, https, socks5 };

// What a proxy saw of one client connection.
struct ProxyVisit {
  // The "host:port" the client asked to reach; empty when it never asked.
  std::string target;
  // The credentials it offered: a Basic Proxy-Authorization decoded, or the
  // SOCKS5 login.
  bool offered_credentials = false;
  std::string username;
  std::string password;
  // SOCKS5: the authentication methods the client offered.
  std::vector<uint8_t> methods;
  // HTTP: the status answered to CONNECT. SOCKS5: the method chosen (0xFF
  // when none), or -1 for a refused login.
  int answer = 0;
  // The tunnel to the target was opened.
  bool tunnelled = false;
};

// How the proxy misbehaves; the default is a well-behaved proxy.
struct ProxyScript {
  // HTTP and HTTPS: answer every CONNECT with this status instead of the
  // login check and the tunnel. 0: 407 when the login is wrong, else 200.
  int connect_status = 0;
  // Accept the connection, read what the client sends and never answer.
  bool silent = false;
  // SOCKS5: accept none of the offered methods.
  bool refuse_methods = false;
  // SOCKS5: refuse every login, right or wrong.
  bool refuse_login = false;
};

class ProxyServer {
 public:
  struct Options {
    ProxyKind kind = ProxyKind::http;
    // A non-empty user name makes the proxy ask for a login with these.
    std::string username{};
    std::string password{};
    // HTTPS: the names the proxy's certificate is made for.
    std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
  };

  // Listens on 127.0.0.1 on a port of the system's choosing; throws when it
  // cannot.
  static std::unique_ptr<ProxyServer> start(Options options);
  // Closes the listener and every tunnel, and waits for their threads.
  virtual ~ProxyServer() = default;

  // "http://127.0.0.1:PORT", "https://..." or "socks5://...".
  virtual std::string url() const = 0;
  virtual uint16_t port() const = 0;
  // HTTPS: the CA that signed the proxy's certificate; empty otherwise.
  virtual const std::string& ca_pem() const = 0;

  // Applies to connections accepted from now on.
  virtual void script(ProxyScript script) = 0;
  virtual std::vector<ProxyVisit> visits() const = 0;
  virtual void clear_visits() = 0;
};

}  // namespace orvane::fakes
