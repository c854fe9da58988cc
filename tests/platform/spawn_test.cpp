// A child the caller talks to and may leave running: it is a direct child in
// a session of its own, its pipes carry what the caller hands it, its end is
// seen through the pidfd, and it gets an environment chosen for it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/spawn.h"
#include "support/scoped_env.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

std::string read_to_end(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SpawnChild, ADirectChildInItsOwnSessionTalkingThroughPipes) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "read line; echo \"$line $PPID $(cut -d' ' -f6 /proc/$$/stat)\"; echo \"$$\""};
  o.pipe_input = true;
  o.pipe_output = true;
  auto child = spawn_child(o);
  ASSERT_TRUE(child) << child.error().message();
  const std::string job = "job\n";
  ASSERT_EQ(::write(child->input().get(), job.data(), job.size()), static_cast<ssize_t>(job.size()));
  child->input().reset();
  const std::string out = read_to_end(child->output().get());
  EXPECT_EQ(child->wait_for(10s), 0);
  const std::string pid = std::to_string(child->pid());
  // "job <parent> <session>\n<own pid>\n": it leads a session of its own.
  EXPECT_EQ(out, "job " + std::to_string(::getpid()) + " " + pid + "\n" + pid + "\n");
}

TEST(SpawnChild, WaitsWithinALimitAndKillsThroughThePidfd) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = spawn_child(o);
  ASSERT_TRUE(child);
  const auto from = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_for(200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - from, 200ms);
  EXPECT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait_for(10s), 128 + SIGKILL);
  // Once it has ended, a kill is no failure.
  EXPECT_TRUE(child->kill(SIGKILL));
}

TEST(SpawnChild, AChildNeitherAwaitedNorReleasedIsEndedWithItsOwner) {
  pid_t pid = -1;
  {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    auto child = spawn_child(o);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Killed and reaped: the ID is nobody's child any more.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(SpawnChild, AProgramThatCannotStartNamesItself) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto child = spawn_child(o);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("/nonexistent/program"), std::string::npos);
}

TEST(SpawnChild, TheEnvironmentLeavesOutANameInAnyLetterCase) {
  testing::ScopedEnv upper("ORVANE_SPAWN_TEST_VALUE", "a");
  testing::ScopedEnv lower("orvane_spawn_test_value", "b");
  testing::ScopedEnv other("ORVANE_SPAWN_TEST_OTHER", "c");
  SpawnOptions o;
  o.argv = {"/usr/bin/env"};
  const std::string replaced = "ORVANE_SPAWN_TEST_VALUE=new";
  std::vector<std::string> env = environment_without("Orvane_Spawn_Test_Value");
  env.push_back(replaced);
  o.environment = std::move(env);
  o.pipe_output = true;
  auto child = spawn_child(o);
  ASSERT_TRUE(child);
  const std::string out = read_to_end(child->output().get());
  EXPECT_EQ(child->wait_for(10s), 0);
  EXPECT_NE(out.find("\nORVANE_SPAWN_TEST_VALUE=new\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("=a\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("orvane_spawn_test_value"), std::string::npos) << out;
  EXPECT_NE(out.find("ORVANE_SPAWN_TEST_OTHER=c"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::platform
