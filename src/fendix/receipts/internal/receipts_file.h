// The reconciliation journal's file form, apart from its folder and lock, so
// that a file from any source can be read and written back in isolation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fendix/receipts/receipts.h"

namespace orvane::fendix {

// The receipts of a journal file; nullopt when any part of it is not a
// receipt (a misread receipt would repeat or skip a change in FGIS).
std::optional<std::map<std::string, SyncReceipt>> parse_receipts(std::string_view data);

// The file as the journal writes it.
std::string write_receipts(const std::map<std::string, SyncReceipt>& entries);

}  // namespace orvane::fendix
