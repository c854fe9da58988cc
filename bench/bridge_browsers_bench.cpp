// Fifty browser pages connected to the bridge of a running orvane-fendix at
// once: every one is admitted, counted in the bridge status and answered.
// Prints how long connecting and answering took and the program's resident
// memory idle and with the pages connected.
//
//   bridge_browsers_bench [path/to/orvane-fendix] [pages]
//
// Without a path the program beside the bench folder is used. The program
// runs with the page server in a temporary profile and runtime folder; the
// bridge's count comes from GetState as the window page reads it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_program.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using orvane::bench::status_kb;

namespace {

tcp::endpoint endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One page: its connection, kept open until the end of the run.
struct Page {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 2 ? std::atoi(argv[2]) : 50;
  orvane::bench::BenchProgram app(orvane::bench::program_path(argc, argv), "bridge-browsers-bench");
  const pid_t pid = app.pid();
  // The "bridge" part of GetState; null when the call failed.
  auto bridge_state = [&app] {
    auto state = app.get_state();
    return state ? state->get("bridge") : orvane::json::Value();
  };

  int result = 1;
  const orvane::json::Value idle = app.page_server().empty() ? orvane::json::Value() : bridge_state();
  const std::string bridge = orvane::json::text_of(idle, "address");
  if (bridge.empty()) {
    std::fprintf(stderr, "no bridge address from GetState\n");
  } else {
    std::this_thread::sleep_for(1s);
    const long rss_idle = status_kb(pid, "VmRSS");
    const long threads_idle = status_kb(pid, "Threads");

    std::vector<std::unique_ptr<Page>> pages(static_cast<size_t>(count));
    std::atomic<int> connected{0};
    std::atomic<int> answered{0};
    // Each phase is timed from the moment its last participant arrives, on
    // whichever thread that is.
    Clock::time_point started_at, connected_at, answered_at;
    std::barrier start_together(count + 1, [&]() noexcept { started_at = Clock::now(); });
    std::barrier all_connected(count + 1, [&]() noexcept { connected_at = Clock::now(); });
    std::barrier release(count + 1, [&]() noexcept { answered_at = Clock::now(); });
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&, i] {
        auto page = std::make_unique<Page>();
        start_together.arrive_and_wait();
        try {
          page->ws.next_layer().connect(endpoint_of(bridge));
          page->ws.set_option(websocket::stream_base::decorator(
              [](websocket::request_type& req) { req.set(http::field::origin, "https://orvane.ru"); }));
          page->ws.handshake(bridge, "/");
          ++connected;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "page %d: %s\n", i, e.what());
        }
        all_connected.arrive_and_wait();
        try {
          if (page->ws.is_open()) {
            const std::string ask = R"({"cmd":"getStatus","attemptId":"p)" + std::to_string(i) + R"("})";
            page->ws.write(asio::buffer(ask));
            beast::flat_buffer buffer;
            page->ws.read(buffer);
            auto reply = orvane::json::parse(beast::buffers_to_string(buffer.data()));
            if (reply && orvane::json::text_of(*reply, "cmd") == "changeStatus" &&
                orvane::json::text_of(*reply, "attemptId") == "p" + std::to_string(i)) {
              ++answered;
            }
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "page %d: %s\n", i, e.what());
        }
        pages[static_cast<size_t>(i)] = std::move(page);
        release.arrive_and_wait();
      });
    }

    start_together.arrive_and_wait();
    all_connected.arrive_and_wait();
    release.arrive_and_wait();
    for (auto& t : clients) t.join();
    const double connect_ms = ms_between(started_at, connected_at);
    const double answer_ms = ms_between(connected_at, answered_at);

    // The count comes with the bridge's own bookkeeping, a moment behind.
    long browsers = -1;
    for (int i = 0; i < 100 && browsers != count; ++i) {
      browsers = orvane::json::Value(bridge_state().get("browsers")).to_int64().value_or(-1);
      if (browsers != count) std::this_thread::sleep_for(20ms);
    }
    const long rss_busy = status_kb(pid, "VmRSS");

    std::printf("program            %s\n", app.path().c_str());
    std::printf("pages              %d at once\n", count);
    std::printf("connected          %d in %.1f ms\n", connected.load(), connect_ms);
    std::printf("answered getStatus %d in %.1f ms\n", answered.load(), answer_ms);
    std::printf("counted (browsers) %ld\n", browsers);
    std::printf("VmRSS idle         %.1f MB (%ld threads)\n", rss_idle / 1024.0, threads_idle);
    std::printf("VmRSS with pages   %.1f MB (%ld threads)\n", rss_busy / 1024.0,
                status_kb(pid, "Threads"));
    result = connected == count && answered == count && browsers == count ? 0 : 2;
    pages.clear();
  }
  return result;
}
