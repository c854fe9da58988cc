// Implements internal/other_records.h.
#include "fendix/directories/internal/other_records.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/crypto.h"
#include "base/format.h"

namespace orvane::fendix {

// Checks the lab server's records, compares them with FGIS cards and builds the forms that save
// them. decode_other_rows passes each element through decode_row and indexes the results by id;
// those rows then feed the fingerprint, the certificate search and both form builders. Card values
// are compared as text through other_scalar, so the number 1 and the text "1" are equal. The
// verification form repeats the card's own fields and documents before adding the new certificate,
// so incomplete card data is refused rather than filled in. No function keeps state between calls.
const ErrorCode other_rejected{"other_rejected"};

namespace {

constexpr std::string_view kBadId = "Orvane вернул некорректный ID записи";
constexpr std::string_view kBadRecordList = "Orvane вернул некорректный список сведений";
constexpr std::string_view kIncompleteBlocks =
    "ФГИС вернула неполные данные эксплуатации или характеристик";

// The card fields the form carries back as they are, in the order FGIS's own
// form sends them.
// clang-format off
constexpr std::array<std::string_view, 17> kCardFields = {
    "equipmentType", "equipmentName", "equipmentTypeName", "statusId",
    "gosRegCheckbox", "gosRegNumber", "countryId", "manufacturerName",
    "productionDate", "factoryNumber", "inventoryNum", "ownershipRight",
    "installPlaceCheckbox", "installPlace", "note", "productParams",
    "unessentialMetBlock",
};
// clang-format on
constexpr std::array<std::string_view, 2> kCardLists = {"equipmentPhoto", "scanCopyDocument"};
// Used both to write documents into the form and to compare them in other_contains_documents, so a
// key added here changes both.
const std::vector<std::string_view> kDocumentKeys = {"docType", "docNumber", "docDate",
                                                     "docEndDate"};

// The whole text must be consumed: "12a", an empty text and an overflowing number give none. A
// leading minus is accepted, which is why positive_int64 checks the first character itself.
std::optional<int64_t> whole_number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The text of an FGIS card member's "value".
std::string value_text(const json::Value& member) { return other_scalar(member.get("value")); }

std::string doc_field(const json::Value& doc, std::string_view key) {
  return value_text(doc.get(key));
}

// A text member of a record: absent and null read as empty; any other kind
// is not a record the lab server should send.
bool text_member(const json::Value& row, std::string_view key, std::string& out) {
  // On absent or null the output is left as it was, which for a new OtherRow is the empty text.
  const json::Value* v = row.find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

Result<OtherRow> decode_row(const json::Value& value) {
  if (!value.is_object()) return fail(std::string(kBadRecordList));
  OtherRow row;
  const json::Value& id = value.get("id");
  // The kind is tested first so that a boolean, list or object is refused as an id, whatever text
  // it would convert to.
  const auto parsed =
      id.is_number() || id.is_string() ? positive_int64(json::text_of(id)) : std::nullopt;
  if (!parsed) return fail(std::string(kBadId));
  row.id = *parsed;
  row.fid = value.get("fid");
  if (!text_member(value, "nsvid", row.nsvid) || !text_member(value, "v_start", row.v_start) ||
      !text_member(value, "v_end", row.v_end)) {
    return fail(std::string(kBadRecordList));
  }
  row.reason = value.get("reason");
  // These are the kinds other_scalar can turn into text, plus null, which it reads as empty.
  if (!row.reason.is_null() && !row.reason.is_number() && !row.reason.is_string()) {
    return fail(std::string(kBadRecordList));
  }
  return row;
}

// Days of a DD.MM.YYYY date as one comparable number; none for anything else.
std::optional<int64_t> date_key(std::string_view text) {
  // The length is settled first, so every index used below lies inside the text.
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return std::nullopt;
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto day = digits(0, 2), month = digits(3, 2), year = digits(6, 4);
  if (!day || !month || !year || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month has already been limited to 1-12, so the table index is in range. February has 29
  // days in 2024 and 2000, but 28 in 1900.
  const int last = *month == 2 && leap ? 29 : kDays[*month - 1];
  if (*day > last) return std::nullopt;
  // 31.12.2023 becomes 20231231 and 01.01.2024 becomes 20240101. The numbers sort as the dates do,
  // but their difference is not a count of days.
  return (static_cast<int64_t>(*year) * 100 + *month) * 100 + *day;
}

json::Value aliased(std::string alias, json::Value value) {
  json::Value m = json::Object{};
  m.set("alias", std::move(alias));
  m.set("value", std::move(value));
  return m;
}

}  // namespace

std::string other_scalar(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  const json::Number* n = value.if_number();
  if (!n) return {};
  // Integers keep their digits without passing through a double, which would alter large
  // identifiers. 1.50 goes on to become "1.5", and 1e3 becomes "1000".
  if (n->text.find_first_of(".eE") == std::string::npos) return n->text;
  const auto d = value.to_double();
  if (!d) return n->text;
  // Fixed notation is long for huge or tiny numbers, but it is what the lab
  // server's other clients print, and the fingerprint must agree with them.
  char buf[400];
  // The largest double takes 309 digits in fixed notation and the smallest about 324 decimals, so
  // the buffer holds either with its sign.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
  if (ec != std::errc()) return n->text;
  return std::string(buf, end);
}

// Field order, quoting and separator are all part of the hash: altering any of them would make
// unchanged data look changed. The identifier and reason go through other_scalar, so 5 and "5"
// give the same fingerprint.
std::string fingerprint(const OtherRow& row) {
  const std::string text = quote(other_scalar(row.fid)) + "|" + quote(row.nsvid) + "|" +
                           quote(row.v_start) + "|" + quote(row.v_end) + "|" +
                           quote(other_scalar(row.reason));
  return crypto::sha256_hex(text);
}

std::optional<int64_t> positive_int64(std::string_view text) {
  // Requiring a digit first rules out signs and spaces. Leading zeros pass, so "007" is 7, while
  // "0" fails the test below.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto n = whole_number(text);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::optional<int32_t> positive_int32(std::string_view text) {
  auto n = positive_int64(text);
  // The range is tested on the 64-bit value, so 2147483648 is refused instead of wrapping in the
  // cast.
  if (!n || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*n);
}

bool valid_period(std::string_view start, std::string_view end) {
  const auto from = date_key(start), to = date_key(end);
  // Equal dates pass, so a period of one day is valid.
  return from && to && *to >= *from;
}

// The first bad record fails the whole reply. An empty list or object gives an empty map, not a
// failure.
Result<std::map<int64_t, OtherRow>> decode_other_rows(const json::Value& res) {
  std::map<int64_t, OtherRow> rows;
  auto add = [&rows](const json::Value& v) -> Result<void> {
    OtherRow row = ORVANE_TRY(decode_row(v));
    const int64_t id = row.id;
    // When an id occurs twice, the later record replaces the earlier one.
    rows[id] = std::move(row);
    return ok();
  };
  if (const json::Array* list = res.if_array()) {
    for (const json::Value& v : *list) ORVANE_TRY(add(v));
  } else if (const json::Object* members = res.if_object()) {
    // Member names are ignored; the record's own "id" is the index.
    for (const json::Member& m : *members) ORVANE_TRY(add(m.value));
  } else {
    return fail(std::string(kBadRecordList));
  }
  return rows;
}

// Documents with other numbers are skipped. One full match gives found, two give conflict, and
// none leaves both false, meaning the certificate is not in the card.
CertificateSearch other_find_verification(const json::Array& docs, const OtherRow& row) {
  int matches = 0;
  for (const json::Value& doc : docs) {
    if (doc_field(doc, "docNumber") != row.nsvid) continue;
    // Dates are compared as text, not as days, so both sides must be written alike. The type and
    // fields tested here are those other_verification_form writes; change them together, or a
    // saved certificate will not be recognised.
    const bool same =
        positive_int64(doc_field(doc, "id")).has_value() && doc_field(doc, "docType") == "1" &&
        doc_field(doc, "docDate") == row.v_start && doc_field(doc, "docEndDate") == row.v_end;
    // The number is FGIS's key for a certificate: the same number with other
    // details means one of the two records is wrong, which only a person
    // can tell.
    if (!same) return {.found = false, .conflict = true};
    ++matches;
  }
  return {.found = matches == 1, .conflict = matches > 1};
}

// Extra documents in `after` do not matter, so a newly added certificate passes. An empty `before`
// is satisfied by anything.
bool other_contains_documents(const json::Array& after, const json::Array& before) {
  for (const json::Value& old : before) {
    const std::string id = doc_field(old, "id");
    // A document without an id cannot be traced, so its survival counts as unproven.
    if (id.empty()) return false;
    bool kept = false;
    for (const json::Value& doc : after) {
      if (doc_field(doc, "id") != id) continue;
      kept = true;
      for (std::string_view key : kDocumentKeys) {
        if (doc_field(doc, key) != doc_field(old, key)) kept = false;
      }
      // The first document with the id decides; later ones with the same id are not consulted.
      break;
    }
    if (!kept) return false;
  }
  return true;
}

json::Value other_block(std::string_view alias, const json::Array& rows,
                        const std::vector<std::string_view>& fields) {
  json::Value out = json::Array{};
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    json::Value values = json::Object{};
    for (std::string_view field : fields) {
      // The alias carries the row's position: row 1 of "equipment-0-checkDocuments" gives
      // "equipment-0-checkDocuments-1-docType".
      values.set(std::string(field),
                 aliased(textf("%s-%d-%s", alias, i, field), row.get(field).get("value")));
    }
    const json::Value* id = row.get("id").find("value");
    json::Value entry = json::Object{};
    entry.set("alias", alias);
    // A row without an id gets -1, the same id the form gives to a new certificate.
    entry.set("id", id && !id->is_null() ? *id : json::Value(-1));
    entry.set("value", std::move(values));
    out.push(std::move(entry));
  }
  return out;
}

std::optional<json::Array> card_documents(const json::Value& card) {
  const json::Array* data = card.get("checkDocuments").get("data").if_array();
  if (!data) return std::nullopt;
  for (const json::Value& doc : *data) {
    // One malformed element rejects the list instead of being skipped, since a shortened list
    // would lose a document from the form. An empty list is a valid answer, distinct from none.
    if (!doc.is_object()) return std::nullopt;
  }
  return *data;
}

// `docs` must be the card's existing documents in full: the form takes them from this argument and
// does not read "checkDocuments" from the card.
Result<json::Value> other_verification_form(const json::Value& card, const json::Array& docs,
                                            int32_t fid, const OtherRow& row) {
  auto member = [&card](std::string_view name) -> Result<const json::Value*> {
    const json::Value* m = card.find(name);
    // A missing field stops the form, so that a blank does not go out in place of a value the card
    // may hold.
    if (!m || !m->is_object()) return fail(textf("ФГИС не вернула поле карточки %s", name));
    return m;
  };
  json::Value form = json::Object{};
  for (std::string_view name : kCardFields) {
    const json::Value* m = ORVANE_TRY(member(name));
    json::Value value = m->get("value");
    // Sent as an integer whatever form the card used: "12" becomes 12, while an empty, null or
    // non-integer value becomes 0.
    if (name == "installPlace") value = whole_number(other_scalar(value)).value_or(0);
    json::Value field = aliased("equipment-0-" + std::string(name), std::move(value));
    if (name == "equipmentType") {
      if (const json::Value* disabled = m->find("isDisabled")) field.set("isDisabled", *disabled);
    }
    form.set(std::string(name), std::move(field));
  }
  for (std::string_view name : kCardLists) {
    const json::Value* m = ORVANE_TRY(member(name));
    // The card's value becomes the single element of a list, unlike the plain fields above.
    form.set(std::string(name),
             aliased("equipment-0-" + std::string(name), json::Array{m->get("value")}));
  }

  auto block_rows = [&card](std::string_view name) -> std::optional<json::Array> {
    const json::Array* data = card.get(name).get("data").if_array();
    if (!data) return std::nullopt;
    for (const json::Value& r : *data) {
      if (!r.is_object()) return std::nullopt;
    }
    return *data;
  };
  const auto exploitation = block_rows("exploitationBlock");
  const auto characteristics = block_rows("metrologicalCharacteristics");
  // Empty blocks are accepted; a block that is absent or holds something other than objects is
  // not.
  if (!exploitation || !characteristics) return fail(std::string(kIncompleteBlocks));
  form.set("exploitationBlock", other_block("equipment-0-exploitationBlock", *exploitation,
                                            {"dateIn", "dateOut", "expEndReason"}));
  form.set("metrologicalCharacteristics",
           other_block("equipment-0-metrologicalCharacteristics", *characteristics,
                       {"caption", "measureRange", "accuracy"}));

  json::Value documents = other_block("equipment-0-checkDocuments", docs, kDocumentKeys);
  // The new certificate takes the next free position: with two existing documents, numbered 0 and
  // 1, its aliases contain "-2-". It must therefore be pushed after them.
  const std::string prefix = textf("equipment-0-checkDocuments-%d-", docs.size());
  json::Value added = json::Object{};
  added.set("docType", aliased(prefix + "docType", "1"));
  added.set("docNumber", aliased(prefix + "docNumber", row.nsvid));
  added.set("docDate", aliased(prefix + "docDate", row.v_start));
  added.set("docEndDate", aliased(prefix + "docEndDate", row.v_end));
  json::Value certificate = json::Object{};
  certificate.set("id", -1);
  certificate.set("value", std::move(added));
  documents.push(std::move(certificate));
  form.set("checkDocuments", aliased("equipment-0-checkDocuments", std::move(documents)));

  json::Value equipment = json::Object{};
  equipment.set("id", fid);
  equipment.set("alias", "equipment");
  equipment.set("value", std::move(form));
  json::Value input = json::Object{};
  input.set("equipment", json::Array{std::move(equipment)});
  return input;
}

json::Value other_absence_form(const OtherRow& row, int64_t reason) {
  json::Value fields = json::Object{};
  fields.set("absenceDateFrom", aliased("absence-0-absenceDateFrom", row.v_start));
  fields.set("absenceDateTo", aliased("absence-0-absenceDateTo", row.v_end));
  fields.set("reasonAbsence", aliased("absence-0-reasonAbsence", reason));
  fields.set("absenceReasonFile", aliased("absence-0-absenceReasonFile", nullptr));
  fields.set("alias", "absence");
  json::Value absence = json::Object{};
  absence.set("id", -1);
  absence.set("alias", "absence");
  absence.set("value", std::move(fields));
  json::Value input = json::Object{};
  input.set("absence", json::Array{std::move(absence)});
  return input;
}

// Both forms carry the address of other_rejected, so callers can recognise a refusal by its code,
// whatever the caption says.
Error other_rejection(std::string_view caption) {
  if (caption.empty()) return Error("ФГИС отклонила сохранение", &other_rejected);
  return Error("ФГИС отклонила сохранение. " + std::string(caption), &other_rejected);
}

}  // namespace orvane::fendix
