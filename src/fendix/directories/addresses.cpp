// "updateAddress": the lab server's addresses resolved in the FGIS address
// register and saved back on the lab server.
#include <time.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "fendix/directories/directories.h"
#include "fendix/directories/internal/directory_values.h"
#include "fendix/directories/internal/fias_address.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

constexpr std::string_view kAddressSyncPath = "laboratory/fgis/sync";
constexpr std::string_view kObjectsPath = "nsi/api/fiasAddrobj/get";
constexpr std::string_view kHousesPath = "nsi/api/fiasHouse/get";
constexpr std::string_view kNoAddresses = "Не удалось получить информацию по адресам";
// Used as a request limit to get a whole list in one reply; nothing here asks for further pages.
constexpr int64_t kAll = 999999999;

json::Value filter(std::string_view name, std::string_view operation, json::Value value) {
  return json::Object{{"name", name}, {"operation", operation}, {"value", std::move(value)}};
}

json::Value object_fields() {
  return json::Array{"id",        "offname",    "actStatus", "aolevel", "parentId",
                     "shortname", "regionCode", "masterId",  "postcode"};
}

// Shared by the object and house queries. A reply counts as failed when "items" isn't an array or
// either error member is truthy, even if rows came along. An empty array is a success, meaning
// that nothing matched.
Result<json::Value> fias_list(Session& session, const Context& ctx, std::string_view path,
                              const json::Value& input) {
  const json::Value reply = ORVANE_TRY(session.fgis(ctx, "POST", path, &input));
  const json::Value* items = reply.find("items");
  if (!items || !items->is_array() || directory_truthy(reply.get("error")) ||
      directory_truthy(reply.get("tlError"))) {
    return fail("Не удалось получить сведения об адресах из ФГИС");
  }
  return *items;
}

// Both lambdas hold session and ctx by reference, so the lookup must not outlive the
// update_addresses() call it is made for.
FiasLookup session_lookup(Session& session, const Context& ctx) {
  FiasLookup lookup;
  lookup.find_object = [&session, &ctx](int level, const json::Value& parent,
                                        const json::Value& wanted,
                                        const json::Value& columns) -> Result<json::Value> {
    json::Value input = json::Object{};
    // Narrows the request to active objects of one level under one parent. The wanted value isn't
    // sent as a condition: fias_match() applies it to the returned rows, at most 200 being asked
    // for.
    input.set("attrs", json::Array{filter("aolevel", "=", level),
                                   filter("parentId", "in", json::Array{parent}),
                                   filter("actStatus", "in", json::Array{1})});
    input.set("fields", object_fields());
    input.set("limit", 200);
    input.set("sort", "offname");
    input.set("columns", columns);
    const json::Value rows = ORVANE_TRY(fias_list(session, ctx, kObjectsPath, input));
    return fias_match(rows, wanted);
  };
  lookup.houses = [&session, &ctx](const json::Value& parent,
                                   const std::string& date) -> Result<json::Value> {
    json::Value input = json::Object{};
    // Selects houses under the parent whose validity covers the date: the start may not be later
    // than it, nor the end earlier.
    input.set("attrs",
              json::Array{filter("parentId", "in", json::Array{parent}),
                          filter("startDate", "between", json::Array{"01.01.0001", date}),
                          filter("endDate", "between", json::Array{date, "01.01.2999"})});
    input.set("limit", kAll);
    return fias_list(session, ctx, kHousesPath, input);
  };
  return lookup;
}

// The register's validity dates are the user's calendar day, by the command's
// clock so that tests can set the day.
std::string today(const Context& ctx) {
  const time_t now = std::chrono::system_clock::to_time_t(ctx.clock()->wall_now());
  tm local{};
  // localtime_r fills the caller's own struct, so other threads converting times can't disturb it.
  // The result, such as "2024-03-09", takes 11 bytes with its terminator and fits buf.
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}


}  // namespace

