// Resident memory of orvane-fendix listing an FGIS instrument directory of
// 50,000 rows (tens of MB in one reply) for a lab page: "connect", then
// "getEquipments" through the program's bridge to the simulator's FGIS on
// 127.0.0.1, which writes the directory as it sends it. The program decodes
// the reply as it streams in, row by row, and hands the rows to the page in
// its "SIListFSA" reply.
//
// VmRSS is sampled every 10 ms from the request to the page's reply and
// VmHWM read after it; the growth above the idle program is compared with
// the reply's size. The aim is a growth under three times that size.
//
//   directory_memory_bench [benchmark flags] [path/to/orvane-fendix] [rows]
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/json.h"
#include "bench_program.h"
#include "fakes/labsim.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = orvane::json;
using orvane::bench::status_kb;
using orvane::fakes::LabSim;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kAimFactor = 3.0;

struct Setup {
  std::filesystem::path program;
  int64_t rows = 50000;
};

struct Outcome {
  std::string error;
  uint64_t reply_bytes = 0;    // the directory as FGIS sent it
  uint64_t message_bytes = 0;  // the page's "SIListFSA" message
  long before_kb = 0, peak_rss_kb = 0, hwm_kb = 0;
  double seconds = 0;
};

uint64_t directory_bytes(int64_t rows) {
  uint64_t n = 2 + (rows > 0 ? rows - 1 : 0);  // brackets and commas
  for (int64_t i = 0; i < rows; ++i) n += orvane::fakes::sim_instrument_row(i).size();
  return n;
}

// Connects, takes the idle size, then lists the directory; `measuring` is
// set once the idle size is known.
std::string list_directory(websocket::stream<tcp::socket>& ws, const LabSim& sim,
                           const Setup& setup, pid_t pid, Outcome& out,
                           std::atomic<bool>& measuring, Clock::time_point& started) {
  beast::flat_buffer buffer;
  auto read = [&]() -> std::string {
    buffer.clear();
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  ws.write(asio::buffer(json::write(sim.connect_message())));
  for (;;) {
    const json::Value m = json::parse(read()).value_or(json::Value());
    const std::string cmd = json::text_of(m, "cmd");
    if (cmd == "error") return "connect: " + json::text_of(m, "mess");
    if (cmd == "changeStatus" && m.get("connect") == json::Value(true)) break;
  }
  // The program settles after connecting before its idle size is taken.
  std::this_thread::sleep_for(1s);
  out.before_kb = status_kb(pid, "VmRSS");
  measuring = true;
  started = Clock::now();
  ws.write(asio::buffer(json::write(json::Object{{"cmd", "getEquipments"}})));
  for (;;) {
    const std::string text = read();
    const json::Value m = json::parse(text).value_or(json::Value());
    const std::string cmd = json::text_of(m, "cmd");
    if (cmd == "error") return "getEquipments: " + json::text_of(m, "mess");
    if (cmd != "SIListFSA") continue;
    out.message_bytes = text.size();
    if (m.get("ok") != json::Value(true)) return "getEquipments: " + json::text_of(m, "mess");
    const json::Array* list = m.get("list").if_array();
    if (!list || static_cast<int64_t>(list->size()) != setup.rows) {
      return "the page got " + std::to_string(list ? list->size() : 0) + " rows";
    }
    if (json::write(list->back()) != orvane::fakes::sim_instrument_row(setup.rows - 1)) {
      return "the last row differs from what FGIS sent";
    }
    return "";
  }
}

Outcome run_once(const Setup& setup) {
  Outcome out;
  auto sim = LabSim::start();
  sim->set_directories({.instruments = setup.rows, .employees = 0, .rejected = {}});
  out.reply_bytes = directory_bytes(setup.rows);
  orvane::bench::BenchProgram app(setup.program, "directory-memory-bench",
                                  {"ORVANE_FENDIX_FGIS_BASE=" + sim->fgis_base(),
                                   "ORVANE_FENDIX_ALLOWED_ORIGINS=" + sim->lab_origin()});
  const auto state = app.page_server().empty() ? std::nullopt : app.get_state();
  const std::string bridge = state ? json::text_of(state->get("bridge"), "address") : "";
  if (bridge.empty()) {
    out.error = "the program gave no bridge address";
    return out;
  }
  const pid_t pid = app.pid();

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  const auto colon = bridge.rfind(':');
  ws.next_layer().connect({asio::ip::make_address(bridge.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(bridge.substr(colon + 1)))});
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::origin, sim->lab_origin());
  }));
  ws.handshake(bridge, "/");
  ws.read_message_max(uint64_t{1} << 30);

  std::atomic<bool> done{false};
  std::atomic<bool> measuring{false};
  std::atomic<long> peak{0};
  Clock::time_point started = Clock::now();
  std::thread sampler([&] {
    while (!done) {
      if (measuring) peak = std::max(peak.load(), status_kb(pid, "VmRSS"));
      std::this_thread::sleep_for(10ms);
    }
  });
  try {
    out.error = list_directory(ws, *sim, setup, pid, out, measuring, started);
  } catch (const std::exception& e) {
    out.error = std::string("bridge: ") + e.what();
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(300ms);
  done = true;
  sampler.join();
  out.peak_rss_kb = std::max(peak.load(), status_kb(pid, "VmRSS"));
  out.hwm_kb = status_kb(pid, "VmHWM");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  setup.program = orvane::bench::program_path(argc, argv);
  if (argc > 2) setup.rows = std::max<int64_t>(1, std::atoll(argv[2]));

  Outcome last;
  benchmark::RegisterBenchmark(
      "DirectoryMemory",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          last = run_once(setup);
          state.SetIterationTime(last.seconds);
        }
        if (!last.error.empty()) return state.SkipWithError(last.error.c_str());
        state.SetBytesProcessed(static_cast<int64_t>(last.reply_bytes));
        state.counters["rows"] = static_cast<double>(setup.rows);
        state.counters["reply_MB"] = last.reply_bytes / 1048576.0;
        state.counters["VmRSS_before_MB"] = last.before_kb / 1024.0;
        state.counters["VmRSS_peak_MB"] = last.peak_rss_kb / 1024.0;
        state.counters["VmHWM_MB"] = last.hwm_kb / 1024.0;
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double reply_mb = last.reply_bytes / 1048576.0;
  const long growth_kb = std::max(last.peak_rss_kb, last.hwm_kb) - last.before_kb;
  std::printf("program            %s\n", setup.program.c_str());
  std::printf("directory          %lld rows, %.1f MB as FGIS sent it\n",
              static_cast<long long>(setup.rows), reply_mb);
  if (!last.error.empty()) {
    std::printf("FAILED             %s\n", last.error.c_str());
    return 1;
  }
  std::printf("page message       %.1f MB\n", last.message_bytes / 1048576.0);
  std::printf("time               %.2f s from request to the page's reply\n", last.seconds);
  std::printf("VmRSS before       %.1f MB\n", last.before_kb / 1024.0);
  std::printf("VmRSS peak         %.1f MB (sampled every 10 ms)\n", last.peak_rss_kb / 1024.0);
  std::printf("VmHWM              %.1f MB\n", last.hwm_kb / 1024.0);
  std::printf("growth             %.1f MB = %.2f x the reply (aim: under %.0f x)\n",
              growth_kb / 1024.0, growth_kb / 1024.0 / reply_mb, kAimFactor);
  return growth_kb > 0 && growth_kb / 1024.0 < kAimFactor * reply_mb ? 0 : 2;
}
