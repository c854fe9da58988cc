/*
 * Tests a folder handle, Dir, whose operations take single names relative to the folder it opened,
 * against a real temporary folder. The fixture opens "d" inside a temporary root; tests act
 * through dir_ and then inspect the disk by path, so that a wrong result from the handle cannot
 * hide itself. Files beside "d" stand for what must stay untouched. Expected failures are told
 * apart by error code, such as already_exists, errc::not_found and errc::busy.
 */
#include "base/dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/files.h"
#include "support/file_contents.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace orvane::files {
namespace {

namespace fs = std::filesystem;
using orvane::testing::mode_of;
using namespace std::chrono_literals;
using orvane::testing::contents;
using orvane::testing::put_file;
using orvane::testing::ErrorIs;
using orvane::testing::HasMessage;
using orvane::testing::IsOk;
using orvane::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;


// Gives each test a new root with an opened, empty "d" in it. root_ is declared before dir_, so
// the handle is released before the temporary folder object is destroyed.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "d");
    auto opened = open_dir(root_ / "d");
    // The fatal check leaves SetUp before the failed result is dereferenced on the next line.
    ASSERT_TRUE(opened) << opened.error().message();
    dir_ = std::move(*opened);
  }

  // Makes a file through the handle under test and carries it through write, sync and close.
  // ORVANE_TRY returns at the first failure, so a caller that asserts on the result knows the
  // whole content was accepted.
  Result<void> create(std::string_view name, std::string_view data, mode_t mode = 0600) {
    auto file = ORVANE_TRY(dir_->create(name, mode));
    ORVANE_TRY(file->write(data));
    ORVANE_TRY(file->sync());
    return file->close();
  }

  const orvane::testing::TempDir root_{"dir"};
  std::shared_ptr<Dir> dir_;
};

TEST_F(DirTest, CreatesExclusivelyWithExactlyTheAskedMode) {
  // A umask that would strip every bit but the owner's.
  const mode_t old_umask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0644, 0400}) {
    SCOPED_TRACE(mode);
    // The mode is printed in decimal, so 0600 gives "f384"; each mode thus gets a file of its own.
    const std::string name = "f" + std::to_string(mode);
    ASSERT_TRUE(create(name, "first", mode));
    // With umask 077, a plain open asking for 0640 would yield 0600, so the mode has to be set
    // apart from the umask. 0400 also shows that writing goes through the descriptor from
    // creation, since reopening the file for writing could be refused.
    EXPECT_EQ(mode_of(root_ / "d" / name), mode);

    auto again = dir_->create(name, 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(already_exists));
    EXPECT_EQ(contents(root_ / "d" / name), "first");
  }
  ::umask(old_umask);
}

TEST_F(DirTest, RenamesReplaceOnlyWhenAskedTo) {
  ASSERT_TRUE(create("new", "new"));
  ASSERT_TRUE(create("old", "old"));

  auto refused = dir_->rename_no_replace("new", "old");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(already_exists));
  EXPECT_EQ(contents(root_ / "d" / "new"), "new");
  EXPECT_EQ(contents(root_ / "d" / "old"), "old");

  ASSERT_TRUE(dir_->rename_no_replace("new", "free"));
  ASSERT_TRUE(dir_->rename("free", "old"));
  EXPECT_EQ(contents(root_ / "d" / "old"), "new");
  // Both renames consumed their source: "new" became "free", and "free" replaced "old", so one
  // name is left.
  EXPECT_THAT(*dir_->list(), ElementsAre("old"));
}

