// What the bridge's commands are carried out by: the FGIS operation entries.
// The bridge owns admission, cancellation, replies and journal events; an
// entry only does the work and says what happened through `emit` (and, for
// equipment imports, `record_import`). Entries are plugged in where the
// program is put together; a command without one is unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/command.h"

namespace orvane::fendix {

class Session;

// Hands one message for the page to the bridge. Safe to call from any thread
// of the entry while the entry runs.
using Emit = std::function<void(json::Value message)>;

// The outcome of importing one piece of equipment into the lab server.
struct EquipmentImport {
  int64_t external_id = 0;
  int64_t equipment_id = 0;
  std::string name;
  std::optional<Error> error;  // none: imported or confirmed
  bool already_existed = false;
  bool uncertain = false;
  bool not_started = false;
};
using RecordImport = std::function<void(const EquipmentImport& result)>;

// Each entry gets the session, the operation's token (which carries the
// run's exchange recorder), the command, the received message with "cmd"
// normalised (which the entry reads its own arguments from), and returns
// once its work is done, cancelled or failed.
using ProtocolOperations =
    std::function<Result<void>(Session& session, const Context& ctx, Command command,
                               const json::Value& message, const Emit& emit)>;
using DirectoryOperations = std::function<Result<void>(
    Session& session, const Context& ctx, Command command, const json::Value& message,
    const Emit& emit, const RecordImport& record_import)>;
using OtherDataOperations =
    std::function<Result<void>(Session& session, const Context& ctx, Command command,
                               const json::Value& message, const Emit& emit)>;

struct Operations {
  ProtocolOperations protocols;     // "getDrafts", "sendProt", "publicPro", "removeProt"
  // Those of the four that `protocols` carries out; empty: all of them.
  std::vector<std::string> protocol_commands;
  DirectoryOperations directories;  // "getStaff", "getEquipments", "importEquipments",
                                    // "importSI", "updateAddress"
  OtherDataOperations other_data;   // "sendOtherData"
};

}  // namespace orvane::fendix
