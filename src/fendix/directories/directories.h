// The directory commands of a lab page: the lab's FGIS staff and instrument
// lists, the import of chosen instruments from FGIS into the lab server, and
// the update of the lab server's addresses from the FGIS address register.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/operations.h"

namespace orvane::fendix {

class Session;

// "getStaff", "getEquipments", "importEquipments", "importSI" and
// "updateAddress". Listing and import tell the page every outcome and never
// fail the command; the address update fails it on the first problem.
// Any other command fails.
Result<void> directories(Session& session, const Context& ctx, Command command,
                         const json::Value& cmd, const Emit& emit, const RecordImport& record);

// A directory listing ("getStaff", "getEquipments" or "importEquipments"):
// one FGIS request, its rows handed to the page as they are.
Result<void> load_directory(Session& session, const Context& ctx, Command command,
                            const json::Value& cmd, const Emit& emit);

// The import of the listed instruments into the lab server, one after
// another, each reported to the page and to `record`.
Result<void> import_equipment(Session& session, const Context& ctx, const json::Value& cmd,
                              const Emit& emit, const RecordImport& record);

// One instrument: its FGIS card read and posted to the lab server.
EquipmentImport import_equipment_row(Session& session, const Context& ctx,
                                     const std::string& operation_id, int32_t owner, int32_t id);

// "updateAddress": the lab server's addresses resolved in the FGIS address
// register and saved back.
Result<void> update_addresses(Session& session, const Context& ctx, const json::Value& cmd,
                              const Emit& emit);

DirectoryOperations built_in_directory_operations();

}  // namespace orvane::fendix
