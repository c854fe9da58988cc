// What process-level tests share: the programs of this build, a user's
// environment inside a temporary folder, and calls through the page server.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/http_calls.h"
#include "support/temp_dir.h"

namespace orvane::testing {

namespace program_fixture_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kToken = "startup-test-token";
// Generous: sanitizer builds start slowly on a busy machine.
inline constexpr auto kStartTimeout = 60s;

inline std::string program(std::string_view edition) {
  return std::string(ORVANE_BUILD_DIR) + "/orvane-" + std::string(edition);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto sub : {"home", "config", "run", "data", "cache"}) fs::create_directory(root_ / sub);
    ::chmod((root_ / "run").c_str(), 0700);
  }

  // A user's environment inside the temporary folder, with no display, the
  // bridge and the page server on loopback port 0, and an update feed that
  // cannot answer.
  Env env(const std::string& profile) const {
    Env e{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"ORVANE_FENDIX_LOCAL_ADDRESS", "127.0.0.1:0"},
        {"ORVANE_UI_ADDRESS", "127.0.0.1:0"},
        {"ORVANE_UI_TOKEN", std::string(kToken)},
        {"ORVANE_FENDIX_PROFILE", profile},
        // The check at start goes to a port of this computer that nothing
        // listens on, so no test reaches the vendor's server.
        {"ORVANE_FENDIX_UPDATE_FEED", "https://127.0.0.1:9/distr/fendix/desktop.json"},
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS")) e["ASAN_OPTIONS"] = asan;
    return e;
  }

  // "127.0.0.1:PORT" from the page server's line in the process log (the
  // token is the fixed ORVANE_UI_TOKEN).
  static std::string page_address(ChildProcess& p) {
    auto found = p.wait_for_stderr(R"(страницы: http://([0-9.]+:[0-9]+)/)", kStartTimeout);
    EXPECT_TRUE(found) << p.stderr_text();
    return found.value_or("");
  }

  // Under /tmp whatever the test folder is: the single-instance socket goes
  // in "run", and a socket's path must fit in 108 bytes.
  const TempDir temp_{"orvane-startup", "/tmp"};
  const fs::path root_ = temp_.path();
};

// A call to the page server as the window's page makes it.
inline HttpReply post_call(const std::string& host_port, const std::string& target,
                           const std::string& body) {
  return page_call(host_port, target, body, std::string(kToken));
}

}  // namespace program_fixture_detail

using program_fixture_detail::kStartTimeout;
using program_fixture_detail::kToken;
using program_fixture_detail::post_call;
using program_fixture_detail::program;
using program_fixture_detail::ProgramTest;

}  // namespace orvane::testing
