/*
 * Carries a TCP connection through three stages: the accept loop wraps the socket in an
 * HttpExchange, the exchange reads requests and refuses or upgrades them, and an upgraded stream
 * moves into a WebSocketConnection::Impl handed to the owner. Each connection has its own strand,
 * so its handlers never overlap, and accepting has another. Core::mu guards the flags, maps and
 * thread list that the stages share. Pending handlers keep their objects alive through shared
 * pointers, while the maps hold weak ones for shutdown to find. The order of calls is listen(),
 * serve(), close(), then destruction from a thread that is not the server's.
 */
#include "net/websocket_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/listener.h"
#include "net/url.h"

namespace orvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Upgrade requests carry no body; a refused request with a small one can still
// be answered on a kept-alive connection.
constexpr uint64_t kRequestBodyLimit = 65536;

// The plain form, without a reason. on_read() adds the system's text when a read fails on a
// connection not already dropped.
Error closed_error() { return Error("соединение WebSocket закрыто"); }

// Errors after which the listener itself still works: descriptors or memory have run short, or one
// peer left before it was accepted. on_accept() retries on these and gives up on others.
bool temporary_accept_error(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// The texts this server's failures to listen have always had, which the
// bridge passes on as they are: "listen tcp 127.0.0.1:80: bind: Address
// already in use".
Error listen_error(std::string_view address, const ListenFailure& failure) {
  using Step = ListenFailure::Step;
  switch (failure.step) {
    case Step::address:
      return errorf("listen tcp %s: missing port in address", address);
    case Step::port:
      return errorf("listen tcp %s: unknown port", address);
    case Step::lookup:
      return errorf("listen tcp %s: lookup %s: %s", address, failure.host, failure.reason);
    case Step::socket:
      return errorf("listen tcp %s: socket: %s", address, failure.reason);
    case Step::bind:
      return errorf("listen tcp %s: bind: %s", address, failure.reason);
    case Step::listen:
      return errorf("listen tcp %s: listen: %s", address, failure.reason);
    case Step::local_address:
      break;
  }
  return errorf("listen tcp %s: %s", address, failure.reason);
}

// The lookup fails when the peer has already disconnected; the result is then empty instead of an
// exception.
std::string ip_text(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

// The views point into `fields`, so they last only while this head lives unchanged. Repeated
// fields stay separate and nothing is split at commas: "Cookie: a" followed by "cookie: b" gives
// "a" and "b".
std::vector<std::string_view> HttpRequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields) {
    if (equal_fold(key, name)) out.push_back(value);
  }
  return out;
}

struct HttpExchange;

struct WebSocketServer::Core : std::enable_shared_from_this<Core> {
  explicit Core(WebSocketServerOptions o)
      : options(o), accept_strand(asio::make_strand(io)), acceptor(accept_strand),
        retry_timer(accept_strand) {}

  // Posts to the server's threads unless they are ending; false when they are
  // (the work would never run).
  template <class Executor, class Fn>
  bool post_if_running(const Executor& executor, Fn&& fn) {
    // The check and the post share one critical section with the destructor's setting of
    // `stopped`. Work is therefore either queued before the threads may end, and still run, or
    // refused; it cannot slip in between and be lost.
    MutexLock lock(mu);
    if (stopped) return false;
    asio::post(executor, std::forward<Fn>(fn));
    return true;
  }

  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket, Strand strand);
  void hand_over(const std::shared_ptr<WebSocketConnection::Impl>& conn, const HttpRequestHead& head);
  void forget_exchange(uint64_t id) {
    MutexLock lock(mu);
    exchanges.erase(id);
  }
  void forget_connection(uint64_t id) {
    MutexLock lock(mu);
    connections.erase(id);
  }
  bool on_own_thread() const {
    MutexLock lock(mu);
    for (const auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }

  const WebSocketServerOptions options;
  // Declared before the work guard, strand, acceptor and timer because they are built from it and
  // must be destroyed before it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Strand accept_strand;
  tcp::acceptor acceptor;        // used on accept_strand only
  asio::steady_timer retry_timer;  // used on accept_strand only
  // Touched on accept_strand only; zero means that the last accept succeeded.
  std::chrono::milliseconds backoff{0};
  // Set in listen() before the server object exists and unchanged after that, so address() and
  // port() read them without the mutex.
  std::string address;
  std::string port;
  // The callbacks are stored by serve() before the first accept, hence before any exchange that
  // could call them, and are then read without the mutex.
  Admit admit;
  OnConnection on_connection;
  OnFailure on_failure;

  // Guards what follows. Never held while a socket is used or a callback of
  // the owner runs; no other lock of ours is taken under it (posting to the
  // io_context is, which takes only Asio's own).
  mutable Mutex mu;
  std::condition_variable_any handing_over_done;
  std::vector<std::thread> threads GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;   // no more connections are taken over
  bool stopped GUARDED_BY(mu) = false;  // the threads are ending: nothing more may be posted
  int handing_over GUARDED_BY(mu) = 0;  // on_connection calls in progress
  // Incremented before use, so ids start at 1. A connection keeps the id of the exchange it came
  // from, which lets one number serve as the key in both maps.
  uint64_t next_id GUARDED_BY(mu) = 0;
  // Weak, so that an entry does not keep a finished exchange alive; whoever walks the map must
  // lock() and skip those already gone.
  std::map<uint64_t, std::weak_ptr<HttpExchange>> exchanges GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<WebSocketConnection::Impl>> connections GUARDED_BY(mu);
};

