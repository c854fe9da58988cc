// Implements dispatch.h.
#include "fendix/bridge/internal/dispatch.h"

#include <algorithm>
#include <optional>

#include "base/ids.h"
#include "fendix/bridge/command_table.h"
#include "fendix/bridge/internal/job.h"
#include "fendix/bridge/internal/page_command.h"
#include "fendix/bridge/internal/replies.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Whether the program has what carries out a command of the table.
bool carried_out(const BridgeImpl& bridge, const CommandInfo& command) {
  const Operations& entries = bridge.commands.operations;
  switch (command.carried_by) {
    case CarriedBy::session_setup:
      return static_cast<bool>(bridge.commands.set_up_session);
    case CarriedBy::protocols: {
      const auto& listed = entries.protocol_commands;
      return entries.protocols && (listed.empty() || std::find(listed.begin(), listed.end(),
                                                               command.name) != listed.end());
    }
    case CarriedBy::directories:
      return static_cast<bool>(entries.directories);
    case CarriedBy::other_data:
      return static_cast<bool>(entries.other_data);
    case CarriedBy::status_check:
    case CarriedBy::drop_session:
    case CarriedBy::cancel:
      return true;
  }
  return false;
}

struct Admission {
  std::shared_ptr<BridgeOperation> operation;  // null when refused
  std::string refusal;
  std::shared_ptr<Session> session;  // the peer's, with a refusal for a busy or updating bridge
};

Admission begin(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                const std::shared_ptr<BridgePeer>& peer, const PageCommand& command) {
  const CommandInfo& row = *command.row;
  const bool connect = row.id == Command::connect;
  Admission a;
  {
    BridgeLock lock(bridge);
    const auto it = run->peers.find(peer->id);
    if (run->closing || it == run->peers.end() || it->second != peer || peer->ctx.done()) {
      a.refusal = "сеанс Fendix уже закрыт";
      return a;
    }
    if (peer->session) a.session = peer->session->session;
    if (bridge.updating) {
      a.refusal = "Fendix устанавливает обновление. Повторите после перезапуска";
      return a;
    }
    if (peer->active || (connect && peer->checking) || (row.exclusive_writer && run->writer)) {
      a.refusal = "дождитесь завершения текущего задания Fendix";
      return a;
    }
    if (row.needs_session && !peer->session) {
      a.refusal = "подключитесь к нужной лаборатории во ФГИС";
      return a;
    }
    if (connect) {
      peer->session.reset();
      run->authorization_error.clear();
    }
    if (connect || row.id == Command::send_prot) peer->await_send_until = {};

    auto [ctx, cancel] = peer->ctx.with_cancel();
    const bool chained = command.next == Command::send_prot;
    a.operation = std::make_shared<BridgeOperation>(BridgeOperation{
        .id = random_id(),
        .command = row.id,
        .chain = chained ? command.next : std::nullopt,
        .ctx = std::move(ctx),
        .cancel = std::move(cancel),
    });
    peer->active = a.operation;
    if (row.exclusive_writer) run->writer = a.operation;
    ++run->jobs;
    ++run->delivering;
    run->workers.add();
  }
  bridge.report_change();
  return a;
}

// Journal records of work a refused command will never do, so that the user
// sees in the journal which protocols were not sent and why.
void record_refused(BridgeImpl& bridge, const PageCommand& command, const Session& session,
                    std::string_view reason) {
  const CommandInfo& row = *command.row;
  Event job = job_event(session, row, random_id());
  if (row.items == ItemKind::protocols) {
    json::Value result = json::Object{};
    result.set("message", reason);
    result.set("notStarted", true);
    std::vector<Event> items;
    for (int64_t id : command.items) items.push_back(item_event(result, id, job, row.id));
    deliver_events(bridge, items);
  } else if (row.items == ItemKind::equipment) {
    record_unstarted_equipment(bridge, command.items, reason, EventLevel::danger, std::move(job));
  }
}

// Records a refusal on a task of its own: a refused batch may list thousands
// of items, and recording them must not hold up the network threads that
// every other page's messages and every running job's replies go through.
void record_refused_later(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                          PageCommand command, std::shared_ptr<Session> session,
                          std::string reason) {
  if (command.row->items == ItemKind::none) return;
  {
    BridgeLock lock(bridge);
    if (run->closing) return;
    run->workers.add();
  }
  BridgeImpl::start_task(
      run, [&bridge, command = std::move(command), session = std::move(session),
            reason = std::move(reason)] { record_refused(bridge, command, *session, reason); });
}

