// Upgraded connections at the edges of their life: many threads writing to
// one page, a page that stops reading while others go on, and connections
// dropped, or the server closed, while a connection is being handed over.
// The pages are real WebSocket clients over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/url.h"
#include "net/websocket_server.h"

namespace orvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Delivery = WebSocketConnection::Delivery;

// A page's end of one connection.
class Client {
 public:
  // Null when the upgrade did not complete. A small `receive_buffer` makes a
  // page that stops reading hold up the server's writes after little data.
  static std::unique_ptr<Client> open(const std::string& address, std::string_view target = "/",
                                      int receive_buffer = 0) {
    auto c = std::unique_ptr<Client>(new Client);
    const auto hp = split_host_port(address);
    if (!hp) return nullptr;
    const tcp::endpoint endpoint(asio::ip::make_address(hp->first),
                                 static_cast<unsigned short>(std::stoi(hp->second)));
    beast::error_code ec;
    c->ws_.next_layer().open(tcp::v4(), ec);
    if (receive_buffer > 0) {
      c->ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    c->ws_.read_message_max(64 << 20);
    std::optional<beast::error_code> outcome;
    c->ws_.next_layer().async_connect(endpoint, [&](beast::error_code connected) {
      if (connected) {
        outcome = connected;
        return;
      }
      c->ws_.async_handshake(address, std::string(target),
                             [&](beast::error_code upgraded) { outcome = upgraded; });
    });
    c->io_.run_for(20s);
    if (!outcome || *outcome) return nullptr;
    return c;
  }

  bool send(std::string_view text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }

  // The next message; nullopt when the connection ended or nothing came in
  // time (a read cut short leaves the page unusable, as a browser's would).
  std::optional<std::string> receive(std::chrono::milliseconds timeout, bool* ended = nullptr) {
    if (ended) *ended = false;
    if (broken_) {
      if (ended) *ended = true;
      return std::nullopt;
    }
    std::optional<beast::error_code> outcome;
    ws_.async_read(buffer_, [&](beast::error_code ec, size_t) { outcome = ec; });
    io_.restart();
    io_.run_for(timeout);
    if (!outcome) {
      broken_ = true;
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*outcome) {
      broken_ = true;
      if (ended) *ended = true;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }

  // Reads and discards until the connection ends; false when it was still
  // open after `timeout`.
  bool ends_within(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      bool ended = false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!receive(std::max(left, 1ms), &ended) && !ended) return false;
      if (ended) return true;
    }
    return false;
  }

 private:
  Client() = default;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  bool broken_ = false;
};

// Connections as the server hands them over, with the target each page
// asked for.
class Handed {
 public:
  WebSocketServer::OnConnection callback() {
    return [this](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead& head) {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::move(conn), head.target);
      changed_.notify_all();
    };
  }
  std::pair<std::shared_ptr<WebSocketConnection>, std::string> next() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 20s, [&] { return !queue_.empty(); })) {
      ADD_FAILURE() << "no connection handed over";
      return {};
    }
    auto front = std::move(queue_.front());
    queue_.pop_front();
    return front;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<std::shared_ptr<WebSocketConnection>, std::string>> queue_;
};

std::unique_ptr<WebSocketServer> serving(WebSocketServer::OnConnection on_connection) {
  auto server = WebSocketServer::listen("127.0.0.1:0");
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return nullptr;
  (*server)->serve(
      [](const HttpRequestHead&) -> std::optional<HttpRefusal> { return std::nullopt; },
      std::move(on_connection), [](Error) {});
  return std::move(*server);
}

