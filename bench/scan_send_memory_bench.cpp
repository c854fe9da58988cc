// Resident memory of orvane-fendix sending a batch of protocols whose scans
// together are far larger than the memory it may use: by default 100
// protocols with one 10 MiB scan each, 1 GiB in all. The page's "connect",
// then "sendProt" with every identifier, go through the program's bridge to
// the simulator's FGIS and lab server on 127.0.0.1. The simulator generates
// the scans and writes the lab server's scan archive as it sends it, and
// FGIS reads each upload as it arrives and keeps only its size and digest,
// so neither peer holds the gigabyte either.
//
// VmRSS is sampled while the batch runs and VmHWM read after it; both are
// printed and given as benchmark counters. The aim is a peak under 80 MB.
// Every upload is then checked against the scan it came from.
//
//   scan_send_memory_bench [benchmark flags] [path/to/orvane-fendix]
//                          [protocols] [scan MiB]
//
// Without a path the program beside the bench folder is used. It runs in a
// temporary profile and runtime folder, never touching the user's own; its
// scan archive goes to the system temporary folder for the batch.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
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

constexpr long kTargetKb = 80 * 1024;
constexpr int64_t kFirstId = 50001;
// Far above what 1 GiB over loopback takes; a stuck batch ends the run.
constexpr auto kBatchLimit = 15min;

struct Setup {
  std::filesystem::path program;
  int protocols = 100;
  uint64_t scan_bytes = uint64_t{10} << 20;
};

struct Outcome {
  std::string error;  // empty when the batch went through and checked out
  long before_kb = 0, peak_rss_kb = 0, hwm_kb = 0;
  double seconds = 0;
  int ok = 0;
};

std::string scan_name(int64_t id) { return std::to_string(id) + ".pdf"; }

void seed(LabSim& sim, const Setup& setup) {
  for (int i = 0; i < setup.protocols; ++i) {
    orvane::fakes::SimProtocol p;
    p.id = kFirstId + i;
    p.number = "Н-" + std::to_string(i + 1);
    p.date = "2024-04-01";
    p.customer = "ООО «Заказчик»";
    p.package = json::parse(R"({"requisites": {"protocolNumber": ")" + p.number +
                            R"(", "protocolDate": "2024-04-01", "customerName": ")" + p.customer +
                            R"("}, "ALUserInfo": {"id": 7701, "regNumber": "RA.RU.21СМ01"},)"
                            R"( "results": [{"name": "Плотность", "value": 0.998}]})")
                    .value();
    p.scans.push_back({.name = scan_name(p.id), .data = {}, .generated_size = setup.scan_bytes});
    sim.add_protocol(std::move(p));
  }
}

// SHA-256 of a generated scan, made piece by piece as the simulator makes it.
std::string generated_sha256(const std::string& name, uint64_t size) {
  orvane::crypto::Sha256 digest;
  std::string piece(1 << 20, '\0');
  for (uint64_t at = 0; at < size; at += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    orvane::fakes::generated_scan(name, at, std::span<char>(piece.data(), n));
    digest.update(std::string_view(piece.data(), n));
  }
  return digest.finish_hex();
}

// What FGIS and the lab server hold after the batch: a stored, intact file
// and a linked draft for every protocol.
std::string check_peers(const LabSim& sim, const Setup& setup) {
  const auto uploads = sim.uploads();
  if (uploads.size() != static_cast<size_t>(setup.protocols)) {
    return "FGIS stored " + std::to_string(uploads.size()) + " files";
  }
  for (const auto& u : uploads) {
    if (u.size != setup.scan_bytes || u.content_type != "application/pdf" ||
        u.sha256 != generated_sha256(u.name, setup.scan_bytes)) {
      return "upload " + u.name + " differs from its scan (" + std::to_string(u.size) + " bytes, " +
             u.content_type + ")";
    }
  }
  if (sim.links().size() != static_cast<size_t>(setup.protocols)) {
    return "the lab server linked " + std::to_string(sim.links().size()) + " protocols";
  }
  return "";
}

