/*
 * Carries out the page's protocol commands and answers through emit, not through return values.
 * protocol_commands() sends "getDrafts" to protocol_draft_list(), which joins the FGIS listing
 * with the rows Orvane knows, and hands the other commands to a BatchRun. The run opens the
 * receipts journal, lets the action's preparer build the per-protocol work, then goes through the
 * ids in order. Each id ends in one protocolResult message, whether its work ran or not, and the
 * counts collected on the way feed the closing summary.
 */
#include "fendix/protocols/protocols.h"

#include <algorithm>

#include "base/format.h"
#include "base/html.h"
#include "fendix/exchanges/exchange_capture.h"
#include "fendix/protocols/internal/notices.h"
#include "fendix/protocols/internal/protocol_drafts.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/protocols/internal/protocol_send.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Becomes the error text of each protocol left over when the context ends in mid-batch.
constexpr std::string_view kStoppedBeforeStart =
    "Обработка остановлена до начала работы с этим протоколом";

// The fixed "dataStatus" member of the draft query; the five name fields carry the same text.
json::Value draft_status() {
  json::Value s = json::Object{};
  s.set("id", 20);
  s.set("masterId", "20");
  for (const char* key : {"name", "maleName", "femaleName", "averageName", "displayName"}) {
    s.set(key, "Черновик");
  }
  s.set("isActual", true);
  s.set("FDM-54246", "23.10.2017 00:00:00");
  s.set("FDM-56110", 0);
  s.set("FDM-54249", "system");
  s.set("FDM-54248", "23.10.2017 00:00:00");
  s.set("FDM-1000159", 0);
  return s;
}

// The counts of one batch.
struct Tally {
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t uncertain = 0;
  int64_t legacy_ack = 0;
  // Equals the sum of the four counts above once report() has run, because a started protocol
  // lands in exactly one of them. The batch size minus this is the number never started.
  int64_t processed = 0;
  // Set only for a batch of one id, so that the summary can draw on that protocol's own message.
  std::optional<json::Value> single_result;
};

// One batch from start to summary, meant for a single run() since the tally is never reset. It
// keeps references to the session, context and emit, so it must not outlive the call that made it.
class BatchRun {
 public:
  BatchRun(Session& session, const Context& ctx, const json::Value& cmd, const Emit& emit,
           std::string action, std::vector<int64_t> ids)
      : session_(session),
        ctx_(ctx),
        emit_(emit),
        mess_id_(cmd.get("messID")),
        action_(std::move(action)),
        ids_(std::move(ids)) {}

  void run(const BatchPreparer& prepare);

 private:
  // Only `text` is HTML-escaped; the members of `extra` go out as they are, and they are set last
  // so that they can replace the standard ones.
  void progress(std::string_view text, int percent, const json::Value& extra = json::Object{}) {
    json::Value m = json::Object{};
    m.set("cmd", "editMessage");
    m.set("messID", mess_id_);
    m.set("mess", text::html_escape(text));
    m.set("proc", percent);
    if (const json::Object* members = extra.if_object()) {
      for (const auto& member : *members) m.set(member.key, member.value);
    }
    emit_(std::move(m));
  }
  void report(int64_t id, const ProtocolOutcome& outcome, bool not_started);
  void summary();
  std::string stop_reason_for_expiry() const;

  Session& session_;
  const Context& ctx_;
  const Emit& emit_;
  json::Value mess_id_;
  std::string action_;
  std::vector<int64_t> ids_;
  std::shared_ptr<ProtocolTechnical> technical_ = std::make_shared<ProtocolTechnical>();
  Tally tally_;
};

// Gives an empty text while the session is live; run() asks for a reason only after is_expired()
// has said yes.
std::string BatchRun::stop_reason_for_expiry() const {
  switch (static_cast<Expiry>(session_.expired.load())) {
    case Expiry::fgis:
      return "Сессия ФГИС истекла. Подключитесь к ФГИС повторно";
    case Expiry::lab:
      return "Сессия Orvane истекла. Войдите в Orvane повторно";
    case Expiry::live:
      break;
  }
  return {};
}

