// orvane-labsim: FGIS FSA and a lab's server on 127.0.0.1, for trying the
// program without a real lab and for process-level tests. Runs until
// interrupted; what it prints goes to standard error, so that its start
// banner and its request log arrive in order.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fakes/labsim.h"
#include "page_files.h"
#include "update_host.h"

namespace {

using orvane::fakes::Fault;
using orvane::fakes::LabSim;

// Starts a simulator process from its command line and keeps it up until SIGINT or SIGTERM. main
// first reads the whole line into options, directory sizes and a list of faults, so a mistake in
// it ends the run before a server exists. It then blocks the two signals, starts LabSim, and sets
// directories, faults, page routes and, with TLS, the update feed. The CA file is written before
// the banner, which comes last, so whoever waits for the banner finds the rest in place.
constexpr std::string_view kUsage =
    "usage: orvane-labsim [--fgis-port N] [--lab-port N] [--tls --ca-out FILE] [--quiet]\n"
    "                     [--instruments N] [--employees N]\n"
    "                     [--fault 'SERVER METHOD PATH [status=N] [apply] [delay=MS] [times=N]\n"
    "                              [drop=before|after] [action=NAME[:TYPE]] [body=TEXT...]']...\n"
    "  SERVER is fgis or lab; METHOD may be *, PATH may end in *. action= narrows a fault\n"
    "  of lab POST /api/laboratory/fgis/sync to one action, e.g. action=changeProtocol:sent.\n"
    "  With apply, the route acts and the fault's status and body replace its answer.\n"
    "  Faults can also be set while running: POST {\"server\",\"method\",\"path\",\"status\",\n"
    "  \"body\",\"apply\",\"delayMs\",\"dropBefore\",\"dropAfter\",\"times\"} to /_sim/fault;\n"
    "  GET /_sim/log lists what was received; POST /_sim/reset clears both;\n"
    "  GET /_sim/state shows protocols, drafts, uploads and links; GET /_sim/records\n"
    "  shows verification records, absences and their FGIS cards; GET /_sim/directories\n"
    "  the directory sizes, imported instruments and saved addresses, and POST\n"
    "  {\"instruments\",\"employees\",\"rejected\"} to it resizes the directories.\n"
    "  The lab page is served at the lab server's address, /.\n";

// One --fault argument after parsing. A non-empty action makes it a fault of that sync action, and
// main then passes on neither method nor path; otherwise it belongs to a route of the chosen
// server.
struct FaultArg {
  std::string server, method, path;
  std::string action, type;  // an action fault of the lab server's sync
  Fault fault;
};

// from_chars checks the range of uint16_t, so 65536 fails, and the test of end refuses trailing
// text such as "80x". An empty string fails too, while 0 is accepted.
bool parse_port(std::string_view text, uint16_t& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

// Takes the whole text or nothing, as parse_port does, but in 64 bits and with a minus sign
// allowed.
bool parse_int(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "SERVER METHOD PATH key=value ...", where body= takes the rest of the line.
bool parse_fault(std::string_view text, FaultArg& out) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(' ');
    // Only spaces were left, so trailing blanks add no empty word.
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // Looked for only after the three leading words, and it ends the parsing: in "body=a times=2"
    // the body is "a times=2". Other settings have to come before it.
    if (words.size() >= 3 && text.starts_with("body=")) {
      out.fault.body = std::string(text.substr(5));
      break;
    }
    const size_t end = text.find(' ');
    words.emplace_back(text.substr(0, end));
    // Without a further space end is npos, which remove_prefix must not be given, so the whole
    // rest is removed instead.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (words.size() < 3 || (words[0] != "fgis" && words[0] != "lab") || !words[2].starts_with('/')) {
    return false;
  }
  out.server = words[0];
  out.method = words[1];
  out.path = words[2];
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Receives the number of whichever key matches below. A value that is not a whole number makes
    // its condition false, so "status=abc" ends in the last branch and the argument is refused.
    int64_t n = 0;
    if (w == "drop=before") {
      out.fault.drop_before = true;
    } else if (w == "drop=after") {
      out.fault.drop_after = true;
    } else if (w == "apply") {
      out.fault.apply = true;
    } else if (w.starts_with("status=") && parse_int(std::string_view(w).substr(7), n)) {
      out.fault.status = static_cast<int>(n);
    } else if (w.starts_with("delay=") && parse_int(std::string_view(w).substr(6), n)) {
      out.fault.delay = std::chrono::milliseconds(n);
    } else if (w.starts_with("times=") && parse_int(std::string_view(w).substr(6), n)) {
      out.fault.times = static_cast<int>(n);
    } else if (w.starts_with("action=") && w.size() > 7) {
      const std::string wanted = w.substr(7);
      // For "changeProtocol:sent" the colon is at 14, giving the action changeProtocol and the
      // type sent. Without a colon substr takes the whole text, and the type stays empty.
      const size_t colon = wanted.find(':');
      out.action = wanted.substr(0, colon);
      out.type = colon == std::string::npos ? "" : wanted.substr(colon + 1);
    } else {
      return false;
    }
  }
  // An action fault is set without its path, so any server or path but the sync route is refused
  // here and not silently ignored.
  if (!out.action.empty() && (out.server != "lab" || out.path != "/api/laboratory/fgis/sync")) {
    return false;
  }
  return true;
}

