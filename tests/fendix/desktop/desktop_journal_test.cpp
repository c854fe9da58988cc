/*
 * Checks the journal entry from event to disk and back: an Event becomes a DesktopEntry through
 * of_event, the entry becomes JSON, and read_journal_file must return what write_journal_file
 * stored. The trimming tests then work on plain vectors in memory, newest entry first. full_entry
 * and every_field_event supply values with no shared field left at its default, so that a field
 * dropped on the way shows up as a difference. A compile-time field count keeps every_field_event
 * in step with the structs it fills.
 */
#include "fendix/desktop/internal/desktop_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "support/file_contents.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using ::testing::HasSubstr;
using orvane::testing::IsOk;


// Sets the optional parts as well as the required ones, so the exact JSON comparison covers every
// key. The angle brackets in the lab name matter later, because the journal file escapes them.
DesktopEntry full_entry() {
  DesktopEntry e;
  e.fgis_requested = true;
  e.id = "OPID:42";
  e.command = "sendProt";
  e.server = "https://lab.example";
  e.lab = "Лаборатория <1>";
  e.text = "Протокол отправлен";
  e.level = "success";
  e.progress = 100;
  e.updated_at = "2026-12-15T05:22:54+03:00";
  e.batch_id = "OPID";
  e.protocol_id = 42;
  e.protocol_number = "П-42";
  // This is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992. The
  // value therefore shows that IDs stay integers through writing and parsing.
  e.external_id = 9007199254740993;
  e.equipment_id = 7;
  e.equipment_name = "Весы";
  e.uncertain = true;
  e.not_started = true;
  e.legacy_ack = true;
  e.technical = *json::parse(R"({"method":"POST","status":200})");
  return e;
}

// Compares whole strings instead of parsed values, since key order and left-out keys are part of
// what is checked.
TEST(DesktopEntryTest, JsonFormKeepsKeyOrderAndOmissions) {
  EXPECT_EQ(json::write(full_entry().to_json()),
            R"({"fgisRequested":true,"id":"OPID:42","command":"sendProt","server":"https://lab.example",)"
            R"("lab":"Лаборатория <1>","text":"Протокол отправлен","level":"success","progress":100,)"
            R"("updatedAt":"2026-12-15T05:22:54+03:00","batchId":"OPID","protocolId":42,)"
            R"("protocolNumber":"П-42","externalId":9007199254740993,"equipmentId":7,)"
            R"("equipmentName":"Весы","uncertain":true,"notStarted":true,"legacyAck":true,)"
            R"("technical":{"method":"POST","status":200}})");

  // A job without item data drops the item keys, but server, lab and text stay as empty strings
  // and an unset progress is written as null.
  DesktopEntry job;
  job.id = "OPID";
  job.command = "getDrafts";
  job.level = "running";
  job.updated_at = "2026-12-15T05:22:54+03:00";
  EXPECT_EQ(json::write(job.to_json()),
            R"({"id":"OPID","command":"getDrafts","server":"","lab":"","text":"","level":"running",)"
            R"("progress":null,"updatedAt":"2026-12-15T05:22:54+03:00"})");

  // Unset and false are different states here: the unset flag above has no key at all, while an
  // explicit false is written.
  DesktopEntry unrequested = job;
  unrequested.fgis_requested = false;
  EXPECT_THAT(json::write(unrequested.to_json()), HasSubstr(R"({"fgisRequested":false,"id")"));
}

}  // namespace

// How many initialisers an aggregate takes: its fields. The conversion is
// only looked at, never called, so it has no body; outside the anonymous
// namespace, since clang warns about a file-local function without one.
struct AnyField {
  template <class T>
  operator T&() const&& noexcept;
};
template <class T, class... Fields>
constexpr size_t field_count() {
  // Tries one more initialiser on each step until the braces no longer compile. For a struct of
  // five fields, one to five initialisers are accepted and the sixth is refused, so the pack holds
  // five and 5 is returned.
  if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
    return field_count<T, Fields..., AnyField>();
  } else {
    return sizeof...(Fields);
  }
}

