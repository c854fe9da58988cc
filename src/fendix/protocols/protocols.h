// The protocol commands of a lab page: "getDrafts" lists the lab's FGIS
// drafts; "sendProt", "publicPro" and "removeProt" run one protocol after
// another through the operation that does the per-protocol work, under the
// connection's reconciliation journal, and tell the page each protocol's
// outcome and one summary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/operations.h"

namespace orvane::fendix {

class Session;
class SyncReceipts;

// What happened to one protocol.
struct ProtocolOutcome {
  std::optional<Error> err;  // none: done
  std::string number;        // the protocol number, when known
  int64_t external_id = 0;   // the FGIS draft, when known
  // FGIS or the lab server may or may not have applied the change.
  bool uncertain = false;
  // The reconciliation journal could not be written: nothing more may run.
  bool stop_batch = false;
  // FGIS confirmed; the lab server took it without its usual confirmation.
  bool legacy_ack = false;
};

// Tells the page how far the batch is: `extra` members are copied over the
// progress message.
using Progress = std::function<void(std::string_view text, int percent, const json::Value& extra)>;

// The per-protocol work of one batch, and what to clean up after it.
struct PreparedBatch {
  std::function<ProtocolOutcome(int64_t id)> run;
  std::function<void()> close_files;  // may be empty
};

// Prepares a batch of `action` for `ids` with the connection's open journal.
using BatchPreparer = std::function<PreparedBatch(
    Session& session, const Context& ctx, std::string_view action, const std::vector<int64_t>& ids,
    SyncReceipts& journal, const Progress& progress)>;
using BatchPreparers = std::map<std::string, BatchPreparer, std::less<>>;

// The entry behind the protocol commands, with the batch commands that have
// their per-protocol work.
Result<void> protocol_commands(Session& session, const Context& ctx, const json::Value& cmd,
                               const Emit& emit, const BatchPreparers& preparers);

// "getDrafts": the drafts as FGIS lists them, completed by the lab server.
Result<void> protocol_draft_list(Session& session, const Context& ctx, const json::Value& cmd,
                                 const Emit& emit);

// The body of FGIS's draft listing: `limit` rows, filtered by `number` when
// it is not empty.
json::Value protocol_draft_query(int64_t limit, std::string_view number);

// The batch commands whose per-protocol work is part of the program.
const BatchPreparers& built_in_batch_preparers();

// The operations entry for the protocol commands built in, and the commands
// it carries out.
ProtocolOperations built_in_protocol_operations();
std::vector<std::string> built_in_protocol_commands();

}  // namespace orvane::fendix