void BatchRun::run(const BatchPreparer& prepare) {
  // The preparer gets this context rather than ctx_, so technical_ travels with the work and
  // report() can read its last entry afterwards.
  const Context work = ctx_.with_value(kProtocolTechnical, technical_);
  progress("Подготовка протоколов", 0);

  std::string stop_reason;
  std::unique_ptr<SyncReceipts> journal;
  if (auto opened = open_receipts(session_)) {
    journal = std::move(*opened);
  } else {
    // Without a journal no protocol may run: preparation and the main loop are skipped, and every
    // id is reported as not started with this reason.
    stop_reason = opened.error().message();
  }

  PreparedBatch batch;
  if (journal) {
    batch = prepare(session_, work, action_, ids_, *journal,
                    [this](std::string_view text, int percent, const json::Value& extra) {
                      progress(text, percent, extra);
                    });
  }

  const int64_t n = static_cast<int64_t>(ids_.size());
  // Shared by both loops: the first stops at the first id that was not run, and the second reports
  // everything from there on.
  size_t next = 0;
  if (journal) {
    for (; next < ids_.size(); ++next) {
      const int64_t id = ids_[next];
      // Both stop conditions are tested between protocols, so this loop never abandons one it has
      // started. A finished context is tested first and therefore names the reason when both hold.
      if (work.done()) {
        stop_reason = kStoppedBeforeStart;
        break;
      }
      if (session_.is_expired()) {
        stop_reason = stop_reason_for_expiry();
        break;
      }
      const std::string label = action_ == "sendProt" ? textf("Протокол %d", id) : textf("Запись ФГИС %d", id);
      // The percentage counts finished protocols: with four ids the third is announced as "3 из 4"
      // at 2 * 100 / 4 = 50. Only the summary can show 100.
      progress(textf("%s, %d из %d", label, next + 1, n),
               static_cast<int>(static_cast<int64_t>(next) * 100 / n));
      // Otherwise a protocol that fails before recording anything would be reported with the
      // details of the one before it.
      technical_->clear();
      const ProtocolOutcome outcome = batch.run(id);
      // On success the page's table is updated before the result message: a sent protocol gets a
      // new status icon, while a published or removed draft loses its row.
      if (!outcome.err) {
        json::Value row = json::Object{};
        if (action_ == "sendProt") {
          row.set("cmd", "changeIco");
          row.set("tab", "FGISProList");
          row.set("col", "status");
          row.set("id", id);
          row.set("val", 20);
        } else {
          row.set("cmd", "removeRow");
          row.set("tab", "FGISdraftList");
          row.set("id", id);
        }
        emit_(std::move(row));
      }
      report(id, outcome, false);
      ++tally_.processed;
      if (outcome.stop_batch) {
        stop_reason = "Обработка остановлена из-за ошибки локального журнала сверки. " +
                      (outcome.err ? outcome.err->message() : std::string());
        // This protocol is already reported and counted; stepping past it keeps the loop below
        // from reporting it a second time as not started.
        ++next;
        break;
      }
    }
  }
  for (; next < ids_.size(); ++next) {
    ProtocolOutcome skipped;
    skipped.err = Error(stop_reason);
    report(ids_[next], skipped, true);
  }

  summary();
  // Publishing and removing change the draft list, so the page is told to fetch it again, but not
  // after the context has ended or while some outcome is uncertain.
  if (action_ != "sendProt" && !work.done() && tally_.uncertain == 0) {
    emit_(json::Object{{"cmd", "getDraft"}});
  }
  // Also empty when the journal did not open, because the batch was then never prepared. The files
  // are closed before the journal is released.
  if (batch.close_files) batch.close_files();
  if (journal) journal->release();
}

// Turns one outcome into a protocolResult message and, for a started protocol, into one count of
// the tally. Ids that never ran come through here too, with the stop reason as their error.
void BatchRun::report(int64_t id, const ProtocolOutcome& outcome, bool not_started) {
  json::Value m = json::Object{};
  m.set("cmd", "protocolResult");
  m.set("operation", action_);
  m.set("id", id);
  m.set("ok", !outcome.err.has_value());
  // For "sendProt" the id is Orvane's protocol and the draft's id comes with the outcome; for the
  // other actions the id is itself the FGIS draft.
  const int64_t external = action_ == "sendProt" ? outcome.external_id : id;
  if (external > 0) m.set("externalId", external);
  if (!outcome.number.empty()) m.set("protocolNumber", outcome.number);
  if (outcome.err) {
    m.set("message", redact_protocol_error(session_, outcome.err->message()));
    if (action_ == "sendProt") {
      emit_(json::Object{{"cmd", "setData"},
                         {"tab", "FGISProList"},
                         {"col", "fsa_status"},
                         {"id", id},
                         {"val", 2}});
    }
  } else if (action_ == "removeProt") {
    m.set("message", "Черновик удалён во ФГИС, связь в Orvane снята");
  } else if (action_ == "publicPro") {
    m.set("message", "ФГИС подтвердила публикацию, Orvane подтвердил статус");
  } else {
    m.set("message", "Черновик подтверждён во ФГИС и связан с протоколом в Orvane");
  }
  if (not_started) m.set("notStarted", true);
  // Comes after the choice of message above because it has to replace that text, whichever branch
  // set it.
  if (outcome.legacy_ack) {
    m.set("legacyAck", true);
    m.set("message",
          "Черновик удалён во ФГИС. Orvane принял запрос снятия связи без квитанции. Обновите "
          "список в Orvane и проверьте, что протокол вернулся к публикации");
  }
  if (outcome.uncertain) m.set("uncertain", true);
  // A protocol that never started is left out because technical_ may still hold the requests of
  // the last one that ran.
  if (!not_started && (outcome.err || outcome.uncertain || outcome.legacy_ack)) {
    const RequestTechnical technical = technical_->last();
    if (!technical.path.empty()) m.set("_technical", to_json(technical));
  }
  if (!not_started) {
    // The order decides when several flags are set: an outcome with both an error and `uncertain`
    // counts as uncertain, not as failed.
    if (outcome.legacy_ack) {
      ++tally_.legacy_ack;
    } else if (outcome.uncertain) {
      ++tally_.uncertain;
    } else if (outcome.err) {
      ++tally_.failed;
    } else {
      ++tally_.succeeded;
    }
  }
  // Must be copied before the message is moved into emit_.
  if (ids_.size() == 1) tally_.single_result = m;
  emit_(std::move(m));
}

