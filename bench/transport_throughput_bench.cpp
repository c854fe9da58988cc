// Throughput of the lab session's transfers against the curl command-line
// tool, both talking to the same fake server on 127.0.0.1 in the same run:
// a download through OrvaneDownload into a file, and a multipart upload of a
// file through FGISForm. Prints MB/s of each, their ratio (the aim is at
// least 0.8 of curl's rate) and the bench process's peak resident memory,
// which must stay flat whatever the size (the aim is under 64 MB).
//
//   transport_throughput_bench [MiB=1024] [rounds=1] [curl=curl]
//
// With several rounds the best of each is reported.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/http_server.h"
#include "fendix/session/session.h"

// Runs its transfers one after another against a server inside this process, so the client and the
// server's handlers share its memory while curl runs as a child. Each round does our download, our
// upload, curl's download and curl's upload, and the shortest time of each goes into one of two
// Figures. The source file and both routes must be in place before the first round, because every
// transfer uses the same byte count. The first failed transfer ends the run with status 1, so the
// table is printed only when every round succeeded.
extern char** environ;

namespace fs = std::filesystem;
using orvane::Clock;
using orvane::Context;
using orvane::Result;
using orvane::fakes::HttpExchange;
using orvane::fakes::HttpServer;

namespace {

// Peak resident memory of this process, in kB.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset 6 skips the "VmHWM:" prefix; atol then passes over the padding and stops at the
    // unit, so "VmHWM:   12345 kB" gives 12345.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decimal megabytes, although the size is given in MiB: 1024 MiB is 1073741824 bytes, which in 2 s
// makes about 537 MB/s.
double mb_per_s(uint64_t bytes, double seconds) { return bytes / 1e6 / seconds; }

// Runs a program with its output dropped and waits; its exit status, or -1
// when it could not start.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; the child inherits standard error, so its messages still
  // show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR waits again rather than
  // leaving the child unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and also gives -1, which callers treat as
  // failure like any nonzero value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  // An unreadable or absent file counts as 0 bytes, which never equals the nonzero size a download
  // is compared with.
  return ec ? 0 : n;
}

struct Figures {
  double download = 0;  // seconds, best round
  double upload = 0;
};

