// Resident memory of orvane-fendix left idle with the page server and the
// bridge listening, while a page polls GetState once a second as the window
// page does. Prints VmRSS (and its anonymous and file-backed parts) after the
// idle time; the aim is to stay under 60 MB.
//
//   idle_memory_bench [path/to/orvane-fendix] [seconds]
//
// Without a path the program beside the bench folder is used. Runs in a
// temporary profile and runtime folder, never touching the user's own.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_program.h"

using namespace std::chrono_literals;
using orvane::bench::status_kb;

int main(int argc, char** argv) {
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  orvane::bench::BenchProgram app(orvane::bench::program_path(argc, argv), "idle-memory-bench");
  if (app.page_server().empty()) return 1;

  int failures = 0;
  for (int i = 0; i < seconds; ++i) {
    if (!app.get_state()) ++failures;
    std::this_thread::sleep_for(1s);
  }
  const pid_t pid = app.pid();
  const long rss = status_kb(pid, "VmRSS");
  std::printf("program       %s\n", app.path().c_str());
  std::printf("idle          %d s, GetState once a second (%d failed)\n", seconds, failures);
  std::printf("VmRSS         %.1f MB\n", rss / 1024.0);
  std::printf("  anonymous   %.1f MB\n", status_kb(pid, "RssAnon") / 1024.0);
  std::printf("  file-backed %.1f MB\n", status_kb(pid, "RssFile") / 1024.0);
  std::printf("VmHWM         %.1f MB\n", status_kb(pid, "VmHWM") / 1024.0);
  std::printf("threads       %ld\n", status_kb(pid, "Threads"));
  return failures == 0 && rss >= 0 && rss < 60 * 1024 ? 0 : 2;
}
