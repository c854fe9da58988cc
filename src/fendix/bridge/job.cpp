// Implements job.h.
#include "fendix/bridge/internal/job.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/html.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/text.h"
#include "fendix/bridge/internal/dispatch.h"
#include "fendix/bridge/internal/replies.h"
#include "fendix/item_ids.h"
#include "fendix/session/compatibility.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Tells a key that holds something from one that is absent or null; both of the latter count as no
// value.
bool has_value(const json::Value& message, std::string_view key) {
  const json::Value* v = message.find(key);
  return v && !v->is_null();
}

// Only a JSON true counts. A missing key, null, the number 1 or the string "true" all read as
// false, so a malformed flag never raises a state.
bool is_true(const json::Value& message, std::string_view key) {
  const json::Value* v = message.find(key);
  return v && v->is_bool() && v->as_bool();
}

// The outcome of a job that ends at a step; none when it goes on.
using Ended = std::optional<Result<void>>;

// Carries one admitted command from its first event to its last reply. run() takes the steps in
// order, the entry reports back through on_emit and on_import, and settle() turns what they
// gathered into the final event. Releasing the operation is left to the destructor, so every way
// out of run(), the early ones included, frees the peer for its next command.
class Job {
 public:
  // Keeps references only, so the command must outlive the job. Its row must not be null: row()
  // dereferences it.
  Job(BridgeImpl& bridge, const AdmittedCommand& command)
      : bridge_(bridge), c_(command), info_(command.row()) {}

  // A copy would run deliver() a second time and count the same operation off run->jobs twice.
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { deliver(); }

  Result<void> run();

 private:
  // "connect", which has no entry and no session yet.
  void connect();

  // The four steps of a command that an operation entry carries out, in
  // this order; the first two may end the job.

  // The job's event and the items awaiting a result; a job stopped before it
  // began ends here.
  Ended start();
  // A session whose lab server named a minimum version is asked again, as
  // the minimum can rise while the session lives; a session the server no
  // longer accepts is dropped, and the job ends here.
  Ended recheck_server();
  // The job's first event, the recorder of its exchanges, and the entry.
  Result<void> carry_out();
  // What the entry's outcome is for the page and the journal: the job's
  // final event and the items left without a result.
  Result<void> settle(const Result<void>& done);

  Result<void> recheck_compatibility(Session& session);
  // With `tell_page` false the page hears nothing: a command stopped before
  // it began is over for the page already.
  void record_unstarted(std::string_view reason, bool tell_page);
  void on_emit(json::Value message);
  void on_import(const EquipmentImport& result);
  void send(json::Value message);
  void deliver();
  // Called with mu_ held by on_emit, on_import and settle, so that two events cannot compete for
  // the same exchanges. Without a recorder the list is empty.
  std::vector<json::Value> take_exchanges() {
    return recorder_ ? recorder_->take() : std::vector<json::Value>{};
  }

  BridgeImpl& bridge_;
  const AdmittedCommand& c_;
  const CommandInfo& info_;
  // The template each later event is copied from. start() fills it and record_unstarted() changes
  // it, both before the entry is called; while the entry runs it is only read, which is why
  // on_import may copy it without mu_.
  Event event_;
  // The protocols of a protocol batch, each to end with a result.
  std::span<const int64_t> items_;
  std::shared_ptr<JobRecorder> recorder_;

  // What the entry's messages have told so far. The entry may emit from
  // threads of its own; this lock is innermost and is never held across
  // OnEvent or sending.
  Mutex mu_ ACQUIRED_AFTER(bridge_.mu);
  // Items of items_ still without a result. on_emit removes an ID when its result comes, and
  // settle() reports the rest as uncertain.
  std::set<int64_t> pending_ GUARDED_BY(mu_);
  bool item_result_seen_ GUARDED_BY(mu_) = false;
  bool import_seen_ GUARDED_BY(mu_) = false;
  // Starts as success and never returns to it: messages can only set warning or danger.
  EventLevel verdict_ GUARDED_BY(mu_) = EventLevel::success;
  std::string last_text_ GUARDED_BY(mu_);
  // Keeps the first failure text that is not empty; later ones do not replace it.
  std::string first_failure_ GUARDED_BY(mu_);
  std::vector<json::Value> held_ GUARDED_BY(mu_);
};

