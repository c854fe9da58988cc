/*
 * Starts programs through posix_spawn and hands each back as a Child that owns the process, its
 * pidfd and the caller's pipe ends. A Child is running, reaped (status_ is set) or empty (pid_ is
 * -1, after a move or release); kill, wait_for and the destructor check this first, so an ID that
 * was already reaped is not used again.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"

extern char** environ;

namespace orvane::platform {

namespace {

// The kernel marks a pidfd close-on-exec by itself, so programs started later do not inherit it.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// SIGKILL (9) gives 137 and SIGTERM (15) gives 143, the same values a program gets by exiting with
// those codes.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Setting the source's pid_ to -1 keeps its destructor from killing the child that has just moved.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before the new one is built in place. Nothing may
    // throw in between, as the object does not exist then.
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  kill(SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// The pipe ends stay with this object and close with it. Afterwards pid() is -1, kill() sends
// nothing and wait_for() returns at once.
void Child::release() {
  pid_ = -1;
  pidfd_.reset();
}

bool Child::kill(int sig) {
  if (pid_ <= 0 || status_) return true;
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return true;
  return errno == ESRCH;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto until = real_time()->now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status_code(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Rounded up: with 0.4 ms left it polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - real_time()->now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends. The result of poll can be ignored because
    // waitpid decides on the next round.
    pollfd p{pidfd_.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

Result<Child> spawn_child(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("не указана программа для запуска");
  const std::string& program = options.argv[0];
  auto os_fail = [&](int err) {
    return fail(files::os_error(err, "не удалось запустить программу %q: %s", program));
  };
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A list that is present but empty still gets its null terminator and gives the program an empty
  // environment.
  if (options.environment) {
    for (const std::string& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  UniqueFd in_read, in_write, out_read, out_write;
  int fds[2];
  if (options.pipe_input) {
    // Without close-on-exec the program would inherit the write end of its own input and never see
    // it end. The copies made by dup2 below do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_fail(errno);
    in_read.reset(fds[0]);
    in_write.reset(fds[1]);
  }
  if (options.pipe_output) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_fail(errno);
    out_read.reset(fds[0]);
    out_write.reset(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_read) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out_write) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass from the caller to the program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                               options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_fail(rc);

  Child child;
  child.pid_ = pid;
  // The child is unreaped until we wait for it, so its ID cannot have been
  // handed on yet.
  child.pidfd_.reset(pidfd_open(pid));
  if (!child.pidfd_) {
    // Saved first, since kill and waitpid may overwrite errno.
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_fail(err);
  }
  // The program's ends close here on return, so reading its output can reach the end once it
  // exits.
  child.input_ = std::move(in_write);
  child.output_ = std::move(out_read);
  return child;
}

std::vector<std::string> environment_without(std::string_view name) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    const std::string_view key = entry.substr(0, eq);
    // Lengths are compared first, so "path" drops "Path=x" but keeps "PATH_INFO=x".
    bool same = key.size() == name.size();
    for (size_t i = 0; same && i < key.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) out.emplace_back(entry);
  }
  return out;
}

}  // namespace orvane::platform