void BatchRun::summary() {
  const int64_t n = static_cast<int64_t>(ids_.size());
  std::string title = "Отправка протоколов";
  std::string verb = "Отправлено";
  if (action_ == "publicPro") {
    title = "Публикация протоколов";
    verb = "Опубликовано";
  } else if (action_ == "removeProt") {
    title = "Удаление черновиков";
    verb = "Удалено";
  }
  // "Sent" or "removed" would claim too much when some outcomes lack full confirmation, so the
  // text then counts confirmed protocols only.
  if (tally_.uncertain > 0 || tally_.legacy_ack > 0) verb = "Подтверждено";
  std::string text = textf("%s %d из %d.", verb, tally_.succeeded, n);

  json::Value extra = json::Object{};
  extra.set("title", title);
  // These figures group the counts differently from the text. With 5 ids, of which 2 succeeded, 1
  // was a legacy acknowledgement, 1 uncertain and 1 not started, the text says 2 of 5, while the
  // members say 3 succeeded, 1 failed, 1 not started.
  extra.set("succeeded", tally_.succeeded + tally_.legacy_ack);
  extra.set("failed", tally_.failed + tally_.uncertain);
  extra.set("notStarted", n - tally_.processed);
  // Only complete success is green and hides itself; a single legacy acknowledgement is enough to
  // keep the notice on screen.
  if (tally_.succeeded == n) {
    extra.set("color", "success");
    extra.set("ico", "fas fa-check fa-lg");
    extra.set("hide", 3000);
  } else {
    extra.set("color", "danger");
    extra.set("ico", "fas fa-exclamation-triangle fa-lg");
    text += " " + protocol_notice_details(tally_.single_result ? &*tally_.single_result : nullptr,
                                          tally_.failed, tally_.uncertain, tally_.legacy_ack,
                                          n - tally_.processed);
  }
  if (tally_.legacy_ack > 0) extra.set("legacyAck", true);
  if (tally_.uncertain > 0) extra.set("uncertain", true);
  // Dividing by n relies on protocol_commands() refusing an empty list. Protocols that never
  // started hold the bar back: 4 processed of 5 give 80.
  progress(text, static_cast<int>(tally_.processed * 100 / n), extra);
}

}  // namespace

// Filters that are not used are sent as null rather than left out, and an empty `number` becomes
// null in the same way.
json::Value protocol_draft_query(int64_t limit, std::string_view number) {
  json::Value q = json::Object{};
  q.set("protocolNumber", number.empty() ? json::Value(nullptr) : json::Value(number));
  for (const char* key :
       {"protocolDate", "protocolSendDate", "protocolRedacted", "ALRegisterNumber", "ALName",
        "objectType", "fullObjectName", "statementDate", "clientType", "status", "clientName"}) {
    q.set(key, nullptr);
  }
  q.set("limit", limit);
  q.set("offset", 0);
  q.set("dataStatus", draft_status());
  q.set("hardwareNumber", "");
  q.set("columns", json::Array{});
  return q;
}

