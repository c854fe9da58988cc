#include "ui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace orvane::ui {
namespace {

namespace fs = std::filesystem;

// A fresh runtime folder for one test, handed to the claims as start-up hands
// down the user's.
class RuntimeFolder {
 public:
  const fs::path& path() const { return dir_.path(); }
  std::string text() const { return dir_.path().string(); }

 private:
  // Under /tmp whatever the test folder is: the instance's socket goes here,
  // and a socket's path must fit in 108 bytes.
  testing::TempDir dir_{"orvane-si", "/tmp"};
};

TEST(SingleInstance, LaterClaimAsksTheFirstToShow) {
  RuntimeFolder folder;
  auto first = SingleInstance::claim("ru.orvane.test", folder.text());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->primary());
  std::atomic<int> shown{0};
  (*first)->on_show([&] { ++shown; });

  for (int i = 1; i <= 2; ++i) {
    auto later = SingleInstance::claim("ru.orvane.test", folder.text());
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE((*later)->primary());
    EXPECT_EQ(shown.load(), i);
  }

  auto other = SingleInstance::claim("ru.orvane.test.profile0123", folder.text());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE((*other)->primary());
  EXPECT_EQ(shown.load(), 2);

  // Once the first lets go, the identity is free again, and the socket file it
  // leaves behind does not stand in the way of the next holder.
  first->reset();
  auto next = SingleInstance::claim("ru.orvane.test", folder.text());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE((*next)->primary());
}

TEST(SingleInstance, RefusesRuntimeFolderOthersCanWrite) {
  RuntimeFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  auto claim = SingleInstance::claim("ru.orvane.test", folder.text());
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message().find(folder.path().string()), std::string::npos)
      << claim.error().message();

  ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
  fs::create_symlink(folder.path(), folder.path() / "link");
  EXPECT_FALSE(runtime_folder((folder.path() / "link").string()));
}

// Only an absolute path names the runtime folder; anything else falls back to
// the private folder under /tmp instead of a folder relative to wherever the
// program was started.
TEST(SingleInstance, RuntimeFolderFallsBackWithoutAnAbsolutePath) {
  RuntimeFolder folder;
  auto named = runtime_folder(folder.text());
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, folder.path());

  const fs::path fallback = fs::path("/tmp") / ("ru.orvane-" + std::to_string(::getuid()));
  for (std::string_view given : {"", "relative/run"}) {
    auto found = runtime_folder(given);
    ASSERT_TRUE(found) << given << ": " << found.error().message();
    EXPECT_EQ(*found, fallback) << given;
  }
}

}  // namespace
}  // namespace orvane::ui
