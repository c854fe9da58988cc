/*
 * Tests whole-file writing, exclusive creation, moving, folder creation and limited reading on a
 * real filesystem. The main promise is that a replacement leaves either the old or the new content
 * under the target name, with no temporary file left behind by a call that returns. That promise
 * is tried with failing producers, a file size limit, a killed process and FaultyDir, which fails
 * a chosen step or runs out of room. After a failure the tests compare content and, in most cases,
 * the list of names.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "support/faulty_dir.h"
#include "support/temp_dir.h"
#include "support/file_contents.h"

namespace orvane::files {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using orvane::testing::mode_of;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;



// A fresh folder per test, run with no umask so that every permission bit seen
// is one the code under test asked for.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  // Lists the test's folder in sorted order, because directory iteration has no defined order. A
  // leftover temporary file shows up here as an extra name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  const orvane::testing::TempDir dir_{"files"};
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, WriteAtomicLeavesExactlyTheNewContentWithTheAskedMode) {
  struct Case {
    const char* name;
    // Content to be replaced, or nullopt when the target must not exist beforehand.
    std::optional<std::string> before;
    mode_t mode;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 0600},
      {"longer old file", std::string(200'000, 'x'), 0600},
      {"old file of another mode", "old", 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "state.json";
    fs::remove(target);
    if (c.before) {
      // The old file gets 0644, a mode no case asks for afterwards, so a replacement that
      // inherited it would be noticed.
      ASSERT_TRUE(write_atomic(target, *c.before, 0644));
    }
    auto r = write_atomic(target, "{\"new\":true}\n", c.mode);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(contents(target), "{\"new\":true}\n");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_THAT(names(), ElementsAre("state.json"));
  }
}

TEST_F(FilesTest, StreamedWriteKeepsEveryPieceInOrder) {
  // Pieces around the writer's buffer size, so that buffered, flushed and
  // passed-through pieces all meet.
  const size_t sizes[] = {1, 1000, 64 * 1024 - 1, 2, 64 * 1024, 300'000, 7, 64 * 1024 + 1, 3};
  std::string expected;
  std::vector<std::string> pieces;
  char fill = 'a';
  for (size_t n : sizes) {
    // Each piece is filled with its own letter, 'a' to 'i', so swapped, lost or repeated pieces
    // change the content and not only its length.
    pieces.emplace_back(n, fill++);
    expected += pieces.back();
  }
  const fs::path target = dir_ / "big.bin";
  uint64_t reported = 0;
  auto r = write_atomic(target, [&](FileWriter& w) -> Result<void> {
    for (const auto& p : pieces) ORVANE_TRY(w.write(p));
    // Taken inside the callback, before the write is completed, so size() must also count bytes
    // still waiting in the buffer.
    reported = w.size();
    return ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reported, expected.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing about half a megabyte twice.
  EXPECT_TRUE(contents(target) == expected);
}

// Runs `body` in a forked child and returns its exit status (-1 if it did not
// exit normally). The child makes only system calls, then leaves with _exit.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and stream flushing, which would otherwise repeat in the child what
  // belongs to the parent test process.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string big(1 << 20, 'n');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> attempt;
  };
  const Case cases[] = {
      {"producer fails",
       [&](const fs::path& t) {
         // The producer writes a megabyte before it fails, so much of the temporary file can
         // already exist and has to be removed. The producer's own message must come back
         // unchanged.
         auto r = write_atomic(t, [&](FileWriter& w) -> Result<void> {
           ORVANE_TRY(w.write(big));
           return fail(Error("источник оборвался"));
         });
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "источник оборвался");
       }},
      {"producer throws",
       [&](const fs::path& t) {
         // The exception must pass through write_atomic to the caller, and cleanup has to happen
         // while it does.
         EXPECT_THROW((void)write_atomic(t,
                                         [&](FileWriter& w) -> Result<void> {
                                           (void)w.write(big);
                                           throw std::runtime_error("boom");
                                         }),
                      std::runtime_error);
       }},
      {"disk refuses the write",
       [&](const fs::path& t) {
         // A file size limit makes write(2) fail with EFBIG, as a full disk
         // would fail with ENOSPC.
         int status = in_child([&] {
           ::signal(SIGXFSZ, SIG_IGN);
           // The limit applies to the whole process, and an unprivileged process cannot raise a
           // lowered hard limit again, hence the child. SIGXFSZ is ignored because its default
           // action would kill the child before write could return EFBIG. The 1 MiB content is
           // well past the 64 KiB allowed.
           rlimit limit{64 * 1024, 64 * 1024};
           ::setrlimit(RLIMIT_FSIZE, &limit);
           auto r = write_atomic(t, big);
           if (r) return 1;
           // The exit status is the only result that crosses back from the child, so each outcome
           // has its own number. Death by a signal arrives as -1 and also fails the check.
           return r.error().message().find(quote(t.string())) == std::string::npos ? 2 : 0;
         });
         EXPECT_EQ(status, 0) << "1: the write succeeded, 2: the error did not name the file";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "settings.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    c.attempt(target);
    EXPECT_EQ(contents(target), "old");
    EXPECT_THAT(names(), ElementsAre("settings.json"));
  }
}

TEST_F(FilesTest, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty folder under the target's name makes the rename itself fail,
  // after the temporary file was written and synced.
  const fs::path target = dir_ / "jobs";
  fs::create_directory(target);
  ASSERT_TRUE(write_atomic(target / "inside", "x"));

  // rename(2) cannot put a regular file over a directory, so the failure comes at the last step
  // before the new name would appear.
  auto r = write_atomic(target, "content");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(quote(target.string())));
  EXPECT_THAT(names(), ElementsAre("jobs"));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FilesTest, KilledWriterLeavesTheOldOrTheNewFileNeverAPart) {
  // Different sizes, so that a file cut short or padded would show.
  const std::string a(3 << 20, 'A');
  const std::string b(2 << 20, 'B');
  const fs::path target = dir_ / "journal.json";
  ASSERT_TRUE(write_atomic(target, a));

  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // The pipe tells the parent that the child is running; without it the kill could come before
    // the first write had begun.
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      [[maybe_unused]] auto n = ::write(started[1], "s", 1);
      // The child replaces the file until it is killed and leaves by itself only when a write
      // fails. The WIFSIGNALED check below catches that, so a round in which the writer had
      // already stopped does not count as a pass.
      for (bool next_b = true;; next_b = !next_b) {
        if (!write_atomic(target, next_b ? b : a)) ::_exit(1);
      }
    }
    ::close(started[1]);
    char c;
    // The parent has closed its own write end by now, so if the child died before sending the
    // byte, read returns 0 and the check fails instead of waiting forever.
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    ::close(started[0]);
    // A random delay of 0 to 39 ms moves the kill to a different point of the write in different
    // rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    const std::string now = contents(target);
    // The killed process had no chance to clean up, so only the target is checked. Whichever
    // content survived is the starting point of the next round.
    EXPECT_TRUE(now == a || now == b) << "size " << now.size();
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST_F(FilesTest, ExclusiveCreationNeverReplaces) {
  struct Case {
    const char* name;
    // The creation functions are wrapped in lambdas to give them one signature; default arguments
    // such as the mode do not carry over into a std::function.
    std::function<Result<void>(const fs::path&, std::string_view)> create;
  };
  const Case cases[] = {
      {"create_exclusive", [](const fs::path& p, std::string_view d) {
         return create_exclusive(p, d);
       }},
      {"create_atomic", [](const fs::path& p, std::string_view d) { return create_atomic(p, d); }},
      {"open_exclusive", [](const fs::path& p, std::string_view d) -> Result<void> {
         UniqueFd fd = ORVANE_TRY(open_exclusive(p));
         // The writer works on a borrowed descriptor. fd is declared first, so it is closed only
         // after the writer is gone.
         FileWriter w(fd.get(), p);
         ORVANE_TRY(w.write(d));
         // Flushing hands buffered bytes to the file and reports a failure to do so; without it,
         // short content could still be in the buffer when the result is returned.
         return w.flush();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.name) + ".zip");
    auto first = c.create(path, "first");
    ASSERT_TRUE(first) << first.error().message();

    auto second = c.create(path, "second");
    ASSERT_FALSE(second);
    // Callers rely on this code to tell a taken name from other failures; the message must also
    // quote the path.
    EXPECT_TRUE(second.error().is(already_exists));
    EXPECT_THAT(second.error().message(), HasSubstr(quote(path.string())));
    EXPECT_EQ(contents(path), "first");
    EXPECT_EQ(mode_of(path), 0600u);
  }
  EXPECT_THAT(names(), ElementsAre("create_atomic.zip", "create_exclusive.zip",
                                   "open_exclusive.zip"));
}

TEST_F(FilesTest, MovesReplaceOnlyWhenAskedTo) {
  const fs::path from = dir_ / "new", to = dir_ / "old";
  ASSERT_TRUE(write_atomic(from, "new"));
  ASSERT_TRUE(write_atomic(to, "old"));

  auto refused = move_no_replace(from, to);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(already_exists));
  EXPECT_EQ(contents(from), "new");
  EXPECT_EQ(contents(to), "old");

  const fs::path free_name = dir_ / "sub" / "moved";
  ASSERT_TRUE(ensure_dir(free_name.parent_path()));
  auto moved = move_no_replace(from, free_name);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(contents(free_name), "new");
  EXPECT_FALSE(fs::exists(from));

  auto replaced = move_replace(free_name, to);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(contents(to), "new");
  EXPECT_FALSE(fs::exists(free_name));
}

TEST_F(FilesTest, EnsureDirCreatesMissingParentsOwnerOnly) {
  // The trailing slash gives the path an empty last component, which must not count as a folder to
  // create.
  ASSERT_TRUE(ensure_dir(dir_ / "a/b/c/"));
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / sub)) << sub;
    // With the umask at 0, the value 0700 comes from ensure_dir itself, for the parents as well as
    // the last folder.
    EXPECT_EQ(mode_of(dir_ / sub), 0700u) << sub;
  }
  // An existing folder is fine and keeps its mode.
  fs::permissions(dir_ / "a", fs::perms(0750));
  EXPECT_TRUE(ensure_dir(dir_ / "a/b"));
  EXPECT_EQ(mode_of(dir_ / "a"), 0750u);

  ASSERT_TRUE(write_atomic(dir_ / "file", "x"));
  // A regular file in the middle of the path makes creation below it fail. The last check covers
  // the file as the final component: the name exists but is not a folder, so that is an error too.
  auto r = ensure_dir(dir_ / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("file"));
  EXPECT_FALSE(ensure_dir(dir_ / "file"));
}

TEST_F(FilesTest, ReadFileReadsWholeFilesUpToTheLimit) {
  struct Case {
    size_t size;
    size_t limit;
    bool fits;
  };
  // The limit is inclusive: 10 bytes fit a limit of 10, and 11 do not. An empty file fits even a
  // limit of 0. SIZE_MAX guards against arithmetic such as limit + 1, which would wrap to 0.
  const Case cases[] = {
      {0, 0, true},          {10, 10, true},        {11, 10, false},
      {1, 0, false},         {100'000, 200'000, true}, {100'000, 99'999, false},
      {100'000, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.limit);
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data += static_cast<char>('a' + i % 26);
    const fs::path path = dir_ / "in.bin";
    ASSERT_TRUE(write_atomic(path, data));

    auto r = read_file(path, c.limit);
    ASSERT_EQ(r.has_value(), c.fits) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_TRUE(*r == data);
    } else {
      EXPECT_THAT(r.error().message(), HasSubstr(quote(path.string())));
      // A file over the limit exists, so it must not look like an absent one to callers that treat
      // not_found as a normal case.
      EXPECT_FALSE(r.error().is(errc::not_found));
    }
  }
}

TEST_F(FilesTest, ReadingAMissingFileIsNotFound) {
  const fs::path path = dir_ / "absent.json";
  auto r = read_file(path, 1024);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::not_found));
  EXPECT_TRUE(errorf("настройки: %w", r.error()).is(errc::not_found));
  EXPECT_THAT(r.error().message(), HasSubstr(quote(path.string())));
}

// Each step of a replacement failing in turn: before the rename the old file
// stands, after it the new one, and the call says which by not_durable.
TEST_F(FilesTest, EveryFailingStepLeavesTheOldOrTheNewFileAndSaysWhich) {
  using orvane::testing::FaultyDir;
  using orvane::testing::Step;
  const std::string old_content = "{\"version\":1}\n";
  const std::string new_content = "{\"version\":2,\"longer\":true}\n";
  auto dir = FaultyDir::over(dir_.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_atomic(*dir, "state.json", old_content));
  // Forgets the steps of the first write, so that the list taken next describes one replacement of
  // an existing file.
  dir->reset();
  ASSERT_TRUE(write_atomic(*dir, "state.json", new_content));
  // The list is copied because reset() is called again in the loops below.
  const std::vector<Step> steps = dir->steps();
  // Makes sure the recording contains the steps the loop depends on; were one absent, the loop
  // would pass without having tried its failure.
  for (Step kind : {Step::write, Step::file_sync, Step::rename, Step::folder_sync}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), kind), steps.end()) << step_name(kind);
  }

  bool renamed = false;
  // Steps are counted from 1 for fail_step, while the vector starts at 0, hence steps[n - 1].
  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << ", " << step_name(steps[n - 1]));
    // Restores the old content by path, outside the faulty folder, so this write neither counts as
    // a step nor meets the failure.
    ASSERT_TRUE(write_atomic(dir_ / "state.json", old_content));
    dir->reset();
    dir->fail_step(static_cast<int>(n));
    auto r = write_atomic(*dir, "state.json", new_content);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(dir_.path().string()));
    // A failing rename still leaves the old file, so the flag changes only at the folder sync that
    // follows, and it stays set for any later step. From there on the new content is in place and
    // the error must be not_durable.
    renamed = renamed || steps[n - 1] == Step::folder_sync;
    EXPECT_EQ(contents(dir_ / "state.json"), renamed ? new_content : old_content);
    EXPECT_EQ(r.error().is(not_durable), renamed);
    EXPECT_THAT(names(), ElementsAre("state.json"));
  }

  // The disk filling up anywhere in the content.
  for (uint64_t room = 0; room <= new_content.size(); ++room) {
    SCOPED_TRACE(::testing::Message() << "room for " << room << " bytes");
    ASSERT_TRUE(write_atomic(dir_ / "state.json", old_content));
    dir->reset();
    dir->fill_after(room);
    auto r = write_atomic(*dir, "state.json", new_content);
    // The new content is 28 bytes long, so room for 0 to 27 bytes must fail and keep the old file,
    // while exactly 28 must succeed.
    if (room == new_content.size()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(contents(dir_ / "state.json"), new_content);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(quote((dir_ / "state.json").string())));
    EXPECT_FALSE(r.error().is(not_durable));
    EXPECT_EQ(contents(dir_ / "state.json"), old_content);
    EXPECT_THAT(names(), ElementsAre("state.json"));
  }
}

TEST_F(FilesTest, ACreationThatFailsAtAnyStepLeavesNoFileOrAWholeOne) {
  using orvane::testing::FaultyDir;
  using orvane::testing::Step;
  const std::string content(100'000, 'k');
  auto dir = FaultyDir::over(dir_.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(create_atomic(*dir, "key", content));
  // The folder object is new and has made this one creation, so its record can be used without a
  // reset.
  const std::vector<Step> steps = dir->steps();
  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << ", " << step_name(steps[n - 1]));
    // Clears the file from the clean run or from a round that ended as not_durable; when there is
    // none, fs::remove does nothing.
    fs::remove(dir_ / "key");
    dir->reset();
    dir->fail_step(static_cast<int>(n), ENOSPC);
    auto r = create_atomic(*dir, "key", content);
    ASSERT_FALSE(r);
    // A folder sync that fails comes after the name has appeared, so the file must be whole. Any
    // other failure has to leave the folder empty, with neither "key" nor a temporary file.
    if (r.error().is(not_durable)) {
      EXPECT_EQ(steps[n - 1], Step::folder_sync);
      EXPECT_TRUE(contents(dir_ / "key") == content);
      EXPECT_THAT(names(), ElementsAre("key"));
    } else {
      EXPECT_THAT(names(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace orvane::files
