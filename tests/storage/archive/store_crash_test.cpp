// What the archive holds after an import or export that the disk let down at
// some step, or whose process was killed at some step, and when two
// processes import at once. The promise is the same every time: a package
// folder is either absent or whole (its ZIP and its record agreeing), a
// journal record stands exactly when its exported file does, and whatever
// was half done is ignored by listings and does not stop the next attempt.
// A listing the disk refuses is reported, never taken for an empty folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "storage/archive/store.h"
#include "base/crypto.h"
#include "store_test_support.h"
#include "support/faulty_dir.h"
#include "support/result_matchers.h"

namespace orvane::archive::test {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::HasMessage;
using testing::IsOk;
using testing::IsOkAndHolds;

// Every package folder visible under its identifier is whole; returns how
// many there are. Staging folders ("."-names) may be left behind.
int whole_entries(const fs::path& root) {
  // Counts a folder before checking it, so a damaged one is included in the number and also
  // reported as a failure.
  int n = 0;
  for (const std::string& name : names_in(root / "packages")) {
    if (name.starts_with(".")) continue;
    SCOPED_TRACE(name);
    ++n;
    // The list must match completely: a missing record fails, and so does a leftover working file
    // beside the two.
    EXPECT_THAT(names_in(root / "packages" / name), ElementsAre("entry.json", "package.zip"));
    const std::shared_ptr<files::Dir> packages = folder_at(root / "packages");
    const std::shared_ptr<files::Dir> folder = folder_at(root / "packages" / name);
    if (!packages || !folder) continue;
    // The record is read through the packages folder by name, but the hash through the package
    // folder itself, hence the two handles.
    const auto record = readRecord(*packages, name);
    if (!record) {
      ADD_FAILURE() << record.error().message();
      continue;
    }
    const auto hash = readPackageHash(*folder, "package.zip");
    // An unreadable ZIP gives an empty string, which shows up as a mismatch with the record. This
    // compares the bytes of the file, while the check below inspects the package and compares its
    // manifest digest.
    EXPECT_EQ(hash.value_or(""), record->package_hash);
    const auto inspected = inspectPackage(root / "packages" / name / "package.zip");
    EXPECT_EQ(inspected ? inspected->digest : "", record->manifest_hash);
  }
  return n;
}

class StoreCrashTest : public StoreFixture {
 protected:
  // A store whose folders all fail together through `faults_`.
  Store faulty_store() {
    // Only the filesystem is replaced, so the store works on the same folders as store(). Tests
    // make the failing call through this one and look at the result through the plain one.
    Store s = store();
    s.filesystem = faults_->filesystem();
    return s;
  }

  // Together with a package that has a scanned act, this forces an import to write a reduced
  // package instead of keeping the incoming one.
  Policy dropping_act_scans() const {
    Policy p;
    p.archive_act_scans = false;
    return p;
  }

  // Shared by the stores made from it, so the step count and the planned faults last over several
  // calls until reset(). The base fixture is built first, so dir_ already exists here.
  std::shared_ptr<testing::FaultyDir> faults_ = testing::FaultyDir::over(dir_.path());
};

TEST_F(StoreCrashTest, AnImportFailingAtAnyStepLeavesNothingOrAWholeEntry) {
  const fs::path incoming = write_package(package_with_act());
  // A projected import makes the most steps: the copy, the projection that
  // replaces it, the record, and the move into place.
  ASSERT_TRUE(ImportWithPolicy(ctx_, faulty_store(), incoming, dropping_act_scans()));
  // The steps recorded by the undisturbed run set the length of the loop and the labels in its
  // traces.
  const std::vector<testing::Step> steps = faults_->steps();
  // Guards the loop: with few or no recorded steps it would pass while testing next to nothing.
  ASSERT_GE(steps.size(), 8u);

  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << ": " << testing::step_name(steps[n - 1]));
    // Each round begins with no archive, so an entry found afterwards comes from this attempt.
    // reset() must come before fail_step, since steps are numbered from the last reset.
    fs::remove_all(root());
    faults_->reset();
    faults_->fail_step(static_cast<int>(n));
    const auto failed = ImportWithPolicy(ctx_, faulty_store(), incoming, dropping_act_scans());
    EXPECT_FALSE(failed);
    // One entry is allowed although the call failed, because the fault may strike after the folder
    // has been moved into place. Then the entry must be whole.
    EXPECT_LE(whole_entries(root()), 1);
    // The process is still alive and can clean up, so no staging folder may remain, unlike after a
    // kill.
    for (const std::string& name : names_in(root() / "packages")) EXPECT_FALSE(name.starts_with(".")) << name;

