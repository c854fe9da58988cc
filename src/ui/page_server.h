// The pages and bindings served over HTTP on a loopback address, for machines
// without a display and for browser tests. Any local process can reach a
// loopback port, so every call needs the per-launch token, and Host and Origin
// must name this server itself: a page from another site (or a DNS name
// rebound to 127.0.0.1) cannot use the bindings even from the user's browser.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ui/binding.h"

namespace orvane::ui {

struct PageServerOptions {
  // "host:port" on a loopback address: "127.0.0.1:0", "[::1]:8080",
  // "localhost:0"; port 0 picks a free one.
  std::string address;
  // Required on every call as "Authorization: Bearer <token>"; empty makes a
  // random one.
  std::string token;
  // The page served for "/", e.g. "/fendix.html".
  std::string index_page;
  // Must outlive the server.
  const Bindings* bindings = nullptr;
};

// Request limits: generous for the page's JSON, small enough that a stray
// client cannot make the program hold much memory.
inline constexpr size_t kMaxCallBody = 16 * 1024 * 1024;
inline constexpr size_t kMaxRequestHeader = 16 * 1024;

class PageServer {
 public:
  // Binds and starts serving on a thread of its own.
  static Result<std::unique_ptr<PageServer>> start(PageServerOptions options);
  virtual ~PageServer() = default;

  // "127.0.0.1:41234": what the Host header of every request must say.
  virtual const std::string& host_port() const = 0;
  virtual const std::string& token() const = 0;
  // "http://127.0.0.1:41234/#token=...": the address to open in a browser.
  virtual std::string url() const = 0;
  // Stops accepting, ends the calls' context, waits for running calls and
  // closes every connection. Idempotent; the destructor calls it.
  virtual void stop() = 0;
};

}  // namespace orvane::ui