// ---- Upgraded connections ---------------------------------------------

struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  // One message waiting to be written. The queue and the write handler share it, because `text`
  // must outlive the asynchronous write even when drop_now() empties the queue in the meantime.
  // `completed` makes sure `done` runs at most once, whichever of write, expiry or drop comes
  // first.
  struct Frame {
    Frame(std::string t, std::pair<Context, Canceller> c, std::function<void(Result<void>)> d)
        : text(std::move(t)), ctx(std::move(c.first)), cancel(std::move(c.second)),
          done(std::move(d)) {}
    std::string text;
    Context ctx;
    Canceller cancel;
    DoneSubscription expiry;
    std::function<void(Result<void>)> done;
    bool completed = false;
  };

  Impl(std::shared_ptr<WebSocketServer::Core> c, uint64_t i, Strand s, beast::tcp_stream stream)
      : core(std::move(c)), id(i), strand(std::move(s)), ws(std::move(stream)) {}

  // Runs `fn` on this connection's strand: at once when already there.
  template <class Fn>
  bool on_strand(Fn&& fn) {
    // Running at once lets a callback already on the strand, such as on_message, see the effect of
    // its own send() or drop() on return. From elsewhere the work is posted, and false means that
    // it will never run.
    if (strand.running_in_this_thread()) {
      fn();
      return true;
    }
    return core->post_if_running(strand, std::forward<Fn>(fn));
  }

  void start(std::function<void(std::string)> message_fn, std::function<void(Error)> end_fn) {
    on_message = std::move(message_fn);
    on_end = std::move(end_fn);
    // A connection dropped before it was started has no read outstanding whose failure could
    // report the end, so it is reported here.
    if (dropped) {
      end(closed_error());
      return;
    }
    read_next();
  }

  void read_next() {
    // The captured pointer keeps the connection alive while a read is pending, even if the owner
    // has let go of its handle. A stream allows one read at a time, so the next is started only
    // from on_read().
    ws.async_read(read_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // A read that ends because this side closed the socket gets the plain text; the system's
      // message would only describe our own close.
      end(ec == asio::error::operation_aborted || dropped
              ? closed_error()
              : errorf("соединение WebSocket закрыто: %s", ec.message()));
      return;
    }
    std::string message = beast::buffers_to_string(read_buffer.data());
    // The message is copied out and the buffer emptied before the callback, since the next read
    // appends to whatever is still there.
    read_buffer.consume(read_buffer.size());
    try {
      if (on_message) on_message(std::move(message));
    } catch (const std::exception& e) {
      log::error(textf("WebSocket: обработчик сообщения завершился исключением: %s", e.what()));
      // No end is reported here. The socket is now closed, so the read started below fails, and
      // that failure reaches on_end through end() as with any other drop.
      drop_now();
    }
    read_next();
  }

  void end(Error why) {
    if (ended) return;
    ended = true;
    drop_now();
    // The owner's callbacks may hold the owner of this connection.
    auto end_fn = std::move(on_end);
    // Both callbacks are released before the owner is called, so a reference cycle through them is
    // broken even if the call throws.
    on_message = nullptr;
    on_end = nullptr;
    if (end_fn) end_fn(std::move(why));
  }

  void enqueue(std::shared_ptr<Frame> frame) {
    // A send() made from a `done` callback during drop_now() also lands here, and its frame fails
    // at once instead of joining a queue nobody will empty.
    if (dropped) {
      complete(*frame, fail(closed_error()));
      return;
    }
    queue.push_back(frame);
    // The subscription is stored inside the frame, so a callback holding the frame strongly would
    // keep it alive through itself.
    std::weak_ptr<Impl> weak_self = weak_from_this();
    std::weak_ptr<Frame> weak_frame = frame;
    frame->expiry = frame->ctx.on_done([weak_self, weak_frame] {
      auto self = weak_self.lock();
      if (!self) return;
      // The context may end on any thread, so the work moves to the strand. Posting also means
      // that it cannot run before `expiry` above is assigned, even when the context has already
      // ended.
      self->core->post_if_running(self->strand, [self, weak_frame] {
        if (auto f = weak_frame.lock(); f && !f->completed) {
          // Completed before the drop so that this frame reports why its context ended; drop_now()
          // would give it the general closed error, as it does the other waiting frames.
          self->complete(*f, fail(f->ctx.err().value_or(Error::cancelled())));
          self->drop_now();
        }
      });
    });
    write_next();
  }

  // Starts the next write unless one is running, since a stream allows one at a time. Frames
  // already completed are skipped: an expired frame is still queued while its `done` runs, and
  // that callback may send another and arrive here.
  void write_next() {
    if (writing || dropped) return;
    while (!queue.empty() && queue.front()->completed) queue.pop_front();
    if (queue.empty()) return;
    writing = true;
    auto frame = queue.front();
    ws.text(true);
    ws.async_write(asio::buffer(frame->text),
                   [self = shared_from_this(), frame](beast::error_code ec, size_t) {
                     self->writing = false;
                     // drop_now() may have emptied the queue while the write was running, so the
                     // front is removed only if it is still this frame.
                     if (!self->queue.empty() && self->queue.front() == frame) {
                       self->queue.pop_front();
                     }
                     if (ec) {
                       self->complete(*frame,
                                      fail(errorf("не удалось отправить сообщение WebSocket: %s",
                                                  ec.message())));
                       self->drop_now();
                       return;
                     }
                     // `writing` is already false here, so a send() from within `done` may start
                     // the next write itself; the write_next() that follows then finds it running
                     // and returns.
                     self->complete(*frame, ok());
                     self->write_next();
                   });
  }

  // Reports the outcome of a frame once; later calls do nothing. For example, a frame being
  // written when the connection drops fails there, and its write handler then changes nothing.
  void complete(Frame& frame, Result<void> outcome) {
    if (frame.completed) return;
    frame.completed = true;
    // The subscription goes first, so that cancelling the frame's own context is not taken for an
    // expiry.
    frame.expiry.reset();
    frame.cancel();
    if (auto done = std::move(frame.done)) {
      try {
        done(std::move(outcome));
      } catch (const std::exception&) {
      }
    }
  }

  // Closes the socket and fails the frames not yet written. It does not call on_end: the pending
  // read fails because of the close and reports it. Must run on the strand.
  void drop_now() {
    if (dropped) return;
    // Set before any callback runs, so that a `done` which sends or drops again finds the
    // connection already dropped.
    dropped = true;
    beast::get_lowest_layer(ws).close();
    // Taken out of the member first, because the callbacks below may re-enter this object.
    auto pending = std::move(queue);
    queue.clear();
    for (auto& frame : pending) complete(*frame, fail(closed_error()));
    core->forget_connection(id);
  }

  std::shared_ptr<WebSocketServer::Core> core;
  const uint64_t id;
  Strand strand;
  // Everything below is used on the strand only.
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer;
  std::function<void(std::string)> on_message;
  std::function<void(Error)> on_end;
  std::deque<std::shared_ptr<Frame>> queue;
  bool writing = false;
  bool dropped = false;
  bool ended = false;
};

