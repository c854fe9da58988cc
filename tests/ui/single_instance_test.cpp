#include "ui/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::ui {
namespace {

namespace fs = std::filesystem;

// Points XDG_RUNTIME_DIR at a fresh folder for one test and puts it back.
class RuntimeFolder {
 public:
  const fs::path& path() const { return dir_.path(); }

 private:
  // Under /tmp whatever the test folder is: the instance's socket goes here,
  // and a socket's path must fit in 108 bytes.
  testing::TempDir dir_{"orvane-si", "/tmp"};
  testing::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path().c_str()};
};

TEST(SingleInstance, LaterClaimAsksTheFirstToShow) {
  RuntimeFolder folder;
  auto first = SingleInstance::claim("ru.orvane.test");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->primary());
  std::atomic<int> shown{0};
  (*first)->on_show([&] { ++shown; });

  for (int i = 1; i <= 2; ++i) {
    auto later = SingleInstance::claim("ru.orvane.test");
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE((*later)->primary());
    EXPECT_EQ(shown.load(), i);
  }

  auto other = SingleInstance::claim("ru.orvane.test.profile0123");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE((*other)->primary());
  EXPECT_EQ(shown.load(), 2);

  // Once the first lets go, the identity is free again, and the socket file it
  // leaves behind does not stand in the way of the next holder.
  first->reset();
  auto next = SingleInstance::claim("ru.orvane.test");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE((*next)->primary());
}

TEST(SingleInstance, RefusesRuntimeFolderOthersCanWrite) {
  RuntimeFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  auto claim = SingleInstance::claim("ru.orvane.test");
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message().find(folder.path().string()), std::string::npos)
      << claim.error().message();

  ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
  fs::create_symlink(folder.path(), folder.path() / "link");
  ::setenv("XDG_RUNTIME_DIR", (folder.path() / "link").c_str(), 1);
  EXPECT_FALSE(runtime_folder());
}

}  // namespace
}  // namespace orvane::ui
