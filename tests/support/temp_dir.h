// A fresh folder for one test or fixture, removed with everything in it when
// the object goes out of scope. mkdtemp makes it 0700 under a name no other
// test, run or parallel test process can hold, so tests never meet each
// other's files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::testing {

class TempDir {
 public:
  enum class Cleanup {
    always,
    // A test stopped by a fatal failure leaves its folder behind, so that
    // what it wrote can be looked at.
    unless_stopped,
  };

  // The folder is "<parent>/<prefix>-XXXXXX"; the prefix tells whose folder
  // a left-over one was. Failing to make it is a fatal failure of the test
  // under way, so a fixture holding one never runs its body without it.
  explicit TempDir(std::string_view prefix,
                   const std::filesystem::path& parent = ::testing::TempDir(),
                   Cleanup cleanup = Cleanup::always)
      : cleanup_(cleanup) {
    const std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr) {
      fail_to_make(pattern, errno);
      return;
    }
    path_ = name;
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (cleanup_ == Cleanup::unless_stopped && ::testing::Test::HasFatalFailure()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  // Apart from the constructor because a fatal assertion needs a function
  // that returns void.
  static void fail_to_make(const std::string& pattern, int err) {
    FAIL() << "mkdtemp " << pattern << ": " << ::strerror(err);
  }

  std::filesystem::path path_;
  Cleanup cleanup_;
};

}  // namespace orvane::testing
