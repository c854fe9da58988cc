// The directory commands on both sides: FGIS's staff and instrument
// directories, instrument cards and address register, and the lab server's
// "importsi" and its "get_address"/"save_address" actions.
#include <algorithm>

#include "fakes/labsim.h"
#include "fakes/labsim_json.h"

namespace orvane::fakes {
namespace {

using sim::error_body;
using sim::id_of;
using sim::object_of;

// The trailing slash matters: the handler cuts this prefix off the path, and what is left is the
// showcase id. The instrument card prefix below works the same way, leaving the FGIS id.
constexpr std::string_view kInstrumentList = "/development/api/equipments/protocol/";
// No trailing slash here, because the lab comes in the query string and not in the path.
constexpr std::string_view kEmployeeList = "/development/api/employees/protocol/get";
constexpr std::string_view kInstrumentDetails = "/development/equipments/details/";

using sim::kJson;

// A small part of the address register: Moscow with one street and house,
// and the Moscow region with a district, a settlement FGIS does not know and
// a street.
constexpr std::string_view kMoscow = "0c5b2444-70a0-4932-980c-b4dc0d3f02b5";
constexpr std::string_view kTverskaya = "a7e5f1b2-0001-4c1e-9a55-000000000001";
constexpr std::string_view kHouse = "b8f6a2c3-0002-4d2f-8b66-000000000002";
constexpr std::string_view kMoscowRegion = "29251dcf-00a1-4e34-98d4-5c47484a36d4";
constexpr std::string_view kDistrict = "c9a7b3d4-0003-4e3a-9c77-000000000003";

// An empty `parent` is written as null, and that null is what the address search uses to recognise
// an object at the top of the register. `masterId` repeats `id`.
json::Value fias_object(std::string_view id, std::string_view name, std::string_view type,
                        int level, std::string_view parent, std::string_view region_code) {
  return object_of({{"id", id},
                    {"offname", name},
                    {"actStatus", 1},
                    {"aolevel", level},
                    {"parentId", parent.empty() ? json::Value() : json::Value(parent)},
                    {"shortname", type},
                    {"regionCode", region_code},
                    {"masterId", id},
                    {"postcode", json::Value()}});
}

// Built afresh on each call, parents linked by id: the street hangs from Moscow, the district from
// the Moscow region. The settlement and street of address 503 must stay out of this list, or that
// address would stop being the unknown one.
std::vector<json::Value> fias_objects() {
  return {fias_object(kMoscowRegion, "Московская", "обл", 1, "", "50"),
          fias_object(kMoscow, "Москва", "г", 1, "", "77"),
          fias_object(kTverskaya, "Тверская", "ул", 7, kMoscow, "77"),
          fias_object(kDistrict, "Одинцовский", "р-н", 3, kMoscowRegion, "50")};
}

// The only house in the register, a child of the Tverskaya street. Its id and postcode must agree
// with what seed_addresses() gives address 501.
json::Value fias_house() {
  return object_of({{"id", kHouse},
                    {"parentId", kTverskaya},
                    {"name", "1"},
                    {"postcode", "125009"},
                    {"startDate", "01.01.2000"},
                    {"endDate", "01.01.2999"}});
}

// Puts an address into the nested form that "get_address" hands out. A part that does not apply is
// passed as an empty string and stays in the object as such; `street` and `house` are taken as
// ready objects, an empty one meaning that there is no such part.
json::Value address_source(std::string_view region, std::string_view area, std::string_view city,
                           std::string_view settlement_id, std::string_view settlement_type,
                           std::string_view settlement, json::Value street, json::Value house) {
  return object_of({{"city", object_of({{"region_fias_id", region},
                                        {"area_fias_id", area},
                                        {"city_fias_id", city},
                                        {"settlement_fias_id", settlement_id},
                                        {"settlement_type", settlement_type},
                                        {"settlement", settlement}})},
                    {"street", std::move(street)},
                    {"house", std::move(house)}});
}

// The first value of `filter` named `name` among a FIAS request's "attrs".
const json::Value* attr(const json::Value& request, std::string_view name) {
  // The result points into `request`, so it must not outlive it. Null means that there is no
  // "attrs" array or no such filter, and each caller has to allow for that.
  const json::Array* attrs = request.get("attrs").if_array();
  if (!attrs) return nullptr;
  for (const json::Value& a : *attrs) {
    if (json::text_of(a, "name") == name) return a.find("value");
  }
  return nullptr;
}

// Compares by text, so the number 7 and the string "7" are equal. A missing filter or one that is
// not an array matches nothing, rather than everything.
bool in_list(const json::Value* list, const json::Value& value) {
  if (!list || !list->is_array()) return false;
  for (const json::Value& v : list->as_array()) {
    if (json::text_of(v) == json::text_of(value)) return true;
  }
  return false;
}

// A row depends on its index alone, so the list and the card agree without any row being stored.
// The id and factory number are unique, while the name and register number repeat: indexes 0 and
// 900 both give "МП-100", indexes 0 and 90 both end in "-10".
json::Value instrument_row_json(int64_t index) {
  const int64_t fid = kSimFirstInstrument + index;
  return object_of({{"id", fid},
                    {"name", "Манометр показывающий МП-" + std::to_string(100 + index % 900)},
                    {"type", "Средство измерений"},
                    {"factoryNumber", "ЗН-" + std::to_string(fid)},
                    {"regNumber", "12345-" + std::to_string(10 + index % 90)},
                    {"status", "В эксплуатации"},
                    {"validTo", "31.12.2026"}});
}

}  // namespace

// Gives callers outside this file the very text the directory route sends for one row, without the
// separating comma.
std::string sim_instrument_row(int64_t index) { return json::write(instrument_row_json(index)); }

// Replaces the whole configuration, including the rejected ids. To change one field, start from a
// copy taken with directories(), as the control route does.
void LabSim::set_directories(SimDirectories directories) {
  std::lock_guard lock(mu_);
  directories_ = std::move(directories);
}

// Returns a copy, so handlers can work on it with the lock released. `mu_` is not recursive: code
// that already holds it must read `directories_` directly.
SimDirectories LabSim::directories() const {
  std::lock_guard lock(mu_);
  return directories_;
}

std::map<int64_t, SimImported> LabSim::imported() const {
  std::lock_guard lock(mu_);
  return imported_;
}

// The key has to be the plain decimal text of the address id, such as "501", because "get_address"
// rebuilds it from the number it is asked for. An existing address with that key is replaced.
void LabSim::add_address(std::string key, json::Value source) {
  std::lock_guard lock(mu_);
  addresses_[std::move(key)] = std::move(source);
}

std::map<std::string, json::Value> LabSim::saved_addresses() const {
  std::lock_guard lock(mu_);
  return saved_addresses_;
}

// Reads the members directly, since calling imported() or directories() here would lock `mu_` a
// second time. The result starts from an explicit empty array and object, so that with nothing
// imported or saved the reply still has [] and {}.
json::Value LabSim::directories_state() const {
  std::lock_guard lock(mu_);
  json::Value imported = json::Array{};
  for (const auto& [fid, i] : imported_) {
    imported.push(object_of({{"fid", fid},
                             {"localId", i.local_id},
                             {"title", i.title},
                             {"operationId", i.operation_id}}));
  }
  json::Value saved = json::Object{};
  for (const auto& [key, value] : saved_addresses_) saved.set(key, value);
  return object_of({{"instruments", directories_.instruments},
                    {"employees", directories_.employees},
                    {"imported", imported},
                    {"addresses", saved}});
}

// Each add_address() takes `mu_` itself, so this must be called without the lock. The three cases
// differ in how far a lookup gets: 501 resolves down to its house, 502 has no street to look up,
// and 503 stops below its district.
void LabSim::seed_addresses() {
  // 501: a house in Moscow that the register knows, with its postcode.
  add_address("501", address_source(kMoscow, "", kMoscow, "", "", "",
                                    object_of({{"street", "Тверская"},
                                               {"street_fias_id", kTverskaya},
                                               {"street_with_type", "ул Тверская"}}),
                                    object_of({{"house_fias_id", kHouse},
                                               {"house_type_full", "дом"},
                                               {"house", "1"},
                                               {"postal_code", "125009"}})));
  // 502: written by hand, never looked up.
  add_address("502", address_source(kMoscow, "", kMoscow, "", "", "", json::Object{},
                                    object_of({{"uni_address", "Тверская ул., владение 7"}})));
  // 503: a settlement of a district that the register does not know.
  add_address("503",
              address_source(kMoscowRegion, kDistrict, "", "d0b8c4e5-0004-4f4b-8d88-000000000004",
                             "п", "Лесной",
                             object_of({{"street", "Садовая"},
                                        {"street_fias_id", "e1c9d5f6-0005-405c-9e99-000000000005"},
                                        {"street_with_type", "ул Садовая"}}),
                             object_of({{"house_type_full", "дом"},
                                        {"house", "5"},
                                        {"postal_code", "143000"}})));
}

// Builds the reply under the lock but leaves sending to the caller, which keeps `mu_` from being
// held across I/O. Anything but "get_address" is handled as a save, so the caller must pass on
// just these two actions.
LabSim::Answer LabSim::address_action(const json::Value& request) {
  const std::string action = json::text_of(request, "action");
  std::lock_guard lock(mu_);
  json::Value res = json::Object{};
  if (action == "get_address") {
    const json::Object* list = request.get("list").if_object();
    // A malformed request is reported inside the body, with "ok" false under status 200, so a
    // client has to look at "ok" and not at the status alone.
    if (!list) return {200, json::write(object_of({{"ok", false}, {"error", "Нет списка"}})), kJson};
    for (const json::Member& m : *list) {
      const std::string key = std::to_string(id_of(m.value));
      // The member's key and its value must name the same address: {"501": 501} is answered,
      // {"501": 502} is left out. Ids that are not known are left out too, so "ok" can be true
      // with an empty "res".
      if (auto it = addresses_.find(key); it != addresses_.end() && key == m.key) {
        res.set(key, it->second);
      }
    }
    return {200, json::write(object_of({{"ok", true}, {"res", res}})), kJson};
  }
  const json::Object* data = request.get("data").if_object();
  if (!data) return {200, json::write(object_of({{"ok", false}, {"error", "Нет данных"}})), kJson};
  for (const json::Member& m : *data) {
    // A result for an address that was never added is dropped without an error, and its key is
    // absent from "res".
    if (!addresses_.contains(m.key)) continue;
    // The whole result is kept for saved_addresses(), a later save replacing an earlier one, while
    // the answer repeats just two of its fields. The source in `addresses_` stays as it was.
    saved_addresses_[m.key] = m.value;
    res.set(m.key, object_of({{"id", id_of(json::Value(m.key))},
                              {"fullAddress", m.value.get("fullAddress")},
                              {"actual", m.value.get("actual")}}));
  }
  return {200, json::write(object_of({{"ok", true}, {"res", res}})), kJson};
}

// Both servers must exist before this runs. The handlers keep `this` and take the state afresh for
// each request, so changes made by a test show in the next answer.
void LabSim::install_directory_routes() {
  // FGIS routes read the body first, then the account, as FGIS's others do.
  auto fgis_get = [this](std::string_view prefix, auto fn) {
    fgis_->route("GET", std::string(prefix) + "*", [this, fn](HttpExchange& ex) {
      log_line("fgis", ex);
      ex.discard();
      if (!fgis_account(ex)) return ex.respond_json(401, error_body("unauthorized"));
      fn(ex);
    });
  };
  auto fgis_post = [this](std::string path, auto fn) {
    // The parse result is checked only after the account, so a malformed body without a valid
    // token gets 401, not 400. `fn` can therefore rely on a JSON object and a known account.
    fgis_->route("POST", std::move(path), [this, fn](HttpExchange& ex) {
      log_line("fgis", ex);
      auto request = json::parse(ex.body(1 << 20));
      if (!fgis_account(ex)) return ex.respond_json(401, error_body("unauthorized"));
      if (!request || !request->is_object()) return ex.respond_json(400, error_body("bad request"));
      fn(ex, *request);
    });
  };
  // Checks that some lab in the simulator has this showcase id, not that the calling account may
  // act for it. labs() locks `mu_`, so this must be called without the lock.
  auto known_lab = [this](std::string_view showcase) {
    for (const SimLab& lab : labs()) {
      if (std::ranges::find(lab.showcase_ids, showcase) != lab.showcase_ids.end()) return true;
    }
    return false;
  };

  // The instrument directory is written as it is sent, row by row, so that
  // a directory of any size passes through the simulator with flat memory.
  fgis_get(kInstrumentList, [this, known_lab](HttpExchange& ex) {
    const std::string showcase = ex.path().substr(kInstrumentList.size());
    // Refusal comes with status 200 and an object where a list is expected; the client has to tell
    // them apart by shape.
    if (!known_lab(showcase)) return ex.respond_json(200, object_of({{"error", "Нет доступа"}}));
    // The count is read once, so a change of configuration during a long reply cannot alter the
    // list being sent.
    const int64_t n = directories().instruments;
    // The length is not known in advance, hence no size is given. When this or a later write
    // fails, the handler just stops.
    if (!ex.begin(200, kJson, std::nullopt)) return;
    std::string chunk = "[";
    for (int64_t i = 0; i < n; ++i) {
      // The comma goes before every row but the first, so no trailing comma can appear and zero
      // rows give "[]".
      if (i > 0) chunk += ",";
      chunk += sim_instrument_row(i);
      // Rows are gathered into pieces of about 64 KiB, so memory use is bounded by that plus one
      // row, whatever the count.
      if (chunk.size() >= 64 * 1024) {
        if (!ex.write(chunk)) return;
        chunk.clear();
      }
    }
    chunk += "]";
    if (ex.write(chunk)) ex.end();
  });

  fgis_get(kEmployeeList, [this, known_lab](HttpExchange& ex) {
    const std::string query = ex.query();
    // The showcase is everything after "id=", so it has to be the only parameter. Any other query
    // becomes an empty id, which is then looked up like the rest.
    const std::string showcase = query.starts_with("id=") ? query.substr(3) : std::string();
    if (!known_lab(showcase)) return ex.respond_json(200, object_of({{"error", "Нет доступа"}}));
    json::Value rows = json::Array{};
    const int64_t n = directories().employees;
    // This list is built whole before it is sent, unlike the instruments. Ids start at
    // `kSimFirstEmployee`, while the names count from 1.
    for (int64_t i = 0; i < n; ++i) {
      rows.push(object_of({{"id", kSimFirstEmployee + i},
                           {"fio", "Сотрудник " + std::to_string(i + 1)},
                           {"position", "Инженер"},
                           {"snils", "000-000-000 0" + std::to_string(i % 10)}}));
    }
    ex.respond_json(200, rows);
  });

  fgis_get(kInstrumentDetails, [this](HttpExchange& ex) {
    const int64_t fid = id_of(json::Value(ex.path().substr(kInstrumentDetails.size())));
    const int64_t index = fid - kSimFirstInstrument;
    // Turns the id back into a row index. With 5 instruments, indexes 0 to 4 have a card and 5
    // gives 404, so lowering the count makes cards disappear as well.
    if (fid == 0 || index < 0 || index >= directories().instruments) {
      return ex.respond_json(404, error_body("not found"));
    }
    const json::Value row = instrument_row_json(index);
    json::Value table = object_of({{"factoryNumber", row.get("factoryNumber")},
                                   {"regNumber", row.get("regNumber")},
                                   {"type", row.get("type")},
                                   {"status", row.get("status")}});
    json::Value documents = json::Array{
        object_of({{"docType", "Свидетельство о поверке"},
                   {"docNumber", "С-" + std::to_string(fid)},
                   {"docEndDate", row.get("validTo")}})};
    // The two tabs differ in shape: "table" is an object of fields under "generalInfo" but an
    // array of rows under "documents".
    json::Value details = object_of(
        {{"head", object_of({{"content", object_of({{"title", row.get("name")}})}})},
         {"tabs", object_of({{"generalInfo", object_of({{"content", object_of({{"table", table}})}})},
                             {"documents",
                              object_of({{"content", object_of({{"table", documents}})}})}})}});
    ex.respond_json(200, object_of({{"error", false}, {"data", object_of({{"details", details}})}}));
  });

  lab_->route("POST", "/api/laboratory/fgis/importsi", [this](HttpExchange& ex) {
    log_line("lab", ex);
    auto request = json::parse(ex.body(16 << 20));
    if (!lab_signed_in(ex)) return ex.respond_json(401, error_body("session expired"));
    if (!request || !request->is_object()) return ex.respond_json(400, error_body("bad request"));
    const int64_t fid = id_of(request->get("id"));
    // The instrument id, its "data" object and a non-zero "alid" are all required. The text goes
    // into "mess" here, not "error" as in the address actions.
    if (fid == 0 || !request->get("data").is_object() || id_of(request->get("alid")) == 0) {
      return ex.respond_json(200, object_of({{"ok", false}, {"mess", "Неполные сведения об СИ"}}));
    }
    // A unique_lock, so that it can be released before each answer is sent.
    std::unique_lock lock(mu_);
    // Checked before the lookup, so an instrument that is rejected after having been imported is
    // refused as well. A refusal records nothing and uses up no local id.
    if (directories_.rejected.contains(fid)) {
      lock.unlock();
      return ex.respond_json(422, object_of({{"code", "FSA_IMPORT_REJECTED"},
                                             {"notCreated", true},
                                             {"mess", "СИ с таким заводским номером уже есть"}}));
    }
    // Makes a repeated import harmless. The first import of an instrument takes 4001 and answers
    // "existing" false; sending it again gives 4001 with "existing" true and keeps the first title
    // and operation id; the next new instrument takes 4002.
    auto [it, added] = imported_.try_emplace(fid);
    if (added) {
      it->second = SimImported{.local_id = next_equipment_id_++,
                               .title = json::text_of(request->get("title")),
                               .operation_id = json::text_of(*request, "operationId")};
    }
    // Copied while the lock is held, because the entry must not be read once other requests can
    // reach the map.
    const int64_t local = it->second.local_id;
    lock.unlock();
    ex.respond_json(200, object_of({{"ok", true}, {"id", local}, {"existing", !added}}));
  });

  // The answer is the same whatever the request asks, though the body must still be a JSON object
  // to get this far.
  fgis_post("/nsi/api/oksm/643/get", [](HttpExchange& ex, const json::Value&) {
    ex.respond_json(200, object_of({{"id", 643},
                                    {"code", "643"},
                                    {"shortName", "Россия"},
                                    {"fullName", "Российская Федерация"}}));
  });

  fgis_post("/nsi/api/fiasAddrobj/get", [](HttpExchange& ex, const json::Value& request) {
    const json::Value* level = attr(request, "aolevel");
    const json::Value* parents = attr(request, "parentId");
    json::Value items = json::Array{};
    for (const json::Value& o : fias_objects()) {
      // Without an "aolevel" filter objects of every level pass; the number 1 and the text "1"
      // mean the same.
      if (level && json::text_of(*level) != json::text_of(o, "aolevel")) continue;
      // An empty parent list asks for the objects at the top.
      const bool top = parents && parents->is_array() && parents->size() == 0;
      // Level 1 with an empty parent list gives Moscow and the Moscow region; level 7 with Moscow
      // as parent gives Tverskaya; the district as parent gives nothing, which is how address 503
      // fails to resolve. With no "parentId" filter at all, nothing matches.
      if (top ? !o.get("parentId").is_null() : !in_list(parents, o.get("parentId"))) continue;
      items.push(o);
    }
    const size_t total = items.size();
    ex.respond_json(200, object_of({{"items", items}, {"total", total}}));
  });

  fgis_post("/nsi/api/fiasHouse/get", [](HttpExchange& ex, const json::Value& request) {
    json::Value items = json::Array{};
    const json::Value house = fias_house();
    // An empty parent list has no special meaning here and finds no house; the street's id must be
    // in it.
    if (in_list(attr(request, "parentId"), house.get("parentId"))) items.push(house);
    const size_t total = items.size();
    ex.respond_json(200, object_of({{"items", items}, {"total", total}}));
  });

  // Registered on both listeners over the same state, so a test may use either. No account or
  // session is asked for.
  for (HttpServer* server : {fgis_.get(), lab_.get()}) {
    server->route("GET", "/_sim/directories",
                  [this](HttpExchange& ex) { ex.respond_json(200, directories_state()); });
    server->route("POST", "/_sim/directories", [this](HttpExchange& ex) {
      auto body = json::parse(ex.body(1 << 20));
      if (!body || !body->is_object()) return ex.respond_json(400, error_body("bad request"));
      // Starts from the current settings, so that fields left out of the request keep their
      // values.
      SimDirectories d = directories();
      // A negative count, or a value that is not a whole number, is ignored and the old count
      // stays; the request still succeeds.
      if (auto n = body->get("instruments").to_int64(); n && *n >= 0) d.instruments = *n;
      if (auto n = body->get("employees").to_int64(); n && *n >= 0) d.employees = *n;
      if (const json::Array* rejected = body->get("rejected").if_array()) {
        // The list given replaces the old one, so [] lifts all rejections, while leaving
        // "rejected" out keeps them.
        d.rejected.clear();
        for (const json::Value& v : *rejected) d.rejected.insert(id_of(v));
      }
      // Instruments already imported and addresses already saved are not touched by this. The
      // reply shows the new counts but not the rejected ids.
      set_directories(std::move(d));
      ex.respond_json(200, directories_state());
    });
  }
}

}  // namespace orvane::fakes
