// A program started as a direct child that the caller talks to and then may
// leave running: the update installer hands its helper a job through a pipe,
// reads one reply and quits, and the helper later starts the new version the
// same way and watches it come up.
//
// Unlike run_process(), nothing here waits for the program or ends it when
// some Context ends: it leads a session of its own, so that neither the
// caller's process group nor its terminal takes it down, yet it stays the
// caller's child, so that it can tell by its parent process ID who started
// it. Its exit is watched through a pidfd, which, unlike the bare ID, can
// never name another process once the child is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace orvane::platform {

struct SpawnOptions {
  // The program (a path) and its arguments.
  std::vector<std::string> argv{};
  // Empty: the caller's working folder.
  std::filesystem::path working_dir{};
  // "NAME=value" entries, the program's whole environment; nullopt passes
  // the caller's on.
  std::optional<std::vector<std::string>> environment{};
  // Pipes to the program's standard input and from its standard output;
  // without them both are /dev/null. Standard error is the caller's.
  bool pipe_input = false;
  bool pipe_output = false;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that was neither awaited nor let go, so that an
  // error path leaves no helper behind.
  ~Child();

  pid_t pid() const { return pid_; }
  // The write end of its standard input and the read end of its output
  // (when asked for); the caller may close them whenever it likes.
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }

  // Waits at most `limit` for the child to end and reaps it: its exit status
  // (128 + signal for a signal), or nullopt while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Sends `sig` through the pidfd; false when that failed for any reason but
  // the child having ended already.
  bool kill(int sig);
  // The child goes on alone: nobody kills or reaps it on destruction.
  void release();

 private:
  friend Result<Child> spawn_child(const SpawnOptions& options);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd input_;
  UniqueFd output_;
  std::optional<int> status_;
};

// Starts the program in a new session as a direct child of the caller, with
// every signal at its default and none blocked. A program that cannot be
// started gives an error naming it.
Result<Child> spawn_child(const SpawnOptions& options);

// The caller's environment as "NAME=value" entries, without those named
// `name` in any letter case.
std::vector<std::string> environment_without(std::string_view name);

}  // namespace orvane::platform
