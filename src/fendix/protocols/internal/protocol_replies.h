// Small rules that every protocol operation shares: reading identifiers,
// telling whether a reply reports failure, the error of a failed request,
// and whether FGIS certainly refused a write.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fendix/item_ids.h"

namespace orvane::fendix {

// Whether a reply of the lab server or FGIS reports failure: "ok" or
// "success" false, an "error" other than false or "", or a "status" of 400
// or more or "fail", "failed", "error" in any letter case.
bool protocol_reply_failed(const json::Value& reply);

// The same, and for FGIS also non-empty "errors", "violations" or
// "fieldErrors" in the reply or its "data" object: FGIS answers "ok" with a
// list of violations when it did not accept a record.
bool fgis_protocol_reply_failed(const json::Value& reply);

// The error of a failed protocol request. `operation` names the step in the
// user's words; `err` is the request's error (null when the request went
// through and only `reply` reports failure). For an HTTP failure the status
// joins the operation and the error's body is examined instead of `reply`.
// The details the reply gives replace the cause's text; without any, a
// non-HTTP cause is wrapped so that cancellation and deadlines stay
// recognisable. For an operation starting with "ФГИС " the details are the
// readable FGIS error text.
Error protocol_request_error(std::string_view operation, const Error* err,
                             const json::Value& reply);

// True when `err` is or wraps an HTTP failure whose status means FGIS
// refused the request outright and so certainly did not apply it.
bool protocol_write_refused(const Error& err);

}  // namespace orvane::fendix