namespace {

// An item's event with every field of what it shares with its journal entry
// set, none left at its default.
Event every_field_event() {
  // The five JobReport fields are command, server, lab, text and progress; the nine ItemReport
  // fields run from protocol_id to technical. A new field stops the build here, instead of passing
  // the comparisons below at its default on both sides.
  static_assert(field_count<JobReport>() == 5 && field_count<ItemReport>() == 9,
                "a field added to what an event shares with the journal is set here too");
  Event e;
  e.command = "sendProt";
  e.server = "https://lab.example";
  e.lab = "Лаборатория <1>";
  e.text = "Протокол отправлен";
  e.progress = 40;
  e.protocol_id = 42;
  e.equipment_id = 7;
  e.external_id = 9007199254740993;
  e.protocol_number = "П-42";
  e.equipment_name = "Весы";
  e.uncertain = true;
  e.not_started = true;
  e.legacy_ack = true;
  e.technical = *json::parse(R"({"method":"POST","status":200})");
  e.operation_id = "OPID";
  e.level = EventLevel::warning;
  return e;
}

// The ID joins operation and protocol, so "OPID" and 42 give "OPID:42". The protocol ID wins over
// the external ID, which is set as well.
TEST(DesktopEntryTest, AnItemsEventReachesTheJournalFileWhole) {
  const Event event = every_field_event();
  const DesktopEntry entry = DesktopEntry::of_event(event, "2026-12-15T05:22:54+03:00");
  EXPECT_EQ(entry.id, "OPID:42");
  EXPECT_EQ(entry.batch_id, "OPID");
  EXPECT_EQ(entry.level, "warning");
  EXPECT_EQ(entry.updated_at, "2026-12-15T05:22:54+03:00");

  const auto back = DesktopEntry::from_json(entry.to_json());
  ASSERT_THAT(back, IsOk());
  // The casts compare just the parts that event and entry have in common; the entry's own fields,
  // such as id and updated_at, are checked above.
  EXPECT_TRUE(static_cast<const JobReport&>(*back) == static_cast<const JobReport&>(event));
  EXPECT_TRUE(static_cast<const ItemReport&>(*back) == static_cast<const ItemReport&>(event));
}

TEST(DesktopEntryTest, AJobsEntryTakesNoItemPart) {
  Event job = every_field_event();
  // With both IDs zero the event counts as a job. The equipment, the flags and the technical data
  // stay set on purpose, to show that none of them reaches the entry.
  job.protocol_id = 0;
  job.external_id = 0;
  // Two levels change their name on the way: progress is shown as "running" and danger as "error".
  const struct {
    EventLevel level;
    const char* shown;
  } levels[] = {{EventLevel::progress, "running"},
                {EventLevel::success, "success"},
                {EventLevel::warning, "warning"},
                {EventLevel::danger, "error"}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.shown);
    job.level = l.level;
    const DesktopEntry entry = DesktopEntry::of_event(job, "2026-12-15T05:22:54+03:00");
    EXPECT_EQ(entry.level, l.shown);
    EXPECT_EQ(entry.id, "OPID");
    EXPECT_EQ(entry.batch_id, "");
    EXPECT_TRUE(static_cast<const JobReport&>(entry) == static_cast<const JobReport&>(job));
    EXPECT_TRUE(static_cast<const ItemReport&>(entry) == ItemReport{});
  }

  // An item without a protocol is keyed by its external ID.
  Event equipment = every_field_event();
  equipment.protocol_id = 0;
  equipment.external_id = 900;
  const DesktopEntry item = DesktopEntry::of_event(equipment, "");
  EXPECT_EQ(item.id, "OPID:900");
  EXPECT_TRUE(static_cast<const ItemReport&>(item) == static_cast<const ItemReport&>(equipment));
}

TEST(DesktopEntryTest, JournalFileRoundTrips) {
  const orvane::testing::TempDir dir("journal", ::testing::TempDir(),
                             orvane::testing::TempDir::Cleanup::unless_stopped);
  fs::path path = dir / "journal.json";

  // The fallback is a non-empty journal, so a read that fails is caught here too and cannot pass
  // for an empty result.
  EXPECT_TRUE(read_journal_file(path).value_or(std::vector<DesktopEntry>{full_entry()}).empty())
      << "a missing file is an empty journal";

  DesktopEntry plain;
  plain.id = "B";
  plain.level = "error";
  std::vector<DesktopEntry> journal = {full_entry(), plain};
  ASSERT_TRUE(write_journal_file(path, journal));
  std::string bytes = contents(path);
  // The file escapes angle brackets, unlike json::write in the first test, which leaves them as
  // they are.
  EXPECT_THAT(bytes, HasSubstr(R"("lab":"Лаборатория \u003c1\u003e")"));
  EXPECT_TRUE(bytes.ends_with("}]\n"));
  auto back = read_journal_file(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, journal);

  // Covers a wrong outer type, an element that is no object, a string where a number belongs, a
  // fractional progress and broken syntax. Each must fail the whole read, not just lose an entry.
  for (std::string_view broken : {"{}", "[1]", R"([{"protocolId":"42"}])", R"([{"progress":1.5}])", "[{]"}) {
    SCOPED_TRACE(broken);
    std::ofstream(path, std::ios::trunc) << broken;
    EXPECT_FALSE(read_journal_file(path));
  }
}

