/*
 * Turns the text listing of a certificate manager into the certificates that can be offered for
 * signing. The listing is read line by line into one block at a time; a numbered line of dashes,
 * or the end of the text, closes the block, and only then is it judged and perhaps kept. Dates are
 * converted to UTC as they are read, so the validity test compares them directly with the caller's
 * `now`. Names are unquoted and stripped of control characters when a block is kept. A separate
 * helper proposes where the manager's program may lie, without looking at the disk.
 */
#include "signature/certificates.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/regex.h"
#include "base/text.h"

namespace orvane::signature {

namespace {

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// "12-------": a number and three or more dashes.
bool opens_block(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 0 || line.size() - i < 3) return false;
  return std::all_of(line.begin() + static_cast<ptrdiff_t>(i), line.end(),
                     [](char c) { return c == '-'; });
}

// What has been read of the current block. A date that is absent or unreadable stays empty and
// then sets no limit on its side.
struct Block {
  std::string thumbprint;
  std::string subject;
  std::optional<SysTime> not_before;
  std::optional<SysTime> not_after;
  bool private_key = false;
};

// Digits of a fixed width, or nothing.
std::optional<int> digits(std::string_view text, size_t& i, size_t width) {
  // Callers keep i within the text, so the subtraction cannot wrap. i moves only on success.
  if (text.size() - i < width) return std::nullopt;
  int v = 0;
  for (size_t k = 0; k < width; ++k) {
    const char c = text[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  i += width;
  return v;
}

// Reads strictly from left to right, with i shared by digits() and literal(). "05/03/2025
// 14:30:00 UTC" is read with '/' as `sep`, day first.
std::optional<SysTime> parse_with_separator(std::string_view text, char sep) {
  using namespace std::chrono;
  size_t i = 0;
  auto literal = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  const auto dd = digits(text, i, 2);
  if (!dd || !literal(sep)) return std::nullopt;
  const auto mo = digits(text, i, 2);
  if (!mo || !literal(sep)) return std::nullopt;
  const auto yr = digits(text, i, 4);
  if (!yr || !literal(' ')) return std::nullopt;
  while (i < text.size() && text[i] == ' ') ++i;  // the tool pads with a second space
  const auto hh = digits(text, i, 2);
  if (!hh || !literal(':')) return std::nullopt;
  const auto mm = digits(text, i, 2);
  if (!mm || !literal(':')) return std::nullopt;
  const auto ss = digits(text, i, 2);
  if (!ss || !literal(' ')) return std::nullopt;
  // The zone is all that remains and must be letters only, so a numeric offset such as "+03" makes
  // the time unreadable.
  const std::string_view zone = text.substr(i);
  if (zone.empty() || !std::ranges::all_of(zone, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      })) {
    return std::nullopt;
  }
  const year_month_day date{year(*yr), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*dd))};
  // ok() refuses days the month does not have, such as 31 February. A leap second written as 60 is
  // refused too.
  if (!date.ok() || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
  // The clock time is taken as UTC first and corrected below. Where the local zone is "MSK" with
  // tm_gmtoff 10800, "15:00:00 MSK" becomes 12:00:00 UTC.
  sys_seconds t = sys_days(date) + hours(*hh) + minutes(*mm) + seconds(*ss);

  // An abbreviation of this computer's own zone means its offset at that
  // time; any other (UTC included) is taken as offset zero.
  const std::time_t probe = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  if (zone != "UTC" && zone != "GMT" && localtime_r(&probe, &local) != nullptr &&
      local.tm_zone != nullptr && zone == local.tm_zone) {
    t -= seconds(local.tm_gmtoff);
  }
  // A year the program cannot count in is as unreadable as a garbled one.
  return to_sys_time(t);
}

}  // namespace

std::optional<SysTime> parse_certificate_time(std::string_view text) {
  text = text::trim_space(text);
  // Both date separators must be the same, so a mixed "05/03.2025" fails on each attempt.
  if (auto t = parse_with_separator(text, '/')) return t;
  return parse_with_separator(text, '.');
}

