#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/unique_fd.h"

extern char** environ;

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The drain and the kill grace are about a real program's pipes, so they
// run on the machine's clock whatever clock the caller's context keeps.
Clock::time_point machine_now() { return real_time()->now(); }

// Once the group is killed, or once the program has ended, whatever still
// holds its pipes (a helper that left the group, a daemon it started) gets
// this long before the caller stops reading.
constexpr auto kDrainLimit = 2s;
// Without a pidfd the end of a program whose output is held open elsewhere
// is noticed by looking this often.
constexpr auto kExitPoll = 50ms;
constexpr size_t kReadChunk = 64 * 1024;

// What both modes need before they start anything: the program's path and the
// argument and environment arrays, made up front because a forked child may
// not allocate.
struct Launch {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: the caller's environment
  char* const* env() const { return envp.empty() ? environ : const_cast<char* const*>(envp.data()); }
};

bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error start_error(int err, const ProcessOptions& o) {
  if (!o.working_dir.empty() && (err == ENOENT || err == ENOTDIR || err == EACCES)) {
    struct stat st{};
    if (::stat(o.working_dir.c_str(), &st) != 0) {
      const int dir_err = errno;
      return files::os_error(dir_err, "не удалось запустить программу %q в папке %q: %s",
                             o.argv[0], o.working_dir.string());
    }
    if (!S_ISDIR(st.st_mode)) {
      return files::os_error(ENOTDIR, "не удалось запустить программу %q в папке %q: %s",
                             o.argv[0], o.working_dir.string());
    }
  }
  return files::os_error(err, "не удалось запустить программу %q: %s", o.argv[0]);
}

// A name without "/" is looked up in PATH as the shell would, except that an
// empty PATH element (the current folder) is skipped: which program runs must
// not depend on where the caller happens to be.
Result<std::string> find_program(const ProcessOptions& o) {
  const std::string& name = o.argv[0];
  if (name.empty()) return fail(start_error(ENOENT, o));
  if (name.find('/') != std::string::npos) return name;
  const char* path_var = std::getenv("PATH");
  const std::string_view search = path_var && *path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
  int last_error = ENOENT;
  for (size_t start = 0; start <= search.size();) {
    size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) last_error = EACCES;
  }
  return fail(start_error(last_error, o));
}

