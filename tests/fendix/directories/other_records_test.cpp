/*
 * Takes a record along its whole way to FGIS: rows are decoded from JSON and looked up by id,
 * their scalars and dates are normalised or checked, a fingerprint is hashed from five of the
 * fields, the card's documents are searched for the same certificate, and the form for a
 * verification or an absence is built. Most checks are tables run in a loop under SCOPED_TRACE, so
 * a failure names its case. Two small builders supply the inputs, one a record and the other a
 * card document in the FGIS shape. The tests share no state and can run in any order. Forms are
 * compared as written JSON text, which makes member order and the difference between 1 and "1"
 * part of what is checked.
 */
#include "fendix/directories/internal/other_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

using orvane::testing::parse_or_die;

// The id is fixed at 1 because no expectation built on these rows looks at it; ids are covered by
// the decoding test, which starts from JSON. A reason left out is a default json::Value, which the
// fingerprint writes as an empty quoted field.
OtherRow row(json::Value fid, std::string nsvid, std::string start, std::string end,
             json::Value reason = json::Value()) {
  OtherRow r;
  r.id = 1;
  r.fid = std::move(fid);
  r.nsvid = std::move(nsvid);
  r.v_start = std::move(start);
  r.v_end = std::move(end);
  r.reason = std::move(reason);
  return r;
}

// Numbers come out in plain decimal: 1.50 loses its last zero, 1e3 is expanded to 1000 and 2.5E-3
// to 0.0025. The twenty-digit integer is above the signed 64-bit maximum and has more digits than
// a double keeps, so integers cannot pass through either type on their way to text. Booleans,
// null, lists and objects give an empty string and no error, so a caller cannot tell them apart by
// the result.
TEST(OtherScalar, KeepsTextAndIntegersAndShortensFractions) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"(" 4101 ")", " 4101 "},  // a text is taken as it stands
      {"4101", "4101"},
      {"12345678901234567890", "12345678901234567890"},
      {"-7", "-7"},
      {"1.50", "1.5"},
      {"1e3", "1000"},
      {"2.5E-3", "0.0025"},
      {"true", ""},
      {"null", ""},
      {"[1]", ""},
      {R"({"value":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(other_scalar(parse_or_die(c.json)), c.text);
  }
}

// The fingerprint is what a later run compares a receipt with, so the
// quoting of each field must be exactly the same on every run and version.
TEST(Fingerprint, HashesTheFiveQuotedFields) {
  // The hashed text is fid, nsvid, start, end and reason, in that order, each in double quotes and
  // joined by bars. The row's own id takes no part. fid and reason go through the same shortening
  // as other scalars, so 4101.50 is hashed as "4101.5", and a reason gives the same text whether
  // it came as 1 or as "1".
  const struct {
    const char* what;
    OtherRow row;
    // Mind the two kinds of literal. In the row, \t or \x01 is one real control character; in the
    // raw string beside it, the same characters are a backslash sequence spelled out, which is
    // what gets hashed. Printable characters such as № or U+1F600 stay as they are, while U+00A0,
    // U+2028 and U+E0001 are escaped with lowercase hex digits, four or eight of them. A byte that
    // is not valid UTF-8 becomes \xff.
    std::string text;
  } cases[] = {
      {"plain", row(4101, "С-1", "01.02.2024", "31.01.2025"),
       R"("4101"|"С-1"|"01.02.2024"|"31.01.2025"|"")"},
      {"reason as text and as number", row("5201", "", "01.07.2024", "14.07.2024", 1),
       R"("5201"|""|"01.07.2024"|"14.07.2024"|"1")"},
      {"fraction", row(parse_or_die("4101.50"), "A", "", "", parse_or_die("2.0")), R"("4101.5"|"A"|""|""|"2")"},
      {"quote, backslash, controls", row(1, "a\"b\\c\td\ne\r\a\b\f\v\x01\x7f", "", ""),
       R"("1"|"a\"b\\c\td\ne\r\a\b\f\v\x01\x7f"|""|""|"")"},
      {"other spaces and invalid bytes", row(1, "№\u00a0x\u2028\xff", "", ""),
       R"("1"|"№\u00a0x\u2028\xff"|""|""|"")"},
      {"beyond the basic plane", row(1, "\U0001F600\U000E0001", "", ""),
       "\"1\"|\"\U0001F600\\U000e0001\"|\"\"|\"\"|\"\""},
      {"no FGIS identifier", row(json::Value(), "x", "", ""), R"(""|"x"|""|""|"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fingerprint(c.row), crypto::sha256_hex(c.text));
  }
  // Each field has its own place: moving text across the separator changes it.
  EXPECT_NE(fingerprint(row(1, "a|b", "", "")), fingerprint(row(1, "a", "b", "")));
}