void WebSocketConnection::start(std::function<void(std::string)> on_message,
                                std::function<void(Error)> on_end) {
  auto impl = impl_;
  const bool posted = impl->on_strand(
      [impl, on_message = std::move(on_message), on_end = std::move(on_end)]() mutable {
        impl->start(std::move(on_message), std::move(on_end));
      });
  (void)posted;  // a stopped server has ended every connection already
}

void WebSocketConnection::send(std::string text, const Context& ctx, Clock::time_point deadline,
                               std::function<void(Result<void>)> done) {
  auto frame =
      std::make_shared<Impl::Frame>(std::move(text), ctx.with_deadline(deadline), std::move(done));
  auto impl = impl_;
  // On the connection's own strand this may run `done` before send() returns, for instance when
  // the connection is already dropped.
  if (!impl->on_strand([impl, frame] { impl->enqueue(frame); })) {
    // The frame never reached the queue, so it is completed on the calling thread; otherwise
    // write() would wait for ever.
    impl->complete(*frame, fail(closed_error()));
  }
}

Result<WebSocketConnection::Delivery> WebSocketConnection::write(std::string text,
                                                                 const Context& ctx,
                                                                 Clock::time_point deadline) {
  // With two threads, two callbacks waiting here would leave nobody to run the writes they wait
  // for.
  if (impl_->core->on_own_thread()) {
    send(std::move(text), ctx, deadline);
    return Delivery::queued;
  }
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  auto future = outcome->get_future();
  send(std::move(text), ctx, deadline,
       [outcome](Result<void> r) { outcome->set_value(std::move(r)); });
  // The wait ends because a frame is completed by its write, its deadline, a drop or a refused
  // post, and complete() lets just one of them set the promise.
  ORVANE_TRY(future.get());
  return Delivery::written;
}