// Takes mu_ itself for a held-back reply, so it must not be called with mu_ held. Held replies
// wait in their order for deliver(); other messages go out at once and can overtake them.
void Job::send(json::Value message) {
  if (held_back_reply(message)) {
    MutexLock lock(mu_);
    held_.push_back(std::move(message));
    return;
  }
  emit(*c_.peer, message);
}

// Frees the operation first and sends the held replies after that. A page may answer such a reply
// at once with its next command, which would otherwise meet its own previous operation as still
// active.
void Job::deliver() {
  std::vector<json::Value> held;
  {
    // mu_ is let go again before the bridge lock is taken below; holding it across that would
    // reverse the lock order.
    MutexLock lock(mu_);
    held = std::move(held_);
  }
  const bool expect_send = std::any_of(held.begin(), held.end(), [](const json::Value& m) {
    const CommandInfo* next = find_command(json::text_of(m, "nextFunc"));
    return next && next->id == Command::send_prot;
  });
  bool stopped = false;
  {
    BridgeLock lock(bridge_);
    const auto& op = c_.operation;
    // Read before op->cancel() below, which ends this same token: afterwards every job would look
    // stopped, and its next step would be withheld.
    stopped = op->ctx.done();
    if (!stopped && expect_send) {
      // Set under the same hold of the lock that clears active, so there is no moment at which the
      // peer neither runs an operation nor is expected to send.
      c_.peer->await_send_until =
          bridge_.commands.timing.clock->now() + bridge_.commands.timing.await_send;
    }
    // The slot may belong to another peer's operation, so it is cleared only when it is this one.
    if (c_.run->writer == op) c_.run->writer.reset();
    op->cancel();
    if (c_.peer->active == op) c_.peer->active.reset();
    --c_.run->jobs;
  }
  bridge_.report_change();
  // A next step announced by a stopped command must not start by itself.
  for (const json::Value& message : held) {
    // Only replies with a "nextFunc" are withheld after a stop; the others still go out. emit is
    // called directly, as send() could put a reply back into held_, which nothing empties any
    // more.
    if (!stopped || !has_value(message, "nextFunc")) emit(*c_.peer, message);
  }
}

// Answers the page itself, on failure too, so run() returns ok whatever happens here. No journal
// event is made on this path.
void Job::connect() {
  const Context& ctx = c_.operation->ctx;
  const std::string& app_version = bridge_.config.app_version;  // fixed after creation
  std::shared_ptr<const net::HttpClient> client;
  {
    // The shared pointer is copied under the lock and used without it, since setting up a session
    // must not hold the bridge lock across network calls.
    BridgeLock lock(bridge_);
    client = c_.run->client;
  }
  auto session = bridge_.commands.set_up_session(ctx, c_.command.message, client);
  if (session) {
    bool connected = false;
    {
      BridgeLock lock(bridge_);
      // The operation may have been stopped, or the run begun to close, during the set-up. The new
      // session is then let go and the page gets no reply.
      if (!ctx.done() && !c_.run->closing) {
        (*session)->id = random_id();
        // Made after the session has its ID, because the summary carries that ID.
        c_.peer->session = PeerSession{*session, connection_summary(**session)};
        c_.run->authorization_error.clear();
        connected = true;
      }
    }
    if (connected) {
      send(status_reply_with_session(app_version, c_.command.attempt_id, **session));
    }
    return;
  }
  if (ctx.done()) return;
  {
    BridgeLock lock(bridge_);
    // The page may have gone during the set-up. Comparing the pointer as well as the ID makes sure
    // that only a peer still in the run leaves its error in the run's status.
    const auto it = c_.run->peers.find(c_.peer->id);
    if (!c_.run->closing && it != c_.run->peers.end() && it->second == c_.peer && !ctx.done()) {
      c_.run->authorization_error = session.error().message();
    }
  }
  // Emitted directly, so the error reaches the page ahead of the status even when send() holds the
  // status back.
  emit(*c_.peer, error_reply(session.error().message(), c_.command.attempt_id));
  send(status_reply_without_session(app_version, c_.command.attempt_id));
}

