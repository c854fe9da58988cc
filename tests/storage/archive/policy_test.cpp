// The archiving policy: which documents it keeps, its checks against the
// calendar, its older JSON form and the retention dates it sets.
#include <gtest/gtest.h>

#include "storage/archive/policy.h"

namespace orvane::archive {
namespace {

namespace chr = std::chrono;

// Does not check the date: a day such as 30 February would give a value whose ok() is false, so
// the tables must hold real dates.
chr::year_month_day ymd(int y, unsigned m, unsigned d) { return chr::year(y) / chr::month(m) / chr::day(d); }

// When the target month lacks the day, the end moves back to that month's last day: 31 January
// 2025 plus one month is 28 February. Days are counted exactly, so the same start plus 30 days is
// 2 March.
TEST(Policy, EndDatesFollowTheCalendar) {
  struct Case {
    chr::year_month_day start;
    int64_t amount;
    const char* unit;
    // Empty when the end would fall after 9999-12-31 or the unit is unknown.
    std::optional<chr::year_month_day> until;
  };
  // From 2026, 7973 years reach 9999 and 7974 do not fit. 3659634 years would not even fit
  // chrono::year, which ends at 32767, so the amount must be judged before it is narrowed.
  const Case cases[] = {
      {ymd(2024, 2, 29), 12, "months", ymd(2025, 2, 28)},
      {ymd(2024, 2, 29), 1, "years", ymd(2025, 2, 28)},
      {ymd(2024, 2, 29), 4, "years", ymd(2028, 2, 29)},
      {ymd(2025, 1, 31), 1, "months", ymd(2025, 2, 28)},
      {ymd(2024, 1, 31), 1, "months", ymd(2024, 2, 29)},
      {ymd(2025, 1, 31), 3, "months", ymd(2025, 4, 30)},
      {ymd(2025, 11, 15), 2, "months", ymd(2026, 1, 15)},
      {ymd(2025, 1, 31), 30, "days", ymd(2025, 3, 2)},
      {ymd(2024, 12, 31), 1, "days", ymd(2025, 1, 1)},
      {ymd(9999, 12, 31), 1, "days", std::nullopt},
      {ymd(9999, 12, 1), 1, "months", std::nullopt},
      {ymd(2026, 1, 1), 7973, "years", ymd(9999, 1, 1)},
      {ymd(2026, 1, 1), 7974, "years", std::nullopt},
      {ymd(2026, 1, 1), 3659634, "years", std::nullopt},
      {ymd(2026, 1, 1), 3659634, "days", std::nullopt},
      {ymd(2026, 1, 1), 1, "weeks", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.amount << " " << c.unit << " from " << format_date(c.start));
    EXPECT_EQ(retentionUntil(c.start, c.amount, c.unit), c.until);
  }
}

// The rules are tried in the order amount, unit, start, end date. The row with amount 3659635 and
// unit "x" breaks two of them and must report the amount.
TEST(Policy, ValidationReportsTheFirstBrokenRule) {
  // The time is passed in and fixed, so the limits below hold whenever the test runs: 2026 plus
  // 7973 years is 9999.
  const SysTime now = chr::sys_days(ymd(2026, 12, 16)) + chr::hours(12);
  struct Case {
    std::function<void(Policy&)> bend;
    const char* error;  // null: valid
  };
  // 3659634 passes the check of the amount and fails on the end date, while 3659635 is already
  // refused as an amount. 2900000 days are about 7940 years and end in 9966, inside the calendar.
  const Case cases[] = {
      {[](Policy&) {}, nullptr},
      {[](Policy& p) { p.retention_amount = 0; }, "укажите положительный целый срок хранения в пределах календаря"},
      {[](Policy& p) { p.retention_amount = 3659635; p.retention_unit = "x"; },
       "укажите положительный целый срок хранения в пределах календаря"},
      {[](Policy& p) { p.retention_unit = "weeks"; }, "укажите единицу срока хранения: дни, месяцы или годы"},
      {[](Policy& p) { p.retention_start = "signed"; }, "укажите, от какой даты считать срок хранения"},
      {[](Policy& p) { p.retention_amount = 7973; }, nullptr},  // ends in 9999
      {[](Policy& p) { p.retention_amount = 7974; }, "дата окончания хранения выходит за пределы календаря"},
      {[](Policy& p) { p.retention_amount = 3659634; p.retention_unit = "days"; },
       "дата окончания хранения выходит за пределы календаря"},
      {[](Policy& p) { p.retention_amount = 2900000; p.retention_unit = "days"; }, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The rows have no names, so a failure is traced by its index.
    SCOPED_TRACE(i);
    Policy p;
    cases[i].bend(p);
    const auto r = Validate(p, now);
    if (cases[i].error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), cases[i].error);
    }
  }
}

// The scan flags are set afresh by each read, but other members keep what the policy held when
// their key is absent. archiveScans stands for both flags unless the newer key of one of them is
// given.
TEST(Policy, JsonKeepsHeldValuesAndReadsTheOlderScanFlag) {
  struct Case {
    const char* json;
    bool protocol_scans, act_scans;
  };
  // In the second row the older flag turns both off and archiveActScans turns its own back on. In
  // the third, the act flag is not mentioned and returns to true although false was held.
  const Case cases[] = {
      {R"({"archiveScans":false})", false, false},
      {R"({"archiveScans":false,"archiveActScans":true})", false, true},
      {R"({"archiveProtocolScans":false})", false, true},
      {R"({})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Policy p;
    p.archive_act_scans = false;  // held values of the scan flags never survive
    p.retention_amount = 9;
    ASSERT_TRUE(readPolicyJSON(*json::parse(c.json), p));
    EXPECT_EQ(p.archive_protocol_scans, c.protocol_scans);
    EXPECT_EQ(p.archive_act_scans, c.act_scans);
    // The JSON has no retention amount, so the 9 set before the read must still be there.
    EXPECT_EQ(p.retention_amount, 9);
  }
  Policy p;
  // A text where a boolean belongs is an error and is not read as false.
  EXPECT_FALSE(readPolicyJSON(*json::parse(R"({"archiveAct":"no"})"), p));
  ASSERT_TRUE(readPolicyJSON(to_json(Policy{.archive_act = false, .retention_unit = "days"}), p));
  EXPECT_FALSE(p.archive_act);
  EXPECT_EQ(p.retention_unit, "days");
}

// Names are compared without regard to case and without their last extension: AKT.pdf is the act,
// while akt.v2.pdf is not. Leaving out the act's scans affects neither an electronic act nor scans
// of other documents.
TEST(Policy, FileRuleAndSelection) {
  Policy no_act_scans;
  no_act_scans.archive_act_scans = false;
  Policy no_protocol;
  no_protocol.archive_protocol = false;
  Policy no_act;
  no_act.archive_act = false;
  struct Case {
    // Points at one of the three policies above, each of which differs from the default in one
    // flag.
    const Policy* policy;
    const char* path;
    const char* kind;
    bool kept;
  };
  const Case cases[] = {
      {&no_protocol, "Protocol.ZIP", "", false},    {&no_protocol, "SIGNED/x.pdf", "", false},
      {&no_protocol, "scans/protocol.pdf", "scan", true}, {&no_protocol, "protocol.pdf", "", false},
      {&no_protocol, "protocol", "", false},        {&no_protocol, "akt.pdf", "scan", true},
      {&no_act, "AKT.pdf", "", false},              {&no_act, "aktn.jpg", "scan", false},
      {&no_act, "akt.v2.pdf", "", true},            {&no_act_scans, "akt.pdf", "scan", false},
      {&no_act_scans, "akt.pdf", "electronic", true}, {&no_act_scans, "protocol.pdf", "scan", true},
      {&no_act_scans, "notes.txt", "scan", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(keepFile(*c.policy, c.path, c.kind), c.kept);
  }

  const std::vector<Document> files = {
      {.path = "akt.pdf", .sha256 = "a", .kind = "scan"},
      {.path = "akt.pdf.sig", .sha256 = "b", .kind = "signature", .signs = "akt.pdf"},
      {.path = "protocol.pdf", .sha256 = "c"},
      {.path = "protocol.pdf.sig", .sha256 = "d", .kind = "signature", .signs = "protocol.pdf"},
  };
  // The act's signature goes with the act, although its own kind is not a scan: it is dropped
  // through signs. The remaining files keep their order.
  const auto kept = selectedFiles(no_act_scans, files);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "protocol.pdf");
  EXPECT_EQ(kept[1].path, "protocol.pdf.sig");
  EXPECT_EQ(selectedFiles(Policy{}, files), files);
}

TEST(Policy, ImportRetentionCountsFromApprovalOrAcceptance) {
  const SysTime imported = chr::sys_days(ymd(2026, 12, 16)) + chr::hours(12);
  // The "other" field comes first and holds a valid date, so a rule that took any date instead of
  // the one under pdate would give a wrong year.
  const auto pdate = [](std::string value) {
    return std::vector<ProtocolField>{{.key = "other", .value = "2020-01-01"}, {.key = "pdate", .value = value}};
  };
  struct Case {
    const char* start;
    std::vector<ProtocolField> fields;
    const char* until;  // null: no retention
  };
  // Dates are accepted as yyyy-mm-dd or dd.mm.yyyy with surrounding spaces, but not with single
  // digits or impossible days. An unreadable pdate is passed over for a later one: "нет" is
  // skipped and 01.03.2020 plus three years gives 2023-03-01.
  const Case cases[] = {
      {"approved", pdate("2024-02-29"), "2027-02-28"},
      {"approved", pdate(" 05.01.2024 "), "2027-01-05"},
      {"approved", pdate("5.1.2024"), nullptr},
      {"approved", pdate("2024-2-29"), nullptr},
      {"approved", pdate("31.02.2024"), nullptr},
      {"approved", {{.key = "pdate", .value = "нет"}, {.key = "pdate", .value = "01.03.2020"}}, "2023-03-01"},
      {"approved", {}, nullptr},
      {"archived", {}, nullptr /* from the local date: checked below */},
  };
  Policy p;
  p.retention_amount = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << (c.fields.empty() ? "-" : c.fields.back().value));
    p.retention_start = c.start;
    const auto r = retention(p, c.fields, imported);
    if (p.retention_start == "archived") {
      ASSERT_TRUE(r);
      // The expected day depends on the time zone of the machine, so it is computed here and not
      // written in the table.
      const auto local = localDate(imported);
      EXPECT_EQ(r->until, format_date(*retentionUntil(local, 3, "years")));
      EXPECT_EQ(r->basis, "Правило архивации от даты приёма в локальный архив");
    } else if (c.until == nullptr) {
      // Without a usable approval date there is no retention at all; the import date is not used
      // in its place.
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->until, c.until);
      EXPECT_EQ(r->basis, "Правило архивации от даты утверждения");
      EXPECT_EQ(r->actor, "Orvane Архив");
      // The time of the import, not the approval date from which the term is counted.
      EXPECT_EQ(r->updated_at, imported);
      EXPECT_TRUE(validRetention(*r));
    }
  }
}

}  // namespace
}  // namespace orvane::archive