Result<void> protocol_draft_list(Session& session, const Context& ctx, const json::Value& cmd,
                                 const Emit& emit) {
  emit(json::Object{{"cmd", "getDrafts"}, {"status", "loading"}});
  json::Array rows;
  // The page waits for "loaded" whatever happens.
  struct Loaded {
    const Emit& emit;
    // Held by reference, so the final message carries whatever rows exist on return. If Orvane
    // fails after FGIS has answered, the page still gets the FGIS drafts along with the error.
    json::Array& rows;
    ~Loaded() { emit(json::Object{{"cmd", "getDrafts"}, {"status", "loaded"}, {"rows", rows}}); }
  } loaded{emit, rows};

  int64_t limit = item_id(cmd.get("limit"));
  // A limit of 0 becomes 10, and anything above 1000 is cut to 1000.
  if (limit == 0) limit = 10;
  limit = std::min<int64_t>(limit, 1000);

  const json::Value query = protocol_draft_query(limit, "");
  auto listed = session.fgis(ctx, "POST", "api/v1/rpi/common/showcases/get", &query);
  if (!listed) return fail(Error::wrap("Не удалось получить черновики ФГИС", listed.error()));
  const json::Value& reply = *listed;
  const json::Value& items = reply.get("items");
  if (items.is_null()) return fail("ФГИС не подтвердил список черновиков");
  if (!items.is_array()) return fail("Не удалось получить черновики ФГИС");
  for (const json::Value& item : items.as_array()) {
    // A draft without a positive id could not be matched with Orvane's answer below.
    if (!item.is_object() || item_id(item.get("id")) <= 0) continue;
    json::Value row = item;
    // Adds the values under a second set of names; the members FGIS sent stay in the row.
    row.set("prnum", item.get("protocolNumber"));
    row.set("pdate", item.get("protocolDate"));
    row.set("cname", item.get("customerName"));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return ok();

  json::Value ask = json::Object{};
  ask.set("action", "changeProtocol");
  ask.set("type", "getInfo");
  ask.set("list", rows);
  auto asked = session.orvane(ctx, "laboratory/fgis/sync", &ask);
  if (!asked) {
    return fail(Error::wrap("Не удалось дополнить черновики сведениями Orvane", asked.error()));
  }
  const json::Value& info = *asked;
  const json::Value& known = info.get("rows");
  if (!known.is_array() || protocol_reply_failed(info)) {
    return fail("Orvane не подтвердил сведения о черновиках");
  }
  // The pointers lead into the reply held by `asked`, which must stay alive and unchanged until
  // the rows are copied. If an id occurs twice, the later row wins.
  std::map<int64_t, const json::Value*> by_id;
  for (const json::Value& row : known.as_array()) {
    if (!row.is_object()) continue;
    if (const int64_t id = item_id(row.get("id")); id > 0) by_id[id] = &row;
  }
  for (json::Value& row : rows) {
    if (auto found = by_id.find(item_id(row.get("id"))); found != by_id.end()) {
      // Replaces the whole row instead of merging, so FGIS members survive only if Orvane returns
      // them. Drafts that Orvane does not know keep their FGIS row, and the FGIS order is kept.
      row = *found->second;
    }
  }
  return ok();
}

Result<void> protocol_commands(Session& session, const Context& ctx, const json::Value& cmd,
                               const Emit& emit, const BatchPreparers& preparers) {
  const std::string action = json::text_of(cmd, "cmd");
  if (action == "getDrafts") return protocol_draft_list(session, ctx, cmd, emit);
  const auto prepare = preparers.find(action);
  // Both tests matter: the action must be one BatchRun has texts for, and the caller must have
  // supplied a preparer for it.
  if ((action != "sendProt" && action != "publicPro" && action != "removeProt") ||
      prepare == preparers.end()) {
    return fail("Неизвестная операция с протоколами");
  }
  std::vector<int64_t> ids = item_ids(cmd.get("list"));
  if (ids.empty()) return fail("Выберите протоколы для обработки");
  // Success here means that the batch was carried through; failures of single protocols reach the
  // page only as messages.
  BatchRun(session, ctx, cmd, emit, action, std::move(ids)).run(prepare->second);
  return ok();
}

// Built on the first call and kept until the program ends, so the reference stays valid.
// Publishing and removing share one preparer, which is told the action when called.
const BatchPreparers& built_in_batch_preparers() {
  static const BatchPreparers preparers{{std::string(kSendAction), prepare_protocol_batch},
                                        {std::string(kPublishAction), prepare_draft_change_batch},
                                        {std::string(kRemoveAction), prepare_draft_change_batch}};
  return preparers;
}

ProtocolOperations built_in_protocol_operations() {
  // The batch preparers go by the message's "cmd", the name their receipts
  // are also kept under.
  return [](Session& session, const Context& ctx, Command, const json::Value& message,
            const Emit& emit) {
    return protocol_commands(session, ctx, message, emit, built_in_batch_preparers());
  };
}

std::vector<std::string> built_in_protocol_commands() {
  // Added by hand because listing drafts has no batch preparer and so is missing from the map.
  std::vector<std::string> commands{"getDrafts"};
  for (const auto& [action, prepare] : built_in_batch_preparers()) commands.push_back(action);
  return commands;
}

}  // namespace orvane::fendix
