/*
 * Serves the pages and their calls over loopback HTTP. One network thread runs the io_context:
 * Server accepts connections, and each Session reads a request, routes it, and either writes the
 * response or hands the call to a CallThreads thread, which posts its answer back to the session's
 * executor. A session reads its next request only after the current answer is written, so answers
 * on a connection keep their order. Server and sessions hold the same Shared state, which must be
 * filled in before the first accept.
 */
#include "ui/page_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "net/listener.h"
#include "ui/call_threads.h"
#include "ui/page_route.h"

namespace orvane::ui {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Request = PageRequest;
using Response = PageResponse;

// An idle keep-alive connection is dropped after this long, so a forgotten
// browser tab holds no socket for ever.
constexpr auto kIdleTimeout = 60s;

// A listener's failure in the page server's words: an address it does not take
// is the user's to fix, anything else is the system's reason.
Error address_error(std::string_view address, const net::ListenFailure& failure) {
  using Step = net::ListenFailure::Step;
  if (failure.step == Step::address || failure.step == Step::port || failure.step == Step::lookup) {
    return errorf("адрес страниц %q должен быть локальным адресом с портом", address);
  }
  return errorf("адрес страниц %q: %s", address, failure.reason);
}

struct Shared {
  // Not owned and used without a null check: it must be set and must outlive the server.
  const Bindings* bindings = nullptr;
  PageRouteConfig route;
  Context ctx = Context::background();
  // Set by start() before listening; stop() dereferences it to cancel ctx, which all calls share.
  // A client that disconnects does not cancel its call.
  std::optional<Canceller> cancel;
  CallThreads calls;
};

// Kept alive by the handlers and calls that capture it; the server holds only a weak pointer. Once
// none of them is pending, the session is destroyed and its socket closes with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void run() { read(); }

  // Ends the connection at once; for shutdown, on the network thread.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void read() {
    // A parser serves a single message, so each request gets a new one. buffer_ stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(kMaxCallBody);
    // The deadline covers the whole read, so a request that takes longer than this to arrive is
    // dropped as well.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      // The rest of the request is never read, so the connection cannot be
      // used again.
      Request head;
      // No complete request exists to answer, so an empty HTTP/1.1 one supplies the version and
      // keep-alive that page_error() copies.
      head.version(11);
      auto res = page_error(head,
                            ec == http::error::body_limit
                                ? http::status::payload_too_large
                                : http::status::request_header_fields_too_large,
                            "запрос слишком велик");
      res.keep_alive(false);
      send(std::move(res));
      return;
    }
    // Includes the client closing the connection and the idle timeout; there is nobody to answer,
    // so no further read is started.
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    handle(parser_->release());
  }

  void handle(Request req) {
    auto routed = route_page_request(req, shared_->route);
    if (auto* res = std::get_if<Response>(&routed)) return send(std::move(*res));
    call(std::move(req), std::move(std::get<PageCall>(routed)));
  }

  void call(Request req, PageCall page_call) {
    auto self = shared_from_this();
    auto run = [self, req = std::move(req), page_call = std::move(page_call)] {
      auto result = self->shared_->bindings->call(self->shared_->ctx, page_call.type,
                                                  page_call.method, page_call.args);
      Response res = result ? page_response(req, http::status::ok, "application/json",
                                            json::write(*result))
                            : page_error(req, http::status::bad_request, result.error().message());
      // The stream may not be touched from the call thread, so the finished answer is sent from
      // the session's own executor.
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
    };
    if (!shared_->calls.spawn(std::move(run))) {
      // The request was moved into the callable and is gone by now, so an empty one stands in for
      // it. HTTP/1.1 keeps the connection open by default, and the client may try again.
      Request head;
      head.version(11);
      send(page_error(head, http::status::service_unavailable, "не удалось начать операцию"));
    }
  }

  void send(Response res) {
    // async_write only refers to the message, so it must stay in a member until the handler runs.
    response_ = std::make_shared<Response>(std::move(res));
    // A fresh deadline: the time the call itself took does not count against the write.
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        // Read before the reset below frees the response.
                        bool again = !ec && self->response_->keep_alive();
                        self->response_.reset();
                        if (again) {
                          self->read();
                        } else {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                        }
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  std::shared_ptr<Shared> shared_;
};

class Server final : public PageServer {
 public:
  Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), acceptor_(io_) {}
  ~Server() override { stop(); }

  Result<void> listen(std::string_view address) {
    auto bound = net::listen_tcp(acceptor_, address, net::ListenHosts::loopback);
    if (!bound) return fail(address_error(address, bound.error()));
    // Requests are checked against the address the listener reports, not the one asked for. Both
    // strings are set before accept(), because sessions read them without a lock.
    shared_->route.host_port = std::move(bound->address);
    shared_->route.origin = "http://" + shared_->route.host_port;
    // Comes before the thread starts: io_.run() returns at once when it has no work pending.
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return ok();
  }

  const std::string& host_port() const override { return shared_->route.host_port; }
  const std::string& token() const override { return shared_->route.token; }
  std::string url() const override {
    // The token sits in the fragment, which a browser keeps to itself and does not send with the
    // request.
    return "http://" + shared_->route.host_port + "/#token=" + shared_->route.token;
  }

  // Safe to repeat: a second caller waits on the mutex until the first is done, then returns. It
  // must not be called from a bound method, which would wait for itself to finish, nor from the
  // network thread, which is joined here.
  void stop() override {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    // Listening failed, so nothing ever ran; waiting for a network thread that
    // was never started would only hold up the caller's error.
    if (!thread_.joinable()) return;
    (*shared_->cancel)();
    // Calls finish before the network thread stops, so every answer they post
    // finds a live executor.
    shared_->calls.wait_idle();
    // Every connection is closed, not left hanging until the io_context goes:
    // a client waiting for an answer learns at once that none will come.
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      std::lock_guard lock(sessions_mu_);
      for (auto& weak : sessions_) {
        if (auto session = weak.lock()) session->close();
      }
      sessions_.clear();
      closed.set_value();
    });
    // Bounded, so a stuck network thread cannot delay the next steps for ever. The handler refers
    // to the local promise, which is why the thread is joined before this function returns.
    closed.get_future().wait_for(10s);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      // Closing the acceptor aborts the pending accept. The second test catches a connection that
      // was accepted just before the close but is handled after it.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        auto session = std::make_shared<Session>(std::move(s), shared_);
        {
          std::lock_guard lock(sessions_mu_);
          // Ended sessions are dropped whenever a new one arrives, so the list does not grow with
          // every connection ever made.
          std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
          sessions_.push_back(session);
        }
        session->run();
      }
      accept();
    });
  }

  std::shared_ptr<Shared> shared_;
  // Declared before acceptor_, which is constructed from it and must be destroyed first.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex sessions_mu_;  // guards sessions_
  std::vector<std::weak_ptr<Session>> sessions_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::start(PageServerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->bindings = options.bindings;
  shared->route.token = options.token.empty() ? random_id() : options.token;
  shared->route.index_page = options.index_page;
  auto [ctx, cancel] = Context::background().with_cancel();
  shared->ctx = ctx;
  shared->cancel = cancel;
  auto server = std::make_unique<Server>(shared);
  // On failure the server is destroyed here; its stop() finds no thread and returns, and the
  // caller gets the listener's error.
  ORVANE_TRY(server->listen(options.address));
  return std::unique_ptr<PageServer>(std::move(server));
}

}  // namespace orvane::ui