// Whether "stop" aimed at `which` ends `operation`: also an address update
// that sending is to follow, when it names "sendProt".
bool stops(const StopTarget& which, const BridgeOperation& operation) {
  if (which.any) return true;
  return which.command && (*which.command == operation.command || which.command == operation.chain);
}

// "stop": cancels the peer's operation when it is the one named, or when
// none is named. A page that stops sending is no longer expected to send.
void cancel_operation(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                      const StopTarget& which) {
  BridgeLock lock(bridge);
  if (which.any || which.command == Command::send_prot) peer->await_send_until = {};
  if (peer->active && stops(which, *peer->active)) peer->active->cancel();
}

void end_session(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                 std::string_view attempt_id) {
  {
    BridgeLock lock(bridge);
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
    BridgeLock lock(bridge);
    // A check already under way answers for this one too; while the bridge
    // stops or updates, nothing it said would stay true.
    if (bridge.updating || run->closing || peer->checking) return;
    if (peer->session && bridge.commands.company_details) {
      session = peer->session->session;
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
      BridgeLock lock(bridge);
      current = peer->session && peer->session->session == session && !run->closing;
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
    BridgeLock lock(bridge);
    peer->checking = false;
  });
}

}  // namespace

void deliver_event(BridgeImpl& bridge, const Event& event) {
  deliver_events(bridge, std::span<const Event>(&event, 1));
}

void deliver_events(BridgeImpl& bridge, std::span<const Event> events) {
  if (events.empty()) return;
  if (bridge.config.on_events) {
    bridge.config.on_events(events);
  } else if (bridge.config.on_event) {
    for (const Event& event : events) bridge.config.on_event(event);
  }
}

void end_expired_session(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                         const std::shared_ptr<Session>& session, std::string_view attempt_id) {
  {
    BridgeLock lock(bridge);
    if (!peer->session || peer->session->session != session) return;
    peer->session.reset();
  }
  const bool fgis = session->expired.load() == static_cast<int32_t>(Expiry::fgis);
  emit(*peer,
       error_reply(fgis ? "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение"
                        : "Сессия Orvane завершена. Войдите в Orvane и повторите подключение",
                   attempt_id));
  json::Value status = status_reply_without_session(bridge.config.app_version, attempt_id);
  if (fgis) status.set("session_is_over", true);
  emit(*peer, status);
}

void handle_command(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                    const std::shared_ptr<BridgePeer>& peer, json::Value message) {
  PageCommand command = read_page_command(std::move(message));
  if (!command.row || !carried_out(bridge, *command.row)) {
    emit(*peer, error_reply("неизвестная команда Fendix", command.attempt_id));
    return;
  }
  const CommandInfo& row = *command.row;

  switch (row.carried_by) {
    case CarriedBy::cancel:
      cancel_operation(bridge, peer, command.stop);
      return;
    case CarriedBy::status_check:
      check_status(bridge, run, peer, command.attempt_id);
      return;
    case CarriedBy::drop_session:
      end_session(bridge, peer, command.attempt_id);
      return;
    default:
      break;
  }

  Admission admitted = begin(bridge, run, peer, command);
  if (!admitted.operation) {
    emit(*peer, error_reply(admitted.refusal, command.attempt_id));
    if (admitted.session) {
      record_refused_later(bridge, run, std::move(command), std::move(admitted.session),
                           std::move(admitted.refusal));
    }
    return;
  }

  AdmittedCommand task{.run = run,
                       .peer = peer,
                       .operation = admitted.operation,
                       .command = std::move(command),
                       .session = row.needs_session ? admitted.session : nullptr};
  BridgeImpl::start_task(run, [&bridge, task = std::move(task)] {
    auto result = execute(bridge, task);
    if (!result && !result.error().is(errc::cancelled)) {
      emit(*task.peer, error_reply(result.error().message(), task.command.attempt_id));
    }
    BridgeLock lock(bridge);
    --task.run->delivering;
    // The quiet period lets a page act on its last replies; a page that has
    // gone will not, and an update need not wait for it.
    if (!task.peer->ctx.done()) task.run->last_delivery = bridge.commands.timing.clock->now();
  });
}

}  // namespace orvane::fendix
