// Putting one verification record or absence into FGIS and telling the lab
// server it is there, under a receipt of the reconciliation journal: the
// receipt is written right before FGIS is asked to save, so that an answer
// lost on the way never leads to a second save of the same record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/directories/internal/other_records.h"

namespace orvane::fendix {

class Session;
class SyncReceipts;

// Writes the record's pending receipt; called right before the FGIS save.
using MarkPending = std::function<Result<void>()>;

// The records of one kind the lab server holds for `ids`, by their id.
Result<std::map<int64_t, OtherRow>> other_rows(Session& session, const Context& ctx,
                                               std::string_view kind,
                                               const std::vector<int64_t>& ids);

// One record of `kind`, from its receipt (if any) to the lab server's
// confirmation. A receipt stays behind whenever FGIS may hold the record
// and the lab server has not said it knows.
Result<void> send_other_row(Session& session, const Context& ctx, std::string_view kind,
                            SyncReceipts& journal, const OtherRow& row);

// The certificate into the instrument's card. `prior`: an earlier attempt
// may have saved it, so it is looked for and never saved again.
Result<void> submit_verification(Session& session, const Context& ctx, int32_t fid, bool prior,
                                 const MarkPending& mark_pending, const OtherRow& row);

// The absence into the employee's card.
Result<void> submit_absence(Session& session, const Context& ctx, int32_t fid,
                            const MarkPending& mark_pending, const OtherRow& row);

// Sends `input` as the one form field "json" to `path` and reads FGIS's
// verdict: other_rejected when FGIS refused the form; any other failure
// leaves open whether FGIS saved it.
Result<void> save_other_form(Session& session, const Context& ctx, std::string_view path,
                             const json::Value& input);

}  // namespace orvane::fendix
