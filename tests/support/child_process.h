// A program started for a test: its own environment, its standard error
// collected on a thread, and killed when the test is done with it. The bodies
// are compiled once in the test-support library, with the regular
// expressions they use.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

using Env = std::map<std::string, std::string>;

class ChildProcess {
 public:
  // Starts `argv[0]` (a path, or a name looked up in PATH) with exactly
  // `env`. With `own_group` the child leads a process group of its own.
  ChildProcess(const std::vector<std::string>& argv, const Env& env, bool own_group = false);
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The first match of `pattern` in standard error (its first group if it has
  // one), waiting up to `timeout`; nullopt when it did not appear.
  std::optional<std::string> wait_for_stderr(const std::string& pattern,
                                             std::chrono::milliseconds timeout);

  std::string stderr_text();

  // The exit status (or 128 + signal) once the process has ended within
  // `timeout`; nullopt while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

  void signal(int sig);

 private:
  struct Output;

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  std::shared_ptr<Output> out_;
  std::thread reader_;
};

}  // namespace orvane::testing
