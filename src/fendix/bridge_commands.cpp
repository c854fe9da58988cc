/*
 * Takes one message from a page and either answers it at once or admits it as an operation that
 * runs on a task of the run. handle_command sends stop, status and disconnect requests past
 * admission; other commands must be carried out by this program and then pass begin(), which
 * claims the peer and, for writers, the run. The peers' sessions, the active operations and the
 * counters are shared between tasks under bridge.mu. Replies, journal events and change reports go
 * out after that lock is released. The same counters tell reserve_restart whether an update may
 * interrupt the bridge.
 */
#include "fendix/bridge_commands.h"

#include <algorithm>
#include <optional>

#include "base/ids.h"
#include "fendix/protocol_replies.h"
#include "fendix/session.h"

namespace orvane::fendix {
namespace {

bool attempt_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether a command of the table has what carries it out in this program.
bool carried_out(const BridgeImpl& bridge, std::string_view command) {
  // An empty protocol_commands list means no restriction. With a list holding just "sendProt",
  // "getDrafts" is refused even though protocols is set.
  const Operations& entries = bridge.commands.operations;
  if (command == "connect") return static_cast<bool>(bridge.commands.set_up_session);
  if (command == "getDrafts" || itemised(command)) {
    const auto& listed = entries.protocol_commands;
    return entries.protocols &&
           (listed.empty() || std::find(listed.begin(), listed.end(), command) != listed.end());
  }
  if (command == "getStaff" || command == "getEquipments" || command == "importEquipments" ||
      command == "importSI" || command == "updateAddress") {
    return static_cast<bool>(entries.directories);
  }
  if (command == "sendOtherData") return static_cast<bool>(entries.other_data);
  return false;
}

// What begin() decided: either an operation with an empty refusal, or a null operation with the
// text for the page.
struct Admission {
  std::shared_ptr<BridgeOperation> operation;  // null when refused
  std::string refusal;
  std::shared_ptr<Session> session;  // the peer's, with a refusal for a busy or updating bridge
};

// Checks and claims under one lock, so two commands arriving together cannot both take the same
// peer or the writer's place. The order of the checks decides which text the page sees when
// several apply.
Admission begin(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                const std::shared_ptr<BridgePeer>& peer, const std::string& command,
                const json::Value& message) {
  Admission a;
  {
    std::lock_guard lock(bridge.mu);
    const auto it = run->peers.find(peer->id);
    // The peer is compared as well as looked up, since its ID could by now belong to another
    // object. This refusal comes before the session is copied, so it leaves no journal records.
    if (run->closing || it == run->peers.end() || it->second != peer || peer->ctx.done()) {
      a.refusal = "сеанс Fendix уже закрыт";
      return a;
    }
    if (peer->session) a.session = peer->session->session;
    if (bridge.updating) {
      a.refusal = "Fendix устанавливает обновление. Повторите после перезапуска";
      return a;
    }
    // One operation per peer and one writer per run. While page A runs "sendProt", "importSI" from
    // page B is refused but "getStaff" from B may start. "connect" also waits for a status check,
    // which works on the session that connect would drop.
    if (peer->active || (command == "connect" && peer->checking) ||
        (exclusive_writer(command) && run->writer)) {
      a.refusal = "дождитесь завершения текущего задания Fendix";
      return a;
    }
    if (command != "connect" && !peer->session) {
      a.refusal = "подключитесь к нужной лаборатории во ФГИС";
      return a;
    }
    // The former session goes at admission, before the new one is set up. A refused connect
    // returns above and keeps it.
    if (command == "connect") {
      peer->session.reset();
      run->authorization_error.clear();
    }
    // The send the bridge was waiting for has arrived, or a new connection makes the wait
    // pointless; left set, it would hold up reserve_restart.
    if (command == "connect" || command == "sendProt") peer->await_send_until = {};

    auto [ctx, cancel] = peer->ctx.with_cancel();
    // The chain lets a stop that names "sendProt" also reach the address update that comes before
    // it.
    const bool chained = command == "updateAddress" && json::text_of(message, "next") == "sendProt";
    a.operation = std::make_shared<BridgeOperation>(BridgeOperation{
        .id = random_id(),
        .command = command,
        .chain = chained ? "sendProt" : "",
        .ctx = std::move(ctx),
        .cancel = std::move(cancel),
    });
    peer->active = a.operation;
    if (exclusive_writer(command)) run->writer = a.operation;
    // Counted under the lock that has just seen the run open and no update pending, so
    // reserve_restart cannot slip in between admission and counting.
    ++run->jobs;
    ++run->delivering;
    run->workers.add();
  }
  bridge.report_change();
  return a;
}

// Journal records of work a refused command will never do, so that the user
// sees in the journal which protocols were not sent and why.
void record_refused(BridgeImpl& bridge, const std::string& command, const json::Value& message,
                    const Session& session, std::string_view reason) {
  // No operation was created, so the records get an operation ID of their own, shared by all items
  // of this refusal. Commands that are neither itemised nor "importSI" leave no record.
  Event job;
  job.server = connection_summary(session).server;
  job.lab = json::text_of(session.organization, "name");
  job.command = command;
  job.operation_id = random_id();
  if (itemised(command)) {
    json::Value result = json::Object{};
    result.set("message", reason);
    result.set("notStarted", true);
    for (int64_t id : item_ids(message.get("list"))) {
      Event item = item_event(result, id, job);
      deliver_event(bridge, item);
    }
  } else if (command == "importSI") {
    record_unstarted_equipment(bridge, message.get("list"), reason, "danger", std::move(job));
  }
}

// "stop": cancels the peer's operation when it is the one named, or when
// none is named. A page that stops sending is no longer expected to send.
void cancel_operation(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                      const std::string& which) {
  // With "updateAddress" active and chained to "sendProt", an empty name, "updateAddress" or
  // "sendProt" cancels it, while "importSI" does not. The wait for a send is cleared even when
  // nothing is active.
  std::lock_guard lock(bridge.mu);
  if (which.empty() || which == "sendProt") peer->await_send_until = {};
  if (peer->active &&
      (which.empty() || which == peer->active->command || which == peer->active->chain)) {
    peer->active->cancel();
  }
}

// Cancels the operation without waiting for it. begin() keeps refusing this peer until the
// operation has left peer->active.
void drop_session(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                  std::string_view attempt_id) {
  {
    std::lock_guard lock(bridge.mu);
    peer->await_send_until = {};
    peer->session.reset();
    if (peer->active) peer->active->cancel();
  }
  emit(*peer, status_reply_without_session(bridge.config.app_version, attempt_id));
  bridge.report_change();
}

// The status check: with a session it asks FGIS for the lab's card, so the
// page learns whether FGIS still knows the session.
void check_status(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                  const std::shared_ptr<BridgePeer>& peer, std::string attempt_id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(bridge.mu);
    // A check already under way answers for this one too; while the bridge
    // stops or updates, nothing it said would stay true.
    if (bridge.updating || run->closing || peer->checking) return;
    if (peer->session && bridge.commands.company_details) {
      session = peer->session->session;
      // Set under the same lock that read it, so two status requests cannot both start a check.
      // The worker is counted here too, while the run is known not to be closing.
      peer->checking = true;
      run->workers.add();
    }
  }
  if (!session) {
    emit(*peer, status_reply_without_session(bridge.config.app_version, attempt_id));
    return;
  }
  BridgeImpl::start_task(run, [&bridge, run, peer, session, attempt_id] {
    auto [ctx, cancel] = peer->ctx.with_timeout(bridge.commands.timing.status_check_limit);
    auto card = bridge.commands.company_details(*session, ctx);
    cancel();
    bool current = false;
    {
      std::lock_guard lock(bridge.mu);
      // The request ran without the lock, so the peer may have disconnected or connected anew
      // meanwhile. Comparing the session pointer keeps an old answer from touching a newer
      // session.
      current = peer->session && peer->session->session == session && !run->closing;
      // An expired session is left in place here: end_expired_session does nothing unless the peer
      // still holds it, and the page would then miss its replies.
      if (current && !card && !session->is_expired()) peer->session.reset();
    }
    if (current) {
      if (session->is_expired()) {
        end_expired_session(bridge, peer, session, attempt_id);
        bridge.report_change();
      } else if (!card) {
        emit(*peer, status_reply_without_session(bridge.config.app_version, attempt_id));
        emit(*peer, error_reply(card.error().message(), attempt_id));
        bridge.report_change();
      } else {
        emit(*peer, status_reply_with_session(bridge.config.app_version, attempt_id, *session));
      }
    }
    // Cleared after the replies are out. Until then begin() refuses "connect" and reserve_restart
    // refuses an update.
    std::lock_guard lock(bridge.mu);
    peer->checking = false;
  });
}

}  // namespace

