#include "fendix/receipts/receipts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/file_lock.h"
#include "support/faulty_dir.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using orvane::testing::put_file;
using ::testing::ElementsAre;
using ::testing::Key;

constexpr char kReadFailure[] =
    "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
constexpr char kSaveFailure[] = "Не удалось сохранить журнал сверки";
constexpr char kJournalBusy[] = "Для этого подключения уже выполняется операция";

// SHA-256 of "https://lab.example/api\nhttps://fgis.example\n42", worked out
// apart from the code under test.
constexpr char kJournalName[] = "09656b259c7f4df0d51480954628344da8cdf9bce8a67e696a87357299c32323";

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spelled unlike the normal form on purpose: the journal's name must not
    // depend on how the addresses were written.
    session_.api = "https://Lab.Example:443/api/";
    session_.fgis_base = "HTTPS://fgis.example/";
    session_.organization = json::Object{{"id", 42}, {"name", "Лаборатория"}};
    session_.root = root_.path().string();
  }

  fs::path dir() const { return root_ / "receipts"; }
  fs::path journal() const { return dir() / (std::string(kJournalName) + ".json"); }
  fs::path lock_file() const { return dir() / (std::string(kJournalName) + ".lock"); }

  std::unique_ptr<SyncReceipts> open() {
    auto r = open_receipts(session_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  // Names in the journal folder other than the journal and its lock.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path() != journal() && e.path() != lock_file()) out.push_back(e.path().filename());
    }
    return out;
  }

  const orvane::testing::TempDir root_{"receipts"};
  Session session_;
};

SyncReceipt receipt(std::string phase, int64_t external_id = 0, std::string number = "") {
  SyncReceipt r;
  r.phase = std::move(phase);
  r.external_id = external_id;
  r.number = std::move(number);
  return r;
}

SyncReceipt pending(int64_t external_id = 0) { return receipt("pending", external_id); }

// Sessions cannot be copied; the journal only looks at these four fields.
void point(Session& s, const Session& from) {
  s.api = from.api;
  s.fgis_base = from.fgis_base;
  s.organization = from.organization;
  s.root = from.root;
}

TEST_F(ReceiptsTest, WritesSortedCompactHtmlSafeFileAndReadsItBack) {
  auto journal = open();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->path(), this->journal());
  EXPECT_TRUE(journal->entries().empty());

  SyncReceipt full = receipt("confirmed", -9007199254740993, "А-1");
  full.scan_id = "scan<1>&";
  full.date = "2024-03-05";
  ASSERT_TRUE(journal->put("sendProt", 9, pending()));
  ASSERT_TRUE(journal->put("sendProt", 10, full));
  ASSERT_TRUE(journal->put("publicPro", 5, receipt("pending", 0, "x")));
  ASSERT_TRUE(journal->put("removeProt", 77, pending(77)));
  ASSERT_TRUE(journal->put("sendProt", 9, pending(3)));  // replaces, keeps its place

  // Keys in byte order ("sendProt:10" before "sendProt:9"), receipt members in
  // their fixed order, empty ones left out.
  EXPECT_EQ(contents(this->journal()),
            "{\"publicPro:5\":{\"phase\":\"pending\",\"number\":\"x\"},"
            "\"removeProt:77\":{\"phase\":\"pending\",\"externalId\":77},"
            "\"sendProt:10\":{\"phase\":\"confirmed\",\"externalId\":-9007199254740993,"
            "\"scanId\":\"scan\\u003c1\\u003e\\u0026\",\"number\":\"А-1\",\"date\":\"2024-03-05\"},"
            "\"sendProt:9\":{\"phase\":\"pending\",\"externalId\":3}}\n");
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(this->journal()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(strays(), ElementsAre());

  EXPECT_EQ(journal->get("sendProt", 10), full);
  EXPECT_EQ(journal->get("sendProt", 11), std::nullopt);
  EXPECT_EQ(journal->get("publicPro", 10), std::nullopt);

  ASSERT_TRUE(journal->remove("publicPro", 5));
  const auto before = journal->entries();
  journal->release();
  EXPECT_TRUE(fs::exists(lock_file()));

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries(), before);
  EXPECT_THAT(again->entries(),
              ElementsAre(Key("removeProt:77"), Key("sendProt:10"), Key("sendProt:9")));
}