// Rows may arrive as a list or as the members of an object. Either way the result is looked up by
// the id inside the row: the object's key "whatever" is ignored and the record is found under 9.
TEST(OtherRows, DecodesListsAndObjectsAndRefusesBadIdentifiers) {
  // An id is accepted as text or as a number. The second row has neither nsvid nor dates and a
  // null fid, and still decodes, so the id is the one member a row cannot do without.
  auto rows = decode_other_rows(
      parse_or_die(R"([{"id":"7","fid":4101,"nsvid":"С-1","v_start":"01.02.2024","v_end":"31.01.2025"},)"
            R"({"id":8,"fid":null,"reason":"2"}])"));
  // ASSERT is needed here because the next lines dereference the result. The streamed error text
  // is evaluated only when the assertion fails, so error() is not called on a good result.
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(7).nsvid, "С-1");
  EXPECT_EQ(rows->at(7).fid, json::Value(4101));
  // The reason keeps its JSON type: it came as the text "2" and is not turned into the number 2.
  EXPECT_EQ(rows->at(8).reason, json::Value("2"));

  auto keyed = decode_other_rows(parse_or_die(R"({"whatever":{"id":9,"v_start":"01.01.2024"}})"));
  ASSERT_TRUE(keyed) << keyed.error().message();
  EXPECT_EQ(keyed->at(9).v_start, "01.01.2024");

  // One message stands for a bad id and another for a bad shape. An id must be a whole number
  // above zero that fits a signed 64-bit integer; 9223372036854775808 is one too many. A single
  // bad row refuses the whole list, as in the case where id 1 is followed by true. With a good id,
  // a numeric nsvid or an object as the reason is reported as a bad list. A JSON text that merely
  // contains brackets is not parsed a second time.
  const struct {
    const char* res;
    const char* error;
  } refused[] = {
      {R"([{"id":0}])", "Orvane вернул некорректный ID записи"},
      {R"([{"id":-3}])", "Orvane вернул некорректный ID записи"},
      {R"([{"id":"abc"}])", "Orvane вернул некорректный ID записи"},
      {R"([{"id":1.5}])", "Orvane вернул некорректный ID записи"},
      {R"([{"id":9223372036854775808}])", "Orvane вернул некорректный ID записи"},
      {R"([{"fid":1}])", "Orvane вернул некорректный ID записи"},
      {R"([{"id":1},{"id":true}])", "Orvane вернул некорректный ID записи"},
      {R"([1])", "Orvane вернул некорректный список сведений"},
      {R"({"1":"text"})", "Orvane вернул некорректный список сведений"},
      {R"([{"id":1,"nsvid":5}])", "Orvane вернул некорректный список сведений"},
      {R"([{"id":1,"reason":{}}])", "Orvane вернул некорректный список сведений"},
      {R"("[]")", "Orvane вернул некорректный список сведений"},
      {"17", "Orvane вернул некорректный список сведений"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.res);
    auto r = decode_other_rows(parse_or_die(c.res));
    // Stops the test if the input was accepted, since error() below makes sense only for a failed
    // result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(OtherRows, PeriodsAndIdentifiers) {
  // Both ends are inclusive, so a period of one day is valid. Comparison has to be by date and not
  // by text: "28.02.2024" sorts after "01.03.2024" as a string but comes before it in time. Days
  // must exist in their year, so 29.02 passes in 2024 and fails in 2023, and day and month need
  // two digits each.
  const struct {
    const char *start, *end;
    bool valid;
  } periods[] = {
      {"01.02.2024", "01.02.2024", true},  {"28.02.2024", "01.03.2024", true},
      {"29.02.2024", "01.03.2024", true},  {"29.02.2023", "01.03.2023", false},
      {"02.02.2024", "01.02.2024", false}, {"31.12.2024", "01.01.2025", true},
      {"1.02.2024", "01.02.2025", false},  {"2024-02-01", "2025-02-01", false},
      {"01.13.2024", "01.01.2025", false}, {"", "01.01.2025", false},
  };
  for (const auto& p : periods) {
    // The first operand is made a std::string because two const char pointers cannot be joined
    // with +.
    SCOPED_TRACE(std::string(p.start) + " - " + p.end);
    EXPECT_EQ(valid_period(p.start, p.end), p.valid);
  }
  // 2147483647 is the largest signed 32-bit value; one more is refused instead of wrapping round.
  // The text must be digits alone: a plus sign, a leading space or a fraction is refused even
  // where the number itself would be in range.
  EXPECT_EQ(positive_int32("2147483647"), 2147483647);
  for (const char* bad : {"0", "-1", "+1", "2147483648", "1.0", " 1", ""}) {
    EXPECT_FALSE(positive_int32(bad)) << bad;
  }
}