Result<void> Job::recheck_compatibility(Session& session) {
  // A copy, so that nothing the check meets (a 401 above all) changes the
  // page's session under it.
  Session copy(session.record());
  auto info = check_compatibility(c_.operation->ctx, copy, bridge_.config.app_version,
                                  bridge_.commands.timing.compatibility_limit);
  if (!info) return fail(info.error());
  // Only sessions that had a minimum version come here, so an empty one means that the server no
  // longer confirms compatibility, and it counts as a failure.
  if (info->minimum_version.empty()) {
    return fail("Сервер Orvane перестал подтверждать совместимость. Подключитесь заново");
  }
  return ok();
}

// Ends a job whose entry is never called. Protocols and equipment get one journal event per item;
// a command without items gets a single event for the job. It overwrites the level and text of
// event_, so it must not be used once the entry runs.
void Job::record_unstarted(std::string_view reason, bool tell_page) {
  event_.level = EventLevel::danger;
  event_.text = reason;
  if (!items_.empty()) {
    std::vector<Event> items;
    items.reserve(items_.size());
    for (int64_t id : items_) {
      // One object serves as the page's message and as the source of the journal event. With
      // "notStarted" set, item_event records a warning, although "ok" is false and the job's level
      // is danger.
      json::Value result = json::Object{};
      result.set("cmd", "protocolResult");
      result.set("operation", info_.name);
      result.set("id", id);
      result.set("ok", false);
      result.set("message", reason);
      result.set("notStarted", true);
      // For "sendProt" the ID is the lab's own protocol number in the list, not an external one,
      // so no external ID is claimed.
      if (info_.id != Command::send_prot) result.set("externalId", id);
      if (tell_page) send(result);
      items.push_back(item_event(result, id, event_, info_.id));
    }
    deliver_events(bridge_, items);
  } else if (info_.items == ItemKind::equipment) {
    record_unstarted_equipment(bridge_, c_.command.items, reason, EventLevel::danger, event_);
  } else {
    Event job = event_;
    job.not_started = true;
    deliver_event(bridge_, job);
  }
  if (tell_page && c_.command.box) {
    json::Value box = json::Object{};
    box.set("cmd", "editMessage");
    box.set("messID", *c_.command.box);
    box.set("color", "danger");
    // The box text is read as HTML, while the reason can be a server's message, so it is escaped.
    box.set("mess", text::html_escape(reason));
    send(std::move(box));
  }
}

// Takes what the job needs from a message under mu_, then, with the lock released, passes the
// event to the journal and the message to the page, in that order.
void Job::on_emit(json::Value message) {
  const std::string cmd = json::text_of(message, "cmd");
  std::optional<Event> event;
  {
    MutexLock lock(mu_);
    if (cmd == "protocolResult") {
      const int64_t id = item_id(message.get("id"));
      // Only the first result of an awaited item is journaled. A repeated result, or one for an ID
      // not in the batch, still goes to the page but makes no event.
      if (id > 0 && pending_.erase(id) > 0) {
        item_result_seen_ = true;
        event = item_event(message, id, event_, info_.id);
        // An item that was not started made no exchanges of its own; those recorded so far stay
        // for the next event that takes them.
        if (!event->not_started) event->exchanges = take_exchanges();
      }
      // Removed only after item_event has read it: the technical details are for the journal and
      // are not sent to the page.
      message.erase("_technical");
    } else if (cmd == "editMessage") {
      std::string text = text::decode_html_references(json::text_of(message, "mess"));
      if (!text.empty()) last_text_ = std::move(text);
      const auto color = event_level_named(json::text_of(message, "color"));
      if (color == EventLevel::danger || color == EventLevel::warning) verdict_ = *color;
      const json::Value* proc = message.find("proc");
      const auto percent = proc ? json::Value::number(json::text_of(*proc)) : std::nullopt;
      const auto value = percent ? percent->to_int64() : std::nullopt;
      // A "proc" of "45" gives a progress event with 45; 101, -1 or text that is no number gives
      // none, though the box's text and colour have counted already.
      if (value && *value >= 0 && *value <= 100) {
        event = event_;
        event->level = EventLevel::progress;
        event->progress = static_cast<int>(*value);
        // The latest text that was not empty, so a box that brings only a new percentage keeps the
        // previous wording.
        event->text = last_text_;
      }
    } else if (cmd == "setData" && info_.id == Command::send_other_data &&
               json::text_of(message, "tab") == "FGISOtherList" &&
               json::text_of(message, "col") == "description") {
      // Kept as a possible explanation only. It does not touch the verdict, so it shows in the
      // final event only if another message lowers that.
      if (first_failure_.empty()) first_failure_ = json::text_of(message, "val");
    }
    // A failed protocol has its own event, so its result does not lower the verdict of the whole
    // job.
    if (cmd != "protocolResult") {
      const json::Value* ok_value = message.find("ok");
      if (cmd == "error" || (ok_value && ok_value->is_bool() && !ok_value->as_bool())) {
        verdict_ = EventLevel::warning;
        // The first key with text wins: with an empty "mess", "title" A and "message" B, the
        // failure is A. An earlier failure ends the loop at once.
        for (std::string_view key : {"mess", "title", "message"}) {
          if (!first_failure_.empty()) break;
          first_failure_ = text::decode_html_references(json::text_of(message, key));
        }
      }
    }
  }
  if (event) deliver_event(bridge_, *event);
  send(std::move(message));
}

