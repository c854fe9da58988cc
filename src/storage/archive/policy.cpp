/*
 * Decides which files of a package are kept and until what date. A policy is read from JSON and
 * checked by Validate; selectedFiles then filters documents by it, and retention turns a start
 * date and an amount into an end date. Validate and retention share the arithmetic of
 * retentionUntil, so a policy is tested with the same calculation that later applies it. A date
 * that cannot be worked out is nullopt, not an error.
 */
#include "storage/archive/policy.h"

#include <time.h>

#include <algorithm>
#include <unordered_set>

#include "storage/archive/internal/record_json.h"
#include "base/format.h"
#include "base/text.h"

namespace orvane::archive {

namespace chr = std::chrono;

namespace {

constexpr int64_t kMaxRetentionAmount = 3659634;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool in_calendar(int64_t year) { return year >= 1 && year <= 9999; }

// Two decimal digits at `pos`, or -1.
int two_digits(std::string_view s, size_t pos) {
  if (pos + 2 > s.size() || s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9') return -1;
  return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

// "DD.MM.YYYY" with a real day, printed back the same way.
std::optional<chr::year_month_day> parse_dotted_date(std::string_view s) {
  // Length and dots are settled first, so the digit positions below exist. "05.03.2024" gives 20 *
  // 100 + 24 = 2024; "31.02.2024" has the right shape but fails ymd.ok().
  if (s.size() != 10 || s[2] != '.' || s[5] != '.') return std::nullopt;
  const int d = two_digits(s, 0);
  const int m = two_digits(s, 3);
  const int yh = two_digits(s, 6);
  const int yl = two_digits(s, 8);
  if (d < 0 || m < 0 || yh < 0 || yl < 0) return std::nullopt;
  const chr::year_month_day ymd{chr::year(yh * 100 + yl), chr::month(static_cast<unsigned>(m)),
                                chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || static_cast<int>(ymd.year()) < 1) return std::nullopt;
  return ymd;
}

// The protocol's approval date: the first "pdate" field that reads as a date.
std::optional<chr::year_month_day> approval_date(const std::vector<ProtocolField>& fields) {
  // A pdate that reads in neither form is passed over without an error, and the search goes on.
  for (const ProtocolField& f : fields) {
    if (f.key != "pdate") continue;
    const std::string_view value = text::trim_space(f.value);
    if (validDate(value)) return *parse_date(value);
    if (auto dotted = parse_dotted_date(value)) return dotted;
  }
  return std::nullopt;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------

json::Value to_json(const Policy& p) {
  json::Value v;
  v.set("archiveProtocol", p.archive_protocol);
  v.set("archiveAct", p.archive_act);
  v.set("archiveProtocolScans", p.archive_protocol_scans);
  v.set("archiveActScans", p.archive_act_scans);
  v.set("retentionAmount", p.retention_amount);
  v.set("retentionUnit", p.retention_unit);
  v.set("retentionStart", p.retention_start);
  return v;
}

Result<void> readPolicyJSON(const json::Value& v, Policy& policy) {
  namespace rj = record_json;
  ORVANE_TRY(rj::object(v));
  // The fields are read into a copy, so a failure at any of them leaves the caller's policy
  // untouched.
  Policy next = policy;
  std::optional<bool> protocol, act, protocol_scans, act_scans, scans;
  ORVANE_TRY(rj::flag(v, "archiveProtocol", protocol));
  ORVANE_TRY(rj::flag(v, "archiveAct", act));
  ORVANE_TRY(rj::flag(v, "archiveProtocolScans", protocol_scans));
  ORVANE_TRY(rj::flag(v, "archiveActScans", act_scans));
  ORVANE_TRY(rj::flag(v, "archiveScans", scans));
  ORVANE_TRY(rj::integer(v, "retentionAmount", next.retention_amount));
  ORVANE_TRY(rj::text(v, "retentionUnit", next.retention_unit));
  ORVANE_TRY(rj::text(v, "retentionStart", next.retention_start));
  if (protocol) next.archive_protocol = *protocol;
  if (act) next.archive_act = *act;
  // Unlike the other fields, the scan flags do not fall back to the policy's earlier value: the
  // specific key wins, then archiveScans, then true. With "archiveScans": false and
  // "archiveActScans": true, protocol scans are off and act scans on.
  next.archive_protocol_scans = protocol_scans.value_or(scans.value_or(true));
  next.archive_act_scans = act_scans.value_or(scans.value_or(true));
  policy = std::move(next);
  return ok();
}

json::Value to_json(const Retention& r) {
  json::Value v;
  v.set("until", r.until);
  v.set("basis", r.basis);
  v.set("actor", r.actor);
  v.set("updatedAt", format_utc_time_nano(r.updated_at));
  return v;
}

Result<Retention> retention_from_json(const json::Value& v) {
  namespace rj = record_json;
  ORVANE_TRY(rj::object(v));
  // Missing fields stay empty or zero and are accepted here; validRetention is what refuses them.
  Retention r;
  ORVANE_TRY(rj::text(v, "until", r.until));
  ORVANE_TRY(rj::text(v, "basis", r.basis));
  ORVANE_TRY(rj::text(v, "actor", r.actor));
  ORVANE_TRY(rj::time(v, "updatedAt", r.updated_at));
  return r;
}

// ---- Rules ---------------------------------------------------------------------

Result<void> Validate(const Policy& p, SysTime now) {
  if (p.retention_amount < 1 || p.retention_amount > kMaxRetentionAmount)
    return fail(std::string("укажите положительный целый срок хранения в пределах календаря"));
  if (p.retention_unit != "days" && p.retention_unit != "months" && p.retention_unit != "years")
    return fail(std::string("укажите единицу срока хранения: дни, месяцы или годы"));
  if (p.retention_start != "approved" && p.retention_start != "archived")
    return fail(std::string("укажите, от какой даты считать срок хранения"));
  // A trial run from today's local date: 9000 years passes the amount check, but from 2024 it
  // would end in 11024 and is refused. Another start date can still run past the calendar, so
  // retention checks again.
  if (!retentionUntil(localDate(now), p.retention_amount, p.retention_unit))
    return fail(std::string("дата окончания хранения выходит за пределы календаря"));
  return ok();
}

// The first matching rule decides, ignoring ASCII case. "signed/" must be tested before the
// general slash rule, which keeps whatever lies in other folders. The stem ends at the last dot:
// "Akt.pdf" gives "akt" and follows the act flags, while "akt.pdf.sig" gives "akt.pdf" and is
// kept.
bool keepFile(const Policy& p, std::string_view path, std::string_view kind) {
  const std::string lower = lower_ascii(path);
  if (lower == "protocol.zip") return p.archive_protocol;
  if (lower.starts_with("signed/")) return p.archive_protocol;
  if (lower.find('/') != std::string::npos) return true;
  const size_t dot = lower.rfind('.');
  const std::string_view stem = std::string_view(lower).substr(0, dot);
  const bool scan = kind == "scan";
  if (stem == "akt" || stem == "aktn") return p.archive_act && (p.archive_act_scans || !scan);
  if (stem == "protocol") return p.archive_protocol && (p.archive_protocol_scans || !scan);
  return true;
}

std::vector<Document> selectedFiles(const Policy& p, const std::vector<Document>& files) {
  if (p.archive_protocol && p.archive_act && p.archive_protocol_scans && p.archive_act_scans) return files;
  // A signature shares the fate of the file it signs, which may come later in the list, so kept
  // paths are collected before the output is built. The original order is preserved.
  std::unordered_set<std::string_view> kept;
  for (const Document& d : files) {
    if (d.kind != "signature" && keepFile(p, d.path, d.kind)) kept.insert(d.path);
  }
  std::vector<Document> out;
  for (const Document& d : files) {
    if (kept.contains(d.kind == "signature" ? std::string_view(d.signs) : std::string_view(d.path)))
      out.push_back(d);
  }
  return out;
}

// ---- Dates ------------------------------------------------------------------------

bool validDate(std::string_view text) {
  const auto d = parse_date(text);
  return d && static_cast<int>(d->year()) <= 9999 && format_date(*d) == text;
}

bool validRetention(const Retention& r) {
  // The zero time is what an absent updatedAt leaves, so it counts as missing.
  return validDate(r.until) && validBoundedText(r.basis, 500) && !text::trim_space(r.actor).empty() &&
         r.updated_at != SysTime{};
}

chr::year_month_day localDate(SysTime t) {
  // floor keeps a fractional time before 1970 in its own second, where truncation would move it
  // forward. The resulting day depends on the local time zone: 22:30 UTC on 31 January is already
  // 1 February at UTC+3.
  const time_t secs = chr::floor<chr::seconds>(t).time_since_epoch().count();
  tm local{};
  localtime_r(&secs, &local);
  return chr::year_month_day{chr::year(local.tm_year + 1900), chr::month(static_cast<unsigned>(local.tm_mon + 1)),
                             chr::day(static_cast<unsigned>(local.tm_mday))};
}

std::optional<chr::year_month_day> retentionUntil(chr::year_month_day start, int64_t amount,
                                                  std::string_view unit) {
  // Far past any calendar year, yet small enough that nothing below overflows.
  if (amount < 0 || amount > 100'000'000) return std::nullopt;
  if (unit == "days") {
    const chr::year_month_day end{chr::sys_days(start) + chr::days(amount)};
    if (!in_calendar(static_cast<int>(end.year()))) return std::nullopt;
    return end;
  }
  int64_t months = amount;
  if (unit == "years") months *= 12;
  else if (unit != "months") return std::nullopt;
  // Months count from zero, so dividing by 12 splits the total into year and month. 31 January
  // 2024 plus one month is 2024 * 12 + 0 + 1 = 24289: year 2024, remainder 1, February. The day is
  // then cut from 31 to 29.
  const int64_t total = static_cast<int64_t>(static_cast<int>(start.year())) * 12 +
                        (static_cast<unsigned>(start.month()) - 1) + months;
  const int64_t year = total / 12;
  if (!in_calendar(year)) return std::nullopt;
  const chr::year_month ym{chr::year(static_cast<int>(year)), chr::month(static_cast<unsigned>(total % 12 + 1))};
  const chr::day last = chr::year_month_day_last(ym.year(), chr::month_day_last(ym.month())).day();
  return chr::year_month_day{ym.year(), ym.month(), std::min(start.day(), last)};
}

std::optional<Retention> retention(const Policy& p, const std::vector<ProtocolField>& fields,
                                   SysTime imported_at) {
  std::optional<chr::year_month_day> start;
  std::string basis;
  // Any value but "approved" counts from the import date, so unknown ones must be refused earlier
  // by Validate. A missing approval date gives nullopt, with no fallback to the import date.
  if (p.retention_start == "approved") {
    start = approval_date(fields);
    basis = "Правило архивации от даты утверждения";
  } else {
    start = localDate(imported_at);
    basis = "Правило архивации от даты приёма в локальный архив";
  }
  if (!start) return std::nullopt;
  const auto until = retentionUntil(*start, p.retention_amount, p.retention_unit);
  if (!until) return std::nullopt;
  return Retention{.until = format_date(*until), .basis = basis, .actor = "Orvane Архив", .updated_at = imported_at};
}

}  // namespace orvane::archive