    faults_->reset();
    // The retry must succeed from either state: after nothing was left, and after the entry was
    // already in place.
    const auto retried = ImportWithPolicy(ctx_, faulty_store(), incoming, dropping_act_scans());
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(whole_entries(root()), 1);
    EXPECT_EQ(List(ctx_, store())->size(), 1u);
  }
}

TEST_F(StoreCrashTest, AnExportFailingAtAnyStepIsJournalledExactlyWhenItsFileStands) {
  const auto e = Import(ctx_, store(), write_package(testing::sample_package()));
  ASSERT_TRUE(e) << e.error().message();
  fs::create_directories(dir_ / "out");
  const fs::path target = dir_ / "out" / "copy.zip";
  // Counts the export records in the journal. A journal that cannot be read counts as zero.
  const auto exports = [&] {
    size_t n = 0;
    for (const Event& ev : Events(ctx_, store()).value_or(std::vector<Event>{})) n += ev.kind == EventKind::export_;
    return n;
  };

  // Drops what was recorded earlier, so the list below holds the steps of the export alone.
  faults_->reset();
  ASSERT_TRUE(Export(ctx_, faulty_store(), e->id, target.string()));
  const std::vector<testing::Step> steps = faults_->steps();
  ASSERT_GE(steps.size(), 5u);
  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << ": " << testing::step_name(steps[n - 1]));
    fs::remove(target);
    // Removes the export records of the previous round, so exports() starts from zero and can be
    // compared with 0 or 1.
    fs::remove_all(root() / "events");
    faults_->reset();
    faults_->fail_step(static_cast<int>(n));
    EXPECT_FALSE(Export(ctx_, faulty_store(), e->id, target.string()));
    // The call fails in each round, but the fault may come before or after publication. Either
    // outcome is allowed as long as the file and its journal record exist together or not at all.
    EXPECT_EQ(exports(), fs::exists(target) ? 1u : 0u);
    for (const fs::path& folder : {dir_ / "out", root() / "events"})
      for (const std::string& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

TEST_F(StoreCrashTest, AListingTheDiskRefusesFailsTheCallWithItsTextAndLosesNothing) {
  // An archive with something in each listed folder: two live entries, a
  // destroyed revision and an export in the journal.
  const auto first = Import(ctx_, store(), write_package(testing::sample_package()));
  testing::PackagePlan other = testing::sample_package();
  // The number and version stay the same; the different sourceId makes this a second entry beside
  // the first.
  other.manifest.set("sourceId", 5);
  const auto second = Import(ctx_, store(), write_package(other));
  testing::PackagePlan gone = testing::sample_package();
  gone.manifest.set("number", "П-2026/18");
  const auto destroyed = Import(ctx_, store(), write_package(gone));
  // The three results are dereferenced below, so the test must stop here if an import failed.
  ASSERT_TRUE(first && second && destroyed);
  put_destruction(destruction(*destroyed), destroyed->id);
  fs::create_directories(dir_ / "out");
  ASSERT_THAT(Export(ctx_, store(), first->id, (dir_ / "out" / "copy.zip").string()), IsOk());

  const auto listed = List(ctx_, store());
  const auto journal = Events(ctx_, store());
  const auto known = KnownRevisions(ctx_, store());
  ASSERT_THAT(listed, IsOkAndHolds(SizeIs(2)));
  // Three imports, one destruction and one export. The destroyed revision is missing from the list
  // of entries but still counts among the known ones.
  ASSERT_THAT(journal, IsOkAndHolds(SizeIs(5)));
  ASSERT_THAT(known, IsOkAndHolds(SizeIs(3)));
  // Names from the three listed folders, taken before and after the failing calls, to show that a
  // refused listing makes nothing be deleted or added.
  const auto names_on_disk = [&] {
    std::vector<std::string> all;
    for (const char* folder : {"packages", "lifecycle", "events"})
      for (const std::string& name : names_in(root() / folder)) all.push_back(std::string(folder) + "/" + name);
    return all;
  };
  const std::vector<std::string> on_disk = names_on_disk();

  // Each call lists its folders in this order; the n-th listing fails.
  struct Case {
    const char* call;
    int listing;
    const char* folder;
  };
  // The order of the folders is part of what is tested: if a call lists them in another order, the
  // folder named in the message no longer matches.
  const Case cases[] = {
      {"List", 1, "lifecycle"},          {"List", 2, "packages"},
      {"KnownRevisions", 1, "lifecycle"}, {"KnownRevisions", 2, "packages"},
      {"Events", 1, "events"},           {"Events", 2, "lifecycle"},
      {"Events", 3, "packages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.call << ", listing " << c.listing);
    faults_->reset();
    faults_->fail_at(testing::Step::list, c.listing);
    // No error number is passed to fail_at, and the fault then reports EIO. The message has to
    // name the folder that was refused.
    const std::string text =
        "чтение папки \"" + (root() / c.folder).string() + "\": " + std::system_category().message(EIO);
    const std::string_view call = c.call;
    if (call == "List") {
      EXPECT_THAT(List(ctx_, faulty_store()), HasMessage(text));
    } else if (call == "KnownRevisions") {
      EXPECT_THAT(KnownRevisions(ctx_, faulty_store()), HasMessage(text));
    } else {
      EXPECT_THAT(Events(ctx_, faulty_store()), HasMessage(text));
    }

    // Once the fault is gone the same calls must answer as before, so a refused listing leaves no
    // trace in later ones.
    faults_->reset();
    EXPECT_THAT(List(ctx_, faulty_store()), IsOkAndHolds(*listed));
    EXPECT_THAT(Events(ctx_, faulty_store()), IsOkAndHolds(*journal));
    EXPECT_THAT(KnownRevisions(ctx_, faulty_store()), IsOkAndHolds(*known));
  }
  EXPECT_EQ(names_on_disk(), on_disk);
}

TEST_F(StoreCrashTest, AnImportWhoseStagingFolderCannotBeRemovedKeepsItsOutcomeAndTheAcceptedPackage) {
  // Number and version are unchanged, so this is the same revision with a different digest.
  testing::PackagePlan changed = testing::sample_package();
  changed.manifest.set("title", "Протокол испытаний № 17, исправленный");
  const fs::path accepted = write_package(testing::sample_package());
  struct Case {
    const char* name;
    fs::path package;
    const char* error;  // null: the import succeeds with the accepted entry
  };
  // Three imports that end without a new entry and so have to discard their staging folder: a
  // repeat, a conflict and an unreadable file.
  const Case cases[] = {
      {"the accepted package again", accepted, nullptr},
      {"other content under the accepted revision", write_package(changed),
       "комплект П-2026/17, версия 1 уже принят с другим содержимым"},
      {"no package at all", write_bytes("PK not really"), "открытие ZIP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    const auto first = Import(ctx_, store(), accepted);
    ASSERT_THAT(first, IsOk());
    const auto journal = Events(ctx_, store());
    ASSERT_THAT(journal, IsOkAndHolds(SizeIs(1)));

    faults_->reset();
    // Makes the first removal of a folder tree fail, which here is the clean-up of the staging
    // folder.
    faults_->fail_at(testing::Step::remove_tree, 1);
    const auto again = Import(ctx_, faulty_store(), c.package);
    // The failed clean-up must not show: a repeat still succeeds, and the other two still report
    // their own error.
    if (c.error == nullptr) {
      EXPECT_THAT(again, IsOkAndHolds(*first));
    } else {
      EXPECT_THAT(again, HasMessage(StartsWith(c.error)));
    }
    // The clean-up was tried and refused: its staging folder stays, out of
    // every listing's sight.
    std::vector<std::string> staging;
    for (const std::string& name : names_in(root() / "packages"))
      if (name.starts_with(".import-")) staging.push_back(name);
    EXPECT_THAT(staging, SizeIs(1));

    EXPECT_EQ(whole_entries(root()), 1);
    EXPECT_THAT(Get(ctx_, store(), first->id), IsOkAndHolds(*first));
    EXPECT_THAT(List(ctx_, store()), IsOkAndHolds(ElementsAre(*first)));
    // The journal is as it was after the first import, so neither a repeat nor a refusal adds a
    // record.
    EXPECT_THAT(Events(ctx_, store()), IsOkAndHolds(*journal));
    // With the abandoned staging folder still there, a further import must work and return the
    // accepted entry.
    faults_->reset();
    EXPECT_THAT(Import(ctx_, faulty_store(), accepted), IsOkAndHolds(*first));
  }
}

TEST_F(StoreCrashTest, AnExportWhereLinksFailIsPublishedAsACopyOrNotAtAll) {
  const fs::path incoming = write_package(testing::sample_package());
  const auto e = Import(ctx_, store(), incoming);
  ASSERT_THAT(e, IsOk());
  fs::create_directories(dir_ / "out");
  const fs::path target = dir_ / "out" / "copy.zip";
  const auto exports = [&] {
    size_t n = 0;
    for (const Event& ev : Events(ctx_, store()).value_or(std::vector<Event>{})) n += ev.kind == EventKind::export_;
    return n;
  };
  // Exports once with hard links refused; a positive argument also makes that write fail, and 0
  // leaves the writes alone. The faults are planned after reset(), which would otherwise clear
  // them.
  const auto attempt = [&](int failing_write) {
    fs::remove(target);
    fs::remove_all(root() / "events");
    faults_->reset();
    // A volume without hard links (FAT) refuses them with EPERM.
    faults_->fail_at(testing::Step::link, 1, EPERM);
    if (failing_write > 0) faults_->fail_at(testing::Step::write, failing_write);
    return Export(ctx_, faulty_store(), e->id, target.string());
  };
  const auto nothing_staged_left = [&] {
    for (const fs::path& folder : {dir_ / "out", root() / "events"})
      for (const std::string& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".")) << name;
  };

  ASSERT_THAT(attempt(0), IsOk());
  // Publishing by copy must give the same bytes and, as the next line checks, a file that only its
  // owner can read and write.
  EXPECT_EQ(testing::contents(target), testing::contents(incoming));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(exports(), 1u);
  nothing_staged_left();

  // The staged copy, the journal record and then the published copy write
  // in this order, each copy in as many writes as the other.
  const std::vector<testing::Step> steps = faults_->steps();
  // If a copy takes k writes, the export makes k + 1 + k, an odd number. writes / 2 + 2 is then
  // the first write of the published copy: for k = 3 there are 7 writes, 1 to 3 stage the copy, 4
  // is the journal record, and 7 / 2 + 2 = 5.
  const auto writes = std::count(steps.begin(), steps.end(), testing::Step::write);
  ASSERT_EQ(writes % 2, 1);
  EXPECT_THAT(attempt(static_cast<int>(writes / 2 + 2)),
              HasMessage("создание файла выдачи: " + std::system_category().message(EIO)));
  EXPECT_FALSE(fs::exists(target));
  // The journal record was written before the published copy failed, so it has to be withdrawn
  // again.
  EXPECT_EQ(exports(), 0u);
  nothing_staged_left();
}

// Kills its own process at the n-th write, flush or rename made through it.
class KillingDir final : public files::Dir {
 public:
  // The counter belongs to the caller and must outlive the folder. It is raised before it is
  // compared, so the first step is 1 and a kill_at of 0 never kills, which is how the steps are
  // counted.
  KillingDir(std::shared_ptr<files::Dir> real, int kill_at, std::atomic<int>& steps)
      : real_(std::move(real)), kill_at_(kill_at), steps_(steps) {}

  const fs::path& path() const override { return real_->path(); }
  // The file is wrapped so that its writes and flushes count as well. It keeps a reference to this
  // folder, which therefore has to stay alive as long as the file does.
  Result<std::unique_ptr<files::File>> create(std::string_view name, mode_t mode) override {
    auto file = ORVANE_TRY(real_->create(name, mode));
    return std::unique_ptr<files::File>(new KillingFile(std::move(file), *this));
  }
  Result<UniqueFd> open_read(std::string_view name) override { return real_->open_read(name); }
  // A subfolder shares the counter and the fatal number, so steps are numbered across the whole
  // store and not for each folder.
  Result<std::shared_ptr<files::Dir>> open_dir(std::string_view name) override {
    auto real = ORVANE_TRY(real_->open_dir(name));
    return std::shared_ptr<files::Dir>(std::make_shared<KillingDir>(std::move(real), kill_at_, steps_));
  }
  Result<void> make_dir(std::string_view name, mode_t mode) override { return real_->make_dir(name, mode); }
  // Passed through without counting, like make_dir and the removals: a kill is not tried at these
  // calls.
  Result<void> link(std::string_view from, std::string_view to) override { return real_->link(from, to); }
  // The step comes before the real call, so the process dies with the rename not done. The state
  // just after it is what a kill at the following step leaves.
  Result<void> rename(std::string_view from, std::string_view to) override {
    step();
    return real_->rename(from, to);
  }
  Result<void> rename_no_replace(std::string_view from, std::string_view to) override {
    step();
    return real_->rename_no_replace(from, to);
  }
  Result<void> remove(std::string_view name) override { return real_->remove(name); }
  Result<void> remove_tree(std::string_view name) override { return real_->remove_tree(name); }
  Result<std::vector<std::string>> list() override { return real_->list(); }
  Result<files::FileStatus> stat(std::string_view name) override { return real_->stat(name); }
  Result<files::FileStatus> lstat(std::string_view name) override { return real_->lstat(name); }
  Result<void> sync() override {
    step();
    return real_->sync();
  }
  Result<files::Lock> try_lock(std::string_view name) override { return real_->try_lock(name); }
  Result<files::Lock> lock(const Context& ctx, std::string_view name) override { return real_->lock(ctx, name); }

  // SIGKILL cannot be caught, so no destructor or clean-up code runs, as in a real sudden death.
  void step() {
    if (++steps_ == kill_at_) ::raise(SIGKILL);
  }

 private:
  // Nested so that it can reach the counter and the fatal number, which are private to the folder.
  class KillingFile final : public files::File {
   public:
    KillingFile(std::unique_ptr<files::File> real, KillingDir& dir) : real_(std::move(real)), dir_(dir) {}
    Result<void> write(std::string_view data) override {
      // Half of the bytes reach the file before the end, as a kill in the
      // middle of a large write would leave them.
      if (dir_.steps_ + 1 == dir_.kill_at_ && data.size() > 1) (void)real_->write(data.substr(0, data.size() / 2));
      dir_.step();
      return real_->write(data);
    }
    Result<void> sync() override {
      dir_.step();
      return real_->sync();
    }
    Result<void> close() override { return real_->close(); }
    UniqueFd release() override { return real_->release(); }

   private:
    std::unique_ptr<files::File> real_;
    KillingDir& dir_;
  };

  std::shared_ptr<files::Dir> real_;
  int kill_at_;
  std::atomic<int>& steps_;
};

// Every folder the store opens a KillingDir, and the folders opened under it.
class KillingFilesystem final : public files::Filesystem {
 public:
  // Both values are handed on to each folder opened through this object.
  KillingFilesystem(int kill_at, std::atomic<int>& steps) : kill_at_(kill_at), steps_(steps) {}
  Result<std::shared_ptr<files::Dir>> open_dir(const fs::path& path) const override {
    auto real = ORVANE_TRY(files::real_filesystem()->open_dir(path));
    return std::shared_ptr<files::Dir>(std::make_shared<KillingDir>(std::move(real), kill_at_, steps_));
  }
  // Reading by path changes nothing on the disk, so it goes straight to the real filesystem.
  Result<UniqueFd> open_read(const fs::path& path) const override {
    return files::real_filesystem()->open_read(path);
  }

 private:
  int kill_at_;
  std::atomic<int>& steps_;
};

// Copies the base store and replaces its filesystem. The counter is held by reference and must
// outlive the returned store.
Store killing_store(const Store& base, int kill_at, std::atomic<int>& steps) {
  Store s = base;
  s.filesystem = std::make_shared<KillingFilesystem>(kill_at, steps);
  return s;
}

TEST_F(StoreCrashTest, AnImportKilledAtAnyStepLeavesNothingOrAWholeEntry) {
  const fs::path incoming = write_package(package_with_act());
  const Policy policy = dropping_act_scans();
  std::atomic<int> counted{0};
  // A kill number of 0 lets the import finish while its steps are counted; that count is the range
  // of the loop below.
  ASSERT_TRUE(ImportWithPolicy(ctx_, killing_store(store(), 0, counted), incoming, policy));
  const int steps = counted.load();
  ASSERT_GE(steps, 8);

  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << n);
    // Done in the parent before the fork, so each child starts with no archive.
    fs::remove_all(root());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child counts from zero in its own memory. It leaves through _exit, so an import that was
    // not killed does not go on to run the fixture's destructors or the rest of the tests in a
    // second process.
    if (child == 0) {
      std::atomic<int> taken{0};
      auto r = ImportWithPolicy(Context::background(), killing_store(store(), n, taken), incoming, policy);
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died by the signal. A normal exit would mean that step n was never
    // reached and that the checks below look at a completed import.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // A killed process cannot remove its staging folder, so dot-names may remain here;
    // whole_entries passes over them.
    EXPECT_LE(whole_entries(root()), 1);
    const auto listed = List(ctx_, store());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_LE(listed->size(), 1u);
    // The next run finds the lock free and completes the import.
    const auto again = ImportWithPolicy(ctx_, store(), incoming, policy);
    ASSERT_TRUE(again) << again.error().message();
    // The leftovers of the killed run must neither stop the second import nor be counted as an
    // entry.
    EXPECT_EQ(whole_entries(root()), 1);
    EXPECT_EQ(List(ctx_, store())->size(), 1u);
  }
}

// Runs `body` in two processes released at the same moment; their exit
// statuses.
std::pair<int, int> race(const std::function<int(int)>& body) {
  // The pipe serves as a starting gate: both children wait in read, and no byte is ever sent.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    // The child must close its own copy of the write end. read returns only when no process holds
    // that end open, so a child that kept it would wait for ever.
    if (pids[i] == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes its end
      ::_exit(body(i));
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int status[2] = {0, 0};
  // Waits for both children, so neither is still working on the archive when the caller checks it.
  for (int i = 0; i < 2; ++i) ::waitpid(pids[i], &status[i], 0);
  // A death by signal is mapped above 100, for example 111 for signal 11, so it cannot be confused
  // with the small exit codes the bodies return.
  const auto code = [](int s) { return WIFEXITED(s) ? WEXITSTATUS(s) : 100 + WTERMSIG(s); };
  return {code(status[0]), code(status[1])};
}

TEST_F(StoreCrashTest, TwoProcessesImportingAtOnce) {
  testing::PackagePlan other = testing::sample_package();
  other.manifest.set("title", "Другое название");
  const fs::path same = write_package(testing::sample_package());
  const fs::path different = write_package(other);
  constexpr int kRefused = 3;
  // Tells the outcomes apart by exit code: 0 for accepted, kRefused for the conflict message
  // exactly, and 1 for any other error, which fails the expectations below.
  const auto import_and_tell = [&](const fs::path& path) {
    auto r = Import(Context::background(), store(), path);
    if (r) return 0;
    return r.error().message() == "комплект П-2026/17, версия 1 уже принят с другим содержимым" ? kRefused : 1;
  };
  // Which process comes first is left to the scheduler, so the race is repeated a few times.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root());
    // Both import the same package: the later one must find the entry already accepted and
    // succeed, leaving a single folder.
    const auto [a, b] = race([&](int) { return import_and_tell(same); });
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(whole_entries(root()), 1);

    fs::remove_all(root());
    const auto [c, d] = race([&](int i) { return import_and_tell(i == 0 ? same : different); });
    // Either process may win, but exactly one does, and the loser must see the conflict rather
    // than a lock or file error.
    EXPECT_TRUE((c == 0 && d == kRefused) || (c == kRefused && d == 0)) << c << " " << d;
    EXPECT_EQ(whole_entries(root()), 1);
    EXPECT_EQ(List(ctx_, store())->size(), 1u);
  }
}

}  // namespace
}  // namespace orvane::archive::test