// Outcomes reported to `done` callbacks, waited for from the test's thread.
class Outcomes {
 public:
  std::function<void(Result<void>)> slot(size_t index) {
    return [this, index](Result<void> r) {
      std::lock_guard lock(mu_);
      got_[index] = r ? std::nullopt : std::optional<Error>(r.error());
      changed_.notify_all();
    };
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  // Index -> error (none: written).
  std::map<size_t, std::optional<Error>> snapshot() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<size_t, std::optional<Error>> got_;
};

// Frames of sizes that take a socket several writes each, so that frames of
// different writers would interleave if the server wrote them as they came.
std::string frame_of(int writer, int seq) {
  const size_t size =
      1 + static_cast<size_t>(seq * 7919 + writer * 104729) % (seq % 2 ? 100000 : 300);
  return std::to_string(writer) + " " + std::to_string(seq) + " " +
         std::string(size, static_cast<char>('a' + (writer * 7 + seq) % 26));
}

TEST(WebSocketConnectionWrites, FramesOfManyWritersArriveWholeAndInEachWritersOrder) {
  Handed handed;
  Outcomes queued;  // outlives the server, which may still report outcomes
  auto server = serving(handed.callback());
  ASSERT_TRUE(server);
  auto page = Client::open(server->address());
  ASSERT_TRUE(page);
  auto conn = handed.next().first;
  ASSERT_TRUE(conn);
  conn->start([](std::string) {}, [](Error) {});

  // Half the writers wait for each frame, half queue theirs without waiting.
  constexpr int kWriters = 4, kFrames = 200;
  std::atomic<int> refused{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 0; seq < kFrames; ++seq) {
        const auto deadline = Clock::now() + 60s;
        if (w % 2 == 0) {
          const auto r = conn->write(frame_of(w, seq), Context::background(), deadline);
          if (!r || *r != Delivery::written) ++refused;
        } else {
          conn->send(frame_of(w, seq), Context::background(), deadline,
                     queued.slot(static_cast<size_t>(w * kFrames + seq)));
        }
      }
    });
  }

  // A failed check drops the connection, so that waiting writers give up.
  const std::unique_ptr<WebSocketConnection, void (*)(WebSocketConnection*)> dropped_at_exit(
      conn.get(), [](WebSocketConnection* c) { c->drop(); });
  std::map<int, int> next_seq;
  for (int i = 0; i < kWriters * kFrames; ++i) {
    const auto text = page->receive(60s);
    ASSERT_TRUE(text) << "frame " << i << " did not arrive";
    int w = -1, seq = -1;
    ASSERT_EQ(std::sscanf(text->c_str(), "%d %d ", &w, &seq), 2) << text->substr(0, 40);
    ASSERT_TRUE(w >= 0 && w < kWriters) << w;
    ASSERT_EQ(seq, next_seq[w]) << "writer " << w;
    next_seq[w] = seq + 1;
    ASSERT_TRUE(*text == frame_of(w, seq)) << "frame " << w << "/" << seq << " is not whole";
  }
  writers.clear();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(queued.wait_for_count(kWriters / 2 * kFrames, 20s));
  for (const auto& [index, error] : queued.snapshot()) {
    EXPECT_FALSE(error) << index << ": " << error->message();
  }
}

// More than the sockets between the server and a page can hold: the largest
// send buffer the system gives a connection, and then some.
size_t more_than_buffers_hold() {
  size_t min = 0, def = 0, max = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> min >> def >> max;
  return max + (8 << 20);
}