Result<Launch> prepare(const ProcessOptions& o) {
  if (o.argv.empty()) return fail("не указана программа для запуска");
  Launch launch;
  launch.path = ORVANE_TRY(find_program(o));
  for (const std::string& a : o.argv) launch.argv.push_back(const_cast<char*>(a.c_str()));
  launch.argv.push_back(nullptr);
  if (o.environment) {
    for (const std::string& e : *o.environment) launch.envp.push_back(const_cast<char*>(e.c_str()));
    launch.envp.push_back(nullptr);
  }
  return launch;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return fail(files::os_error(err, "канал для вывода программы: %s"));
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The spawn attributes both helpers share: the caller's blocked and ignored
// signals (a network program ignores SIGPIPE) must not become the program's.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short extra_flags) {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    posix_spawnattr_setpgroup(&attr_, 0);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// One captured stream: everything is read, only the first `cap` bytes kept.
struct Capture {
  UniqueFd fd;
  std::string* text = nullptr;
  bool* truncated = nullptr;
  size_t cap = 0;

  // Reads what is there; false once the stream has ended.
  bool read_some() {
    char buf[kReadChunk];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    const size_t room = cap - std::min(cap, text->size());
    const size_t keep = std::min(room, static_cast<size_t>(n));
    text->append(buf, keep);
    if (keep < static_cast<size_t>(n)) *truncated = true;
    return true;
  }
};

// The started program's group. Whatever way run_process leaves, the group is
// gone and the program reaped: an early error return must leave neither a
// running group nor a zombie behind.
class Group {
 public:
  explicit Group(pid_t pid) : pid_(pid) {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~Group() {
    if (!reaped_) {
      kill(SIGKILL);
      reap();
    }
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The leader stays unreaped (a zombie) until reap(), so its ID, which is
  // the group's, cannot be handed to another process while signals go to it.
  void kill(int sig) const { ::kill(-pid_, sig); }

  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  int pidfd() const { return pidfd_.get(); }

  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

int poll_timeout(Clock::time_point now, std::initializer_list<std::optional<Clock::time_point>> times) {
  std::optional<Clock::duration> wait;
  for (const auto& t : times) {
    if (!t) continue;
    const auto left = std::max(Clock::duration::zero(), *t - now);
    if (!wait || left < *wait) wait = left;
  }
  if (!wait) return -1;
  // Rounded up, so that a wait never ends just before the time it waits for.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
}

}  // namespace

Result<ProcessResult> run_process(const Context& ctx, const ProcessOptions& options) {
  ORVANE_TRY(ctx.check());
  const Launch launch = ORVANE_TRY(prepare(options));
  const bool combined = options.streams == OutputStreams::combined;
  auto [out_read, out_write] = ORVANE_TRY(make_pipe());
  UniqueFd err_read, err_write;
  if (!combined) std::tie(err_read, err_write) = ORVANE_TRY(make_pipe());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int err = errno;
    return fail(files::os_error(err, "не удалось запустить программу %q: %s", options.argv[0]));
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), combined ? out_write.get() : err_write.get(),
                                   STDERR_FILENO);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str());
  }
  const SpawnAttributes attr(POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, launch.path.c_str(), actions.get(), attr.get(),
                               launch.argv.data(), launch.env());
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(start_error(rc, options));

  Group group(pid);
  ProcessResult result;
  std::vector<Capture> captures;
  captures.push_back({std::move(out_read), &result.out, &result.out_truncated, options.output_cap});
  if (!combined) {
    captures.push_back({std::move(err_read), &result.err, &result.err_truncated, options.output_cap});
  }
  for (Capture& c : captures) ::fcntl(c.fd.get(), F_SETFL, O_NONBLOCK);

  // The Context may end on any thread; the loop hears of it through `wake`.
  const int wake_fd = wake.get();
  DoneSubscription on_end = ctx.on_done([wake_fd] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  });

  bool exited = false;
  bool cancelling = false;
  bool killed = false;
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> drain_until;
  for (;;) {
    const auto now = machine_now();
    if (!exited && group.exited()) {
      exited = true;
      if (!drain_until) drain_until = now + kDrainLimit;
    }
    const bool open = std::ranges::any_of(captures, [](const Capture& c) { return bool(c.fd); });
    if (cancelling && !killed && (now >= *kill_at || (exited && !open))) {
      // Even when the leader went at SIGTERM, helpers of its that ignore it
      // may still be about.
      group.kill(SIGKILL);
      killed = true;
      drain_until = now + kDrainLimit;
    }
    if (!cancelling || killed) {
      if (exited && !open) break;
      if (drain_until && now >= *drain_until) break;
    }

    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    const bool watch_exit = !exited && group.pidfd() >= 0;
    if (watch_exit) fds.push_back({group.pidfd(), POLLIN, 0});
    const size_t first_capture = fds.size();
    for (const Capture& c : captures) fds.push_back({c.fd.get(), POLLIN, 0});
    std::optional<Clock::time_point> tick;
    if (!exited && group.pidfd() < 0) tick = now + kExitPoll;
    // While the grace runs, only the kill ends the wait: the drain's limit
    // starts counting after it.
    const bool grace = cancelling && !killed;
    const int timeout = poll_timeout(now, {grace ? kill_at : std::nullopt,
                                           grace ? std::nullopt : drain_until, tick});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      const int err = errno;
      return fail(files::os_error(err, "ожидание программы %q: %s", options.argv[0]));
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      if (!cancelling) {
        cancelling = true;
        group.kill(SIGTERM);
        kill_at = machine_now() + options.kill_grace;
      }
    }
    for (size_t i = 0; i < captures.size(); ++i) {
      // A closed descriptor is polled as -1 and reports nothing.
      if (fds[first_capture + i].revents != 0) captures[i].read_some();
    }
  }

  const int status = group.reap();
  on_end.reset();
  if (cancelling) return fail(*ctx.err());
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<pid_t> start_detached(const ProcessOptions& options) {
  const Launch launch = ORVANE_TRY(prepare(options));
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) {
    const int err = errno;
    return fail(start_error(err, options));
  }
  auto [report_read, report_write] = ORVANE_TRY(make_pipe());
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  // Two forks: the first child starts the program and ends at once, so the
  // program is nobody's child and needs no reaping; the program itself calls
  // setsid and leads a session with no terminal. Between fork and exec only
  // async-signal-safe calls are made (this process may have other threads).
  // Through the report pipe, which exec closes, the first child sends the
  // program's ID and the program any errno that kept it from running.
  struct Report {
    char kind;  // 'p': the program's ID in `value`; 'e': an errno
    int value;
  };
  const pid_t first = ::fork();
  if (first < 0) {
    const int err = errno;
    return fail(start_error(err, options));
  }
  if (first == 0) {
    const pid_t program = ::fork();
    if (program == 0) {
      ::setsid();
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = 0;
      if (::dup2(null_fd.get(), STDIN_FILENO) < 0 || ::dup2(null_fd.get(), STDOUT_FILENO) < 0 ||
          ::dup2(null_fd.get(), STDERR_FILENO) < 0 || (dir && ::chdir(dir) != 0)) {
        err = errno;
      } else {
        ::execve(launch.path.c_str(), launch.argv.data(), launch.env());
        err = errno;
      }
      const Report failed{'e', err};
      [[maybe_unused]] auto n = ::write(report_write.get(), &failed, sizeof failed);
      ::_exit(127);
    }
    const Report started = program > 0 ? Report{'p', program} : Report{'e', errno};
    [[maybe_unused]] auto n = ::write(report_write.get(), &started, sizeof started);
    ::_exit(0);
  }
  report_write.reset();
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t program = -1;
  int exec_error = 0;
  Report report{};
  ssize_t n;
  while ((n = ::read(report_read.get(), &report, sizeof report)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n != sizeof report) break;
    if (report.kind == 'p') program = report.value;
    if (report.kind == 'e') exec_error = report.value;
  }
  if (exec_error != 0) return fail(start_error(exec_error, options));
  if (program <= 0) return fail(start_error(ECHILD, options));
  return program;
}

}  // namespace orvane::platform