// Goes by the file's suffix; an unknown one is sent as plain bytes.
std::string_view content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// The lab page on the lab server's listener, so that its origin is the lab
// server's, the one the program is told to admit.
void serve_page(orvane::fakes::HttpServer& server) {
  for (const auto& file : orvane::labsim::page_files()) {
    const orvane::fakes::Headers headers = {
        {"Content-Type", std::string(content_type(file.path))},
        {"Cache-Control", "no-store"},
        // The page talks to the bridge on loopback and to nothing else.
        {"Content-Security-Policy",
         "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*"},
    };
    // Captures copies, because the loop's variables are gone by the time a request arrives. The
    // copy of file still holds views, so the data behind them must last as long as the route.
    auto send = [file, headers](orvane::fakes::HttpExchange& ex) {
      ex.discard();
      ex.respond(200, file.data, headers);
    };
    server.route("GET", std::string(file.path), send);
    // The index answers at the root as well, the address the banner prints.
    if (file.path == "/index.html") server.route("GET", "/", send);
  }
}

// A string_view need not end in a zero byte, so both texts are printed with an explicit length.
int usage_error(std::string_view what) {
  std::fprintf(stderr, "orvane-labsim: %.*s\n%.*s", static_cast<int>(what.size()), what.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  LabSim::Options options;
  options.log_to_stderr = true;
  std::string ca_out;
  std::vector<FaultArg> faults;
  orvane::fakes::SimDirectories directories;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but stands last matches none of the branches asking for
    // has_value and is reported as an unknown argument.
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      // fputs needs a terminating zero, which kUsage has because it views a string literal.
      std::fputs(kUsage.data(), stderr);
      return 0;
    } else if (arg == "--fgis-port" && has_value) {
      if (!parse_port(argv[++i], options.fgis_port)) return usage_error("bad --fgis-port");
    } else if (arg == "--lab-port" && has_value) {
      if (!parse_port(argv[++i], options.lab_port)) return usage_error("bad --lab-port");
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else if ((arg == "--instruments" || arg == "--employees") && has_value) {
      const std::string_view value = argv[++i];
      int64_t n = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Zero is a valid size; a negative, partial or oversized number is not.
      if (ec != std::errc() || end != value.data() + value.size() || n < 0) {
        return usage_error("bad " + std::string(arg));
      }
      (arg == "--instruments" ? directories.instruments : directories.employees) = n;
    } else if (arg == "--quiet") {
      options.log_to_stderr = false;
    } else if (arg == "--fault" && has_value) {
      FaultArg f;
      if (!parse_fault(argv[++i], f)) return usage_error("bad --fault");
      faults.push_back(std::move(f));
    } else {
      return usage_error("unknown argument " + std::string(arg));
    }
  }
  // Checked after the loop, so the two options may come in either order.
  if (options.tls && ca_out.empty()) return usage_error("--tls needs --ca-out FILE");

  // Blocked before any server thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this has to come before
  // LabSim::start. A Ctrl-C during the start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<LabSim> sim;
  try {
    // A start that fails is reported by an exception, which becomes status 1 here.
    sim = LabSim::start(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-labsim: %s\n", e.what());
    return 1;
  }
  sim->set_directories(directories);
  for (FaultArg& f : faults) {
    if (!f.action.empty()) {
      // The fault is moved out, as the list is not used again after this loop.
      sim->fault_action(f.action, f.type, std::move(f.fault));
      continue;
    }
    auto& server = f.server == "fgis" ? sim->fgis() : sim->lab();
    server.fault(f.method, f.path, std::move(f.fault));
  }
  serve_page(sim->lab());
  // The feed's address must be HTTPS, so only a simulator with TLS plays the
  // update host.
  std::unique_ptr<orvane::fakes::UpdateFeed> update_feed;
  if (options.tls) update_feed = serve_update_feed(sim->lab());
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::trunc);
    // Both servers' CA certificates go into one file, so a client needs a single path to check
    // either server.
    out << sim->fgis().ca_pem() << sim->lab().ca_pem();
    // Covers a failed open as well: the stream is then already in a failed state, and flush does
    // not clear it.
    if (!out.flush()) {
      std::fprintf(stderr, "orvane-labsim: cannot write %s\n", ca_out.c_str());
      return 1;
    }
  }

  std::fprintf(stderr,
               "labsim FGIS: %s\n"
               "labsim lab server: %s\n"
               "labsim lab page: %s/\n"
               "labsim environment: ORVANE_FENDIX_FGIS_BASE=%s ORVANE_FENDIX_ALLOWED_ORIGINS=%s\n"
               "labsim connect: %s\n",
               sim->fgis_base().c_str(), sim->lab_api().c_str(), sim->lab_origin().c_str(),
               sim->fgis_base().c_str(), sim->lab_origin().c_str(),
               orvane::json::write(sim->connect_message()).c_str());
  std::fflush(stderr);

  int signal = 0;
  // Blocks until one of the two signals comes. Which one it was makes no difference, and the exit
  // status is 0 either way.
  sigwait(&stop_signals, &signal);
  return 0;
}
