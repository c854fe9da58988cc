// The import of FGIS instruments into the lab server.
#include <cmath>

#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "fendix/directories/directories.h"
#include "fendix/directories/internal/directory_values.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Copies chosen instruments from FGIS to the lab server, one at a time. Each row reads its card,
// builds a body from it and posts that; the outcome records whether the row failed, was never
// started, or may have been created despite the error. The outer loop settles the operation id,
// the list and the lab first, then reports progress and each result, and ends with a summary and a
// closing message. A failed row does not stop the rows after it, while cancellation does, and what
// was not reached is still recorded.
constexpr std::string_view kNoCard = "Не удалось получить сведения об СИ";
constexpr std::string_view kNotConfirmed = "Сервер не подтвердил импорт СИ";


// What the lab server made of an import it answered with an error status.
EquipmentImport refused_import(EquipmentImport result, const Error& error) {
  result.error = error;
  const HttpFailure* http = error.http();
  // With no HTTP answer, or with a status of 500 and up, the server may have created the
  // instrument before failing. A lower status such as 400 counts as a definite refusal.
  result.uncertain = !http || http->status >= 500;
  if (http && http->body && json::text_of(*http->body, "code") == "FSA_IMPORT_REJECTED") {
    const json::Value& body = *http->body;
    if (const bool* not_created = body.get("notCreated").if_bool()) {
      // The server's own statement overrides the guess from the status: a 500 with `notCreated`
      // true is no longer uncertain.
      result.uncertain = !*not_created;
    }
    if (showable_server_text(body.get("mess"))) {
      result.error = Error(body.get("mess").as_string());
    }
  }
  return result;
}

}  // namespace

// Nothing is created until the post near the end, so failures before it leave `uncertain` unset.
// After the post, the outcome depends on what the server answered.
EquipmentImport import_equipment_row(Session& session, const Context& ctx,
                                     const std::string& operation_id, int32_t owner, int32_t id) {
  EquipmentImport result;
  result.external_id = id;
  auto got = session.fgis(ctx, "GET", textf("development/equipments/details/%d", id));
  if (!got) {
    result.error = got.error();
    // A read cut short by cancellation counts as not started, since nothing was posted; any other
    // read failure is a real failure of this row.
    result.not_started = ctx.done();
    return result;
  }
  const json::Value& card = *got;
  const json::Value& details = card.get("data").get("details");
  const json::Value& title = details.get("head").get("content").get("title");
  const json::Value& tabs = details.get("tabs");
  const json::Value& table = tabs.get("generalInfo").get("content").get("table");
  // FGIS can report a failure inside a successful reply, so the body is checked too. A card
  // without a filled table has nothing to import.
  if (directory_truthy(card.get("error")) || directory_truthy(card.get("tlError")) ||
      !table.is_object() || table.size() == 0) {
    result.error = Error(std::string(kNoCard));
    return result;
  }
  if (title.is_string()) result.name = std::string(text::trim_space(title.as_string()));

  const json::Value* documents = tabs.get("documents").get("content").find("table");
  json::Value body = json::Object{};
  body.set("id", id);
  body.set("alid", owner);
  body.set("operationId", operation_id);
  body.set("data", table);
  // The title is posted as FGIS gave it; only the name kept in the result is trimmed.
  const json::Value* given_title = details.get("head").get("content").find("title");
  body.set("title", given_title ? *given_title : json::Value(""));
  body.set("verif", documents ? *documents : json::Value(json::Array{}));
  // This is the last point where stopping leaves no doubt about the server's state, so
  // cancellation is checked again after the slow read.
  if (auto stopped = ctx.err()) {
    result.error = *stopped;
    result.not_started = true;
    return result;
  }

  auto sent = session.orvane(ctx, "laboratory/fgis/importsi", &body);
  if (!sent) return refused_import(std::move(result), sent.error());
  const json::Value& reply = *sent;
  const json::Value& ok_value = reply.get("ok");
  const bool claimed = ok_value.is_bool() && ok_value.as_bool() && !directory_truthy(reply.get("error"));
  if (claimed) {
    // Success needs a usable local id besides the claim: `ok` true with an id of 0 or none falls
    // through to the error below.
    if (const auto local = directory_positive_id(reply.get("id"))) {
      result.equipment_id = *local;
      result.already_existed = reply.get("existing") == json::Value(true);
      return result;
    }
  }
  const json::Value& mess = reply.get("mess");
  result.error = Error(showable_server_text(mess) ? mess.as_string() : std::string(kNotConfirmed));
  // The server said it imported the instrument but gave nothing to find it by.
  result.uncertain = claimed;
  return result;
}

