// "sendOtherData": the lab server's verification records of measuring
// instruments and absences of employees, saved into their FGIS cards one by
// one; the page learns each record's fate and a summary.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/operations.h"

namespace orvane::fendix {

class Session;

// The other-data entry. Fails only when the command cannot start (a bad
// list, the journal, the lab server's list) or is cancelled; a record that
// fails is reported to the page and the rest go on.
Result<void> other(Session& session, const Context& ctx, const json::Value& cmd, const Emit& emit);

OtherDataOperations built_in_other_operations();

}  // namespace orvane::fendix