void keep_best(double& best, double seconds) {
  // Zero means no round has been timed yet, so the first time is taken as it is: 0, then 2.0, then
  // 1.7 leaves 1.7.
  if (best == 0 || seconds < best) best = seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::string curl = argc > 3 ? argv[3] : "curl";
  const uint64_t size = mib << 20;
  // Text that is not a number also parses to 0 and ends here.
  if (size == 0) {
    std::fprintf(stderr, "usage: %s [MiB] [rounds] [curl]\n", argv[0]);
    return 2;
  }
  if (run({curl, "--version"}) != 0) {
    std::fprintf(stderr, "the curl tool is needed (Debian package curl)\n");
    return 2;
  }

  // The process ID keeps runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("transport-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "scan.pdf";
  const fs::path target = dir / "download.bin";
  {
    // The upload's source: real bytes, so neither side reads a sparse hole.
    std::vector<char> block(1 << 20);
    // The cast keeps the low byte, so the values start 7, 38, 69 and the pattern repeats every 256
    // bytes.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    std::ofstream out(source, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  auto server = HttpServer::start();
  server->route("POST", "/lab/api/download", [size](HttpExchange& ex) {
    ex.discard();
    // One block serves every request, so the server's part of this process's memory does not grow
    // with the download size.
    static const std::string block(1 << 20, 'd');
    if (!ex.begin(200, {{"Content-Type", "application/octet-stream"}}, size)) return;
    for (uint64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      // A failed write abandons the response, without reaching end().
      if (!ex.write(std::string_view(block).substr(0, n))) return;
      left -= n;
    }
    ex.end();
  });
  server->route("POST", "/fgis/upload", [](HttpExchange& ex) {
    const uint64_t n = ex.discard();
    ex.respond_json(200, orvane::json::Object{{"received", n}});
  });

  orvane::fendix::Session session;
  session.api = server->base_url() + "/lab/api/";
  session.fgis_base = server->base_url() + "/fgis/";
  auto client = orvane::net::HttpClient::create({.proxy_from_environment = false});
  if (!client) return 1;
  session.client = *client;
  // The same JSON body that curl is given below, so both downloads make an equivalent request.
  const orvane::json::Value input = orvane::json::Object{{"id", 1}};

  Figures ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    // Ours: download into a file.
    {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      uint64_t written = 0;
      orvane::net::Writer to_file = [&](std::string_view d) -> Result<void> {
        // write may take only part of the data: if 4096 of 16384 bytes go out, the loop continues
        // with the remaining 12288.
        while (!d.empty()) {
          const ssize_t n = ::write(fd, d.data(), d.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return orvane::fail(std::strerror(errno));
          }
          d.remove_prefix(static_cast<size_t>(n));
          written += static_cast<uint64_t>(n);
        }
        return orvane::ok();
      };
      const auto start = Clock::now();
      auto r = session.orvane_download(Context::background(), "download", &input, to_file);
      ::close(fd);
      // The time covers closing the file but not opening it, and nothing forces the data to disk.
      const double s = seconds_since(start);
      // A transfer can report success and still deliver too few bytes, so the count written is
      // checked too.
      if (!r || written != size) {
        std::fprintf(stderr, "download failed: %s\n", r ? "short" : r.error().message().c_str());
        return 1;
      }
      keep_best(ours.download, s);
      fs::remove(target);
    }
    // Ours: upload the file as an FGIS form.
    {
      // The reader is moved into the form, so each round opens a new one, before the clock starts.
      auto reader = orvane::net::file_reader(source);
      if (!reader) return 1;
      std::map<std::string, orvane::fendix::Upload> files;
      files["file"] = {.name = "scan.pdf",
                       .reader = std::move(*reader),
                       .content_type = "",
                       .size = static_cast<int64_t>(size)};
      const auto start = Clock::now();
      auto r = session.fgis_form(Context::background(), "POST", "upload", {{"kind", "scan"}},
                                 std::move(files));
      const double s = seconds_since(start);
      if (!r) {
        std::fprintf(stderr, "upload failed: %s\n", r.error().message().c_str());
        return 1;
      }
      keep_best(ours.upload, s);
    }
    // curl: the same two transfers against the same server.
    {
      const auto start = Clock::now();
      // curl's time includes starting and ending its process, which weighs more on small sizes.
      // With -f an HTTP error gives a nonzero exit status instead of a saved error page.
      const int rc = run({curl, "-s", "-f", "-o", target.string(), "-X", "POST", "-H",
                          "Content-Type: application/json", "--data", R"({"id":1})",
                          session.api + "download"});
      const double s = seconds_since(start);
      if (rc != 0 || size_of(target) != size) {
        std::fprintf(stderr, "curl download failed (%d)\n", rc);
        return 1;
      }
      keep_best(theirs.download, s);
      fs::remove(target);
    }
    {
      const auto start = Clock::now();
      // -F makes curl send a multipart form with the same field and file names as ours; "@" takes
      // the content from the file.
      const int rc = run({curl, "-s", "-f", "-o", "/dev/null", "-F", "kind=scan", "-F",
                          "file=@" + source.string() + ";filename=scan.pdf",
                          session.fgis_base + "upload"});
      const double s = seconds_since(start);
      if (rc != 0) {
        std::fprintf(stderr, "curl upload failed (%d)\n", rc);
        return 1;
      }
      keep_best(theirs.upload, s);
    }
  }
  fs::remove_all(dir);

  std::printf("size: %llu MiB, best of %d round(s)\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("%-28s %10s %10s %7s\n", "", "ours MB/s", "curl MB/s", "ratio");
  const double down_ours = mb_per_s(size, ours.download), down_curl = mb_per_s(size, theirs.download);
  const double up_ours = mb_per_s(size, ours.upload), up_curl = mb_per_s(size, theirs.upload);
  // Above 1 means ours was faster. The size cancels out, so 2.0 s against curl's 1.6 s gives 0.80.
  std::printf("%-28s %10.0f %10.0f %7.2f\n", "download (OrvaneDownload)", down_ours, down_curl,
              down_ours / down_curl);
  std::printf("%-28s %10.0f %10.0f %7.2f\n", "multipart upload (FGISForm)", up_ours, up_curl,
              up_ours / up_curl);
  // Includes the fake server and the setup, but not curl, whose memory belongs to its own process.
  std::printf("peak resident memory (VmHWM): %.1f MB\n", peak_rss_kb() / 1024.0);
  return 0;
}