TEST_F(ReceiptsTest, ASecondHolderIsToldTheConnectionIsBusy) {
  auto first = open();
  ASSERT_TRUE(first);

  // Another spelling of the same addresses reaches the same journal.
  Session same;
  point(same, session_);
  same.api = "https://lab.example/api";
  same.fgis_base = "https://FGIS.example:443";
  same.organization = json::Object{{"id", "42"}};
  auto second = open_receipts(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kJournalBusy);
  EXPECT_TRUE(second.error().is(errc::busy));

  // Another FGIS address or laboratory is another journal.
  Session other_fgis;
  point(other_fgis, session_);
  other_fgis.fgis_base = "https://fgis-test.example/";
  auto third = open_receipts(other_fgis);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE((*third)->path(), first->path());
  Session other_lab;
  point(other_lab, session_);
  other_lab.organization = json::Object{{"id", "43"}};
  auto fourth = open_receipts(other_lab);
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_NE((*fourth)->path(), first->path());

  first->release();
  EXPECT_TRUE(open_receipts(same)) << "release lets the next batch in";
}

// Every change replaces the journal by a rename; a lock taken on the journal
// itself (or on anything a write replaces) would stay on the old file while
// the next holder locked the new one.
TEST_F(ReceiptsTest, ChangesReplaceTheJournalButNotTheLock) {
  auto journal = open();
  ASSERT_TRUE(journal);
  for (int64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(journal->put("sendProt", id, pending(id)));
    auto second = open_receipts(session_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(errc::busy));
    EXPECT_FALSE(platform::open_file_lock(lock_file(), false));
  }
  EXPECT_EQ(contents(this->journal()),
            "{\"sendProt:1\":{\"phase\":\"pending\",\"externalId\":1},"
            "\"sendProt:2\":{\"phase\":\"pending\",\"externalId\":2},"
            "\"sendProt:3\":{\"phase\":\"pending\",\"externalId\":3}}\n");
  EXPECT_THAT(strays(), ElementsAre());
}

TEST_F(ReceiptsTest, ALockHeldByAnotherProcessIsBusyUntilThatProcessEnds) {
  ASSERT_TRUE(open());  // creates the folder; released at once
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    auto held = open_receipts(session_);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(finish[0], &c, 1);  // until the parent closes its end
    ::_exit(0);                       // ends without releasing: the system does
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto busy = open_receipts(session_);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(errc::busy));
  EXPECT_EQ(busy.error().message(), kJournalBusy);

  ::close(finish[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(open_receipts(session_));
}

TEST_F(ReceiptsTest, ADamagedFileIsNotOpenedAndLeavesNothingLocked) {
  const char* damaged[] = {
      "null",
      "",
      "[]",
      "{\"sendProt:1\":{\"phase\":\"pending\"}} {}",
      "{\"sendProt:1\":null}",
      "{\"sendProt:1\":\"pending\"}",
      "{\"sendProt:1\":{\"externalId\":5}}",
      "{\"sendProt:1\":{\"phase\":\"done\"}}",
      "{\"sendProt:1\":{\"phase\":7}}",
      "{\"sendProt:1\":{\"phase\":\"pending\",\"externalId\":\"5\"}}",
      "{\"sendProt:1\":{\"phase\":\"pending\",\"externalId\":1.5}}",
      "{\"sendProt:1\":{\"phase\":\"pending\",\"externalId\":9223372036854775808}}",
      "{\"sendProt:1\":{\"phase\":\"pending\",\"scanId\":5}}",
      "{\"sendProt:1\":{\"phase\":\"pending\",\"date\":[]}}",
  };
  ASSERT_TRUE(open());
  for (const char* file : damaged) {
    SCOPED_TRACE(file);
    put_file(journal(), file);
    auto r = open_receipts(session_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kReadFailure);
    EXPECT_TRUE(platform::open_file_lock(lock_file(), false)) << "the lock must be released";
  }
  // Also refused: a journal that is no file at all.
  fs::remove(journal());
  fs::create_directory(journal());
  auto unreadable = open_receipts(session_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), kReadFailure);
  fs::remove(journal());

  // Once repaired by hand, it opens; null members count as absent and unknown
  // ones are ignored, as they always were.
  put_file(journal(),
           "{\"vocation:3\":{\"phase\":\"confirmed\",\"externalId\":null,\"number\":\"f\","
           "\"extra\":1}}");
  auto repaired = open();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->get("vocation", 3), receipt("confirmed", 0, "f"));
}

