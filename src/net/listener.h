// Opening a TCP listening socket from a "host:port" text: the one place where
// the program's servers (the bridge's WebSocket server, the page server) read
// their address, bind and listen. The two take different hosts and word their
// failures differently, so the host rule is a parameter and a failure comes
// back as the step that failed with the system's reason, for each server to
// put in its own words.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::net {

// Which addresses a listener takes.
enum class ListenHosts {
  // "host:port" split as split_host_port() splits it; the port 1 to 5 decimal
  // digits, at most 65535. The host: empty for every IPv4 interface,
  // "localhost" in any letter case for 127.0.0.1, an IP literal, or a name,
  // which is looked up (its first IPv4 address, else its first).
  any,
  // "[ip]:port", or the text before and after the last ":" (so an IPv6
  // literal without brackets reads too: "::1:8080"); the port decimal digits,
  // at most 65535. The host: "localhost" exactly as written (127.0.0.1) or a
  // loopback IP literal. Nothing is looked up, so no name server can point
  // the listener elsewhere.
  loopback,
};

struct ListenFailure {
  enum class Step {
    address,  // no port part; for `loopback` also a host it does not take
    port,     // not a port number
    lookup,   // the host name was not found (`any` only)
    socket,   // opening the socket or setting its options
    bind,
    listen,
    local_address,  // reading back the address it was bound to
  };
  Step step = Step::address;
  // The host as written, for `lookup`.
  std::string host;
  // The system's reason ("Address already in use", "no such host"); empty
  // for `address` and `port`.
  std::string reason;
};

struct BoundAddress {
  std::string address;  // "127.0.0.1:54321" or "[::1]:54321"
  std::string port;     // "54321"
};

// Opens `acceptor` (closed until now) on `address` under `hosts`, with
// SO_REUSEADDR so that a restarted program gets its port back at once, and
// listens. Port 0 picks a free port; the result tells which. On failure the
// acceptor may be left open: the caller closes or drops it.
std::expected<BoundAddress, ListenFailure> listen_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                                      std::string_view address, ListenHosts hosts);

}  // namespace orvane::net
