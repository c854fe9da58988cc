// Implements staff_issues.h. Only the exact report is recognised: the
// journal shows instructions per employee from it, and a text that merely
// resembles it must stay a plain message.
#include "fendix/protocols/staff_issues.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace orvane::fendix {

namespace {

// The line break is part of the heading, so a first line that merely continues after these words
// does not match.
constexpr std::string_view kHeading = "Не все сотрудники синхронизированы со ФГИС ФСА\n";
constexpr std::string_view kBullet = " - ";
constexpr std::string_view kMarker = " - отсутствует роль ";
constexpr std::string_view kFor = " для ";
constexpr std::string_view kNoName = "Сотрудник без ФИО";

// The complete endings accepted after kMarker, compared exactly. Each entry must contain kFor:
// parse_line splits there without testing for npos, and the first occurrence ends the role.
constexpr std::array<std::string_view, 3> kMissingRoles = {
    "Стажер для проведения испытания",
    "Испытатель для проведения испытания и подписания протокола",
    "Руководитель или Заместитель руководителя для утверждения протокола",
};

constexpr std::array<std::string_view, 2> kInstructions = {
    "Обновите роли сотрудников во ФГИС ФСА, затем в Orvane: Лаборатория → Синхронизация → "
    "Настройки → Сотрудники → \"Связать по СНИЛС\".",
    "Обновите роли сотрудников в разделе \"Выполняемые функции\" во ФГИС ФСА.\n"
    "Характеристики аккредитованных лиц  → Сведения о работниках → ФИО Сотрудника → Сведения о "
    "трудоустройстве → Редактировать → Выполняемые функции.\n"
    "Затем в Orvane откройте Лаборатория → Синхронизация → Настройки, нажмите \"Сотрудники\", "
    "затем \"Связать по СНИЛС\".\n"
    "После этого повторите отправку протокола.",
};

// Reads one list line into `issue`, which is written only on success. " - Иванов И. И. -
// отсутствует роль Стажер для проведения испытания" gives the role "Стажер" and the action
// "проведения испытания". An empty name is accepted here; staff_roles_summary substitutes kNoName
// for it.
bool parse_line(std::string_view line, StaffIssue& issue) {
  if (!line.starts_with(kBullet)) return false;
  line.remove_prefix(kBullet.size());
  // kMarker starts with the same characters as kBullet, so the bullet must be gone before this
  // search; otherwise a line with no name field at all would match at 0.
  const size_t marker = line.find(kMarker);
  if (marker == line.npos) return false;
  const std::string_view missing = line.substr(marker + kMarker.size());
  if (std::find(kMissingRoles.begin(), kMissingRoles.end(), missing) == kMissingRoles.end()) {
    return false;
  }
  const size_t split = missing.find(kFor);
  issue.name = text::trim_space(line.substr(0, marker));
  issue.role = missing.substr(0, split);
  issue.action = missing.substr(split + kFor.size());
  return true;
}

}  // namespace

json::Value StaffIssue::to_json() const {
  return json::Object{{"name", name}, {"role", role}, {"action", action}};
}

std::vector<StaffIssue> parse_staff_issues(std::string_view raw) {
  std::string unified;
  unified.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // CRLF becomes LF so that the multi-line constants can match; a lone CR stays and makes the
    // exact comparisons fail.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    unified.push_back(raw[i]);
  }
  // Outer space would spoil the exact match of the instruction. A report of the heading alone
  // loses its line break here and is refused.
  std::string_view text = text::trim_space(unified);
  if (!text.starts_with(kHeading)) return {};
  text.remove_prefix(kHeading.size());

  // The first empty line ends the list; everything after it must equal one known instruction to
  // the last character.
  const size_t blank = text.find("\n\n");
  if (blank == text.npos) return {};
  const std::string_view instruction = text.substr(blank + 2);
  if (std::find(kInstructions.begin(), kInstructions.end(), instruction) == kInstructions.end()) {
    return {};
  }

  std::vector<StaffIssue> issues;
  std::string_view list = text.substr(0, blank);
  // The last line has no line break: `end` is then npos and substr takes the rest. One unreadable
  // line, an empty list included, discards the issues already collected.
  while (true) {
    const size_t end = list.find('\n');
    StaffIssue issue;
    if (!parse_line(list.substr(0, end), issue)) return {};
    issues.push_back(std::move(issue));
    if (end == list.npos) break;
    list.remove_prefix(end + 1);
  }
  return issues;
}

std::string staff_roles_summary(const std::vector<StaffIssue>& issues) {
  struct Person {
    std::string name;
    std::vector<std::string> roles;
  };
  std::vector<Person> people;
  for (const StaffIssue& issue : issues) {
    // Employees without a name, or with "--" for one, fall together into a single kNoName entry.
    const std::string name =
        issue.name.empty() || issue.name == "--" ? std::string(kNoName) : issue.name;
    auto person =
        std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.name == name; });
    // insert may move the vector's storage, so `person` is taken anew from its result. People keep
    // the order of their first issue.
    if (person == people.end()) person = people.insert(people.end(), Person{name, {}});
    if (std::find(person->roles.begin(), person->roles.end(), issue.role) == person->roles.end()) {
      person->roles.push_back(issue.role);
    }
  }
  std::string out;
  for (const Person& p : people) {
    if (!out.empty()) out += ", ";
    // Each person received a role when added, so a size other than 1 means several and takes the
    // plural.
    out += p.name + (p.roles.size() == 1 ? " (нет связи с ролью " : " (нет связи с ролями ");
    for (size_t k = 0; k < p.roles.size(); ++k) {
      if (k > 0) out += ", ";
      out += "«" + p.roles[k] + "»";
    }
    out += ")";
  }
  return out;
}

}  // namespace orvane::fendix