// From another thread this only posts the close, so the socket may still be open when it returns.
void WebSocketConnection::drop() {
  auto impl = impl_;
  impl->on_strand([impl] { impl->drop_now(); });
}

// ---- HTTP requests before the upgrade ---------------------------------

struct HttpExchange : std::enable_shared_from_this<HttpExchange> {
  HttpExchange(std::shared_ptr<WebSocketServer::Core> c, uint64_t i, Strand s, tcp::socket socket)
      : core(std::move(c)), id(i), strand(std::move(s)), stream(std::move(socket)) {}

  void read_request() {
    // close() may have posted its drop ahead of the first read, and the exchange must then still
    // leave the map.
    if (dropped) return finish();
    // A parser reads one message, so each request on a kept-alive connection needs a new one;
    // `buffer` stays, as it may hold the start of the next request.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(core->options.header_limit));
    parser->body_limit(kRequestBodyLimit);
    // One deadline covers headers and body together, and also the idle wait for a further request.
    // When it passes, the stream closes the socket and the read ends with an error.
    stream.expires_after(core->options.request_timeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_request(ec);
                     });
  }

  void on_request(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      // The request was not read to its end, so its version is unknown and 1.1 is assumed. The
      // connection cannot be kept, because the rest of the headers would be read as a new request.
      return answer(HttpRefusal{431, "Request Header Fields Too Large", "text/plain; charset=utf-8"},
                    11, false);
    }
    // Timeouts, malformed requests and bodies over the limit end here without an answer.
    if (ec || dropped) return finish();
    stream.expires_never();
    request = parser->release();

    HttpRequestHead head;
    head.method = request.method_string();
    head.target = request.target();
    head.remote_ip = ip_text(stream.socket());
    for (const auto& field : request) {
      head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    std::optional<HttpRefusal> refusal;
    try {
      refusal = core->admit(head);
    } catch (const std::exception&) {
      // A failing admission check refuses the request instead of letting it through.
      refusal = HttpRefusal{500, "Internal Server Error", "text/plain; charset=utf-8"};
    }
    if (refusal) return answer(*refusal, request.version(), request.keep_alive());
    upgrade(std::move(head));
  }

  void answer(const HttpRefusal& refusal, unsigned version, bool keep_alive) {
    // Kept in a member because the asynchronous write refers to it until its handler runs.
    // Clearing it drops the fields of an earlier refusal on the same connection.
    response = {};
    response.version(version);
    response.result(static_cast<http::status>(refusal.status));
    response.set(http::field::content_type, refusal.content_type);
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = refusal.body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    stream.expires_after(core->options.request_timeout);
    http::async_write(stream, response,
                      [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                        if (ec || !keep_alive) return self->finish();
                        // A refused client may try again on the same connection, so the cycle of
                        // reading and answering repeats until an error, a close or an upgrade.
                        self->read_request();
                      });
  }

  void upgrade(HttpRequestHead head) {
    // The WebSocket stream brings its own timeouts, set below, and one left on the TCP stream
    // would interfere with them.
    stream.expires_never();
    // The TCP stream moves into the connection here, so from now on a drop must go through `conn`.
    conn = std::make_shared<WebSocketConnection::Impl>(core, id, strand, std::move(stream));
    auto& ws = conn->ws;
    // Each message goes out as a single frame, as send() promises.
    ws.auto_fragment(false);
    ws.read_message_max(core->options.message_limit);
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    no_compression.client_enable = false;
    ws.set_option(no_compression);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = core->options.request_timeout;
    // A silent peer is kept for as long as the TCP connection lasts; only the handshake is timed.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.async_accept(request, [self = shared_from_this(), head = std::move(head)](beast::error_code ec) {
      auto c = self->conn;
      if (ec || self->dropped) {
        c->drop_now();
        self->core->forget_exchange(self->id);
        return;
      }
      {
        // Both maps change under one lock, so shutdown finds the connection in one of them at any
        // moment.
        MutexLock lock(self->core->mu);
        self->core->exchanges.erase(self->id);
        self->core->connections[self->id] = c;
      }
      self->core->hand_over(c, head);
    });
  }

  void drop_now() {
    if (dropped) return;
    dropped = true;
    if (conn) {
      conn->drop_now();
    } else {
      // Closing makes a pending read or write fail, and its handler then calls finish(), which
      // removes the exchange from the map.
      stream.close();
    }
  }

  void finish() {
    if (!conn) {
      beast::error_code ec;
      // The error is ignored because the peer, or drop_now(), may have closed the socket already.
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    }
    core->forget_exchange(id);
  }

  std::shared_ptr<WebSocketServer::Core> core;
  const uint64_t id;
  Strand strand;
  // Everything below is used on the strand only.
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
  std::shared_ptr<WebSocketConnection::Impl> conn;  // once upgrading
  bool dropped = false;
};

