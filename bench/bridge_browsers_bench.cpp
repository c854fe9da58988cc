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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "bridge-browsers-bench";

// The page server's "host:port" from the program's log line, or "" on timeout.
std::string read_page_server(int fd, std::chrono::seconds timeout) {
  std::string text;
  const std::regex re(R"(страницы: http://([0-9.]+:[0-9]+)/)");
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    std::smatch m;
    if (std::regex_search(text, m, re)) return m[1].str();
  }
  std::fprintf(stderr, "no page server line; log:\n%s\n", text.c_str());
  return "";
}

tcp::endpoint endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// The "bridge" part of GetState; null when the call failed.
orvane::json::Value bridge_state(const std::string& page_server) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(endpoint_of(page_server));
    http::request<http::string_body> req{http::verb::post, "/call/Desktop/GetState", 11};
    req.set(http::field::host, page_server);
    req.set(http::field::origin, "http://" + page_server);
    req.set(http::field::authorization, std::string("Bearer ") + kToken);
    req.set(http::field::content_type, "application/json");
    req.body() = "[]";
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result_int() != 200) return {};
    auto state = orvane::json::parse(res.body());
    return state ? state->get("bridge") : orvane::json::Value();
  } catch (const std::exception&) {
    return {};
  }
}

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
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
  const fs::path program = argc > 1 ? fs::path(argv[1])
                                    : fs::canonical("/proc/self/exe").parent_path().parent_path() /
                                          "orvane-fendix";
  const int count = argc > 2 ? std::atoi(argv[2]) : 50;

  char tmpl[] = "/tmp/orvane-browsers-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directory(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  std::vector<std::string> env_text = {
      "PATH=/usr/bin:/bin",
      "HOME=" + root.string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "ORVANE_FENDIX_PROFILE=" + (root / "profile").string(),
      "ORVANE_FENDIX_LOCAL_ADDRESS=127.0.0.1:0",
      "ORVANE_UI_ADDRESS=127.0.0.1:0",
      std::string("ORVANE_UI_TOKEN=") + kToken,
  };
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string path = program.string();
  char* args[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return 1;
  }

  int result = 1;
  const std::string page_server = read_page_server(fds[0], 60s);
  const orvane::json::Value idle = page_server.empty() ? orvane::json::Value() : bridge_state(page_server);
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
      browsers = orvane::json::Value(bridge_state(page_server).get("browsers")).to_int64().value_or(-1);
      if (browsers != count) std::this_thread::sleep_for(20ms);
    }
    const long rss_busy = status_kb(pid, "VmRSS");

    std::printf("program            %s\n", path.c_str());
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
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(fds[0]);
  fs::remove_all(root);
  return result;
}