// The id is pasted in without quotes, so the caller chooses its JSON type: 7001 gives a number,
// null gives null, and a raw string with its own quotes gives a text. The other arguments are put
// between quotes unescaped, so they must not contain a quote or a backslash.
json::Value doc(std::string_view id, std::string_view type, std::string_view number,
                std::string_view date, std::string_view end) {
  return parse_or_die(R"({"id":{"value":)" + std::string(id) + R"(},"docType":{"value":")" +
               std::string(type) + R"("},"docNumber":{"value":")" + std::string(number) +
               R"("},"docDate":{"value":")" + std::string(date) + R"("},"docEndDate":{"value":")" +
               std::string(end) + R"("}})");
}

TEST(OtherFindVerification, MatchesByNumberAndDetails) {
  const OtherRow wanted = row(4101, "С-1", "01.02.2024", "31.01.2025");
  const json::Value same = doc("7001", "1", "С-1", "01.02.2024", "31.01.2025");
  const json::Value other_number = doc("7002", "1", "С-2", "01.02.2023", "31.01.2024");
  // The number is compared first: a document with another number is passed over, whatever its
  // dates. Among those with the wanted number, exactly one must agree in type "1", start and end
  // and must carry an id. Anything else is a conflict, including two full matches, because then
  // there is no telling which one is meant. No case reports found and conflict together.
  const struct {
    const char* what;
    json::Array docs;
    bool found, conflict;
  } cases[] = {
      {"empty card", {}, false, false},
      {"only other numbers", {other_number}, false, false},
      {"the certificate", {other_number, same}, true, false},
      {"id as text", {doc(R"("7001")", "1", "С-1", "01.02.2024", "31.01.2025")}, true, false},
      {"twice", {same, doc("7003", "1", "С-1", "01.02.2024", "31.01.2025")}, false, true},
      {"other end date", {doc("7001", "1", "С-1", "01.02.2024", "01.02.2025")}, false, true},
      {"other start", {doc("7001", "1", "С-1", "02.02.2024", "31.01.2025")}, false, true},
      {"other type", {doc("7001", "2", "С-1", "01.02.2024", "31.01.2025")}, false, true},
      {"no id yet", {doc("null", "1", "С-1", "01.02.2024", "31.01.2025")}, false, true},
      {"a mismatch wins over a match",
       {same, doc("7004", "1", "С-1", "01.02.2024", "30.01.2025")},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CertificateSearch s = other_find_verification(c.docs, wanted);
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.conflict, c.conflict);
  }
}

