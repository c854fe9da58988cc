// A WebSocket server on one TCP listener: reads each HTTP request under a time
// and size limit, lets its owner admit or refuse it, upgrades admitted ones
// (no subprotocol, no compression, no origin check of its own) and hands the
// connections over. A few threads of its own serve every connection, so a
// page that connects costs a socket and a buffer, not a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::net {

// What an admission decision sees of one HTTP request.
struct HttpRequestHead {
  std::string method;
  std::string target;     // as sent: "/", "/?a", "*", ...
  std::string remote_ip;  // the peer's IP address as text; empty when unknown
  // Header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;

  // Every value of the fields named `name` (letter case ignored), one per line.
  std::vector<std::string_view> values(std::string_view name) const;
};

// An answer that refuses a request instead of upgrading it.
struct HttpRefusal {
  int status = 403;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

struct WebSocketServerOptions {
  // Reading one request, from its first byte (or the end of the previous one)
  // to its end.
  std::chrono::milliseconds request_timeout{5000};
  size_t header_limit = 16384;
  // A longer message ends the connection.
  uint64_t message_limit = 1048576;
  unsigned threads = 2;
};

class WebSocketServer;

// One upgraded connection. Every member may be called from any thread.
class WebSocketConnection {
 public:
  struct Impl;
  explicit WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Reads messages one at a time and calls `on_message` with each (text or
  // binary alike) on a server thread, in order; reading continues after it
  // returns, so it must not wait for long. When reading fails (peer gone,
  // message over the limit, connection dropped) `on_end` is called once, on a
  // server thread. Call once.
  void start(std::function<void(std::string message)> on_message,
             std::function<void(Error why)> on_end);

  // Queues one text frame, written whole after the frames queued before it.
  // If `ctx` ends or `deadline` passes before it is written, the connection is
  // dropped: a frame cut short leaves nothing usable behind it. `done` gets
  // the outcome on a server thread.
  void send(std::string text, const Context& ctx, Clock::time_point deadline,
            std::function<void(Result<void>)> done = {});

  // How far write() saw its frame go.
  enum class Delivery {
    written,  // the whole frame was written
    queued,   // only queued: its outcome is not known to the caller
  };

  // The same, waiting for the outcome. On a thread of this server, where the
  // wait would hold up the very writes it waits for, it only queues the frame
  // and returns `queued` at once, so that no caller takes that for a frame
  // on its way to the peer.
  Result<Delivery> write(std::string text, const Context& ctx, Clock::time_point deadline);

  // Closes the TCP connection at once, without a closing handshake; reading
  // and queued writes end with an error. Idempotent.
  void drop();

 private:
  std::shared_ptr<Impl> impl_;
};

class WebSocketServer {
 public:
  // Decides on one request: nothing to upgrade it, a refusal to answer it.
  using Admit = std::function<std::optional<HttpRefusal>(const HttpRequestHead&)>;
  // Takes over an upgraded connection.
  using OnConnection =
      std::function<void(std::shared_ptr<WebSocketConnection>, const HttpRequestHead&)>;
  // Accepting failed for good (not after close()).
  using OnFailure = std::function<void(Error)>;

  // Binds and listens on "host:port" (port 0 picks a free one; "localhost"
  // is 127.0.0.1). Errors name the address and the system's reason.
  static Result<std::unique_ptr<WebSocketServer>> listen(std::string_view address,
                                                         WebSocketServerOptions options = {});

  // Drops every connection still open and waits for the server's threads.
  // Must not run on one of them.
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // The bound address, "127.0.0.1:54321" or "[::1]:54321".
  const std::string& address() const;
  const std::string& port() const;

  // Starts accepting. The callbacks run on the server's threads.
  void serve(Admit admit, OnConnection on_connection, OnFailure on_failure);

  // Stops accepting and drops the connections not yet handed over; the ones
  // handed over stay with their owners. Returns once the listening socket is
  // closed and no callback can take over a new connection (on one of the
  // server's own threads it cannot wait, and only starts all that).
  void close();

  struct Core;

 private:
  explicit WebSocketServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace orvane::net