// ---- Server -------------------------------------------------------------

void WebSocketServer::Core::accept() {
  Strand strand = asio::make_strand(io);
  // The strand passed here becomes the new socket's executor, so its later handlers run there. The
  // accept handler itself runs on the acceptor's strand, where `acceptor` and `backoff` may be
  // used.
  acceptor.async_accept(strand, [self = shared_from_this(), strand](beast::error_code ec,
                                                                     tcp::socket socket) {
    self->on_accept(ec, std::move(socket), strand);
  });
}

void WebSocketServer::Core::on_accept(beast::error_code ec, tcp::socket socket, Strand strand) {
  // The second test covers an accept that succeeded just before the listener was closed; its
  // socket closes as it goes out of scope.
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (temporary_accept_error(ec)) {
      // As busy servers do: wait a little longer each time, then try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      // The waits are 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, since twice 640 is over
      // the cap. Retrying at once would spin while descriptors are short.
      retry_timer.expires_after(backoff);
      retry_timer.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
        if (!wait_ec) self->accept();
      });
      return;
    }
    // No further accept is started after this, so the owner hears of it once and the listener
    // takes no more connections.
    if (on_failure) on_failure(errorf("accept tcp %s: %s", address, ec.message()));
    return;
  }
  backoff = std::chrono::milliseconds(0);

  std::shared_ptr<HttpExchange> exchange;
  {
    MutexLock lock(mu);
    // Tested under the lock that close() takes to set the flag: an exchange is either in the map
    // when close() collects them or never created.
    if (!closed) {
      exchange = std::make_shared<HttpExchange>(shared_from_this(), ++next_id, strand,
                                                std::move(socket));
      exchanges[exchange->id] = exchange;
    }
  }
  if (exchange) {
    asio::post(exchange->strand, [exchange] { exchange->read_request(); });
  }
  accept();
}

void WebSocketServer::Core::hand_over(const std::shared_ptr<WebSocketConnection::Impl>& conn,
                                      const HttpRequestHead& head) {
  bool refused = false;
  {
    MutexLock lock(mu);
    // `closed` is tested and the count raised under one lock. A close() that comes first makes
    // this refuse the connection, and one that comes later waits until the callback has returned.
    if (closed) {
      refused = true;
    } else {
      ++handing_over;
    }
  }
  if (refused) {
    conn->drop_now();
    return;
  }
  try {
    on_connection(std::make_shared<WebSocketConnection>(conn), head);
  } catch (const std::exception&) {
    conn->drop_now();
  }
  MutexLock lock(mu);
  --handing_over;
  handing_over_done.notify_all();
}

