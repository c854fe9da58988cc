// "publicPro" and "removeProt": FGIS drafts chosen in the draft list are
// published or deleted. Each change has two sides, FGIS applying it and the
// lab server updating its own protocol (marked published, or its link to the
// deleted draft dropped), and an answer can be lost after FGIS acted. So a
// receipt frames every change: pending before FGIS is asked, confirmed once
// FGIS is known to have acted, gone once the lab server agrees. A later run
// that finds a receipt asks FGIS where the change stands and goes on from
// there instead of repeating it blindly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/protocols/protocols.h"

namespace orvane::fendix {

class Session;
class SyncReceipts;

// The receipts of these commands are kept under their own names.
inline constexpr std::string_view kPublishAction = "publicPro";
inline constexpr std::string_view kRemoveAction = "removeProt";

// The batch preparer of both commands: each record is changed on its own,
// nothing is fetched for the batch as a whole.
PreparedBatch prepare_draft_change_batch(Session& session, const Context& ctx,
                                         std::string_view action, const std::vector<int64_t>& ids,
                                         SyncReceipts& journal, const Progress& progress);

// Publishes (`action` "publicPro") or deletes ("removeProt") FGIS record
// `id` and tells the lab server, under the receipt "<action>:<id>". The
// outcome always names the record, and its protocol number when known.
ProtocolOutcome change_protocol_draft(Session& session, const Context& ctx, std::string_view action,
                                      int64_t id, SyncReceipts& journal);

// A draft card as FGIS gave it. `card` is none when the request failed;
// `error` is also set, with the card kept, when the card is another
// record's or reports failure ("ФГИС вернула неподтверждённую карточку
// черновика").
struct DraftCard {
  std::optional<json::Value> card;
  std::optional<Error> error;
};
DraftCard protocol_draft_details(Session& session, const Context& ctx, int64_t id);

// The protocol number a card or an FGIS answer names, made fit to show.
std::string protocol_draft_number(const json::Value& card);

// What FGIS answered to one change.
struct ProtocolDraftChange {
  bool confirmed = false;  // FGIS has certainly applied it
  bool refused = false;    // FGIS has certainly not applied it
  std::string number;
  std::string detail;  // why not confirmed, in readable form
};
// Sends the change to FGIS once. A deletion is confirmed only by the
// record's card being gone, since FGIS answers a deletion with anything from
// an empty body to an object.
ProtocolDraftChange request_protocol_draft_change(Session& session, const Context& ctx,
                                                  std::string_view action, int64_t id);

// The lab server's side of a change FGIS confirmed; settles the receipt
// once the lab server agrees, directly or when asked afterwards.
ProtocolOutcome save_protocol_draft_change(Session& session, const Context& ctx,
                                           std::string_view action, int64_t id,
                                           SyncReceipts& journal);

// The lab protocol linked to FGIS record `fid` as the lab server reports it:
// `id` 0 with `confirmed` means none. Records below 2 are never asked about
// and read as not confirmed.
struct DraftLocalId {
  int64_t id = 0;
  bool confirmed = false;
};
DraftLocalId read_draft_local_id(Session& session, const Context& ctx, int64_t fid);

}  // namespace orvane::fendix