std::string display_name(std::string_view subject) {
  // CN counts only at the start or after a comma, so the letters inside another value do not match
  // unless a comma precedes them. The quoted form is tried first, since its value may contain
  // commas; the plain form ends at the next comma.
  static const RE2 cn(R"re((?i)(?:^|,\s*)CN\s*=\s*(?:"((?:[^"]|"")*)"|([^,]+)))re", regex::options());
  re2::StringPiece quoted, plain;
  if (!RE2::PartialMatch(subject, cn, &quoted, &plain)) return "Сертификат без общего имени";
  // A group that took no part in the match has a null data pointer, while an empty quoted name has
  // a non-null one of size 0. Testing the pointer, not the size, tells them apart.
  const std::string_view value = quoted.data() != nullptr ? std::string_view(quoted.data(), quoted.size())
                                                          : std::string_view(plain.data(), plain.size());
  std::string unquoted;
  for (size_t i = 0; i < value.size(); ++i) {
    unquoted.push_back(value[i]);
    // A doubled quote stands for one: the value a ""b"" c becomes a "b" c.
    if (value[i] == '"' && i + 1 < value.size() && value[i + 1] == '"') ++i;
  }
  const std::string_view trimmed = text::trim_space(unquoted);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    const size_t start = i;
    const char32_t cp = text::decode_utf8(trimmed, i);
    // Drops the control characters, line breaks and tabs included, so a name stays on one line
    // when shown. decode_utf8 has already moved i on, so the loop continues with the next
    // character.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) continue;
    out.append(trimmed.substr(start, i - start));
  }
  return out;
}

std::vector<Certificate> parse_certificates(std::string_view output, SysTime now) {
  std::vector<Certificate> found;
  std::set<std::string> seen;
  Block block;

  // Judges the finished block. Both ends of the validity are inclusive. A thumbprint is marked as
  // seen only when its block is kept, so an expired or keyless entry does not hide a usable one
  // with the same thumbprint later on.
  auto close = [&] {
    if (!block.private_key || block.thumbprint.empty() || seen.contains(block.thumbprint)) return;
    if (block.not_before && *block.not_before > now) return;
    if (block.not_after && *block.not_after < now) return;
    seen.insert(block.thumbprint);
    found.push_back({block.thumbprint, display_name(block.subject),
                     block.not_after ? format_utc_time(*block.not_after) : std::string()});
  };

  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    const std::string_view trimmed = text::trim_space(line);
    if (opens_block(trimmed)) {
      close();
      // Without the reset, a field missing from the next block would keep the value of the
      // previous one.
      block = Block{};
      continue;
    }
    // Only the first colon separates name from value, so the colons of a time stay in the value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim_space(line.substr(0, colon));
    const std::string_view value = text::trim_space(line.substr(colon + 1));
    if (name == "Subject") {
      block.subject = std::string(value);
    } else if (name == "SHA1 Thumbprint") {
      auto thumbprint = normalize_thumbprint(value);
      // A value that cannot be normalized leaves the thumbprint empty, and close() then drops the
      // block.
      block.thumbprint = thumbprint ? std::move(*thumbprint) : std::string();
    } else if (name == "PrivateKey Link") {
      block.private_key = equal_fold_ascii(value, "yes");
    } else if (name == "Not valid before") {
      block.not_before = parse_certificate_time(value);
    } else if (name == "Not valid after") {
      block.not_after = parse_certificate_time(value);
    }
  }
  // No dashed line follows the last block, so it is closed here.
  close();

  std::ranges::sort(found, [](const Certificate& a, const Certificate& b) {
    return std::tie(a.subject, a.thumbprint) < std::tie(b.subject, b.thumbprint);
  });
  return found;
}

std::vector<std::filesystem::path> certmgr_candidates(const std::filesystem::path& tool) {
  const std::filesystem::path folder = tool.parent_path();
  std::vector<std::filesystem::path> out;
  std::string name = tool.filename().string();
  // "cryptcp.exe" becomes "certmgr.exe", which keeps the suffix and anything around the name. The
  // list is then certmgr.exe, certmgr; the check below keeps certmgr.exe from being added twice.
  if (const size_t at = name.find("cryptcp"); at != std::string::npos) {
    name.replace(at, 7, "certmgr");
    out.push_back(folder / name);
  }
  for (const char* plain : {"certmgr", "certmgr.exe"}) {
    if (std::ranges::find(out, folder / plain) == out.end()) out.push_back(folder / plain);
  }
  return out;
}

}  // namespace orvane::signature
