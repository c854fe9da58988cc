// A browser page as the bridge sees it: a WebSocket client over real TCP, with
// every part of the upgrade request under the test's control.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fendix/bridge/bridge.h"

namespace orvane::json {
// Failures show values as their JSON text.
inline void PrintTo(const Value& v, std::ostream* os) { *os << write(v); }
}  // namespace orvane::json

namespace orvane::fendix::testing {

// A bridge on a free loopback port, reporting the version of this build.
inline BridgeConfig loopback_config() {
  BridgeConfig config;
  config.app_version = "3.0.5";
  config.address = "127.0.0.1:0";
  return config;
}

struct Upgrade {
  std::string target = "/";
  std::optional<std::string> host;  // the Host header; default: the address dialled
  std::vector<std::string> origins{"https://orvane.ru"};  // one Origin line each
};

// What came back instead of "101 Switching Protocols".
struct Refusal {
  int status = 0;
  std::string body;
};

struct Received {
  enum class Kind { message, ended, timeout } kind;
  std::string text;
};

class Page {
 public:
  // Upgrades a connection to `address`; on refusal, fills `refusal` (when
  // given) and returns null.
  static std::unique_ptr<Page> open(const std::string& address, const Upgrade& upgrade = {},
                                    Refusal* refusal = nullptr);
  ~Page();

  // False when the connection failed while writing.
  bool send(std::string_view text);
  Received receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message as JSON; null JSON (and a test failure) when none came.
  json::Value receive_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the TCP connection without a closing handshake.
  void drop();

  struct Impl;

 private:
  explicit Page(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a TCP connection to "host:port" succeeds.
bool accepts_connections(const std::string& address);

// Polls `condition` until it holds or `limit` passes; its last value.
template <class Fn>
bool eventually(Fn condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvane::fendix::testing