Result<std::unique_ptr<WebSocketServer>> WebSocketServer::listen(std::string_view address,
                                                                 WebSocketServerOptions options) {
  auto core = std::make_shared<Core>(options);
  auto bound = listen_tcp(core->acceptor, address, ListenHosts::any);
  if (!bound) return fail(listen_error(address, bound.error()));
  core->address = std::move(bound->address);
  core->port = std::move(bound->port);

  {
    MutexLock lock(core->mu);
    // A thread count of 0 still gives one thread.
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
      // A plain pointer is enough, because the destructor joins these threads while it still holds
      // the core.
      core->threads.emplace_back([c = core.get()] {
        for (;;) {
          try {
            // After an exception, run() may be called again without a restart, so one failing
            // handler does not cost the server a thread.
            c->io.run();
            return;
          } catch (const std::exception& e) {
            log::error(textf("WebSocket: исключение в потоке сервера: %s", e.what()));
          }
        }
      });
    }
  }
  return std::unique_ptr<WebSocketServer>(new WebSocketServer(std::move(core)));
}

WebSocketServer::WebSocketServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

const std::string& WebSocketServer::address() const { return core_->address; }
const std::string& WebSocketServer::port() const { return core_->port; }

void WebSocketServer::serve(Admit admit, OnConnection on_connection, OnFailure on_failure) {
  auto core = core_;
  // To be called once: a second call would replace callbacks that exchanges may be using and start
  // a second accept loop. After close() the accept fails on the closed listener and on_accept()
  // returns quietly.
  core->post_if_running(core->accept_strand, [core, admit = std::move(admit),
                                              on_connection = std::move(on_connection),
                                              on_failure = std::move(on_failure)]() mutable {
    core->admit = std::move(admit);
    core->on_connection = std::move(on_connection);
    core->on_failure = std::move(on_failure);
    core->accept();
  });
}

void WebSocketServer::close() {
  auto core = core_;
  std::vector<std::shared_ptr<HttpExchange>> pending;
  {
    MutexLock lock(core->mu);
    // Set in the same critical section that collects the exchanges, so none can be added or handed
    // over after the snapshot.
    core->closed = true;
    for (auto& [id, weak] : core->exchanges) {
      if (auto e = weak.lock()) pending.push_back(std::move(e));
    }
  }
  auto listener_closed = std::make_shared<std::promise<void>>();
  auto closed_future = listener_closed->get_future();
  const bool posted = core->post_if_running(core->accept_strand, [core, listener_closed] {
    beast::error_code ec;
    core->acceptor.close(ec);
    // Ends a retry wait; without this, a backoff timer could keep the threads running for up to a
    // second.
    core->retry_timer.cancel();
    listener_closed->set_value();
  });
  for (auto& e : pending) core->post_if_running(e->strand, [e] { e->drop_now(); });
  // Called from on_connection, the wait below would be for that very call to return.
  if (core->on_own_thread()) return;
  // When the post was refused the promise is never set, so waiting would not end.
  if (posted) closed_future.wait();
  MutexLock lock(core->mu);
  core->handing_over_done.wait(lock, [&]() REQUIRES(core->mu) { return core->handing_over == 0; });
}

WebSocketServer::~WebSocketServer() {
  // Comes first so that no connection can be handed over after the snapshot below.
  close();
  auto core = core_;
  std::vector<std::shared_ptr<WebSocketConnection::Impl>> open;
  {
    MutexLock lock(core->mu);
    for (auto& [id, weak] : core->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) core->post_if_running(c->strand, [c] { c->drop_now(); });
  std::vector<std::thread> threads;
  {
    MutexLock lock(core->mu);
    // Set only after the drops are posted, because post_if_running() would refuse them otherwise.
    core->stopped = true;
    // Moved out so that the joins happen without the mutex: handlers still running need it, for
    // instance in forget_connection().
    threads = std::move(core->threads);
  }
  // Every socket is closed, so the threads end once the handlers already
  // queued have run.
  core->work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace orvane::net