// Goes to the journal only; the page hears nothing from here.
void Job::on_import(const EquipmentImport& result) {
  Event event = equipment_event(result, event_);
  {
    MutexLock lock(mu_);
    // Set for a failed import as well: it means that results came, not that they were good.
    import_seen_ = true;
    event.exchanges = take_exchanges();
  }
  deliver_event(bridge_, event);
}

Result<void> Job::run() {
  if (info_.id == Command::connect) {
    connect();
    return ok();
  }
  if (Ended ended = start()) return *ended;
  if (Ended ended = recheck_server()) return *ended;
  const Result<void> done = carry_out();
  return settle(done);
}

Ended Job::start() {
  event_ = job_event(*c_.session, info_, c_.operation->id);
  if (info_.items == ItemKind::protocols) {
    items_ = c_.command.items;
    MutexLock lock(mu_);
    pending_.insert(items_.begin(), items_.end());
  }
  const Context& ctx = c_.operation->ctx;
  // The token can end between admission and this point, while the task was waiting to begin.
  if (!ctx.done()) return std::nullopt;
  record_unstarted(kNotStartedReason, false);
  return Result<void>(fail(*ctx.err()));
}

Ended Job::recheck_server() {
  Session& session = *c_.session;
  if (session.minimum_fendix_version.empty()) return std::nullopt;
  const auto checked = recheck_compatibility(session);
  if (checked) return std::nullopt;

  const Context& ctx = c_.operation->ctx;
  bool dropped = false;
  {
    BridgeLock lock(bridge_);
    // The check ran without the lock, so the peer may hold another session by now. Only the very
    // session that was checked is dropped, and only while the operation and the run are still
    // alive.
    if (!ctx.done() && c_.peer->session && c_.peer->session->session == c_.session &&
        !c_.run->closing) {
      c_.peer->session.reset();
      c_.peer->await_send_until = {};
      c_.run->authorization_error = checked.error().message();
      dropped = true;
    }
  }
  // The check's outcome no longer matters to the page, but the items are still journaled as not
  // started. A stop returns its cause; a replaced session or a closing run ends quietly.
  if (!dropped) {
    record_unstarted(kNotStartedReason, false);
    if (auto cause = ctx.err()) return Result<void>(fail(*cause));
    return ok();
  }
  bridge_.report_change();
  record_unstarted(checked.error().message(), true);
  const std::string& attempt_id = c_.command.attempt_id;
  emit(*c_.peer, error_reply(checked.error().message(), attempt_id));
  emit(*c_.peer, status_reply_without_session(bridge_.config.app_version, attempt_id));
  // The page has been given the reason just above; returning it as an error would tell it twice.
  return ok();
}