// Writes larger than the limit fail with EFBIG (SIGXFSZ ignored), which no
// privilege bypasses; the limit is lifted again when the test ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST_F(ReceiptsTest, AFailedWriteKeepsFileAndMemoryAndLeavesNoTemporaryFile) {
  auto journal = open();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->put("sendProt", 1, pending(10)));
  ASSERT_TRUE(journal->put("sendProt", 2, pending(20)));
  const std::string file_before = contents(this->journal());
  const auto entries_before = journal->entries();

  {
    FileSizeLimit limit(file_before.size());
    auto put = journal->put("sendProt", 3, receipt("confirmed", 30, "N-3"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), kSaveFailure);
  }
  EXPECT_EQ(journal->entries(), entries_before);
  EXPECT_EQ(contents(this->journal()), file_before);
  EXPECT_THAT(strays(), ElementsAre());

  // The move itself failing (the journal's name taken by a folder that
  // cannot be replaced) is no different.
  fs::remove(this->journal());
  fs::create_directory(this->journal());
  put_file(this->journal() / "keep", "x");
  for (auto change : {+[](SyncReceipts& j) { return j.put("sendProt", 4, pending()); },
                      +[](SyncReceipts& j) { return j.remove("sendProt", 1); },
                      +[](SyncReceipts& j) { return j.finish_removal(10); }}) {
    auto r = change(*journal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kSaveFailure);
    EXPECT_EQ(journal->entries(), entries_before);
    EXPECT_THAT(strays(), ElementsAre());
  }
}

// Every change of the journal with each step of its write failing in turn,
// and with the disk filling at every byte: the file is the old journal or the
// new one, never a mix, and memory says what the file says. Only the folder's
// flush failing after the rename leaves the new journal; the change is still
// reported as failed, so the batch stops.
TEST_F(ReceiptsTest, AChangeFailingAtAnyStepLeavesTheOldOrTheNewJournalAndMemoryFollowsIt) {
  using orvane::testing::FaultyDir;
  using orvane::testing::Step;
  {
    auto journal = open();
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->put("sendProt", 1, pending(10)));
    ASSERT_TRUE(journal->put("sendProt", 2, pending(20)));
    ASSERT_TRUE(journal->put("removeProt", 20, pending()));
  }
  const std::string old_file = contents(journal());
  auto folder = FaultyDir::over(dir());
  ASSERT_TRUE(folder);

  // The journal as it stood, opened through the faulty folder.
  auto reopen = [&]() -> std::unique_ptr<SyncReceipts> {
    folder->reset();
    put_file(journal(), old_file);
    auto r = open_receipts(session_, folder);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  };
  // What a later run reads from the file.
  auto read_back = [&](SyncReceipts& held) {
    held.release();
    auto again = open();
    return again ? again->entries() : std::map<std::string, SyncReceipt>{};
  };

  const struct {
    const char* name;
    std::function<Result<void>(SyncReceipts&)> apply;
  } changes[] = {
      {"put", [](SyncReceipts& j) { return j.put("sendProt", 3, receipt("confirmed", 30, "N-3")); }},
      {"remove", [](SyncReceipts& j) { return j.remove("sendProt", 1); }},
      {"finish_removal", [](SyncReceipts& j) { return j.finish_removal(20); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto journal = reopen();
    ASSERT_TRUE(journal);
    const auto old_entries = journal->entries();
    ASSERT_TRUE(change.apply(*journal));
    const std::vector<Step> steps = folder->steps();
    const std::string new_file = contents(this->journal());
    const auto new_entries = journal->entries();
    ASSERT_NE(new_file, old_file);
    journal->release();

    auto attempt = [&](const std::function<void(FaultyDir&)>& fault) {
      auto held = reopen();
      ASSERT_TRUE(held);
      fault(*folder);
      auto r = change.apply(*held);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kSaveFailure);
      const std::string file = contents(this->journal());
      ASSERT_TRUE(file == old_file || file == new_file) << file;
      EXPECT_EQ(r.error().is(files::not_durable), file == new_file);
      EXPECT_EQ(held->entries(), file == new_file ? new_entries : old_entries);
      EXPECT_THAT(strays(), ElementsAre());
      EXPECT_EQ(read_back(*held), held->entries());
    };
    for (size_t n = 1; n <= steps.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "step " << n << ", " << step_name(steps[n - 1]));
      attempt([n](FaultyDir& d) { d.fail_step(static_cast<int>(n)); });
      EXPECT_EQ(contents(this->journal()) == new_file, steps[n - 1] == Step::folder_sync);
    }
    for (uint64_t room = 0; room < new_file.size(); ++room) {
      SCOPED_TRACE(::testing::Message() << "room for " << room << " bytes");
      attempt([room](FaultyDir& d) { d.fill_after(room); });
      EXPECT_EQ(contents(this->journal()), old_file);
    }
  }
}

