// The summary notice of a protocol batch.
#include "fendix/protocols/internal/notices.h"
#include "fendix/protocols/staff_issues.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "base/user_text.h"

namespace orvane::fendix {

namespace {

constexpr std::string_view kDetailsSuffix = " Подробности в журнале Orvane Fendix.";
constexpr std::string_view kInstructionSuffix = " Инструкция в журнале Orvane Fendix.";

bool word_separator(char32_t cp) {
  static constexpr std::u32string_view kSeparators = U"()[],:;.!«»";
  // Hyphens, "№" and straight quotes do not separate, so "А-1" stays one word and "№77" does not
  // yield a bare "77".
  return text::is_space(cp) || kSeparators.find(cp) != kSeparators.npos;
}

// Splits at separators and lower-cases, so "Запись ID: 77." gives "запись", "id" and "77"; runs of
// separators give no empty words.
std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = text::decode_utf8(text, i);
    if (cp != text::kInvalid && word_separator(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    const char32_t lower =
        cp == text::kInvalid
            ? U'\uFFFD'
            : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    text::append_utf8(word, lower);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string protocol_notice_details(const json::Value* single_result, int64_t failed,
                                    int64_t uncertain, int64_t legacy_ack, int64_t skipped) {
  if (single_result) return short_protocol_reason(*single_result);
  if (failed > 0 && uncertain == 0 && legacy_ack == 0 && skipped == 0) {
    return "Причины отказов в журнале Orvane Fendix.";
  }
  std::string out;
  // Each count above zero adds its sentence and a space: 2 failed and 3 skipped give "Ошибок: 2.
  // Пропущено: 3. " before the closing sentence, and four zeros give that sentence alone.
  auto count = [&out](FormatText<int64_t> format, int64_t n) {
    if (n > 0) out += textf(format, n) + " ";
  };
  count("Ошибок: %d.", failed);
  count("Не подтверждено: %d.", uncertain);
  count("Без квитанции Orvane: %d.", legacy_ack);
  count("Пропущено: %d.", skipped);
  return out + "Результаты по каждому протоколу в журнале Orvane Fendix.";
}

std::string short_protocol_reason(const json::Value& result) {
  const std::string message = json::text_of(result, "message");
  std::string reason = message;
  std::string_view suffix;
  if (const auto issues = parse_staff_issues(message); !issues.empty()) {
    reason = staff_roles_summary(issues) + ".";
    suffix = kInstructionSuffix;
  }
  reason = protocol_notice_text(reason);
  // The suffix's room is taken off before the subject is built: 36 characters for the instruction
  // suffix leave 164, and without a suffix all 200 are available.
  const std::string named =
      protocol_notice_subject(result, reason, kProtocolNoticeChars - text::length(suffix)) + reason;
  if (text::length(named) + text::length(suffix) <= kProtocolNoticeChars) {
    return named + std::string(suffix);
  }
  // A cut staff-role reason keeps its pointer to the instruction. Any other cut reason gets the
  // 37-character details suffix, so at most 162 characters of text, the ellipsis and the suffix
  // make 200.
  if (suffix.empty()) suffix = kDetailsSuffix;
  const std::string_view cut =
      text::trim_end_space(text::first_chars(named, kProtocolNoticeChars - 1 - text::length(suffix)));
  return std::string(cut) + "…" + std::string(suffix);
}

std::string protocol_notice_subject(const json::Value& result, std::string_view reason,
                                    size_t available) {
  const std::string id = json::text_of(result, "id");
  const std::string number = json::text_of(result, "protocolNumber");
  std::string record =
      json::text_of(result, "operation") == "sendProt" ? "Протокол" : "Запись ФГИС";
  if (!number.empty()) record += " № " + protocol_notice_text(number);

  // The identifier is left out only if the whole text then survives uncut, as a cut could remove
  // its mention in the reason. The 2 stands for ". ": "Протокол № А-1" has 14 characters, so with
  // 200 available the reason may have up to 184.
  const bool show_id =
      !id.empty() && !(text::length(record) + 2 + text::length(reason) <= available &&
                       protocol_reason_uses_id(reason, id));
  if (show_id && !number.empty()) return record + " (ID " + id + "). ";
  if (show_id) return record + " ID " + id + ". ";
  if (!number.empty()) return record + ". ";
  // Without a number or an identifier to show, the kind of record alone would name nothing, so
  // there is no prefix.
  return {};
}

std::string protocol_notice_text(std::string_view text) {
  const std::string s = text::collapse_space(text);
  std::string quoted;
  quoted.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t open = s.find('"', i);
    // Quotes are paired from left to right; one left without a partner stays straight here and
    // becomes "”" in the loop below.
    const size_t close = open == s.npos ? s.npos : s.find('"', open + 1);
    if (close == s.npos) {
      quoted.append(s, i);
      break;
    }
    quoted.append(s, i, open - i);
    quoted += "«";
    quoted.append(s, open + 1, close - open - 1);
    quoted += "»";
    i = close + 1;
  }
  std::string out;
  out.reserve(quoted.size() + 8);
  for (char c : quoted) {
    if (c == '"') {
      out += "”";
    } else if (c == '\'') {
      out += "’";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool protocol_reason_uses_id(std::string_view reason, std::string_view id) {
  static constexpr std::array<std::string_view, 5> kNamingWords = {"id", "фгис", "записи", "запись",
                                                                   "протокола"};
  const std::vector<std::string> words = lower_words(reason);
  // The identifier must be a whole word with a naming word right before it: for 77, "ID 77"
  // matches, while "ID 770" and a reason that starts with "77" do not.
  for (size_t k = 1; k < words.size(); ++k) {
    if (words[k] == id &&
        std::find(kNamingWords.begin(), kNamingWords.end(), words[k - 1]) != kNamingWords.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace orvane::fendix