Result<void> Job::carry_out() {
  deliver_event(bridge_, event_);
  const Context& ctx = c_.operation->ctx;
  Context work = ctx;
  if (bridge_.commands.new_recorder) {
    recorder_ = bridge_.commands.new_recorder();
    // The factory may be unset or give no recorder. The entry then works with the plain token, and
    // the events carry no exchanges.
    if (recorder_) {
      work =
          ctx.with_value(kExchangeRecorder, std::static_pointer_cast<ExchangeRecorder>(recorder_));
    }
  }

  const Operations& entries = bridge_.commands.operations;
  // Both callbacks use this job, so an entry must have ended its own threads before it returns;
  // settle() relies on that too.
  const Emit emit_message = [this](json::Value message) { on_emit(std::move(message)); };
  Session& session = *c_.session;
  const json::Value& message = c_.command.message;
  switch (info_.carried_by) {
    case CarriedBy::protocols:
      return entries.protocols(session, work, info_.id, message, emit_message);
    case CarriedBy::other_data:
      return entries.other_data(session, work, info_.id, message, emit_message);
    case CarriedBy::directories:
      return entries.directories(session, work, info_.id, message, emit_message,
                                 [this](const EquipmentImport& result) { on_import(result); });
    default:
      return fail("неизвестная команда Fendix");
  }
}

// The outcome is chosen in a fixed order: a stop comes before the entry's error, and that before
// the verdict gathered from its messages. An entry that fails because it was stopped is thus
// reported as stopped.
Result<void> Job::settle(const Result<void>& done) {
  const Context& ctx = c_.operation->ctx;
  // Done before mu_ is taken, since ending the session needs the bridge lock, which comes first in
  // the lock order.
  if (c_.session->is_expired()) {
    end_expired_session(bridge_, c_.peer, c_.session, c_.command.attempt_id);
    bridge_.report_change();
  }

  Event final_event = event_;
  std::optional<Error> failure;
  std::optional<json::Value> box;
  MutexLock lock(mu_);
  if (ctx.done()) {
    final_event.level = EventLevel::warning;
    final_event.text = "Задание остановлено. Проверьте уже выполненные действия";
    failure = ctx.err();
    // Once an item has its result, the page's box already tells about it.
    if (c_.command.box && (info_.items != ItemKind::protocols || !item_result_seen_)) {
      box = json::Value(json::Object{});
      box->set("cmd", "editMessage");
      box->set("messID", *c_.command.box);
      box->set("color", "warning");
      box->set("mess", final_event.text);
    }
  } else if (!done) {
    final_event.level = EventLevel::danger;
    final_event.text = done.error().message();
    failure = done.error();
  } else if (verdict_ == EventLevel::success) {
    final_event.level = EventLevel::success;
    final_event.text = last_text_.empty() ? "Задание завершено" : last_text_;
  } else {
    final_event.level = verdict_;
    final_event.text = first_failure_.empty() ? last_text_ : first_failure_;
    // With the last text A and the failure B the event says "A. B"; when both are the same text it
    // appears once.
    if (info_.id == Command::send_other_data && !last_text_.empty() && !first_failure_.empty() &&
        last_text_ != first_failure_) {
      final_event.text = last_text_ + ". " + first_failure_;
    }
    if (final_event.text.empty()) final_event.text = "Операция не подтверждена";
  }

  std::vector<Event> unsettled;
  for (int64_t id : items_) {
    if (!pending_.contains(id)) continue;
    json::Value result = json::Object{};
    result.set("message", failure ? final_event.text
                                  : "По протоколу не получен результат. Проверьте его состояние");
    // The entry may have done the work without reporting it, so the item is recorded as a warning
    // to be checked, not as a failure. Only the journal gets these results.
    result.set("uncertain", true);
    unsettled.push_back(item_event(result, id, event_, info_.id));
  }
  pending_.clear();

  final_event.batch_finished = info_.items == ItemKind::protocols || import_seen_;
  // An equipment import that brought no result at all is a failure even if the entry returned ok.
  // A stopped one keeps its warning.
  if (info_.items == ItemKind::equipment && !import_seen_ && !ctx.done()) {
    final_event.level = EventLevel::danger;
  }
  // Whatever no item event has taken goes with the final event.
  final_event.exchanges = take_exchanges();

  // Events are passed on without the lock: the entry has returned, so
  // nothing else touches this job's state any more.
  lock.unlock();
  if (box) emit(*c_.peer, *box);
  // The final event comes last, so the journal has every item before the batch is reported as
  // finished.
  unsettled.push_back(std::move(final_event));
  deliver_events(bridge_, unsettled);
  if (failure) return fail(*failure);
  return ok();
}

}  // namespace

