/*
 * Spawns a program with its standard error on a pipe and lets a test wait for text or for the
 * exit. A reader thread appends what arrives to the shared Output under its mutex and wakes
 * wait_for_stderr(). wait_exit() reaps the child and keeps the result in status_, which also stops
 * signal() and the destructor from signalling a pid that the system may have given to another
 * process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>

namespace orvane::testing {

struct ChildProcess::Output {
  std::mutex mu;
  std::condition_variable changed;
  std::string text;
  bool eof = false;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env, bool own_group)
    : out_(std::make_shared<Output>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not inherit close-on-exec, so the child keeps its standard error
  // while both original pipe ends close in it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  own_group_ = own_group;
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is why the destructor can
    // signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // These pointers lead into env_text, so it must be complete first: a later push_back could move
  // the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  int read_fd = fds[0];
  // The pipe may stay open after the child ends, in a grandchild that
  // inherited it; the reader then must not touch a destroyed object.
  reader_ = std::thread([out = out_, read_fd] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(out->mu);
      out->text.append(buf, static_cast<size_t>(n));
      out->changed.notify_all();
    }
    ::close(read_fd);
    std::lock_guard lock(out->mu);
    out->eof = true;
    out->changed.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    // A group leader's helpers go with it, so a failed test leaves nothing.
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  if (!reader_.joinable()) return;
  std::unique_lock lock(out_->mu);
  // End of file comes once the last holder of the write end closes it, so a plain join could block
  // for as long as a grandchild lives.
  bool eof = out_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return out_->eof; });
  lock.unlock();
  if (eof) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

std::optional<std::string> ChildProcess::wait_for_stderr(const std::string& pattern,
                                                         std::chrono::milliseconds timeout) {
  std::regex re(pattern);
  std::unique_lock lock(out_->mu);
  std::optional<std::string> found;
  // The condition is tested before the first wait, so text that came earlier counts. It searches
  // the whole text each time, so a match may span two reads.
  out_->changed.wait_for(lock, timeout, [&] {
    std::smatch m;
    if (std::regex_search(out_->text, m, re)) {
      found = m.size() > 1 ? m[1].str() : m[0].str();
      return true;
    }
    return out_->eof;
  });
  return found;
}

std::string ChildProcess::stderr_text() {
  std::lock_guard lock(out_->mu);
  return out_->text;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after waitpid, so a timeout of 0 still polls once, as running()
    // needs.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace orvane::testing
