// "sendProt": lab protocols become FGIS drafts. The lab server prepares each
// protocol's FGIS body (its package) and hands out the signed scans; the scan
// goes to FGIS file storage, the draft is created, and the lab server is told
// which draft belongs to which protocol. Creating a draft cannot be undone by
// repeating it, and its answer can be lost after FGIS acted, so receipts in
// the reconciliation journal frame every create: a protocol with a receipt is
// never created again, a later run reconciles it with what FGIS and the lab
// server hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/protocols/protocols.h"
#include "fendix/protocols/internal/scan_archive.h"

namespace orvane::fendix {

class Session;
class SyncReceipts;
struct SyncReceipt;

// The receipts of this command are kept under this action.
inline constexpr std::string_view kSendAction = "sendProt";

// The batch preparer of "sendProt": packages and scans of every protocol
// without a receipt are fetched once for the whole batch, before the first
// protocol runs; protocols with a receipt are reconciled instead.
PreparedBatch prepare_protocol_batch(Session& session, const Context& ctx, std::string_view action,
                                     const std::vector<int64_t>& ids, SyncReceipts& journal,
                                     const Progress& progress);

// The lab server's packages for `ids`, an object keyed by identifier text
// (empty when the answer held none), prepared for the laboratory's address
// in the FGIS card.
Result<json::Value> prepare_fresh_protocols(Session& session, const Context& ctx,
                                            std::span<const int64_t> ids);

// A package fit to be sent, or why not: the lab server's refusal or what it
// lacks.
Result<json::Value> prepared_protocol(const json::Value& package);

// The numbers of protocols whose package did not name them, so that their
// failures can. Best effort, under a short time limit of its own: any
// failure gives no numbers.
std::map<int64_t, std::string> read_protocol_numbers(Session& session, const Context& ctx,
                                                     std::span<const int64_t> ids);

// Whether the lab server allows protocol `id` to go without a scan.
bool protocol_scan_may_skip(Session& session, const Context& ctx, int64_t id);

// Uploads the scan (or confirms it may be skipped), creates the draft and
// links it, with receipts before and after the create.
ProtocolOutcome send_protocol_draft(Session& session, const Context& ctx, int64_t id,
                                    json::Value package, const std::optional<ProtocolScan>& scan,
                                    SyncReceipts& journal);

// Tells the lab server that protocol `id` is FGIS draft `fid`; the receipt is
// settled once the lab server confirms, directly or when read back.
ProtocolOutcome save_protocol_link(Session& session, const Context& ctx, int64_t id, int64_t fid,
                                   SyncReceipts& journal);

// What the lab server holds for protocol `id`: its status, and whether it is
// linked to draft `fid`. A failed request reads as not linked.
struct ProtocolLink {
  int64_t status = 0;
  bool linked = false;
};
ProtocolLink read_protocol_link(Session& session, const Context& ctx, int64_t id, int64_t fid);

// Settles a receipt left by an earlier run without creating anything; what
// cannot be settled is uncertain and keeps the receipt.
ProtocolOutcome reconcile_protocol_draft(Session& session, const Context& ctx, int64_t id,
                                         SyncReceipts& journal, const SyncReceipt& receipt);

// The one unpublished draft that matches the receipt's number, date and
// scan: "Неполная выдача ФГИС", "Недоступен один из возможных черновиков",
// "Найдено несколько подходящих черновиков" or "Черновик не найден"
// otherwise.
Result<int64_t> find_protocol_draft(Session& session, const Context& ctx,
                                    const SyncReceipt& receipt);

// A protocol date as YYYY-MM-DD from "YYYY-MM-DD", "DD.MM.YYYY" or either
// followed by a time ("2024-03-05T10:00:00Z"); empty when it is none of them.
std::string protocol_date(const json::Value& value);

// When FGIS published the record of a draft card; empty while it is a draft.
std::string protocol_publish_date(const json::Value& details);

}  // namespace orvane::fendix
