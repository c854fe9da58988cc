/*
 * Tests two checks on paths: one accepts a file or folder with an allowed owner that neither group
 * nor others can write, the other accepts only a folder closed to everyone but the user. The
 * fixture makes entries with exact modes in a temporary folder, and each check's result is reduced
 * to one of three verdicts. Cases that need a foreign owner can be made only when the tests run as
 * root.
 */
#include "platform/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// An account that is neither root nor the one running the tests.
constexpr uid_t kOtherUser = 65534;

// Whether a check passed, failed as untrusted, or could not look at the path.
enum class Verdict { trusted, untrusted, unreadable };

// Any error other than untrusted counts as unreadable, so a test that cares about the exact cause,
// such as a missing path, has to look at the error itself.
Verdict verdict(const Result<void>& r) {
  if (r) return Verdict::trusted;
  return r.error().is(untrusted) ? Verdict::untrusted : Verdict::unreadable;
}

class TrustTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, mode_t mode) {
    const fs::path p = dir_ / name;
    testing::put_file(p, "x");
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path folder(const std::string& name, mode_t mode) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    // The umask filters the mode given to mkdir but not the one given to chmod, so 0777 really
    // becomes 0777 only through this second call.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  // Only root can give a file away; elsewhere the case cannot be made.
  bool give_away(const fs::path& p) { return ::geteuid() == 0 && ::chown(p.c_str(), kOtherUser, -1) == 0; }

  const testing::TempDir dir_{"trust"};
};

TEST_F(TrustTest, ModesAndLinksOfTheUsersOwnFiles) {
  const fs::path good = file("good", 0600);
  fs::create_symlink(good, dir_ / "link");
  const struct {
    fs::path path;
    Verdict want;
  } cases[] = {
      {good, Verdict::trusted},
      {file("readable", 0644), Verdict::trusted},
      {file("executable", 0755), Verdict::trusted},
      {folder("folder", 0755), Verdict::trusted},
      {file("group-writable", 0620), Verdict::untrusted},
      {file("world-writable", 0602), Verdict::untrusted},
      {folder("shared-folder", 0777), Verdict::untrusted},
      // A link to a trusted file is not trusted: its target can change.
      {dir_ / "link", Verdict::untrusted},
      {dir_ / "missing", Verdict::unreadable},
  };
  for (const auto& c : cases) {
    auto r = check_trusted(c.path, TrustedOwner::root_or_user);
    EXPECT_EQ(verdict(r), c.want) << c.path << ": " << (r ? "trusted" : r.error().message());
    if (!r) {
      // The message must contain the path, so that a user can tell which file was refused.
      EXPECT_NE(r.error().message().find(c.path.string()), std::string::npos) << r.error().message();
    }
  }
  EXPECT_TRUE(check_trusted(dir_ / "missing", TrustedOwner::root_or_user).error().is(errc::not_found));
}

TEST_F(TrustTest, OwnerAsTheCallerAsks) {
  // "/" stands for a file root owns, whoever runs the tests.
  ASSERT_EQ(fs::status("/").permissions() & (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_EQ(verdict(check_trusted("/", TrustedOwner::root)), Verdict::trusted);
  EXPECT_EQ(verdict(check_trusted("/", TrustedOwner::root_or_user)), Verdict::trusted);

  const fs::path mine = file("mine", 0600);
  // Under root the test's own files belong to root and pass even the stricter check.
  const Verdict mine_for_root = ::geteuid() == 0 ? Verdict::trusted : Verdict::untrusted;
  EXPECT_EQ(verdict(check_trusted(mine, TrustedOwner::root)), mine_for_root);

  const fs::path theirs = file("theirs", 0600);
  // The skip comes last so that the checks above run for any user.
  if (!give_away(theirs)) GTEST_SKIP() << "a file of another user needs root to make";
  EXPECT_EQ(verdict(check_trusted(theirs, TrustedOwner::root_or_user)), Verdict::untrusted);
  EXPECT_EQ(verdict(check_trusted(theirs, TrustedOwner::root)), Verdict::untrusted);
}

TEST_F(TrustTest, PrivateFolderIs0700AndTheUsers) {
  const fs::path good = folder("private", 0700);
  fs::create_symlink(good, dir_ / "link");
  const fs::path theirs = folder("theirs", 0700);
  // When the folder cannot be given away, its row in the table falls back to the good folder and
  // expects trust, so the other rows still run without root.
  const bool gave_away = give_away(theirs);
  // Stricter than check_trusted: 0750 fails although only the owner can write, and 0701 fails on a
  // single execute bit. The sticky bit does not excuse open permissions, and "a-file" has the
  // right mode but is not a folder.
  const struct {
    fs::path path;
    Verdict want;
  } cases[] = {
      {good, Verdict::trusted},
      {folder("readable", 0750), Verdict::untrusted},
      {folder("listable", 0701), Verdict::untrusted},
      {folder("shared", 0770), Verdict::untrusted},
      {folder("sticky-but-open", 01777), Verdict::untrusted},
      {file("a-file", 0700), Verdict::untrusted},
      {dir_ / "link", Verdict::untrusted},
      {gave_away ? theirs : good, gave_away ? Verdict::untrusted : Verdict::trusted},
      {dir_ / "missing", Verdict::unreadable},
  };
  for (const auto& c : cases) {
    auto r = check_private_folder(c.path);
    EXPECT_EQ(verdict(r), c.want) << c.path << ": " << (r ? "private" : r.error().message());
  }
}

}  // namespace
}  // namespace orvane::platform
