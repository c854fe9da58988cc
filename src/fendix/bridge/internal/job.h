// One admitted command on its task: the operation entry that does the work,
// and what its messages become for the page and for the journal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fendix/bridge/command_table.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "fendix/event.h"
#include "fendix/operations.h"

namespace orvane::fendix {

inline constexpr std::string_view kNotStartedReason = "Задание остановлено до начала обработки";

// The journal event of one item result, a "protocolResult"-shaped message.
Event item_event(const json::Value& result, int64_t item, const Event& job);
// The journal event of one equipment import result.
Event equipment_event(const EquipmentImport& result, const Event& job);
// Equipment of `list` recorded as not imported for `reason`; without any,
// the job event itself with `level`.
void record_unstarted_equipment(BridgeImpl& bridge, const json::Value& list,
                                std::string_view reason, std::string_view level, Event job);

// Runs an admitted command on its task; an error is what the page is told.
struct AdmittedCommand {
  std::shared_ptr<BridgeRun> run;
  std::shared_ptr<BridgePeer> peer;
  std::shared_ptr<BridgeOperation> operation;
  CommandInfo command;  // its row of the command table
  json::Value message;  // "cmd" normalised
  std::string attempt_id;
  std::shared_ptr<Session> session;  // none for "connect"
};
Result<void> execute(BridgeImpl& bridge, const AdmittedCommand& command);

}  // namespace orvane::fendix
