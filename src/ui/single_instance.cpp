/*
 * Lets the first process with a given ID keep running and has later ones ask it to show its
 * window. The lock alone decides who is first; the socket beside it only carries the request. The
 * winner binds the socket and answers on a listener thread, while a latecomer connects, sends the
 * request and waits for the reply. The handler is the one piece of state shared between threads,
 * behind a mutex; the destructor stops the listener before the descriptors go away.
 */
#include "ui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"

namespace orvane::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowReply = "ok\n";

// The size check leaves room for the terminating zero, which the zeroed struct supplies: with
// Linux's 108-byte sun_path, the longest path accepted is 107 bytes.
Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    return fail(errorf("путь %q слишком длинный для сокета", p));
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// An interrupted wait starts over with the full timeout. A hangup also counts as readable, so
// callers must still check what recv() returns.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Sends the show request to the process holding the identity. It may have
// taken the lock a moment ago and not be listening yet, so refused connections
// are retried for a little while.
Result<void> ask_primary_to_show(const fs::path& socket_path) {
  auto addr = ORVANE_TRY(socket_address(socket_path));
  auto deadline = real_time()->now() + 5s;
  std::string why;
  while (true) {
    // Each attempt gets a fresh socket, closed at the end of the loop body.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errorf("сокет: %s", std::strerror(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (::send(fd.get(), kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kShowRequest.size())) {
        why = std::strerror(errno);
      } else if (!wait_readable(fd.get(), 5s)) {
        why = "нет ответа";
      } else {
        char buf[8];
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        // The length is compared first, so a failed recv (-1) never becomes a string_view length.
        // The buffer is larger than the reply, so extra bytes show up as a mismatch.
        if (n == static_cast<ssize_t>(kShowReply.size()) &&
            std::string_view(buf, n) == kShowReply) {
          return ok();
        }
        why = "неожиданный ответ";
      }
      break;
    }
    why = std::strerror(errno);
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody is listening on it.
    // Other errors end the wait at once.
    if ((errno != ECONNREFUSED && errno != ENOENT) ||
        real_time()->now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return fail(errorf("программа уже запущена, но не отвечает: %s", why));
}

class Instance final : public SingleInstance {
 public:
  ~Instance() override {
    // The eventfd write wakes serve() from its endless poll; joining comes first because the
    // thread uses the descriptors, the mutex and the handler.
    if (listener_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
      listener_.join();
    }
    // A latecomer has no listen_fd_, so it leaves the first process's socket file alone. lock_ is
    // destroyed only after this body, so a successor's new socket cannot be the one removed.
    if (listen_fd_) ::unlink(socket_path_.c_str());
  }

  bool primary() const override { return primary_; }

  // The listener holds the same mutex while it runs the handler, so once this returns the previous
  // handler is neither running nor going to run. For the same reason a handler must not call
  // on_show() itself: it would deadlock.
  void on_show(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(fn);
  }

  Result<void> listen(fs::path socket_path) {
    socket_path_ = std::move(socket_path);
    auto addr = ORVANE_TRY(socket_address(socket_path_));
    listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!listen_fd_ || !stop_) return fail(errorf("сокет: %s", std::strerror(errno)));
    // A socket file left by an ended process would make bind fail; holding the
    // lock means nobody else is using it.
    ::unlink(socket_path_.c_str());
    if (::bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_.get(), 8) != 0) {
      auto err = errorf("сокет %q: %s", socket_path_.string(), std::strerror(errno));
      listen_fd_.reset();
      return fail(err);
    }
    listener_ = std::thread([this] { serve(); });
    return ok();
  }

  bool primary_ = false;
  platform::FileLock lock_;

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping is checked before accepting, so it wins over connections still queued.
      if (p[1].revents) return;
      UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::getuid()) {
        continue;
      }
      // Clients are served one at a time; this limit keeps a silent one from holding up the rest,
      // or the stop, for more than about two seconds.
      if (!wait_readable(conn.get(), 2s)) continue;
      char buf[16];
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0 || std::string_view(buf, n) != kShowRequest) continue;
      {
        std::lock_guard lock(mu_);
        if (handler_) handler_();
      }
      // Sent after the handler has returned, so the latecomer's success means the request was
      // passed on. MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE here.
      [[maybe_unused]] auto sent =
          ::send(conn.get(), kShowReply.data(), kShowReply.size(), MSG_NOSIGNAL);
    }
  }

  fs::path socket_path_;
  UniqueFd listen_fd_;
  UniqueFd stop_;
  std::thread listener_;
  std::mutex mu_;  // guards handler_
  std::function<void()> handler_;
};

}  // namespace

Result<fs::path> runtime_folder(std::string_view runtime_dir) {
  return platform::open_runtime_dir({.xdg_runtime_dir = std::string(runtime_dir)});
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view id,
                                                              std::string_view runtime_dir) {
  auto folder = ORVANE_TRY(runtime_folder(runtime_dir));
  fs::path lock_path = folder / (std::string(id) + ".lock");
  fs::path socket_path = folder / (std::string(id) + ".sock");
  auto instance = std::make_unique<Instance>();
  auto lock = platform::open_file_lock(lock_path, false);
  if (!lock) {
    // Only a busy lock means another process is first; any other failure is returned, not taken
    // for a running program.
    if (!lock.error().is(errc::busy)) return fail(lock.error());
    ORVANE_TRY(ask_primary_to_show(socket_path));
    return std::unique_ptr<SingleInstance>(std::move(instance));
  }
  instance->lock_ = std::move(*lock);
  instance->primary_ = true;
  // Runs only with the lock held, because listen() deletes whatever socket file it finds.
  ORVANE_TRY(instance->listen(socket_path));
  return std::unique_ptr<SingleInstance>(std::move(instance));
}

}  // namespace orvane::ui
