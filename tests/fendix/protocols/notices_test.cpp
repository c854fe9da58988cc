/*
 * Pins down the short Russian notices about protocol results: the counts, the one-line reason of
 * at most 200 characters, the tidied spaces and quotes, and the reading of staff reports. result()
 * builds a protocol outcome as JSON and staff_report() builds the long message that lists
 * employees without a role. Reports go straight into the parser and also, wrapped by result(),
 * through short_protocol_reason, which replaces them with a summary of roles. The tests share
 * constant strings and nothing that changes, so their order does not matter.
 */
#include "fendix/protocols/internal/notices.h"
#include "fendix/protocols/staff_issues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

using orvane::testing::parse_or_die;

// Empty id and number leave their fields out altogether, which is how the cases below tell "not
// known" from a value.
json::Value result(std::string_view operation, std::string_view id, std::string_view number,
                   std::string_view message) {
  json::Value r = parse_or_die(R"({"cmd":"protocolResult","ok":false})");
  r.set("operation", operation);
  // The id is stored as a JSON number, while the protocol number stays text. The result of
  // number() is dereferenced unchecked, so a test must pass digits here.
  if (!id.empty()) r.set("id", *json::Value::number(id));
  if (!number.empty()) r.set("protocolNumber", number);
  r.set("message", message);
  return r;
}

const std::string kShortInstruction =
    "Обновите роли сотрудников во ФГИС ФСА, затем в Orvane: Лаборатория → Синхронизация → "
    "Настройки → Сотрудники → \"Связать по СНИЛС\".";
const std::string kLongInstruction =
    "Обновите роли сотрудников в разделе \"Выполняемые функции\" во ФГИС ФСА.\n"
    "Характеристики аккредитованных лиц  → Сведения о работниках → ФИО Сотрудника → Сведения о "
    "трудоустройстве → Редактировать → Выполняемые функции.\n"
    "Затем в Orvane откройте Лаборатория → Синхронизация → Настройки, нажмите \"Сотрудники\", "
    "затем \"Связать по СНИЛС\".\n"
    "После этого повторите отправку протокола.";

