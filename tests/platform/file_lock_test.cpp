/*
 * Checks a lock kept on a file: who is refused while it is held, what frees it, and how a waiting
 * caller returns or gives up. Holders outside the test are forked children that report over pipes,
 * first that they have the lock and later the moment just before they let go. The waiting tests
 * compare that moment with the time at which the waiter returned. Every test uses a lock file in
 * its own temporary folder, so tests do not block one another.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it to pass on the
// environment.
extern char** environ;

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kBusyText = "файл уже заблокирован";

// Owns both ends of a pipe. Close-on-exec keeps them out of executed programs, while a plain fork
// still copies both, which HolderProcess relies on.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  int read_end() const { return read_.get(); }
  int write_end() const { return write_.get(); }
  // A reader sees end of file only after every copy of the write end is closed, including those in
  // other processes.
  void close_write() { write_.reset(); }

 private:
  UniqueFd read_, write_;
};

// steady_clock is CLOCK_MONOTONIC, one clock for every process on the machine,
// so a child's timestamp can be compared with the parent's.
int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// The raw bytes can be read back because both sides run the same program. A write this small to a
// pipe is atomic, so a reader does not find half a timestamp.
void send_now(int fd) {
  int64_t t = now_ns();
  [[maybe_unused]] auto n = ::write(fd, &t, sizeof t);
}

// The time a holder reported just before letting go, if it already has.
std::optional<int64_t> released_at(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a check, not a wait. If the writer has gone without reporting,
  // poll still returns 1 for the hang-up, but the read then gives 0 bytes and the result is empty
  // as well.
  if (::poll(&p, 1, 0) != 1) return std::nullopt;
  int64_t t = 0;
  if (::read(fd, &t, sizeof t) != sizeof t) return std::nullopt;
  return t;
}

// A process that takes the lock, says so on a pipe and then runs `then`. The
// child only makes system calls and leaves with _exit, which is safe after
// fork in a test process.
class HolderProcess {
 public:
  // report_ is a member and therefore open before the fork, so both processes share it. The
  // constructor returns once the child has the lock or has ended without it.
  HolderProcess(const fs::path& path, const std::function<void(FileLock&, int report)>& then) {
    Pipe ready;
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = open_file_lock(path, false);
      // Leaving without the "L" closes the child's end of `ready`, which the parent reads as end
      // of file, so locked() is false.
      if (!lock) ::_exit(3);
      [[maybe_unused]] auto n = ::write(ready.write_end(), "L", 1);
      then(*lock, report_.write_end());
      ::_exit(0);
    }
    // With the parent's own copy open, the read below would never see end of file when the child
    // fails, and would block forever.
    ready.close_write();
    report_.close_write();
    char c = 0;
    locked_ = ::read(ready.read_end(), &c, 1) == 1;
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  // No child outlives its test or stays a zombie, even when an assertion returns early. After an
  // explicit kill() and reap() both calls do nothing.
  ~HolderProcess() {
    kill();
    reap();
  }

  bool locked() const { return locked_; }
  int report() const { return report_.read_end(); }
  void kill() {
    // The check matters because pid_ is -1 after a failed fork or a reap, and kill(-1) would
    // signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void reap() {
    // SIGKILL does not take effect at once. Once waitpid returns, the child has ended and its
    // descriptors are closed, so its lock is gone.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    // The system may reuse the number of a reaped child, so it must not be signalled again.
    pid_ = -1;
  }

 private:
  Pipe report_;
  pid_t pid_ = -1;
  bool locked_ = false;
};

[[noreturn]] void hold_forever(FileLock&, int) {
  // pause returns after a signal handler has run, hence the loop.
  for (;;) ::pause();
}

class FileLockTest : public ::testing::Test {
 protected:
  const orvane::testing::TempDir dir_{"file-lock"};
  // Built from dir_, which must therefore be declared first.
  const fs::path path_ = dir_ / "settings.lock";
};

TEST_F(FileLockTest, HeldByAnotherProcessIsBusyUntilThatProcessIsKilled) {
  HolderProcess holder(path_, hold_forever);
  ASSERT_TRUE(holder.locked());

  // With `false` the call does not wait for the holder but fails at once.
  auto refused = open_file_lock(path_, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errc::busy));
  EXPECT_EQ(refused.error().message(), kBusyText);
  // A caller that wraps the refusal can still recognise it.
  EXPECT_TRUE(errorf("запуск резервного копирования: %w", refused.error()).is(errc::busy));

  holder.kill();
  holder.reap();
  // The lock file stays behind and blocks nobody.
  ASSERT_TRUE(fs::exists(path_));
  auto lock = open_file_lock(path_, false);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
}

TEST_F(FileLockTest, SecondOpenInTheSameProcessIsRefusedUntilTheFirstIsReleased) {
  fs::path other_name = dir_ / "link.lock";
  // The link's target is a bare file name, resolved within dir_. It dangles until the first open
  // below creates the lock file.
  fs::create_symlink(path_.filename(), other_name);
  // The lock belongs to the file, so reaching it by another name changes nothing.
  for (const fs::path& second : {path_, other_name}) {
    SCOPED_TRACE(second);
    auto first = open_file_lock(path_, false);
    ASSERT_TRUE(first) << first.error().message();

    auto again = open_file_lock(second, false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(errc::busy));

    // `first` stays in scope, so it is release() and not the destructor that frees the lock.
    // `after` goes at the end of the round, which leaves the file free for the next one.
    first->release();
    EXPECT_FALSE(first->held());
    auto after = open_file_lock(second, false);
    EXPECT_TRUE(after) << after.error().message();
  }
}

TEST_F(FileLockTest, DroppingTheLockReleasesIt) {
  { ASSERT_TRUE(open_file_lock(path_, false)); }
  // This succeeds only if destroying the temporary above was enough to free the lock.
  auto moved_from = open_file_lock(path_, false);
  ASSERT_TRUE(moved_from);
  FileLock kept = std::move(*moved_from);
  moved_from->release();  // a moved-from lock holds nothing to release
  // `kept` still holds the lock, so releasing the moved-from object must not have freed it.
  EXPECT_FALSE(open_file_lock(path_, false));
}

TEST_F(FileLockTest, LockFileIsOwnerOnlyAndOutlivesTheLock) {
  // With no umask every permission bit seen is the one the lock asked for.
  mode_t old_umask = ::umask(0);
  // The umask belongs to the whole process, so it is restored before the assertion, which could
  // leave the test early.
  auto lock = open_file_lock(path_, false);
  ::umask(old_umask);
  ASSERT_TRUE(lock) << lock.error().message();
  lock->release();

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask also covers the set-user-ID, set-group-ID and sticky bits, so 0600 means that none of
  // them is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileLockTest, ExecutedChildDoesNotInheritTheLock) {
  auto lock = open_file_lock(path_, false);
  ASSERT_TRUE(lock) << lock.error().message();

  pid_t child = -1;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  // Without file actions the child inherits every descriptor that is not close-on-exec. The lock
  // is taken before the spawn, so its descriptor is among the candidates.
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  lock->release();

  // The child still runs; had it kept the lock file open, the lock would
  // still be held.
  ASSERT_EQ(::kill(child, 0), 0);
  auto again = open_file_lock(path_, false);
  EXPECT_TRUE(again) << again.error().message();

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(FileLockTest, OtherFailuresNameThePathAndAreNotBusy) {
  // The parent folder does not exist, so the file cannot be created; the lock does not make
  // folders.
  fs::path missing = dir_ / "no-such-folder" / "x.lock";
  auto lock = open_file_lock(missing, false);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().is(errc::busy));
  EXPECT_TRUE(lock.error().is(errc::not_found));
  EXPECT_THAT(lock.error().message(), HasSubstr(quote(missing.string())));
}

// How the holder lets go: it reports the moment on `report` just before.
enum class Letting { release, process_exit, process_killed, thread_release };
enum class Waiting { plain, with_context };

using WaitCase = std::tuple<Letting, Waiting>;

// The enum values index these arrays, so the orders must match: process_killed is 2 and
// with_context is 1, which gives "ProcessKilledWithContext".
std::string case_name(const ::testing::TestParamInfo<WaitCase>& info) {
  const char* l[] = {"Release", "ProcessExit", "ProcessKilled", "ThreadRelease"};
  const char* w[] = {"Plain", "WithContext"};
  return std::string(l[static_cast<int>(std::get<0>(info.param))]) +
         w[static_cast<int>(std::get<1>(info.param))];
}

class WaitingLock : public FileLockTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitingLock, ReturnsAsSoonAsTheHolderLetsGoAndNotBefore) {
  const auto [letting, waiting] = GetParam();
  const auto let_go_after = 200ms;

  // Declared so that the thread is joined before what it uses goes away.
  std::optional<HolderProcess> process;
  std::optional<Pipe> thread_report;
  FileLock thread_lock;
  std::jthread thread;
  int report = -1;
  if (letting == Letting::thread_release) {
    // The lock is taken before the thread starts, so the waiting call below meets a held lock.
    auto lock = open_file_lock(path_, false);
    ASSERT_TRUE(lock) << lock.error().message();
    thread_lock = std::move(*lock);
    thread_report.emplace();
    report = thread_report->read_end();
    thread = std::jthread([&, w = thread_report->write_end()] {
      std::this_thread::sleep_for(let_go_after);
      // The time is sent before the release. In the other order the waiter could return and find
      // the pipe still empty.
      send_now(w);
      thread_lock.release();
    });
  } else {
    process.emplace(path_, [&, letting = letting](FileLock& lock, int w) {
      ::usleep(std::chrono::microseconds(let_go_after).count());
      send_now(w);
      // After an explicit release the child stays alive, so only release() can have let the waiter
      // in, not the end of the process.
      if (letting == Letting::release) {
        lock.release();
        hold_forever(lock, w);
      }
      // Neither SIGKILL nor _exit runs the lock's destructor, so in both cases the system has to
      // free the lock.
      if (letting == Letting::process_killed) ::raise(SIGKILL);
      ::_exit(0);
    });
    ASSERT_TRUE(process->locked());
    report = process->report();
  }

  auto lock = waiting == Waiting::plain ? open_file_lock(path_, true)
                                          : open_file_lock(Context::background(), path_);
  // Taken before the assertions so that they do not add to the measured delay.
  const int64_t returned_at = now_ns();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());

  // A waiter that got in too early finds no report yet, which fails the test.
  std::optional<int64_t> let_go_at = released_at(report);
  ASSERT_TRUE(let_go_at) << "the wait ended before the holder let go";
  // A holder that lets go at 200 ms must have its waiter back before 1200 ms.
  EXPECT_LT(std::chrono::nanoseconds(returned_at - *let_go_at), 1s);
}

// Four ways of letting go times two ways of waiting give eight cases.
INSTANTIATE_TEST_SUITE_P(
    FileLock, WaitingLock,
    ::testing::Combine(::testing::Values(Letting::release, Letting::process_exit,
                                         Letting::process_killed, Letting::thread_release),
                       ::testing::Values(Waiting::plain, Waiting::with_context)),
    case_name);

TEST_F(FileLockTest, WaitingGivesUpWithTheContextsError) {
  // This holder keeps the lock until it is killed, so only the context can end the waits below.
  HolderProcess holder(path_, hold_forever);
  ASSERT_TRUE(holder.locked());

  {
    auto [ctx, cancel] = Context::background().with_timeout(100ms);
    auto lock = open_file_lock(ctx, path_);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errc::deadline));
  }
  {
    auto [ctx, cancel] = Context::background().with_cancel();
    // Declared after `cancel`, which it uses by reference, so it is joined before `cancel` goes
    // away.
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    const auto start = Clock::now();
    auto lock = open_file_lock(ctx, path_);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errc::cancelled));
    // The cancel comes after about 100 ms; the wide margin allows for a slow machine but still
    // demands that it wakes the waiter.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace orvane::platform
