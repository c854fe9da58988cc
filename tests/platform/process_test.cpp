#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

// The programs under test are small shell scripts, run as "sh -c SCRIPT sh
// ARGS..." so that $1... are the arguments.
ProcessOptions script(std::string text, std::vector<std::string> args = {}) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", std::move(text), "sh"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  return o;
}

// A process that still runs: a zombie, or a process reparented to an init
// that has not reaped it yet, has ended all the same.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
         line[paren + 2] != 'X';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (running(pid)) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The number a script wrote to `file`, once it has.
std::optional<pid_t> wait_for_pid(const fs::path& file, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    const std::string text = testing::contents(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class ProcessTest : public ::testing::Test {
 protected:
  const testing::TempDir dir_{"process"};
};

// A program whose whole group ignores SIGTERM, with a helper of its own that
// holds the output pipe, is still gone soon after the Context ends.
TEST_F(ProcessTest, CancellationKillsTheGroupEvenWhenItIgnoresTerm) {
  const fs::path pid_file = dir_ / "helper.pid";
  ProcessOptions o = script(
      "trap '' TERM\n"
      "sleep 60 &\n"
      "echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
      "wait\n",
      {pid_file.string()});
  o.kill_grace = 300ms;
  auto [ctx, cancel] = Context::background().with_cancel();

  std::optional<pid_t> helper;
  SteadyClock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    helper = wait_for_pid(pid_file, 10s);
    cancelled_at = SteadyClock::now();
    cancel();
  });
  auto result = run_process(ctx, o);
  const auto returned_at = SteadyClock::now();
  canceller.join();

  ASSERT_TRUE(helper) << "the script never started its helper";
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(errc::cancelled)) << result.error().message();
  EXPECT_LT(returned_at - cancelled_at, 5s);
  EXPECT_TRUE(gone_within(*helper, 5s)) << "the helper outlived the cancellation";
}

TEST_F(ProcessTest, PassedDeadlineEndsTheProgramWithTheDeadlineError) {
  ProcessOptions o = script("trap '' TERM; sleep 60");
  o.kill_grace = 200ms;
  const auto started = SteadyClock::now();
  auto result = run_process(Context::background().with_timeout(300ms).first, o);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(errc::deadline)) << result.error().message();
  EXPECT_LT(SteadyClock::now() - started, 10s);
}

// Far more output than the cap, on both streams: everything is read (or the
// program would block on a full pipe and never reach its exit), only the cap
// is kept.
TEST_F(ProcessTest, OutputPastTheCapIsReadToTheEndAndDropped) {
  ProcessOptions o = script(
      "head -c 5000000 /dev/zero | tr '\\0' o\n"
      "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
      "exit 3\n");
  o.output_cap = 1000;
  auto result = run_process(Context::background().with_timeout(60s).first, o);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->out, std::string(1000, 'o'));
  EXPECT_EQ(result->err, std::string(1000, 'e'));
  EXPECT_TRUE(result->out_truncated);
  EXPECT_TRUE(result->err_truncated);
}

TEST_F(ProcessTest, StreamsSeparateOrCombined) {
  const std::string text = "printf 'out1 '; printf 'err1 ' >&2; printf 'out2 '; printf 'err2' >&2";
  const struct {
    OutputStreams streams;
    size_t cap;
    std::string out, err;
    bool out_truncated;
  } cases[] = {
      {OutputStreams::separate, 1 << 20, "out1 out2 ", "err1 err2", false},
      {OutputStreams::combined, 1 << 20, "out1 err1 out2 err2", "", false},
      // One cap for the one buffer.
      {OutputStreams::combined, 12, "out1 err1 ou", "", true},
      {OutputStreams::separate, 5, "out1 ", "err1 ", true},
  };
  for (const auto& c : cases) {
    ProcessOptions o = script(text);
    o.streams = c.streams;
    o.output_cap = c.cap;
    auto result = run_process(Context::background(), o);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_EQ(result->out_truncated, c.out_truncated) << c.out;
    EXPECT_EQ(result->exit_code, 0);
  }
}