TEST_F(ReceiptsTest, ChangesAfterReleaseAreRefused) {
  auto journal = open();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->put("sendProt", 1, pending()));
  journal->release();
  auto holder = open();  // another batch now owns the file
  ASSERT_TRUE(holder);

  auto r = journal->put("sendProt", 2, pending());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSaveFailure);
  EXPECT_THAT(holder->entries(), ElementsAre(Key("sendProt:1")));
  holder->release();
  auto reread = open();
  ASSERT_TRUE(reread);
  EXPECT_THAT(reread->entries(), ElementsAre(Key("sendProt:1")));
}

TEST_F(ReceiptsTest, FinishRemovalSettlesTheDraftAndEveryProtocolSentAsIt) {
  auto journal = open();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->put("removeProt", 77, pending()));
  ASSERT_TRUE(journal->put("sendProt", 1, pending(77)));
  ASSERT_TRUE(journal->put("sendProt", 3, receipt("confirmed", 77)));
  ASSERT_TRUE(journal->put("sendProt", 77, pending(78)));
  ASSERT_TRUE(journal->put("removeProt", 78, pending()));
  ASSERT_TRUE(journal->put("publicPro", 77, pending()));
  ASSERT_TRUE(journal->put("verification", 5, pending(77)));

  ASSERT_TRUE(journal->finish_removal(77));
  const auto left = ElementsAre(Key("publicPro:77"), Key("removeProt:78"), Key("sendProt:77"),
                                Key("verification:5"));
  EXPECT_THAT(journal->entries(), left);
  journal->release();
  auto reread = open();
  ASSERT_TRUE(reread);
  EXPECT_THAT(reread->entries(), left);
}

TEST_F(ReceiptsTest, OpeningNeedsAnAbsoluteProfileFolderAndALaboratory) {
  struct Case {
    std::string root;
    json::Value organization;
  };
  const std::string abs = root_.path().string();
  const Case cases[] = {
      {abs, json::Value()},
      {abs, json::Object{{"name", "без id"}}},
      {abs, json::Object{{"id", "  "}}},
      {abs, json::Object{{"id", json::Array{}}}},
      {"", json::Object{{"id", "42"}}},
      {"relative/data", json::Object{{"id", "42"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + json::write(c.organization));
    session_.root = c.root;
    session_.organization = c.organization;
    auto r = open_receipts(session_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Не задан профиль или организация для журнала сверки");
  }
  EXPECT_FALSE(fs::exists(dir()));

  // A file where the folder belongs.
  session_.root = abs;
  session_.organization = json::Object{{"id", "42"}};
  put_file(dir(), "");
  auto r = open_receipts(session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Не удалось создать журнал сверки");
}

TEST(ReceiptEndpointTest, NormalisesSpellingsOfOneAddress) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"HTTPS://Lab.Example:443/api/", "https://lab.example/api"},
      {"https://lab.example/api", "https://lab.example/api"},
      {"  http://Host:80/  ", "http://host"},
      {"http://host:443/", "http://host:443"},
      {"https://host:80", "https://host:80"},
      {"https://host:8443/a/b//", "https://host:8443/a/b"},
      {"https://user:secret@host/p?q=1#f", "https://host/p"},
      {"https://host/Path/With%2Fslash", "https://host/Path/With%2Fslash"},
      {"https://host/a b/", "https://host/a%20b"},
      {"https://ЛАБ.РФ/api/", "https://лаб.рф/api"},
      {"https://[::1]:443/x/", "https://[::1]/x"},
      {"http://[2001:DB8::1]:8080/", "http://[2001:db8::1]:8080"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%eth0]"},
      // Not a URL: taken as written, less the trailing slashes.
      {"https://bad host/x//", "https://bad host/x"},
      {"https://host:port/", "https://host:port"},
      {"100%zz/", "100%zz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receipt_endpoint(c.raw), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace orvane::fendix