// A page that stops reading holds up only its own connection: when its
// frame's time runs out (its deadline, or its operation cancelled) the
// connection is dropped and every frame still queued for it fails, while
// another page is served all along.
TEST(WebSocketConnectionWrites, APageThatStopsReadingIsDroppedWhenItsFrameRunsOutOfTime) {
  const struct {
    const char* name;
    bool cancel;  // else the deadline passes
  } cases[] = {{"deadline", false}, {"cancelled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the server's threads report to outlives the server.
    Handed handed;
    Outcomes outcomes;
    std::promise<Error> stalled_end;
    std::promise<Result<void>> after;
    auto server = serving(handed.callback());
    ASSERT_TRUE(server);
    auto stalled_page = Client::open(server->address(), "/stalled", 4096);
    auto live_page = Client::open(server->address(), "/live");
    ASSERT_TRUE(stalled_page && live_page);
    std::map<std::string, std::shared_ptr<WebSocketConnection>> conns;
    for (int i = 0; i < 2; ++i) {
      auto [conn, target] = handed.next();
      ASSERT_TRUE(conn);
      conns[target] = std::move(conn);
    }
    auto stalled = conns["/stalled"];
    auto live = conns["/live"];
    stalled->start([](std::string) {}, [&](Error why) { stalled_end.set_value(why); });
    live->start(
        [live_weak = std::weak_ptr<WebSocketConnection>(live)](std::string message) {
          if (auto l = live_weak.lock())
            l->send(message, Context::background(), Clock::now() + 10s);
        },
        [](Error) {});

    auto [ctx, cancel] = Context::background().with_cancel();
    const auto deadline = c.cancel ? Clock::now() + 1h : Clock::now() + 1500ms;
    const std::string chunk(1 << 20, 'x');
    const size_t frames = more_than_buffers_hold() / chunk.size();
    for (size_t i = 0; i < frames; ++i) stalled->send(chunk, ctx, deadline, outcomes.slot(i));

    ASSERT_TRUE(live_page->send("while the other page is stuck"));
    EXPECT_EQ(live_page->receive(20s).value_or("nothing"), "while the other page is stuck");
    if (c.cancel) {
      EXPECT_LT(outcomes.snapshot().size(), frames) << "nothing was held up";
      cancel();
    }

    ASSERT_TRUE(outcomes.wait_for_count(frames, 30s));
    // Written frames come first; every frame from the one that ran out of
    // time on failed, that one with the reason.
    bool failing = false;
    bool reason_seen = false;
    for (const auto& [index, error] : outcomes.snapshot()) {
      if (!error) {
        EXPECT_FALSE(failing) << "frame " << index << " written after an earlier one failed";
        continue;
      }
      failing = true;
      reason_seen = reason_seen || error->is(c.cancel ? errc::cancelled : errc::deadline);
    }
    EXPECT_TRUE(failing);
    EXPECT_TRUE(reason_seen);

    auto ended = stalled_end.get_future();
    ASSERT_TRUE(ended.wait_for(20s) == std::future_status::ready) << "the owner was not told";
    EXPECT_TRUE(stalled_page->ends_within(30s));
    // Later frames fail at once instead of waiting for a page that is gone.
    stalled->send("late", Context::background(), Clock::now() + 1h,
                  [&](Result<void> r) { after.set_value(std::move(r)); });
    auto late = after.get_future();
    ASSERT_TRUE(late.wait_for(20s) == std::future_status::ready);
    EXPECT_FALSE(late.get());

    ASSERT_TRUE(live_page->send("and after it was dropped"));
    EXPECT_EQ(live_page->receive(20s).value_or("nothing"), "and after it was dropped");
    live->drop();
  }
}

// close() returns only once no hand-over is running, so that an owner that
// closed the server can count on no connection arriving after it.
TEST(WebSocketConnectionHandOver, CloseWaitsForAHandOverInProgress) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> hand_over_returned{false};
  auto server = serving([&](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead&) {
    entered.set_value();
    released.wait();
    conn->drop();
    hand_over_returned = true;
  });
  ASSERT_TRUE(server);
  auto page = Client::open(server->address());
  ASSERT_TRUE(page);
  entered.get_future().wait();

  std::atomic<bool> close_returned{false};
  bool hand_over_done_at_close = false;
  std::thread closer([&] {
    server->close();
    hand_over_done_at_close = hand_over_returned;
    close_returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(close_returned) << "close() returned during a hand-over";
  release.set_value();
  closer.join();
  EXPECT_TRUE(hand_over_done_at_close);
  EXPECT_TRUE(page->ends_within(20s));
}

// On one of the server's own threads close() cannot wait for the hand-over
// it runs in; it must not deadlock, and the connection handed over stays
// with its owner.
TEST(WebSocketConnectionHandOver, CloseFromInsideAHandOverKeepsThatConnection) {
  std::promise<std::shared_ptr<WebSocketConnection>> kept;
  std::unique_ptr<WebSocketServer> server;
  server = serving([&](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead&) {
    server->close();
    conn->start([](std::string) {}, [](Error) {});
    conn->send("still here", Context::background(), Clock::now() + 10s);
    kept.set_value(std::move(conn));
  });
  ASSERT_TRUE(server);
  auto page = Client::open(server->address());
  ASSERT_TRUE(page);
  auto conn_future = kept.get_future();
  ASSERT_TRUE(conn_future.wait_for(20s) == std::future_status::ready);
  auto conn = conn_future.get();
  EXPECT_EQ(page->receive(20s).value_or("nothing"), "still here");
  EXPECT_FALSE(Client::open(server->address())) << "accepted after close()";
  conn->drop();
  EXPECT_TRUE(page->ends_within(20s));
}

// A request still being admitted when close() returns was not handed over
// yet, and must never be: its page is dropped once admission lets it go.
TEST(WebSocketConnectionHandOver, ARequestAdmittedAcrossCloseIsNeverHandedOver) {
  std::promise<void> admitting, let_go;
  auto let_go_future = let_go.get_future().share();
  std::atomic<int> handed_over{0};
  auto server = WebSocketServer::listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  // One of the server's two threads waits in admission; the other serves
  // close().
  (*server)->serve(
      [&](const HttpRequestHead&) -> std::optional<HttpRefusal> {
        admitting.set_value();
        let_go_future.wait();
        return std::nullopt;
      },
      [&](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead&) {
        ++handed_over;
        conn->drop();
      },
      [](Error) {});
  std::unique_ptr<Client> page;
  std::thread opener([&] { page = Client::open((*server)->address()); });
  admitting.get_future().wait();
  (*server)->close();
  let_go.set_value();
  opener.join();
  // The upgrade's answer may have gone out before the connection was dropped.
  if (page) {
    EXPECT_TRUE(page->ends_within(20s));
  }
  server->reset();
  EXPECT_EQ(handed_over.load(), 0);
}

// Pages connecting while the server closes, their connections dropped
// before start(), or from another thread while they start, or left open
// until the server is destroyed, and written to from threads of their own
// until that fails: no
// connection arrives after close() returned, every started connection's
// owner hears its end exactly once, every write returns, and every page
// sees its connection end. Run under the address sanitizer as well, which
// also reports what was left allocated.
TEST(WebSocketConnectionHandOver, DropAndCloseRacingHandOversLeaveNothingBehind) {
  constexpr int kPages = 24;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::shared_ptr<WebSocketConnection>> to_drop;
  std::vector<std::shared_ptr<WebSocketConnection>> kept;
  std::atomic<int> handed_over{0}, started{0}, ends{0}, after_close{0};
  std::atomic<bool> closed{false};
  std::vector<std::future<void>> writers;

  auto server = serving([&](std::shared_ptr<WebSocketConnection> conn, const HttpRequestHead&) {
    if (closed) ++after_close;
    const int n = ++handed_over;
    if (n % 3 == 0) conn->drop();
    if (n % 3 == 1) {
      std::lock_guard lock(mu);
      to_drop.push_back(conn);
      changed.notify_all();
    }
    ++started;
    conn->start([](std::string) {}, [&](Error) { ++ends; });
    std::lock_guard lock(mu);
    kept.push_back(conn);
    writers.push_back(std::async(std::launch::async, [conn] {
      while (conn->write("x", Context::background(), Clock::now() + 30s)) {
      }
    }));
  });
  ASSERT_TRUE(server);
  const std::string address = server->address();

  std::jthread dropper([&](std::stop_token stop) {
    for (;;) {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return !to_drop.empty() || stop.stop_requested(); });
      if (to_drop.empty()) return;
      auto conn = std::move(to_drop.front());
      to_drop.pop_front();
      lock.unlock();
      conn->drop();
    }
  });
  std::atomic<int> pages_hung{0};
  std::vector<std::jthread> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back([&] {
      auto page = Client::open(address);
      if (page && !page->ends_within(60s)) ++pages_hung;
    });
  }
  ASSERT_TRUE([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (handed_over < kPages / 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return handed_over >= kPages / 3;
  }());
  server->close();
  closed = true;

  dropper.request_stop();
  {
    std::lock_guard lock(mu);
    changed.notify_all();
  }
  dropper.join();
  server.reset();

  EXPECT_EQ(after_close.load(), 0);
  EXPECT_EQ(ends.load(), started.load()) << "each started connection ends once";
  std::vector<std::future<void>> all_writers;
  {
    std::lock_guard lock(mu);
    all_writers = std::move(writers);
  }
  for (auto& w : all_writers) {
    EXPECT_TRUE(w.wait_for(20s) == std::future_status::ready) << "a write never returned";
  }
  pages.clear();
  EXPECT_EQ(pages_hung.load(), 0);
}

}  // namespace
}  // namespace orvane::net