TEST_F(DirTest, ListsAndRemovesOnlyWhatIsThere) {
  EXPECT_THAT(*dir_->list(), IsEmpty());
  for (const char* name : {"b", ".hidden", "a"}) ASSERT_TRUE(create(name, name));
  fs::create_directory(root_ / "d" / "sub");
  // The listing is sorted by name, includes hidden entries and subfolders, and leaves out "." and
  // "..".
  EXPECT_THAT(*dir_->list(), ElementsAre(".hidden", "a", "b", "sub"));

  ASSERT_TRUE(dir_->remove("a"));
  auto gone = dir_->remove("a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errc::not_found));
  auto missing = dir_->open_read("a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errc::not_found));
  EXPECT_THAT(*dir_->list(), ElementsAre(".hidden", "b", "sub"));
  // A second listing starts from the beginning again.
  EXPECT_THAT(*dir_->list(), ElementsAre(".hidden", "b", "sub"));
}

TEST_F(DirTest, NamesNeverReachOutsideTheFolder) {
  put_file(root_ / "outside", "kept");
  ASSERT_TRUE(create("inside", "x"));
  // The last name has an explicit length of 7 to keep its zero byte; passed on as a C string it
  // would be cut to "in" and name a different file.
  const std::string_view names[] = {"",           ".",           "..",
                                    "../outside", "sub/inside",  "/etc/passwd",
                                    std::string_view("in\0side", 7)};
  for (std::string_view name : names) {
    SCOPED_TRACE(::testing::PrintToString(std::string(name)));
    EXPECT_FALSE(dir_->create(name, 0600));
    EXPECT_FALSE(dir_->open_read(name));
    EXPECT_FALSE(dir_->remove(name));
    // Here the bad name is the target and the source exists, so the refusal can only come from the
    // target. In the next call the bad name is the source.
    EXPECT_FALSE(dir_->rename("inside", name));
    EXPECT_FALSE(dir_->rename_no_replace(name, "moved"));
    EXPECT_FALSE(dir_->try_lock(name));
    EXPECT_FALSE(dir_->open_dir(name));
    EXPECT_FALSE(dir_->make_dir(name, 0700));
    EXPECT_FALSE(dir_->link("inside", name));
    EXPECT_FALSE(dir_->remove_tree(name));
    EXPECT_FALSE(dir_->stat(name));
    EXPECT_FALSE(dir_->lstat(name));
  }
  EXPECT_EQ(contents(root_ / "outside"), "kept");
  // An unchanged listing shows that no refused call had a side effect: "inside" was not renamed
  // away, and no link, lock file or folder appeared.
  EXPECT_THAT(*dir_->list(), ElementsAre("inside"));
}

TEST_F(DirTest, FoldersWithinAreMadeOpenedAndRemovedWholeWithoutFollowingLinks) {
  ASSERT_THAT(dir_->make_dir("sub", 0700), IsOk());
  EXPECT_THAT(dir_->make_dir("sub", 0700), ErrorIs(already_exists));
  // Only the group and other bits are tested, since the owner's bits may still be narrowed by the
  // umask in force.
  EXPECT_EQ(mode_of(root_ / "d" / "sub") & 077, 0u);
  auto sub = dir_->open_dir("sub");
  ASSERT_THAT(sub, IsOk());
  EXPECT_EQ((*sub)->path(), root_ / "d" / "sub");
  ASSERT_THAT((*sub)->make_dir("deeper", 0700), IsOk());
  auto deeper = (*sub)->open_dir("deeper");
  ASSERT_THAT(deeper, IsOk());
  // The first dereference opens the Result, the second the pointer to the folder.
  ASSERT_THAT(write_atomic(**deeper, "f", "x"), IsOk());
  // Links inside lead out: to a folder and to a file that must survive.
  fs::create_directory(root_ / "kept");
  put_file(root_ / "kept" / "file", "kept");
  fs::create_directory_symlink(root_ / "kept", root_ / "d" / "sub" / "to-folder");
  fs::create_symlink(root_ / "kept" / "file", root_ / "d" / "sub" / "deeper" / "to-file");
  EXPECT_THAT(dir_->open_dir("missing"), ErrorIs(errc::not_found));

  // The tree holds a nested folder, a file and two links leading out. Removal has to unlink the
  // links themselves; descending into "to-folder" would delete the "kept" file checked below.
  ASSERT_THAT(dir_->remove_tree("sub"), IsOk());
  EXPECT_THAT(*dir_->list(), IsEmpty());
  EXPECT_EQ(contents(root_ / "kept" / "file"), "kept");
  EXPECT_THAT(dir_->remove_tree("sub"), ErrorIs(errc::not_found));
  // A plain file goes the same way.
  ASSERT_TRUE(create("plain", "x"));
  ASSERT_THAT(dir_->remove_tree("plain"), IsOk());
  EXPECT_THAT(*dir_->list(), IsEmpty());
}

TEST_F(DirTest, LinksNeverReplaceAndStatusSaysWhatANameIs) {
  ASSERT_TRUE(create("a", "first"));
  ASSERT_TRUE(create("taken", "other"));
  ASSERT_THAT(dir_->link("a", "b"), IsOk());
  EXPECT_THAT(dir_->link("a", "taken"), ErrorIs(already_exists));
  EXPECT_EQ(contents(root_ / "d" / "taken"), "other");
  ASSERT_THAT(dir_->remove("a"), IsOk());
  // A hard link is a second name for the same file, so the content outlives the removal of "a".
  EXPECT_EQ(contents(root_ / "d" / "b"), "first");

  fs::create_directory(root_ / "d" / "folder");
  fs::create_directory_symlink(root_ / "d" / "folder", root_ / "d" / "link");
  struct Case {
    const char* name;
    // stat follows a link and reports its target, while lstat reports the link itself; the two
    // differ only for "link".
    FileType followed, itself;
  };
  const Case cases[] = {
      {"b", FileType::regular, FileType::regular},
      {"folder", FileType::folder, FileType::folder},
      {"link", FileType::folder, FileType::link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(dir_->stat(c.name), IsOkAndHolds(Field(&FileStatus::type, c.followed)));
    EXPECT_THAT(dir_->lstat(c.name), IsOkAndHolds(Field(&FileStatus::type, c.itself)));
  }
  EXPECT_THAT(dir_->stat("b"), IsOkAndHolds(Field(&FileStatus::size, 5u)));
  EXPECT_THAT(dir_->lstat("missing"), ErrorIs(errc::not_found));
}

TEST_F(DirTest, APipeOpensWithoutWaitingForAWriterAndPathErrorsNameNothing) {
  ASSERT_EQ(::mkfifo((root_ / "d" / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes here,
  // so a blocking open would hang the test.
  auto through_dir = dir_->open_read("pipe");
  ASSERT_THAT(through_dir, IsOk());
  auto by_path = real_filesystem()->open_read(root_ / "d" / "pipe");
  ASSERT_THAT(by_path, IsOk());
  EXPECT_THAT(real_filesystem()->open_read(root_ / "d" / "missing"), ErrorIs(errc::not_found));
  // Errors of the filesystem name nothing; the caller words them.
  EXPECT_THAT(real_filesystem()->open_dir(root_ / "missing"),
              HasMessage(std::system_category().message(ENOENT)));
}

TEST_F(DirTest, KeepsWorkingOnTheFolderItOpenedWhenItsPathMoves) {
  fs::rename(root_ / "d", root_ / "moved");
  fs::create_directory(root_ / "d");  // a stranger under the old name

  // The handle is tied to the folder, not to its path. Resolving the old path again would put the
  // file into the new "d", which must stay empty.
  ASSERT_TRUE(write_atomic(*dir_, "state.json", "{}\n"));
  EXPECT_EQ(contents(root_ / "moved" / "state.json"), "{}\n");
  EXPECT_TRUE(fs::is_empty(root_ / "d"));
  EXPECT_EQ(read_file(*dir_, "state.json", 100).value_or("<error>"), "{}\n");
}

TEST_F(DirTest, ALockIsHeldUntilReleasedEvenAgainstThisProcess) {
  auto first = dir_->try_lock("x.lock");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path(), root_ / "d" / "x.lock");

  // The second attempt comes from the same process, so the lock must belong to the open file:
  // classic POSIX record locks belong to the process and would let it through.
  auto second = dir_->try_lock("x.lock");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errc::busy));
  // try_lock reports busy at once, while lock waits as long as its context allows; the 50 ms limit
  // turns that wait into errc::deadline.
  auto [ctx, cancel] = Context::background().with_timeout(50ms);
  auto waited = dir_->lock(ctx, "x.lock");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(errc::deadline));

  first->release();
  EXPECT_TRUE(dir_->lock(Context::background(), "x.lock"));
  EXPECT_EQ(mode_of(root_ / "d" / "x.lock") & 077, 0u);
}

}  // namespace
}  // namespace orvane::files