Result<void> import_equipment(Session& session, const Context& ctx, const json::Value& cmd,
                              const Emit& emit, const RecordImport& record) {
  const json::Value* given_mess_id = cmd.find("messID");
  std::string operation_id;
  // An `operationId` that is present but malformed does not fall back to `messID`; it leaves the
  // id empty and the import is refused.
  if (cmd.find("operationId")) {
    operation_id = directory_request_id(cmd.get("operationId"));
  } else if (given_mess_id) {
    operation_id = directory_request_id(*given_mess_id);
    // A usable `messID` of the wrong form, such as the number 42, gets a random operation id. An
    // empty, zero or null one leaves the id empty.
    if (operation_id.empty() && directory_truthy(*given_mess_id)) operation_id = random_id();
  }
  const json::Value mess_id = given_mess_id ? *given_mess_id : json::Value(operation_id);

  const json::Value& list = cmd.get("list");
  ImportIDs wanted = equipment_import_ids(list, operation_id);
  // A refused list still yields its valid ids for the journal: [5, "x", 7] imports nothing but
  // records 5 and 7. The failure must be tested here, before it is moved out below.
  std::vector<int32_t> reported =
      wanted.failure.empty() ? wanted.ids : unique_equipment_ids(list).ids;
  std::string failure = std::move(wanted.failure);
  const auto owner = directory_positive_id(json::Value(session.showcase_id));
  // An earlier failure keeps its text. The loop may dereference `owner` because it runs only when
  // no failure is set.
  if (failure.empty() && !owner) failure = "Не выбрана лаборатория ФГИС";

  const int64_t n = static_cast<int64_t>(wanted.ids.size());
  int64_t imported = 0;
  // Declared outside the loop because, after a break, it is the index of the first instrument not
  // reached.
  size_t handled = 0;
  std::optional<Error> cause;  // of the failure, when it has one
  if (failure.empty()) {
    for (; handled < wanted.ids.size(); ++handled) {
      if (ctx.done()) {
        failure = "Импорт прерван";
        cause = Error(failure, &errc::cancelled);
        break;
      }
      const int32_t id = wanted.ids[handled];
      const auto i = static_cast<int64_t>(handled);
      // Counts the instruments handled before this one, so three of them show 0, 33 and 67; the
      // summary brings it to 100.
      emit(json::Object{{"cmd", "editMessage"},
                        {"messID", mess_id},
                        {"mess", textf("Готово %d из %d", i, n)},
                        {"proc", directory_percent(i, n)}});
      const EquipmentImport result = import_equipment_row(session, ctx, operation_id, *owner, id);
      record(result);
      if (result.error) {
        emit(json::Object{{"cmd", "SIErrorImportFSA"},
                          {"operationId", operation_id},
                          {"id", id},
                          {"title", result.error->message()},
                          {"ok", false}});
      } else {
        emit(json::Object{{"cmd", "SISuccessImportFSA"},
                          {"operationId", operation_id},
                          {"id", id},
                          {"localId", result.equipment_id},
                          {"ok", true}});
        ++imported;
      }
    }
  }
  if (!failure.empty()) {
    // The stored cause keeps its cancellation code, which an error built from the text alone would
    // lose.
    const Error error = cause ? *cause : Error(failure);
    // Whatever was not reached is reported too, so that the journal shows
    // every instrument the page asked for.
    for (size_t k = handled; k < reported.size(); ++k) {
      record(EquipmentImport{.external_id = reported[k],
                             .equipment_id = 0,
                             .name = {},
                             .error = error,
                             .already_existed = false,
                             .uncertain = false,
                             .not_started = true});
    }
  }

  // Without the check on `n`, a refused list would count as success, as 0 equals 0.
  const bool all = n > 0 && imported == n;
  json::Value summary = json::Object{{"cmd", "editMessage"},
                                     {"messID", mess_id},
                                     {"mess", textf("Импортировано %d из %d", imported, n)},
                                     {"proc", 100}};
  if (all) {
    summary.set("color", "success");
    summary.set("ico", "fas fa-lg fa-flag-checkered");
    summary.set("hide", 5000);
  } else {
    summary.set("color", imported > 0 ? "warning" : "danger");
    summary.set("ico", "fas fa-lg fa-exclamation-triangle");
  }
  emit(std::move(summary));
  emit(json::Object{{"cmd", "SIImportDoneFSA"},
                    {"operationId", operation_id},
                    {"ok", all},
                    {"total", n},
                    {"imported", imported},
                    {"title", failure.empty() ? json::Value() : json::Value(failure)}});
  return ok();
}

}  // namespace orvane::fendix
