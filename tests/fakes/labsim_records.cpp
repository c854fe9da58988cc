// Verification records and absences on both sides: FGIS's instrument and
// employee cards with their save forms, and the lab server's "get_*" and
// "save_*" actions of "laboratory/fgis/sync".
#include <algorithm>
#include <cctype>

#include "fakes/labsim.h"
#include "fakes/labsim_json.h"

namespace orvane::fakes {
namespace {

using sim::error_body;
using sim::id_of;
using sim::object_of;

// Plays verification records and employee absences for both servers on shared lists under mu_. On
// the FGIS side a client fetches a card and posts back a multipart form whose "json" field holds
// the changes; the save routes check it step by step and touch the stored card only when
// everything holds. On the lab side record_action hands out records by id and marks them as saved.
// Forms that parse are kept in form_saves_ even if refused later, and both servers show the whole
// state at /_sim/records.
constexpr std::string_view kInstrumentCard = "/development/equipments/edit/equipment/";
constexpr std::string_view kInstrumentSave = "/development/equipments/save/";
constexpr std::string_view kEmployeeCard = "/development/employees/details/";
constexpr std::string_view kAbsenceWizard = "/development/employees/wizard/absence/";
constexpr std::string_view kEmployeeSave = "/development/employees/save/";

using sim::kJson;

// The card fields FGIS's instrument form must carry back, in its order.
// clang-format off
constexpr std::string_view kCardFields[] = {
    "equipmentType", "equipmentName", "equipmentTypeName", "statusId",
    "gosRegCheckbox", "gosRegNumber", "countryId", "manufacturerName",
    "productionDate", "factoryNumber", "inventoryNum", "ownershipRight",
    "installPlaceCheckbox", "installPlace", "note", "productParams",
    "unessentialMetBlock", "equipmentPhoto", "scanCopyDocument",
};
// clang-format on

// The absence reasons FGIS knows.
constexpr int64_t kMaxReason = 5;

// Wraps a value the way FGIS cards carry their fields, as {"value": ...}; text_value takes it out
// again.
json::Value valued(json::Value v) { return object_of({{"value", std::move(v)}}); }

// The save route reads docType, docNumber, docDate and docEndDate back under these same names, so
// a rename has to be made in both places.
json::Value document_json(const SimDocument& d) {
  return object_of({{"id", valued(d.id)},
                    {"docType", valued(d.type)},
                    {"docNumber", valued(d.number)},
                    {"docDate", valued(d.date)},
                    {"docEndDate", valued(d.end_date)}});
}

// Only the id, the name, the factory number and the documents come from the instrument; the rest
// is the same for each card. All names in kCardFields are set here, so a client can build a
// complete form from the card.
json::Value instrument_card(const SimInstrument& i) {
  json::Value card = json::Object{};
  card.set("id", valued(i.fid));
  card.set("equipmentType", object_of({{"value", 1}, {"isDisabled", true}}));
  card.set("equipmentName", valued(i.name));
  card.set("equipmentTypeName", valued("Средство измерений"));
  card.set("statusId", valued(2));
  card.set("gosRegCheckbox", valued(true));
  card.set("gosRegNumber", valued("12345-67"));
  card.set("countryId", valued(643));
  card.set("manufacturerName", valued("АО «Прибор»"));
  card.set("productionDate", valued("2019"));
  card.set("factoryNumber", valued("ЗН-" + std::to_string(i.fid)));
  card.set("inventoryNum", valued(json::Value()));
  card.set("ownershipRight", valued(1));
  card.set("installPlaceCheckbox", valued(false));
  card.set("installPlace", valued("3"));  // FGIS hands it out as text, takes it as a number
  card.set("note", valued(""));
  card.set("productParams", valued(json::Value()));
  card.set("unessentialMetBlock", valued(false));
  card.set("equipmentPhoto", valued(json::Value()));
  card.set("scanCopyDocument", valued(json::Value()));
  card.set(
      "exploitationBlock",
      object_of({{"data", json::Array{object_of({{"id", valued(91)},
                                                 {"dateIn", valued("01.02.2020")},
                                                 {"dateOut", valued(json::Value())},
                                                 {"expEndReason", valued(json::Value())}})}}}));
  card.set("metrologicalCharacteristics",
           object_of({{"data", json::Array{object_of({{"id", valued(92)},
                                                      {"caption", valued("Давление")},
                                                      {"measureRange", valued("0–10 МПа")},
                                                      {"accuracy", valued("1,5")}})}}}));
  // The card lists the documents under "data", while the save form carries them under "value".
  json::Value docs = json::Array{};
  for (const SimDocument& d : i.documents) docs.push(document_json(d));
  card.set("checkDocuments", object_of({{"data", docs}}));
  return card;
}

json::Value record_json(const SimRecord& r) {
  json::Value row = object_of({{"id", r.id},
                               {"fid", r.fid},
                               {"nsvid", r.nsvid},
                               {"v_start", r.v_start},
                               {"v_end", r.v_end}});
  // Only absences have a reason, so a verification row goes out without that member.
  if (r.kind == "vocation") row.set("reason", r.reason);
  return row;
}

// The value of `name`=... in a Content-Type value, quotes removed.
std::string boundary_of(std::string_view content_type) {
  const size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view b = content_type.substr(at + 9);
  // Without a further ';' find gives npos and substr keeps the whole rest.
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return std::string(b);
}

// The text field `field` of a small multipart/form-data body; none when the
// body is not such a form or lacks it.
std::optional<std::string> form_field(std::string_view body, std::string_view content_type,
                                      std::string_view field) {
  const std::string boundary = boundary_of(content_type);
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + boundary;
  const std::string wanted = "name=\"" + std::string(field) + "\"";
  for (size_t at = body.find(delimiter); at != std::string_view::npos;) {
    // Behind the closing delimiter these two bytes are "--" instead of a line break; no header end
    // follows, and the search stops with nothing.
    const size_t head = at + delimiter.size() + 2;  // past "\r\n"
    const size_t head_end = body.find("\r\n\r\n", head);
    if (head_end == std::string_view::npos) return std::nullopt;
    // The content must be followed by another delimiter, so a body cut off in the middle of a
    // field yields nothing instead of a shortened value.
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view headers = body.substr(head, head_end - head);
    if (headers.find(wanted) != std::string_view::npos) {
      // Returns a copy of the content without the line break that belongs to the next delimiter.
      return std::string(body.substr(head_end + 4, next - head_end - 4));
    }
    // Steps over the line break, so that at points to the dashes of the delimiter again, as on the
    // first round.
    at = next + 2;
  }
  return std::nullopt;
}

// The answer of a save form. A refusal also travels with HTTP 200, so the caller has to read
// "error" or "status" to tell the two apart.
json::Value verdict(bool saved, std::string_view caption) {
  return object_of(
      {{"error", !saved},
       {"data", object_of({{"status", saved ? "success" : "fail"}, {"caption", caption}})}});
}

std::string text_value(const json::Value& member) { return json::text_of(member, "value"); }

// DD.MM.YYYY as YYYYMMDD, so that periods compare as numbers; 0 for
// anything else.
int64_t day_number(std::string_view d) {
  // The length is tested first, which makes the fixed positions below valid.
  if (d.size() != 10 || d[2] != '.' || d[5] != '.') return 0;
  // "09.01.2024" becomes "2024" + "01" + "09", that is 20240109, which is less than 20240115 for
  // "15.01.2024".
  const std::string digits =
      std::string(d.substr(6, 4)) + std::string(d.substr(3, 2)) + std::string(d.substr(0, 2));
  // Needed before stoll, which throws when the text does not start with a number.
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return std::stoll(digits);
}

}  // namespace

// The starting data fits together: the verifications refer to instruments 4101 and 4102, the
// absences to employee 5201. The employee starts without absences on the FGIS side, so both
// periods can still be entered there.
void LabSim::seed_records() {
  // This document is older than the record with id 1 below, whose number the card does not have
  // yet.
  add_instrument({.fid = 4101,
                  .name = "Манометр МП-100",
                  .documents = {{.id = 7001,
                                 .number = "С-ВЯ/10-01-2023/1001",
                                 .date = "10.01.2023",
                                 .end_date = "09.01.2024"}}});
  add_instrument({.fid = 4102, .name = "Весы ВЛ-120", .documents = {}});
  add_employee({.fid = 5201, .name = "Иванова Анна Петровна", .absences = {}});
  add_record({.kind = "verification",
              .id = 1,
              .fid = 4101,
              .nsvid = "С-ВЯ/15-01-2024/2002",
              .v_start = "15.01.2024",
              .v_end = "14.01.2025",
              .reason = json::Value()});
  // Here fid is a text, while the record before has a number, so a client meets both forms; the
  // absence reasons below, 1 and "2", differ in the same way.
  add_record({.kind = "verification",
              .id = 2,
              .fid = "4102",
              .nsvid = "С-ВЯ/20-02-2024/3003",
              .v_start = "20.02.2024",
              .v_end = "19.02.2025",
              .reason = json::Value()});
  // Ids count separately for each kind, so this does not replace the verification with id 1.
  add_record({.kind = "vocation",
              .id = 1,
              .fid = 5201,
              .nsvid = "",
              .v_start = "01.07.2024",
              .v_end = "14.07.2024",
              .reason = 1});
  add_record({.kind = "vocation",
              .id = 2,
              .fid = 5201,
              .nsvid = "",
              .v_start = "02.09.2024",
              .v_end = "06.09.2024",
              .reason = "2"});
}

// An instrument with the same fid is replaced, documents included, and the new one goes to the end
// of the list.
void LabSim::add_instrument(SimInstrument instrument) {
  std::lock_guard lock(mu_);
  std::erase_if(instruments_, [&](const SimInstrument& i) { return i.fid == instrument.fid; });
  instruments_.push_back(std::move(instrument));
}

// Replaces by fid like add_instrument, so the employee's earlier absences are gone unless the new
// value brings them.
void LabSim::add_employee(SimEmployee employee) {
  std::lock_guard lock(mu_);
  std::erase_if(employees_, [&](const SimEmployee& e) { return e.fid == employee.fid; });
  employees_.push_back(std::move(employee));
}

// Kind and id together identify a record. A replaced one keeps its place in the list but takes
// everything else from the new value, its saved mark included.
void LabSim::add_record(SimRecord record) {
  std::lock_guard lock(mu_);
  auto same = std::ranges::find_if(
      records_, [&](const SimRecord& r) { return r.kind == record.kind && r.id == record.id; });
  if (same != records_.end()) {
    *same = std::move(record);
  } else {
    records_.push_back(std::move(record));
  }
}

// Returns a copy made under the lock, so the caller can go through it while requests change the
// list.
std::vector<SimInstrument> LabSim::instruments() const {
  std::lock_guard lock(mu_);
  return instruments_;
}

std::vector<SimEmployee> LabSim::employees() const {
  std::lock_guard lock(mu_);
  return employees_;
}

std::vector<SimRecord> LabSim::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// The forms are in order of arrival, each with its request path and the unparsed text of its
// "json" field.
std::vector<SimFormSave> LabSim::form_saves() const {
  std::lock_guard lock(mu_);
  return form_saves_;
}

// One lock covers all three lists, so they show the same moment. The members are read directly
// because records(), instruments() and employees() take mu_ themselves.
json::Value LabSim::records_state() const {
  std::lock_guard lock(mu_);
  json::Value records = json::Array{};
  for (const SimRecord& r : records_) {
    records.push(object_of({{"kind", r.kind},
                            {"id", r.id},
                            {"key", r.kind + "-" + std::to_string(r.id)},
                            {"fid", r.fid},
                            {"nsvid", r.nsvid},
                            {"vStart", r.v_start},
                            {"vEnd", r.v_end},
                            {"reason", r.reason},
                            {"saved", r.saved}}));
  }
  json::Value instruments = json::Array{};
  for (const SimInstrument& i : instruments_) {
    json::Value docs = json::Array{};
    for (const SimDocument& d : i.documents) {
      docs.push(object_of({{"id", d.id},
                           {"type", d.type},
                           {"number", d.number},
                           {"date", d.date},
                           {"endDate", d.end_date}}));
    }
    instruments.push(object_of({{"fid", i.fid}, {"name", i.name}, {"documents", docs}}));
  }
  json::Value employees = json::Array{};
  for (const SimEmployee& e : employees_) {
    json::Value absences = json::Array{};
    for (const SimAbsence& a : e.absences) {
      absences.push(
          object_of({{"id", a.id}, {"from", a.from}, {"to", a.to}, {"reason", a.reason}}));
    }
    employees.push(object_of({{"fid", e.fid}, {"name", e.name}, {"absences", absences}}));
  }
  return object_of({{"records", records}, {"instruments", instruments}, {"employees", employees}});
}

// Expects an action that starts with "get_" or "save_", which sync_action has checked before
// calling it.
LabSim::Answer LabSim::record_action(const json::Value& request) {
  const std::string action = json::text_of(request, "action");
  const bool get = action.starts_with("get_");
  // Cuts the prefix and the last letter: "get_verifications" has 17 characters, and 12 from
  // position 4 give "verification"; "save_vocations" has 14, and 8 from position 5 give
  // "vocation". For a bare "get_" the length wraps around, but the start is the end of the text
  // and the result is empty.
  const std::string kind = action.substr(get ? 4 : 5, action.size() - (get ? 5 : 6));
  auto refuse = [](std::string_view text) {
    return Answer{200, json::write(object_of({{"ok", false}, {"error", text}})), kJson};
  };
  // The last letter was cut off unseen, so it is tested here; "get_vocationx" would pass
  // otherwise.
  if (!action.ends_with("s") || (kind != "verification" && kind != "vocation")) {
    return {400, json::write(object_of({{"ok", false}, {"error", "Неизвестное действие"}})), kJson};
  }
  std::lock_guard lock(mu_);
  if (get) {
    const json::Array* list = request.get("list").if_array();
    if (!list) return refuse("Нет списка записей");
    // Verifications come as a list, absences keyed by their id: the server
    // has answered in both forms over its versions.
    json::Value res =
        kind == "verification" ? json::Value(json::Array{}) : json::Value(json::Object{});
    for (const json::Value& wanted : *list) {
      const int64_t id = id_of(wanted);
      for (const SimRecord& r : records_) {
        // Id 0 is what id_of gives for an invalid entry and matches nothing. Ids without a record
        // are simply missing from the answer.
        if (r.kind != kind || r.id != id || id == 0) continue;
        if (res.is_array()) {
          res.push(record_json(r));
        } else {
          res.set(std::to_string(id), record_json(r));
        }
      }
    }
    return {200, json::write(object_of({{"ok", true}, {"res", res}})), kJson};
  }
  const int64_t id = id_of(request.get("id"));
  for (SimRecord& r : records_) {
    if (r.kind != kind || r.id != id || id == 0) continue;
    // Only the mark is set; the other members of the request are not stored.
    r.saved = true;
    return {200, json::write(object_of({{"ok", true}})), kJson};
  }
  return refuse("Запись не найдена");
}

// Adds the card and save routes to the FGIS server and the state route to both servers.
void LabSim::install_record_routes() {
  // Read the body first, then the account, as FGIS's other routes do.
  auto route = [this](std::string method, std::string_view prefix, auto fn) {
    // The handler keeps prefix as a view, which is valid because the prefixes passed below are
    // constants that live as long as the program.
    fgis_->route(std::move(method), std::string(prefix) + "*",
                 [this, prefix, fn](HttpExchange& ex) {
                   log_line("fgis", ex);
                   const std::string body = ex.body(4 << 20);
                   if (!fgis_account(ex)) return ex.respond_json(401, error_body("unauthorized"));
                   // The rest of the path is the id; anything but a canonical positive number
                   // becomes 0, which each handler refuses next to its lookup.
                   const int64_t fid = id_of(ex.path().substr(prefix.size()));
                   fn(ex, fid, body);
                 });
  };

  route("GET", kInstrumentCard, [this](HttpExchange& ex, int64_t fid, const std::string&) {
    std::lock_guard lock(mu_);
    auto i = std::ranges::find(instruments_, fid, &SimInstrument::fid);
    if (i == instruments_.end() || fid == 0) {
      return ex.respond_json(404, error_body("Средство измерений не найдено"));
    }
    // Answered while the lock is held, because i points into instruments_.
    ex.respond_json(
        200, object_of({{"equipment", object_of({{"data", json::Array{instrument_card(*i)}}})}}));
  });

  route("POST", kInstrumentSave, [this](HttpExchange& ex, int64_t fid, const std::string& body) {
    const auto field = form_field(body, ex.header("Content-Type"), "json");
    // A missing field is turned into a failed result, so it and broken JSON are both caught by the
    // one test below.
    const auto input = field ? json::parse(*field) : Result<json::Value>(fail("no json field"));
    if (!input) return ex.respond_json(400, error_body("Нет поля json"));
    std::lock_guard lock(mu_);
    // Stored before the checks, so that a refused form can be seen in form_saves() as well.
    form_saves_.push_back({ex.path(), *field});
    auto i = std::ranges::find(instruments_, fid, &SimInstrument::fid);
    if (i == instruments_.end() || fid == 0) {
      return ex.respond_json(404, error_body("Средство измерений не найдено"));
    }
    const json::Value& equipment = input->get("equipment");
    // Exactly one equipment is accepted; otherwise form is a null value and the id test below
    // refuses it. The conditional yields a temporary, which the reference keeps alive.
    const json::Value& form =
        equipment.is_array() && equipment.size() == 1 ? equipment.as_array()[0] : json::Value();
    // The id inside the form has to agree with the one in the path, so the form of another card
    // cannot overwrite this one.
    if (id_of(form.get("id")) != fid || json::text_of(form, "alias") != "equipment") {
      return ex.respond_json(200, verdict(false, "Форма не относится к этой карточке"));
    }
    const json::Value& value = form.get("value");
    // Saving a form is saving the whole card: a field left out would be
    // emptied, so FGIS's own page always sends every one of them.
    for (std::string_view name : kCardFields) {
      // For "note" the alias must be "equipment-0-note". Only its presence counts: the field's
      // value is neither checked nor stored.
      if (json::text_of(value.get(name), "alias") != "equipment-0-" + std::string(name)) {
        return ex.respond_json(200, verdict(false, "Не заполнено поле " + std::string(name)));
      }
    }
    const json::Value& listed = value.get("checkDocuments").get("value");
    if (!listed.is_array()) return ex.respond_json(200, verdict(false, "Нет документов о поверке"));
    // The documents of the form become the card's: those left out are
    // deleted, an id of -1 is a new one.
    std::vector<SimDocument> next;
    // New documents are numbered above the highest id on any card, and from 7001 when there are
    // none; with 7001 taken, the next is 7002.
    int64_t next_id = 7001;
    for (const SimInstrument& other : instruments_) {
      for (const SimDocument& d : other.documents) next_id = std::max(next_id, d.id + 1);
    }
    for (const json::Value& entry : listed.as_array()) {
      const json::Value& v = entry.get("value");
      SimDocument d{.id = 0,
                    .type = text_value(v.get("docType")),
                    .number = text_value(v.get("docNumber")),
                    .date = text_value(v.get("docDate")),
                    .end_date = text_value(v.get("docEndDate"))};
      // An id that is neither -1 nor a canonical number becomes 0 and is refused by the next test.
      d.id = json::text_of(entry, "id") == "-1" ? next_id++ : id_of(entry.get("id"));
      // An unreadable end date counts as 0 and is thus before any start, so one comparison covers
      // both cases. 10.01.2023 to 09.01.2024 compares 20240109 with 20230110 and passes.
      if (d.id == 0 || d.number.empty() || day_number(d.date) == 0 ||
          day_number(d.end_date) < day_number(d.date)) {
        return ex.respond_json(200, verdict(false, "Некорректный документ о поверке"));
      }
      // Numbers must be unique within the form; the card's old documents do not matter, since this
      // list replaces them.
      for (const SimDocument& seen : next) {
        if (seen.number == d.number) {
          return ex.respond_json(
              200, verdict(false, "Документ с номером " + d.number + " уже есть в карточке"));
        }
      }
      next.push_back(std::move(d));
    }
    // The first change to the card: any refusal above has left the old documents in place.
    i->documents = std::move(next);
    ex.respond_json(200, verdict(true, "Карточка сохранена"));
  });

  route("GET", kEmployeeCard, [this](HttpExchange& ex, int64_t fid, const std::string&) {
    std::lock_guard lock(mu_);
    auto e = std::ranges::find(employees_, fid, &SimEmployee::fid);
    if (e == employees_.end() || fid == 0) {
      return ex.respond_json(404, error_body("Сотрудник не найден"));
    }
    // The card carries no absences; those stored on the employee show up in records_state().
    ex.respond_json(200, object_of({{"employee", object_of({{"id", e->fid}, {"name", e->name}})}}));
  });

  route("GET", kAbsenceWizard, [this](HttpExchange& ex, int64_t fid, const std::string&) {
    std::lock_guard lock(mu_);
    // An unknown employee is reported here with HTTP 200 and "error" true, unlike the card route,
    // which answers 404.
    if (std::ranges::find(employees_, fid, &SimEmployee::fid) == employees_.end() || fid == 0) {
      return ex.respond_json(200, object_of({{"error", true}}));
    }
    ex.respond_json(
        200, object_of({{"error", false},
                        {"fields", json::Array{"absenceDateFrom", "absenceDateTo", "reasonAbsence",
                                               "absenceReasonFile"}}}));
  });

  route("POST", kEmployeeSave, [this](HttpExchange& ex, int64_t fid, const std::string& body) {
    const auto field = form_field(body, ex.header("Content-Type"), "json");
    const auto input = field ? json::parse(*field) : Result<json::Value>(fail("no json field"));
    if (!input) return ex.respond_json(400, error_body("Нет поля json"));
    std::lock_guard lock(mu_);
    form_saves_.push_back({ex.path(), *field});
    auto e = std::ranges::find(employees_, fid, &SimEmployee::fid);
    if (e == employees_.end() || fid == 0) {
      return ex.respond_json(404, error_body("Сотрудник не найден"));
    }
    const json::Value& list = input->get("absence");
    // One form adds one absence. With none or several, entry is a null value and the id test below
    // refuses it.
    const json::Value& entry =
        list.is_array() && list.size() == 1 ? list.as_array()[0] : json::Value();
    const json::Value& v = entry.get("value");
    // A missing or unreadable reason becomes 0, which lies outside the accepted range.
    SimAbsence a{.id = 0,
                 .from = text_value(v.get("absenceDateFrom")),
                 .to = text_value(v.get("absenceDateTo")),
                 .reason = v.get("reasonAbsence").get("value").to_int64().value_or(0)};
    // Only new absences, with id -1, are taken. As with documents, an unreadable end date counts
    // as 0 and fails the comparison.
    if (json::text_of(entry, "id") != "-1" || day_number(a.from) == 0 ||
        day_number(a.to) < day_number(a.from)) {
      return ex.respond_json(200, verdict(false, "Некорректный период отсутствия"));
    }
    if (a.reason < 1 || a.reason > kMaxReason) {
      return ex.respond_json(200, verdict(false, "Неизвестная причина отсутствия"));
    }
    for (const SimAbsence& other : e->absences) {
      // Both ends belong to a period: after 01.07.2024 to 14.07.2024, one starting on 14.07.2024
      // is refused and one starting on 15.07.2024 fits.
      if (day_number(a.from) <= day_number(other.to) &&
          day_number(other.from) <= day_number(a.to)) {
        return ex.respond_json(200, verdict(false, "Период пересекается с другим отсутствием"));
      }
    }
    // An employee's first absence gets 8001 and the second 8002. The count is kept for each
    // employee, so the same id can occur at two of them.
    a.id = 8001 + static_cast<int64_t>(e->absences.size());
    e->absences.push_back(std::move(a));
    // Not built with verdict(), because this answer carries an additional "ok" member.
    ex.respond_json(200, object_of({{"error", false},
                                    {"ok", true},
                                    {"data", object_of({{"status", "success"},
                                                        {"caption", "Отсутствие добавлено"}})}}));
  });

  // These routes bypass the wrapper above, so they ask for no account and write no log line;
  // either server returns the same state.
  for (HttpServer* server : {fgis_.get(), lab_.get()}) {
    server->route("GET", "/_sim/records",
                  [this](HttpExchange& ex) { ex.respond_json(200, records_state()); });
  }
}

}  // namespace orvane::fakes