std::string valid_attempt_id(const json::Value& message) {
  std::string id = json::text_of(message, "attemptId");
  if (id.empty() || id.size() > 80 || !std::all_of(id.begin(), id.end(), attempt_id_byte)) {
    return "";
  }
  return id;
}

json::Value status_reply_without_session(std::string_view app_version,
                                         std::string_view attempt_id) {
  json::Value reply = json::Object{};
  reply.set("cmd", "changeStatus");
  reply.set("version", kBridgeProtocolVersion);
  reply.set("appVersion", app_version);
  reply.set("connect", false);
  if (!attempt_id.empty()) reply.set("attemptId", attempt_id);
  return reply;
}

json::Value status_reply_with_session(std::string_view app_version, std::string_view attempt_id,
                                      const Session& session) {
  json::Value reply = status_reply_without_session(app_version, attempt_id);
  reply.set("connect", true);
  json::Value info = json::Object{};
  info.set("id", session.organization.get("id"));
  info.set("name", json::text_of(session.organization, "name"));
  info.set("number", json::text_of(session.organization, "documentNumber"));
  reply.set("info", std::move(info));
  return reply;
}

json::Value error_reply(std::string_view text, std::string_view attempt_id) {
  json::Value reply = json::Object{};
  reply.set("cmd", "error");
  reply.set("mess", text);
  if (!attempt_id.empty()) reply.set("attemptId", attempt_id);
  return reply;
}

