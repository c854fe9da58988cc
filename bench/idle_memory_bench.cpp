// Resident memory of orvane-fendix left idle with the page server and the
// bridge listening, while a page polls GetState once a second as the window
// page does. Prints VmRSS (and its anonymous and file-backed parts) after the
// idle time; the aim is to stay under 60 MB.
//
//   idle_memory_bench [path/to/orvane-fendix] [seconds]
//
// Without a path the program beside the bench folder is used. Runs in a
// temporary profile and runtime folder, never touching the user's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "idle-memory-bench";

// The page server's "host:port" from the program's log line, or "" on timeout.
std::string read_address(int fd, std::chrono::seconds timeout) {
  std::string text;
  std::regex re(R"(страницы: http://([0-9.]+:[0-9]+)/)");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    std::smatch m;
    if (std::regex_search(text, m, re)) return m[1].str();
  }
  std::fprintf(stderr, "no page server line; log:\n%s\n", text.c_str());
  return "";
}

// One GetState call as the page makes it; the status code, 0 on failure.
int get_state(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "POST /call/Desktop/GetState HTTP/1.1\r\nHost: " + address +
                      "\r\nOrigin: http://" + address + "\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n[]";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string reply;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
      if (reply.starts_with("HTTP/1.1 ")) status = std::atoi(reply.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = argc > 1 ? fs::path(argv[1])
                              : fs::canonical("/proc/self/exe").parent_path().parent_path() /
                                    "orvane-fendix";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  char tmpl[] = "/tmp/orvane-idle-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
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
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return 1;
  }

  int result = 1;
  std::string address = read_address(fds[0], 60s);
  if (!address.empty()) {
    int failures = 0;
    for (int i = 0; i < seconds; ++i) {
      if (get_state(address) != 200) ++failures;
      std::this_thread::sleep_for(1s);
    }
    long rss = status_kb(pid, "VmRSS");
    std::printf("program       %s\n", path.c_str());
    std::printf("idle          %d s, GetState once a second (%d failed)\n", seconds, failures);
    std::printf("VmRSS         %.1f MB\n", rss / 1024.0);
    std::printf("  anonymous   %.1f MB\n", status_kb(pid, "RssAnon") / 1024.0);
    std::printf("  file-backed %.1f MB\n", status_kb(pid, "RssFile") / 1024.0);
    std::printf("VmHWM         %.1f MB\n", status_kb(pid, "VmHWM") / 1024.0);
    std::printf("threads       %ld\n", status_kb(pid, "Threads"));
    result = failures == 0 && rss >= 0 && rss < 60 * 1024 ? 0 : 2;
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(fds[0]);
  fs::remove_all(root);
  return result;
}