// Collects the ids, fetches their addresses from the lab server, resolves them one by one against
// the register and saves all results in a single request. An error before that request ends the
// command with nothing saved, though progress messages may already have been emitted.
Result<void> update_addresses(Session& session, const Context& ctx, const json::Value& cmd,
                              const Emit& emit) {
  std::vector<std::string> keys;
  json::Value request_list = json::Object{};
  if (const json::Array* items = cmd.get("list").if_array()) {
    for (const json::Value& item : *items) {
      // Entries without a positive id are skipped silently. request_list doubles as the set of ids
      // already seen, while keys keeps the order of the page: ids 5, 5, 7 leave 5 and 7, with the
      // first item kept for 5.
      const auto id = directory_positive_id(item);
      if (!id) continue;
      std::string key = std::to_string(*id);
      if (request_list.find(key)) continue;
      request_list.set(key, item);
      keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) return fail("Не передан список адресов");

  const json::Value mess_id = cmd.get("messID");
  // Every progress call edits the same message on the page, found by the messID that came with the
  // command.
  auto progress = [&](json::Object members) {
    json::Value m = json::Object{{"cmd", "editMessage"}, {"messID", mess_id}};
    for (json::Member& member : members) m.set(member.key, std::move(member.value));
    emit(std::move(m));
  };
  progress({{"mess", "Подготовка ... "}});

  json::Value ask = json::Object{{"action", "get_address"}, {"list", request_list}};
  const json::Value sources = ORVANE_TRY(session.orvane(ctx, kAddressSyncPath, &ask));
  const json::Value& res = sources.get("res");
  // An empty "res" is refused here too, so the percentage below never divides by zero.
  if (!directory_truthy(sources.get("ok")) || !res.is_object() || res.size() == 0) {
    return fail(std::string(kNoAddresses));
  }

  const json::Value empty = json::Object{};
  json::Value country = ORVANE_TRY(session.fgis(ctx, "POST", "nsi/api/oksm/643/get", &empty));
  if (!directory_truthy(country.get("id")) || directory_truthy(country.get("error")) ||
      directory_truthy(country.get("tlError"))) {
    return fail("Не удалось получить сведения о стране из ФГИС");
  }
  country.set("id", json::text_of(country, "id"));

  json::Value all_regions = json::Object{};
  // The top level of the register, with no parent given. It is fetched once before the loop and
  // shared by all addresses.
  all_regions.set("attrs", json::Array{filter("aolevel", "=", 1),
                                       filter("parentId", "in", json::Array{}),
                                       filter("actStatus", "in", json::Array{1}),
                                       filter("offname", "like", "")});
  all_regions.set("fields", object_fields());
  all_regions.set("limit", kAll);
  all_regions.set("sort", "offname");
  const json::Value regions = ORVANE_TRY(fias_list(session, ctx, kObjectsPath, all_regions));

  // Taken once, so a run that passes midnight still judges all addresses by the same day.
  const std::string date = today(ctx);
  const FiasLookup lookup = session_lookup(session, ctx);
  // Progress counts against what the lab server returned, not what was asked for: with three ids
  // sent and two returned, the first result shows 1 of 2.
  const auto size = static_cast<int64_t>(res.size());
  json::Value data = json::Object{};
  int64_t resolved = 0;
  // Addresses the page asked for that the lab server did not hand out: they
  // are not checked, and the user is told which.
  std::vector<std::string> missing;
  for (const std::string& key : keys) {
    const json::Value* item = res.find(key);
    if (!item) {
      missing.push_back(key);
      continue;
    }
    // One address that ends in an error stops the whole command, and results gathered so far are
    // dropped with data.
    const FiasAddressResult result =
        ORVANE_TRY(fias_resolve_address(lookup, *item, country, regions, date));
    data.set(key, result.to_json());
    ++resolved;
    progress({{"mess", textf("Готово %d из %d", resolved, size)},
              {"proc", directory_percent(resolved, size)}});
  }
  // Reached when the reply had entries but none under a requested id; there is nothing to save
  // then.
  if (resolved == 0) return fail(std::string(kNoAddresses));

  progress({{"mess", textf("Готово %d из %d. Запись данных", resolved, size)}});
  json::Value save = json::Object{{"action", "save_address"}, {"data", std::move(data)}};
  const json::Value saved = ORVANE_TRY(session.orvane(ctx, kAddressSyncPath, &save));
  const json::Value& saved_res = saved.get("res");
  // Stricter than the test on the first reply: "ok" has to be the JSON value true, so a truthy 1
  // or "yes" counts as not saved.
  if (saved.get("ok") != json::Value(true) || !directory_truthy(saved_res)) {
    return fail("КЛАДР по ФГИС не обновлен");
  }

  emit(json::Object{{"cmd", "updAddress"}, {"list", saved_res}});
  std::string done = "Завершено";
  if (!missing.empty()) {
    // Missing addresses don't fail the command. With ids 12 and 15 absent, the closing message
    // ends in "12, 15".
    done += ". Orvane не вернул адреса: ";
    for (size_t i = 0; i < missing.size(); ++i) done += (i ? ", " : "") + missing[i];
  }
  json::Value finish =
      json::Object{{"cmd", "editMessage"},
                   {"messID", mess_id},
                   {"mess", done},
                   {"proc", 100},
                   {"ico", "fas fa-check-circle fa-lg"}};
  // When the protocol is to be sent next, the message carries nextFunc and no "hide"; otherwise it
  // gets "hide" and no follow-up.
  if (cmd.get("next") == json::Value("sendProt")) {
    finish.set("nextFunc", "sendProt");
  } else {
    finish.set("hide", 5000);
  }
  emit(std::move(finish));
  return ok();
}

}  // namespace orvane::fendix