TEST(DesktopEntryTest, AJournalPastSixtyFourMegabytesReadsBack) {
  // A batch keeps every item's entry while it is visible; whatever size the
  // program writes, it must read back on the next start.
  const orvane::testing::TempDir dir("journal");
  const fs::path path = dir / "journal.json";
  // Seventy bodies of 1 MiB make at least 73,400,320 bytes, above the 67,108,864 that the size
  // check below asks for.
  std::vector<DesktopEntry> journal(70, full_entry());
  for (size_t i = 0; i < journal.size(); ++i) {
    journal[i].id = textf("OPID:%d", i);
    journal[i].technical = json::Value();
    journal[i].technical->set("body", std::string(1 << 20, 'x'));
  }
  ASSERT_TRUE(write_journal_file(path, journal));
  ASSERT_GT(fs::file_size(path), 64u << 20);
  auto back = read_journal_file(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, journal);
}

// 206 entries after an append: the newest is index 0, so the 205 older ones
// sit at 1..205 and an old entry "n" is now at n+1.
std::vector<DesktopEntry> journal_after_append(std::set<size_t> shared_batch_at) {
  std::vector<DesktopEntry> journal(206);
  for (size_t i = 0; i < journal.size(); ++i) {
    journal[i].id = textf("E%d", i);
    // Each entry gets a batch of its own, so without a shared index no older entry is tied to a
    // newer one.
    journal[i].batch_id = textf("B%d", i);
    if (shared_batch_at.contains(i)) journal[i].batch_id = "SHARED";
  }
  return journal;
}

TEST(JournalTrimTest, KeepsWholeBatchesThatAreStillVisibleOrRunning) {
  struct Case {
    const char* name;
    std::set<size_t> shared;
    std::set<std::string> running;
    size_t kept;
  };
  // The cut starts at 200 and moves back to the last entry whose batch is running or has a member
  // in the first 200. With B202 running, indexes 0 to 202 stay, which makes 203. With {150, 201}
  // shared and B203 running, the further one decides: 204.
  const Case cases[] = {
      {"no shared batch", {}, {}, 200},
      // Old entries 180 and 204, now at 181 and 205.
      {"a batch visible in the first 200", {181, 205}, {}, 206},
      {"a batch only beyond the first 200", {201, 203}, {}, 200},
      {"a running batch", {}, {"B202"}, 203},
      {"a running batch and a visible one", {150, 201}, {"B203"}, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = journal_after_append(c.shared);
    trim_journal(journal, c.running);
    ASSERT_EQ(journal.size(), c.kept);
    EXPECT_EQ(journal.front().id, "E0");
    // What remains is an unbroken run from the newest entry. Entries in front of a held one stay
    // too, even if their own batch is neither visible nor running.
    EXPECT_EQ(journal.back().id, textf("E%d", c.kept - 1));
  }

  // Items without a batch never hold older ones back.
  auto unbatched = journal_after_append({});
  for (auto& e : unbatched) e.batch_id.clear();
  // The running set holds the empty string on purpose: it must not match entries that have no
  // batch.
  trim_journal(unbatched, {""});
  EXPECT_EQ(unbatched.size(), 200u);
}

// Exactly 200 entries is the boundary where nothing may be cut.
TEST(JournalTrimTest, LeavesAJournalWithinTheLimitAlone) {
  auto journal = journal_after_append({});
  journal.resize(200);
  trim_journal(journal, {});
  EXPECT_EQ(journal.size(), 200u);
}

}  // namespace
}  // namespace orvane::fendix