ConnectionStatus connection_summary(const Session& session) {
  ConnectionStatus s;
  s.server_version = session.server_version;
  s.minimum_fendix_version = session.minimum_fendix_version;
  s.session_id = session.id;
  // scheme://host of the API address.
  const size_t scheme_end = session.api.find("://");
  if (scheme_end != std::string::npos) {
    s.server = session.api.substr(0, session.api.find('/', scheme_end + 3));
  }
  s.id = json::text_of(session.organization, "id");
  s.name = json::text_of(session.organization, "name");
  s.number = json::text_of(session.organization, "documentNumber");
  return s;
}

// begin() asks this twice: to refuse a second writer, and to record the admitted one in
// run->writer. A command left out here may run beside a writer on another page.
bool exclusive_writer(std::string_view command) {
  return command == "sendProt" || command == "publicPro" || command == "removeProt" ||
         command == "importSI" || command == "updateAddress" || command == "sendOtherData";
}

// Also decides whether a refusal is recorded per protocol and which handler carried_out looks for.
bool itemised(std::string_view command) {
  return command == "sendProt" || command == "publicPro" || command == "removeProt";
}

std::vector<int64_t> item_ids(const json::Value& list) { return protocol_ids(list); }

void deliver_event(BridgeImpl& bridge, const Event& event) {
  if (bridge.config.on_event) bridge.config.on_event(event);
}