// Puts together a heading, one line for each employee, an empty line and the instruction. The
// first of the two closing line ends finishes the last employee's line and the second makes the
// empty one.
std::string staff_report(const std::vector<std::string>& lines, const std::string& instruction,
                         std::string_view newline = "\n") {
  std::string out = "Не все сотрудники синхронизированы со ФГИС ФСА";
  for (const std::string& line : lines) out += std::string(newline) + line;
  out += std::string(newline) + std::string(newline);
  // Line ends inside the instruction are rewritten too, so a report asked for with "\r\n" does not
  // mix both kinds.
  for (char c : instruction) {
    if (c == '\n') {
      out += newline;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The shape of a line is " - name - отсутствует роль ROLE для ACTION"; the parser has to give back
// these three parts.
const std::string kIvanovTrainee =
    " - Иванов Иван Иванович - отсутствует роль Стажер для проведения испытания";
const std::string kIvanovTester =
    " - Иванов Иван Иванович - отсутствует роль Испытатель для проведения испытания и подписания "
    "протокола";
const std::string kPetrovHead =
    " - Петров Пётр - отсутствует роль Руководитель или Заместитель руководителя для утверждения "
    "протокола";

// Counts of zero are left out of the text. When the first count alone is set, the notice sends the
// reader to the journal for the reasons and gives no number; with nothing counted, the closing
// sentence remains.
TEST(ProtocolNoticeDetails, CountsOrTheSingleReason) {
  const std::string tail = "Результаты по каждому протоколу в журнале Orvane Fendix.";
  EXPECT_EQ(protocol_notice_details(nullptr, 2, 0, 0, 0),
            "Причины отказов в журнале Orvane Fendix.");
  EXPECT_EQ(protocol_notice_details(nullptr, 1, 1, 0, 2),
            "Ошибок: 1. Не подтверждено: 1. Пропущено: 2. " + tail);
  EXPECT_EQ(protocol_notice_details(nullptr, 0, 0, 3, 0), "Без квитанции Orvane: 3. " + tail);
  EXPECT_EQ(protocol_notice_details(nullptr, 0, 0, 0, 0), tail);
  // With one result at hand and a single failure, the reason itself takes the place of the counts.
  const json::Value single = result("sendProt", "77", "", "Ошибка");
  EXPECT_EQ(protocol_notice_details(&single, 1, 0, 0, 0), "Протокол ID 77. Ошибка");
}

// The number is the preferred name and the id follows in brackets, unless the message already
// names that id: "Ошибка для протокола 77" gets "Протокол № А-1." without "(ID 77)", and no prefix
// at all when there is no number. For publicPro and removeProt the prefix speaks of an FGIS record
// instead of a protocol.
TEST(ShortProtocolReason, NamesTheProtocolOnce) {
  const struct {
    json::Value result;
    std::string want;
  } cases[] = {
      {result("sendProt", "77", "А-1", "Ошибка для протокола 77"),
       "Протокол № А-1. Ошибка для протокола 77"},
      {result("sendProt", "77", "А-1", "Ошибка"), "Протокол № А-1 (ID 77). Ошибка"},
      {result("sendProt", "77", "", "Ошибка для протокола 77"), "Ошибка для протокола 77"},
      {result("publicPro", "5", "", "  Нет\n доступа "), "Запись ФГИС ID 5. Нет доступа"},
      {result("removeProt", "5", "", "Запись ФГИС 5 не найдена"), "Запись ФГИС 5 не найдена"},
      {result("removeProt", "", "  Б \"2\" ", "Отказ"), "Запись ФГИС № Б «2». Отказ"},
      {result("sendProt", "", "", "Поле \"Номер\" пусто, it's"), "Поле «Номер» пусто, it’s"},
      {result("sendProt", "", "", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(short_protocol_reason(c.result), c.want);
}

TEST(ShortProtocolReason, LongReasonsAreCutToTwoHundredCharacters) {
  // The suffix has 37 characters and the ellipsis one, which leaves 200 - 37 - 1 = 162 for the
  // text before them.
  const std::string suffix = " Подробности в журнале Orvane Fendix.";
  std::string message;
  for (int i = 0; i < 500; ++i) message += "ш";
  const std::string cut = short_protocol_reason(result("sendProt", "77", "А-1", message));
  // The limit counts characters, not bytes: a Cyrillic letter takes two bytes in UTF-8.
  EXPECT_EQ(text::length(cut), 200u);
  EXPECT_TRUE(cut.starts_with("Протокол № А-1 (ID 77). шшш"));
  EXPECT_TRUE(cut.ends_with("ш…" + suffix));

  // White space before the cut goes, so the text may end a little shorter.
  const std::string spaced = std::string(161, 'a') + " " + std::string(100, 'b');
  // The 162 characters that fit are the 161 letters and the space. The space is trimmed, so the
  // whole comes to 161 + 1 + 37 = 199.
  EXPECT_EQ(short_protocol_reason(result("sendProt", "", "", spaced)),
            std::string(161, 'a') + "…" + suffix);

  // The identifier is named after all when the shorter form does not fit.
  const std::string named = short_protocol_reason(
      result("sendProt", "77", "А-1", "Ошибка для протокола 77 " + std::string(300, 'x')));
  EXPECT_TRUE(named.starts_with("Протокол № А-1 (ID 77). Ошибка для протокола 77")) << named;
}

TEST(ShortProtocolReason, StaffReportsBecomeARoleSummary) {
  const std::string report = staff_report({kIvanovTrainee, kPetrovHead}, kShortInstruction);
  EXPECT_EQ(short_protocol_reason(result("sendProt", "9", "", report)),
            "Протокол ID 9. Иванов Иван Иванович (нет связи с ролью «Стажер»), Петров Пётр (нет "
            "связи с ролью «Руководитель или Заместитель руководителя»). Инструкция в журнале "
            "Orvane Fendix.");

  // A summary too long to show keeps its own suffix.
  std::vector<std::string> many;
  // Each employee takes 46 characters in the summary, so eight of them need over 360 and must be
  // cut. The names differ by their digit, which keeps them from being grouped into one.
  for (int i = 0; i < 8; ++i) {
    many.push_back(" - Сотрудник номер " + std::to_string(i) +
                   " - отсутствует роль Стажер для проведения испытания");
  }
  const std::string cut =
      short_protocol_reason(result("sendProt", "9", "", staff_report(many, kShortInstruction)));
  EXPECT_EQ(text::length(cut), 200u);
  EXPECT_TRUE(cut.ends_with("… Инструкция в журнале Orvane Fendix.")) << cut;
}

// Quotes are matched in pairs from the left and become « and »; one left without a partner becomes
// ”. An apostrophe becomes ’, and a run of white space, line ends included, shrinks to one space.
TEST(ProtocolNoticeText, SpacesAndQuotes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  a \n\t b  ", "a b"}, {R"("a" и "b")", "«a» и «b»"},
      {R"(say "x)", "say ”x"}, {R"("a" "b)", "«a» ”b"},
      {R"("")", "«»"},         {"it's", "it’s"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol_notice_text(c.in), c.want) << c.in;
}

// The id must follow the naming word directly, with at most "ID", punctuation or a closing quote
// between them, and must be a whole number: 12 is not found in 123. Letter case does not matter,
// but the word's form does: "протокола 12" counts and "протокол 12" does not.
TEST(ProtocolReasonUsesId, OnlyRightAfterANamingWord) {
  const struct {
    const char* reason;
    bool want;
  } cases[] = {
      {"Запись ID 12 удалена", true}, {"Ошибка (ФГИС: 12)", true},   {"ПРОТОКОЛА 12 нет", true},
      {"«Записи» 12", true},          {"запись 123 удалена", false}, {"ошибка 12", false},
      {"протокола номер 12", false},  {"протокол 12", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protocol_reason_uses_id(c.reason, "12"), c.want) << c.reason;
}

TEST(StaffIssues, ParsesOnlyACompleteReport) {
  const std::vector<StaffIssue> both = {
      {"Иванов Иван Иванович", "Стажер", "проведения испытания"},
      {"Петров Пётр", "Руководитель или Заместитель руководителя", "утверждения протокола"},
  };
  EXPECT_EQ(parse_staff_issues(staff_report({kIvanovTrainee, kPetrovHead}, kShortInstruction)),
            both);
  // White space around the report and Windows line ends make no difference, and the long
  // instruction is accepted as well as the short one.
  EXPECT_EQ(
      parse_staff_issues(
          "\n  " + staff_report({kIvanovTrainee, kPetrovHead}, kLongInstruction, "\r\n") + "\r\n "),
      both);
  // A line with an empty name is still a valid issue; the summary has its own wording for such an
  // employee.
  EXPECT_EQ(parse_staff_issues(staff_report(
                {" -  - отсутствует роль Стажер для проведения испытания"}, kShortInstruction)),
            (std::vector<StaffIssue>{{"", "Стажер", "проведения испытания"}}));

  // Parsing is all or nothing: one bad line also discards the good line for Иванов next to it, so
  // a partly understood report is never shown as complete. In "an unknown role" the role Стажер is
  // known, but "для подписи" is not an ending that goes with it.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"one malformed line",
       staff_report({kIvanovTrainee, " - Петров Пётр - нет роли Стажер"}, kShortInstruction)},
      {"an unknown role",
       staff_report({" - Петров - отсутствует роль Стажер для подписи"}, kShortInstruction)},
      {"no bullet", staff_report({"Петров - отсутствует роль Стажер для проведения испытания"},
                                 kShortInstruction)},
      {"another instruction", staff_report({kIvanovTrainee}, "Обратитесь к администратору.")},
      {"an instruction with more", staff_report({kIvanovTrainee}, kShortInstruction + "\nЕщё")},
      {"no instruction", "Не все сотрудники синхронизированы со ФГИС ФСА\n" + kIvanovTrainee},
      {"another heading", "Не все сотрудники\n" + kIvanovTrainee + "\n\n" + kShortInstruction},
      {"an empty list", "Не все сотрудники синхронизированы со ФГИС ФСА\n\n\n" + kShortInstruction},
      {"plain text", "Ошибка"},
  };
  for (const auto& c : refused) EXPECT_TRUE(parse_staff_issues(c.text).empty()) << c.name;
}

// Names and roles keep the order in which they first appear, and a repeated role is listed once.
// The names "" and "--" both count as missing, so their roles land under one "Сотрудник без ФИО".
// More than one role switches the wording from "ролью" to "ролями".
TEST(StaffIssues, SummaryGroupsRolesByEmployee) {
  EXPECT_EQ(staff_roles_summary({
                {"Иванов", "Стажер", "a"},
                {"", "Испытатель", "b"},
                {"Иванов", "Испытатель", "b"},
                {"--", "Стажер", "a"},
                {"Иванов", "Стажер", "a"},
            }),
            "Иванов (нет связи с ролями «Стажер», «Испытатель»), Сотрудник без ФИО (нет связи с "
            "ролями «Испытатель», «Стажер»)");
  EXPECT_EQ(json::write(StaffIssue{"Иванов", "Стажер", "проведения испытания"}.to_json()),
            R"({"name":"Иванов","role":"Стажер","action":"проведения испытания"})");
}

}  // namespace
}  // namespace orvane::fendix
