// Verification records of measuring instruments and absences of employees as
// the lab server hands them out, and the pure parts of putting them into
// FGIS: the record's fingerprint, finding a certificate among an instrument's
// documents, and the instrument form FGIS takes back. Nothing here sends a
// request, so every rule that decides whether a record is saved twice can be
// tried on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::fendix {

// The two kinds of record, as they name the page's keys, the lab server's
// actions and the receipts.
inline constexpr std::string_view kVerification = "verification";
inline constexpr std::string_view kVocation = "vocation";

// One record as the lab server returns it.
struct OtherRow {
  int64_t id = 0;       // the lab server's record
  json::Value fid;      // the FGIS instrument or employee, in whatever form it came
  std::string nsvid;    // certificate number
  std::string v_start;  // DD.MM.YYYY
  std::string v_end;    // DD.MM.YYYY
  json::Value reason;   // absence reason code
};

// The lab server's "res": a list of records, or an object whose values are
// records; indexed by their "id".
Result<std::map<int64_t, OtherRow>> decode_other_rows(const json::Value& res);

// A value as the text it stands for: a text or an integer unchanged, a
// fraction in its shortest decimal form without exponent, anything else
// empty.
std::string other_scalar(const json::Value& value);

// What tells that the lab server's data of a record changed between two
// attempts: SHA-256 (lower-case hex) of its FGIS identifier, certificate
// number, period and reason, each quoted, joined by "|".
std::string fingerprint(const OtherRow& row);

// A positive decimal that fits in a signed 64-bit or 32-bit integer.
std::optional<int64_t> positive_int64(std::string_view text);
std::optional<int32_t> positive_int32(std::string_view text);

// Whether `start` and `end` are dates DD.MM.YYYY with the end not before
// the start.
bool valid_period(std::string_view start, std::string_view end);

// What an instrument's documents say of a record's certificate.
struct CertificateSearch {
  bool found = false;     // exactly one document matches
  bool conflict = false;  // a document with its number differs, or several match
};
CertificateSearch other_find_verification(const json::Array& docs, const OtherRow& row);

// Whether every document of `before` is still in `after`, found by its id,
// with its type, number and dates unchanged.
bool other_contains_documents(const json::Array& after, const json::Array& before);

// The rows of a card's block as the form carries them back.
json::Value other_block(std::string_view alias, const json::Array& rows,
                        const std::vector<std::string_view>& fields);

// The card's documents ("checkDocuments"."data"); none when FGIS did not
// give them as a list of objects.
std::optional<json::Array> card_documents(const json::Value& card);

// The instrument form that saves `card` with one more document: the
// record's certificate.
Result<json::Value> other_verification_form(const json::Value& card, const json::Array& docs,
                                            int32_t fid, const OtherRow& row);

// The employee form that adds the record's absence.
json::Value other_absence_form(const OtherRow& row, int64_t reason);

// An FGIS refusal of a form (status "fail"), told apart from a save whose
// outcome is unknown.
extern const ErrorCode other_rejected;
Error other_rejection(std::string_view caption);

}  // namespace orvane::fendix