std::string send_batch(websocket::stream<tcp::socket>& ws, const LabSim& sim, const Setup& setup,
                       Outcome& out) {
  beast::flat_buffer buffer;
  auto read = [&]() -> json::Value {
    buffer.clear();
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data())).value_or(json::Value());
  };

  ws.write(asio::buffer(json::write(sim.connect_message())));
  for (;;) {
    const json::Value m = read();
    const std::string cmd = json::text_of(m, "cmd");
    if (cmd == "error") return "connect: " + json::text_of(m, "mess");
    if (cmd == "changeStatus" && m.get("connect") == json::Value(true)) break;
  }

  json::Value ids = json::Array{};
  for (int i = 0; i < setup.protocols; ++i) ids.push(kFirstId + i);
  const json::Value send =
      json::Object{{"cmd", "sendProt"}, {"list", ids}, {"messID", "scan-send-bench"}};
  ws.write(asio::buffer(json::write(send)));
  std::string first_failure;
  for (int results = 0; results < setup.protocols;) {
    const json::Value m = read();
    const std::string cmd = json::text_of(m, "cmd");
    if (cmd == "error") return "sendProt: " + json::text_of(m, "mess");
    if (cmd != "protocolResult") continue;
    ++results;
    if (m.get("ok") == json::Value(true)) {
      ++out.ok;
    } else if (first_failure.empty()) {
      first_failure = json::text_of(m, "id") + ": " + json::text_of(m, "message");
    }
  }
  if (out.ok != setup.protocols) {
    return std::to_string(setup.protocols - out.ok) + " protocols failed, first " + first_failure;
  }
  return "";
}

Outcome run_once(const Setup& setup) {
  Outcome out;
  auto sim = LabSim::start();
  seed(*sim, setup);
  orvane::bench::BenchProgram app(setup.program, "scan-send-memory-bench",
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
  ws.read_message_max(64 << 20);

  out.before_kb = status_kb(pid, "VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> peak{out.before_kb};
  const auto started = Clock::now();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), status_kb(pid, "VmRSS"));
      // A batch that never ends must not hold the run: the read fails.
      if (Clock::now() - started > kBatchLimit)
        ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
      std::this_thread::sleep_for(20ms);
    }
  });
  try {
    out.error = send_batch(ws, *sim, setup, out);
  } catch (const std::exception& e) {
    out.error = std::string("bridge: ") + e.what();
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The batch's last steps (the journal, the archive's removal) follow the
  // last result.
  std::this_thread::sleep_for(500ms);
  done = true;
  sampler.join();
  out.peak_rss_kb = std::max(peak.load(), status_kb(pid, "VmRSS"));
  out.hwm_kb = status_kb(pid, "VmHWM");
  if (out.error.empty()) out.error = check_peers(*sim, setup);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  setup.program = orvane::bench::program_path(argc, argv);
  if (argc > 2) setup.protocols = std::max(1, std::atoi(argv[2]));
  if (argc > 3) setup.scan_bytes = static_cast<uint64_t>(std::max(1, std::atoi(argv[3]))) << 20;

  Outcome last;
  benchmark::RegisterBenchmark(
      "ScanSendMemory",
      [&](benchmark::State& state) {
        // Timed is the batch alone, from "sendProt" to its last result.
        for (auto _ : state) {
          last = run_once(setup);
          state.SetIterationTime(last.seconds);
        }
        if (!last.error.empty()) return state.SkipWithError(last.error.c_str());
        const double total = static_cast<double>(setup.scan_bytes) * setup.protocols;
        state.SetBytesProcessed(static_cast<int64_t>(total));
        state.counters["protocols"] = setup.protocols;
        state.counters["scan_MiB"] = static_cast<double>(setup.scan_bytes >> 20);
        state.counters["VmRSS_before_MB"] = last.before_kb / 1024.0;
        state.counters["VmRSS_peak_MB"] = last.peak_rss_kb / 1024.0;
        state.counters["VmHWM_MB"] = last.hwm_kb / 1024.0;
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("program            %s\n", setup.program.c_str());
  std::printf("batch              %d protocols, one %.0f MiB scan each\n", setup.protocols,
              static_cast<double>(setup.scan_bytes) / (1 << 20));
  if (!last.error.empty()) {
    std::printf("FAILED             %s\n", last.error.c_str());
    return 1;
  }
  std::printf("sent               %d in %.1f s (%.0f MiB/s)\n", last.ok, last.seconds,
              static_cast<double>(setup.scan_bytes) * setup.protocols / (1 << 20) / last.seconds);
  std::printf("VmRSS before       %.1f MB\n", last.before_kb / 1024.0);
  std::printf("VmRSS peak         %.1f MB (sampled every 20 ms)\n", last.peak_rss_kb / 1024.0);
  std::printf("VmHWM              %.1f MB (aim: under %ld MB)\n", last.hwm_kb / 1024.0,
              kTargetKb / 1024);
  return last.hwm_kb > 0 && last.hwm_kb < kTargetKb ? 0 : 2;
}