Event job_event(const Session& session, const CommandInfo& command, std::string operation_id) {
  Event event;
  event.server = connection_summary(session).server;
  event.lab = json::text_of(session.organization, "name");
  event.command = command.name;
  event.operation_id = std::move(operation_id);
  return event;
}

// Starts from a copy of the job's event, which brings the server, lab, command and operation ID;
// text and progress are cleared, as they describe the job and not the item.
Event item_event(const json::Value& result, int64_t item, const Event& job, Command command) {
  Event event = job;
  event.text.clear();
  event.progress.reset();
  if (const json::Value* message = result.find("message"); message && message->is_string()) {
    event.text = message->as_string();
  }
  if (const json::Value* technical = result.find("_technical");
      technical && technical->is_object() && technical->size() > 0) {
    event.technical = *technical;
  }
  event.protocol_number = json::text_of(result, "protocolNumber");
  event.uncertain = is_true(result, "uncertain");
  event.not_started = is_true(result, "notStarted");
  event.legacy_ack = is_true(result, "legacyAck");
  // "sendProt" lists the lab's protocols; the other batches list FGIS drafts.
  if (command == Command::send_prot) {
    event.protocol_id = item;
    event.external_id = item_id(result.get("externalId"));
  } else {
    event.external_id = item;
  }
  // These flags outweigh "ok": a result with both "ok" and "legacyAck" true is a warning, not a
  // success.
  if (event.uncertain || event.not_started || event.legacy_ack) {
    event.level = EventLevel::warning;
  } else {
    event.level = is_true(result, "ok") ? EventLevel::success : EventLevel::danger;
  }
  if (event.text.empty()) event.text = "Результат по протоколу не получен";
  return event;
}

Event equipment_event(const EquipmentImport& result, const Event& job) {
  Event event = job;
  event.progress.reset();
  event.external_id = result.external_id;
  event.equipment_id = result.equipment_id;
  event.equipment_name = result.name;
  event.not_started = result.not_started;
  event.uncertain = result.uncertain;
  // The presence of an error decides the outcome. With one, an import not started or not confirmed
  // is a warning and any other is danger; a cancelled import gets a text that tells which of the
  // two it was.
  if (result.error) {
    event.level = result.not_started || result.uncertain ? EventLevel::warning : EventLevel::danger;
    event.text = result.error->message();
    if (result.error->is(errc::cancelled)) {
      event.text = result.not_started ? "Импорт прерван до записи карточки в Orvane"
                                      : "Импорт прерван. Orvane не подтвердил запись карточки";
    }
  } else {
    event.level = EventLevel::success;
    event.text = result.already_existed ? "Orvane подтвердил существующую карточку СИ"
                                        : "СИ импортировано в Orvane";
  }
  return event;
}

// `level` applies only to the single event made when there are no IDs. Items get theirs from
// equipment_event, which makes a warning of an error with not_started set.
void record_unstarted_equipment(BridgeImpl& bridge, std::span<const int64_t> ids,
                                std::string_view reason, EventLevel level, Event job) {
  if (ids.empty()) {
    job.level = level;
    job.text = reason;
    deliver_event(bridge, job);
    return;
  }
  std::vector<Event> events;
  events.reserve(ids.size());
  for (int64_t id : ids) {
    // The journal keys item entries by external ID; an equipment not yet
    // imported has no other.
    EquipmentImport result{.external_id = id,
                           .equipment_id = id,
                           .name = {},
                           .error = Error(std::string(reason)),
                           .already_existed = false,
                           .uncertain = false,
                           .not_started = true};
    events.push_back(equipment_event(result, job));
  }
  deliver_events(bridge, events);
}

// The result is formed before the job is destroyed, so by the time the caller has it the operation
// is released and the held replies have been handed to emit.
Result<void> execute(BridgeImpl& bridge, const AdmittedCommand& command) {
  Job job(bridge, command);
  return job.run();
}

}  // namespace orvane::fendix