// The first caller to find the session still in place removes it and sends the replies. A later
// one for the same session, or one that comes after a new connect, returns silently.
void end_expired_session(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                         const std::shared_ptr<Session>& session, std::string_view attempt_id) {
  {
    std::lock_guard lock(bridge.mu);
    if (!peer->session || peer->session->session != session) return;
    peer->session.reset();
  }
  const bool fgis = session->expired.load() == static_cast<int32_t>(Expiry::fgis);
  emit(*peer,
       error_reply(fgis ? "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение"
                        : "Сессия Orvane завершена. Войдите в Orvane и повторите подключение",
                   attempt_id));
  json::Value status = status_reply_without_session(bridge.config.app_version, attempt_id);
  // Added for an FGIS expiry only; any other expiry is told by the error text alone.
  if (fgis) status.set("session_is_over", true);
  emit(*peer, status);
}

// Tests and sets `updating` under one lock: a command is either counted before the test and blocks
// the update, or finds `updating` set and is refused. Without a run there is nothing to wait for.
bool BridgeImpl::reserve_restart() {
  std::lock_guard lock(mu);
  if (run) {
    const auto now = Clock::now();
    // Finished work still blocks for a while. With a quiet time of 5 s, a delivery 3 s ago refuses
    // the restart and one 6 s ago does not.
    if (run->jobs > 0 || run->delivering > 0 ||
        now - run->last_delivery < commands.timing.quiet_after_delivery) {
      return false;
    }
    for (const auto& [id, peer] : run->peers) {
      // A page expected to send soon holds the update back until its deadline passes.
      if (peer->checking || peer->await_send_until > now) return false;
    }
  }
  updating = true;
  return true;
}

void BridgeImpl::release_restart() {
  std::lock_guard lock(mu);
  updating = false;
}

// Runs the quick commands itself and hands the rest to a task, so it returns before an admitted
// command has finished.
void handle_command(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                    const std::shared_ptr<BridgePeer>& peer, json::Value message) {
  std::string command = json::text_of(message, "cmd");
  if (command == "importSi") command = "importSI";
  const std::string attempt_id = valid_attempt_id(message);

  // Handled before admission, because begin() refuses a peer with an active operation, which is
  // just what stop is for.
  if (command == "stop") {
    cancel_operation(bridge, peer, json::text_of(message, "operation"));
    return;
  }
  if (command == "getStatus") {
    check_status(bridge, run, peer, attempt_id);
    return;
  }
  if (command == "disconnect" || command == "removeKey") {
    drop_session(bridge, peer, attempt_id);
    return;
  }
  // Checked before begin(), so a command nobody carries out neither claims the peer nor drops its
  // session.
  if (!carried_out(bridge, command)) {
    emit(*peer, error_reply("неизвестная команда Fendix", attempt_id));
    return;
  }

  // Later readers of the message see the normalised name, "importSI" for "importSi".
  message.set("cmd", command);
  Admission admitted = begin(bridge, run, peer, command, message);
  if (!admitted.operation) {
    if (admitted.session)
      record_refused(bridge, command, message, *admitted.session, admitted.refusal);
    emit(*peer, error_reply(admitted.refusal, attempt_id));
    return;
  }

  // begin() copies the peer's former session for "connect" as well, so it is left out here.
  AdmittedCommand task{.run = run,
                       .peer = peer,
                       .operation = admitted.operation,
                       .message = std::move(message),
                       .attempt_id = attempt_id,
                       .session = command == "connect" ? nullptr : admitted.session};
  BridgeImpl::start_task(run, [&bridge, task = std::move(task)] {
    auto result = execute(bridge, task);
    // A cancelled command ends without an error reply from here.
    if (!result && !result.error().is(errc::cancelled)) {
      emit(*task.peer, error_reply(result.error().message(), task.attempt_id));
    }
    std::lock_guard lock(bridge.mu);
    // Lowered after the error reply, if any, and together with last_delivery, so reserve_restart
    // sees either a delivery under way or the start of the quiet time.
    --task.run->delivering;
    task.run->last_delivery = Clock::now();
  });
}

}  // namespace orvane::fendix
