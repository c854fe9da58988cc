// orvane-fendix started for a benchmark: its own temporary profile and runtime
// folder, the page server and the bridge on loopback port 0, stopped and
// cleaned up when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/http_calls.h"

namespace orvane::bench {

// A number from /proc/PID/status, in kB ("VmRSS", "Threads", ...); -1 if absent.
inline long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The program beside the bench folder, unless a path is given.
inline std::filesystem::path program_path(int argc, char** argv) {
  return argc > 1 ? std::filesystem::path(argv[1])
                  : std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                        "orvane-fendix";
}

class BenchProgram {
 public:
  // `extra_env`: further "NAME=value" entries, such as the peers' addresses.
  BenchProgram(const std::filesystem::path& program, std::string token,
               const std::vector<std::string>& extra_env = {})
      : path_(program.string()), token_(std::move(token)) {
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    std::vector<std::string> env_text = {
        "PATH=/usr/bin:/bin",
        "HOME=" + root_.string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "ORVANE_FENDIX_PROFILE=" + (root_ / "profile").string(),
        "ORVANE_FENDIX_LOCAL_ADDRESS=127.0.0.1:0",
        "ORVANE_UI_ADDRESS=127.0.0.1:0",
        "ORVANE_UI_TOKEN=" + token_,
    };
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    char* args[] = {path_.data(), nullptr};
    if (::posix_spawn(&pid_, path_.c_str(), &actions, nullptr, args, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    log_fd_ = fds[0];
    if (pid_ > 0) page_server_ = read_page_server(std::chrono::seconds(60));
  }

  ~BenchProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (log_fd_ >= 0) ::close(log_fd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  BenchProgram(const BenchProgram&) = delete;
  BenchProgram& operator=(const BenchProgram&) = delete;

  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  // "host:port" of the page server; empty when the program did not come up.
  const std::string& page_server() const { return page_server_; }

  // GetState as the window page calls it; nothing when the call failed.
  std::optional<json::Value> get_state() const {
    try {
      const testing::HttpReply res =
          testing::page_call(page_server_, "/call/Desktop/GetState", "[]", token_);
      if (res.status != 200) return std::nullopt;
      auto state = json::parse(res.body);
      if (!state) return std::nullopt;
      return std::move(*state);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::string read_page_server(std::chrono::seconds timeout) {
    std::string text;
    const std::regex re(R"(страницы: http://([0-9.]+:[0-9]+)/)");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{log_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      char buf[1024];
      const ssize_t n = ::read(log_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      std::smatch m;
      if (std::regex_search(text, m, re)) return m[1].str();
    }
    std::fprintf(stderr, "no page server line; log:\n%s\n", text.c_str());
    return "";
  }

  std::string path_;
  std::string token_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::string page_server_;
};

}  // namespace orvane::bench