// The environment given is the program's whole environment, and the working
// folder is where it starts.
TEST_F(ProcessTest, EnvironmentAndWorkingFolder) {
  ASSERT_EQ(::setenv("ORVANE_PROCESS_TEST_INHERITED", "from the caller", 1), 0);
  const std::string text = "pwd; echo \"${ORVANE_PROCESS_TEST_INHERITED-unset}\"; echo \"${GIVEN-unset}\"";

  ProcessOptions given = script(text);
  given.working_dir = dir_.path();
  given.environment = std::vector<std::string>{"GIVEN=value with spaces"};
  auto result = run_process(Context::background(), given);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->out, fs::canonical(dir_.path()).string() + "\nunset\nvalue with spaces\n");

  auto inherited = run_process(Context::background(), script(text));
  ::unsetenv("ORVANE_PROCESS_TEST_INHERITED");
  ASSERT_TRUE(inherited) << inherited.error().message();
  EXPECT_EQ(inherited->out, fs::current_path().string() + "\nfrom the caller\nunset\n");
}

TEST_F(ProcessTest, HowTheProgramEndedIsReported) {
  const struct {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 7", 7, std::nullopt},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      // The caller ignores SIGPIPE below, as network code does; the program
      // must still get the default action.
      {"kill -PIPE $$", std::nullopt, SIGPIPE},
  };
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  for (const auto& c : cases) {
    auto result = run_process(Context::background(), script(c.script));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result->signal, c.signal) << c.script;
    EXPECT_EQ(result->succeeded(), c.exit_code == 0) << c.script;
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A program that ends while a daemon it started keeps its output open is not
// waited for beyond the drain's limit.
TEST_F(ProcessTest, OutputHeldOpenAfterTheEndIsNotWaitedForLong) {
  const auto started = SteadyClock::now();
  auto result = run_process(Context::background(), script("sleep 60 & echo $!"));
  const auto took = SteadyClock::now() - started;
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_FALSE(result->out.empty());
  ::kill(static_cast<pid_t>(std::stol(result->out)), SIGKILL);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_LT(took, 10s);
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreNamed) {
  const fs::path not_executable = dir_ / "script.sh";
  testing::put_file(not_executable, "#!/bin/sh\necho hi\n");
  ::chmod(not_executable.c_str(), 0600);
  const struct {
    std::vector<std::string> argv;
    fs::path working_dir;
    const char* message;
    bool not_found;
  } cases[] = {
      {{"/nonexistent/orvane-tool", "--version"}, {}, "\"/nonexistent/orvane-tool\"", true},
      {{"orvane-no-such-tool"}, {}, "\"orvane-no-such-tool\"", true},
      {{""}, {}, "не удалось запустить программу \"\"", true},
      {{not_executable.string()}, {}, "не удалось запустить программу", false},
      {{"/bin/sh", "-c", "true"}, dir_ / "missing", "в папке", true},
      {{}, {}, "не указана программа для запуска", false},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.working_dir = c.working_dir;
    const std::string shown = c.argv.empty() ? "(none)" : c.argv[0];
    auto ran = run_process(Context::background(), o);
    ASSERT_FALSE(ran) << shown;
    EXPECT_THAT(ran.error().message(), HasSubstr(c.message)) << shown;
    EXPECT_EQ(ran.error().is(errc::not_found), c.not_found) << ran.error().message();
    auto detached = start_detached(o);
    ASSERT_FALSE(detached) << shown;
    EXPECT_EQ(detached.error().message(), ran.error().message());
  }
}

// The caller is a process of its own that starts the program and ends; the
// program goes on, in a session of its own, and is nobody's child.
TEST_F(ProcessTest, DetachedProgramOutlivesItsCaller) {
  const fs::path marker = dir_ / "marker";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t caller = ::fork();
  if (caller == 0) {
    ::close(report[0]);
    ProcessOptions o = script("sleep 1; echo outlived > \"$1\"; sleep 60", {marker.string()});
    o.working_dir = "/";
    auto started = start_detached(o);
    const pid_t pid = started ? *started : -1;
    [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
    ::_exit(started ? 0 : 1);
  }
  ::close(report[1]);
  pid_t program = -1;
  const bool reported = ::read(report[0], &program, sizeof program) == sizeof program;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(reported);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start_detached failed";
  ASSERT_GT(program, 0);

  // The caller is gone and reaped; the program writes its marker after that.
  std::string text;
  for (auto until = SteadyClock::now() + 10s; text.empty() && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    text = testing::contents(marker);
  }
  EXPECT_EQ(text, "outlived\n");
  EXPECT_TRUE(running(program));
  EXPECT_EQ(::getsid(program), program);
  EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(program, SIGKILL);
}

}  // namespace
}  // namespace orvane::platform