// Containment goes one way: new documents may appear and the order may change, but each earlier
// one must still be there with the same details. Document 2 with its end moved from 31.12 to
// 30.12.2023 counts as lost. An earlier document without an id cannot be traced, so the answer is
// no even though its other details equal those of the first.
TEST(OtherContainsDocuments, EveryEarlierDocumentUnchanged) {
  const json::Value a = doc("1", "1", "A", "01.01.2024", "31.12.2024");
  const json::Value b = doc("2", "1", "B", "01.01.2023", "31.12.2023");
  const json::Value added = doc("3", "1", "C", "01.01.2025", "31.12.2025");
  const struct {
    const char* what;
    json::Array after, before;
    bool kept;
  } cases[] = {
      {"nothing before", {added}, {}, true},
      {"kept and one added", {b, added, a}, {a, b}, true},
      {"one gone", {a, added}, {a, b}, false},
      {"one changed", {a, doc("2", "1", "B", "01.01.2023", "30.12.2023"), added}, {a, b}, false},
      {"earlier one without id", {a}, {doc("null", "1", "A", "01.01.2024", "31.12.2024")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(other_contains_documents(c.after, c.before), c.kept);
  }
}

// A card as FGIS hands it out, with every field the form needs.
json::Value full_card() {
  // Several values change shape on their way into the form: installPlace is the text "3" here and
  // a number there, equipmentPhoto is a lone object that becomes a list of one, and the
  // characteristics row has no id and is given -1. Each call parses a new card, so a test may
  // alter its copy.
  return parse_or_die(R"({
    "equipmentType":{"value":1,"isDisabled":true},"equipmentName":{"value":"Манометр"},
    "equipmentTypeName":{"value":"СИ"},"statusId":{"value":2},"gosRegCheckbox":{"value":true},
    "gosRegNumber":{"value":"123-45"},"countryId":{"value":643},"manufacturerName":{"value":"АО"},
    "productionDate":{"value":"2019"},"factoryNumber":{"value":"ЗН-1"},"inventoryNum":{"value":null},
    "ownershipRight":{"value":1},"installPlaceCheckbox":{"value":false},"installPlace":{"value":"3"},
    "note":{"value":""},"productParams":{"value":null},"unessentialMetBlock":{"value":false},
    "equipmentPhoto":{"value":{"id":"p"}},"scanCopyDocument":{"value":null},
    "exploitationBlock":{"data":[{"id":{"value":91},"dateIn":{"value":"01.02.2020"}}]},
    "metrologicalCharacteristics":{"data":[{"caption":{"value":"Давление"}}]},
    "checkDocuments":{"data":[{"id":{"value":7001},"docType":{"value":"1"},
      "docNumber":{"value":"С-0"},"docDate":{"value":"10.01.2023"},"docEndDate":{"value":"09.01.2024"}}]}
  })");
}

TEST(OtherVerificationForm, CarriesTheCardBackWithTheCertificateAdded) {
  const json::Value card = full_card();
  const auto docs = card_documents(card);
  ASSERT_TRUE(docs);
  auto input =
      other_verification_form(card, *docs, 4101, row(4101, "С-1", "01.02.2024", "31.01.2025"));
  ASSERT_TRUE(input) << input.error().message();
  const json::Value& equipment = input->get("equipment").as_array().at(0);
  EXPECT_EQ(json::write(equipment.get("id")), "4101");
  EXPECT_EQ(json::text_of(equipment, "alias"), "equipment");
  const json::Value& form = equipment.get("value");

  // Names are collected in the order the form holds them and compared as one list, so a member
  // that is missing, added or moved fails the check.
  std::vector<std::string> keys;
  for (const json::Member& m : form.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"equipmentType",
                                            "equipmentName",
                                            "equipmentTypeName",
                                            "statusId",
                                            "gosRegCheckbox",
                                            "gosRegNumber",
                                            "countryId",
                                            "manufacturerName",
                                            "productionDate",
                                            "factoryNumber",
                                            "inventoryNum",
                                            "ownershipRight",
                                            "installPlaceCheckbox",
                                            "installPlace",
                                            "note",
                                            "productParams",
                                            "unessentialMetBlock",
                                            "equipmentPhoto",
                                            "scanCopyDocument",
                                            "exploitationBlock",
                                            "metrologicalCharacteristics",
                                            "checkDocuments"}));
  // An alias is a path built from positions: equipment-0-note for a plain member,
  // equipment-0-checkDocuments-1-docDate for a cell in the second row of a block. Row members the
  // card lacks, such as dateOut, are sent as null. Existing rows keep their id, while the new
  // certificate gets -1, takes the next index after the card's one document, and has no alias of
  // its own beside its id. exploitationBlock is a bare list, whereas checkDocuments wraps its list
  // in an alias and a value.
  const struct {
    const char* field;
    const char* json;
  } members[] = {
      {"equipmentType", R"({"alias":"equipment-0-equipmentType","value":1,"isDisabled":true})"},
      {"inventoryNum", R"({"alias":"equipment-0-inventoryNum","value":null})"},
      {"installPlace", R"({"alias":"equipment-0-installPlace","value":3})"},
      {"equipmentPhoto", R"({"alias":"equipment-0-equipmentPhoto","value":[{"id":"p"}]})"},
      {"scanCopyDocument", R"({"alias":"equipment-0-scanCopyDocument","value":[null]})"},
      {"exploitationBlock",
       R"([{"alias":"equipment-0-exploitationBlock","id":91,"value":{)"
       R"("dateIn":{"alias":"equipment-0-exploitationBlock-0-dateIn","value":"01.02.2020"},)"
       R"("dateOut":{"alias":"equipment-0-exploitationBlock-0-dateOut","value":null},)"
       R"("expEndReason":{"alias":"equipment-0-exploitationBlock-0-expEndReason","value":null}}}])"},
      {"metrologicalCharacteristics",
       R"([{"alias":"equipment-0-metrologicalCharacteristics","id":-1,"value":{)"
       R"("caption":{"alias":"equipment-0-metrologicalCharacteristics-0-caption","value":"Давление"},)"
       R"("measureRange":{"alias":"equipment-0-metrologicalCharacteristics-0-measureRange","value":null},)"
       R"("accuracy":{"alias":"equipment-0-metrologicalCharacteristics-0-accuracy","value":null}}}])"},
      {"checkDocuments",
       R"({"alias":"equipment-0-checkDocuments","value":[)"
       R"({"alias":"equipment-0-checkDocuments","id":7001,"value":{)"
       R"("docType":{"alias":"equipment-0-checkDocuments-0-docType","value":"1"},)"
       R"("docNumber":{"alias":"equipment-0-checkDocuments-0-docNumber","value":"С-0"},)"
       R"("docDate":{"alias":"equipment-0-checkDocuments-0-docDate","value":"10.01.2023"},)"
       R"("docEndDate":{"alias":"equipment-0-checkDocuments-0-docEndDate","value":"09.01.2024"}}},)"
       R"({"id":-1,"value":{)"
       R"("docType":{"alias":"equipment-0-checkDocuments-1-docType","value":"1"},)"
       R"("docNumber":{"alias":"equipment-0-checkDocuments-1-docNumber","value":"С-1"},)"
       R"("docDate":{"alias":"equipment-0-checkDocuments-1-docDate","value":"01.02.2024"},)"
       R"("docEndDate":{"alias":"equipment-0-checkDocuments-1-docEndDate","value":"31.01.2025"}}}]})"},
  };
  for (const auto& m : members) {
    SCOPED_TRACE(m.field);
    EXPECT_EQ(json::write(form.get(m.field)), m.json);
  }
}

