// One admitted command on its task: the operation entry that does the work,
// and what its messages become for the page and for the journal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fendix/bridge/command_table.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "fendix/bridge/internal/page_command.h"
#include "fendix/event.h"
#include "fendix/operations.h"

namespace orvane::fendix {

class Session;

inline constexpr std::string_view kNotStartedReason = "Задание остановлено до начала обработки";

// The first event of a run `operation_id` of `command` in `session`: whose
// it is, before anything happened.
Event job_event(const Session& session, const CommandInfo& command, std::string operation_id);
// The journal event of one item result of `command`, a "protocolResult"-shaped
// message.
Event item_event(const json::Value& result, int64_t item, const Event& job, Command command);
// The journal event of one equipment import result.
Event equipment_event(const EquipmentImport& result, const Event& job);
// The equipment `ids` recorded as not imported for `reason`; without any,
// the job event itself with `level`.
void record_unstarted_equipment(BridgeImpl& bridge, std::span<const int64_t> ids,
                                std::string_view reason, EventLevel level, Event job);

// Runs an admitted command on its task; an error is what the page is told.
struct AdmittedCommand {
  std::shared_ptr<BridgeRun> run;
  std::shared_ptr<BridgePeer> peer;
  std::shared_ptr<BridgeOperation> operation;
  PageCommand command;               // with its row of the command table
  std::shared_ptr<Session> session;  // none for "connect"

  const CommandInfo& row() const { return *command.row; }
};
Result<void> execute(BridgeImpl& bridge, const AdmittedCommand& command);

}  // namespace orvane::fendix