TEST(OtherVerificationForm, RefusesAnIncompleteCard) {
  const OtherRow wanted = row(4101, "С-1", "01.02.2024", "31.01.2025");
  // A member that is present but not an object is reported with the same words as one that is
  // absent, and the message names it. Problems inside the two row blocks share one message that
  // does not say which block it was.
  const struct {
    const char* what;
    const char* member;
    const char* replacement;  // null: the member is removed
    const char* error;
  } cases[] = {
      {"a field missing", "note", nullptr, "ФГИС не вернула поле карточки note"},
      {"a field not an object", "statusId", "2", "ФГИС не вернула поле карточки statusId"},
      {"a list field missing", "scanCopyDocument", nullptr,
       "ФГИС не вернула поле карточки scanCopyDocument"},
      {"no exploitation rows", "exploitationBlock", R"({"data":null})",
       "ФГИС вернула неполные данные эксплуатации или характеристик"},
      {"a characteristic not an object", "metrologicalCharacteristics", R"({"data":[1]})",
       "ФГИС вернула неполные данные эксплуатации или характеристик"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new card for each case, because the case is about to change it and must not pass the
    // damage on to the next.
    json::Value card = full_card();
    if (c.replacement) {
      card.set(c.member, parse_or_die(c.replacement));
    } else {
      card.erase(c.member);
    }
    // The documents are dereferenced unchecked because no case here touches checkDocuments. The
    // temporary they live in lasts until the end of the full expression, so it outlives the call.
    auto input = other_verification_form(card, *card_documents(card), 4101, wanted);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().message(), c.error);
  }
  // Whatever is not a number puts the instrument nowhere rather than failing.
  json::Value card = full_card();
  // The member itself is still a proper object, so this is not the missing-field case: the text
  // "склад" becomes 0 where the card's usual "3" becomes 3.
  card.set("installPlace", parse_or_die(R"({"value":"склад"})"));
  auto input = other_verification_form(card, *card_documents(card), 4101, wanted);
  ASSERT_TRUE(input);
  EXPECT_EQ(json::write(input->get("equipment").as_array()[0].get("value").get("installPlace")),
            R"({"alias":"equipment-0-installPlace","value":0})");
}

TEST(OtherAbsenceForm, AddsOneAbsence) {
  // The new entry has the id -1, like a new certificate, and index 0 in its aliases. The row's fid
  // and nsvid do not appear in the form. The alias "absence" is written twice, beside the value
  // and again inside it, and the file member is sent as null, not left out.
  EXPECT_EQ(json::write(other_absence_form(row(5201, "", "01.07.2024", "14.07.2024", "2"), 2)),
            R"({"absence":[{"id":-1,"alias":"absence","value":{)"
            R"("absenceDateFrom":{"alias":"absence-0-absenceDateFrom","value":"01.07.2024"},)"
            R"("absenceDateTo":{"alias":"absence-0-absenceDateTo","value":"14.07.2024"},)"
            R"("reasonAbsence":{"alias":"absence-0-reasonAbsence","value":2},)"
            R"("absenceReasonFile":{"alias":"absence-0-absenceReasonFile","value":null},)"
            R"("alias":"absence"}}]})");
}

}  // namespace
}  // namespace orvane::fendix
