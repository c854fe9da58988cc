// The reconciliation journal's file, as a crash, a disk fault or another
// program may have left it. What must hold: a file is either read whole or
// refused; what is read is written back in a form that reads as the same
// receipts; and a pending or confirmed phase is the only phase ever read.
#include <cstdlib>
#include <string_view>

#include "fendix/receipts/internal/receipts_file.h"

namespace fendix = orvane::fendix;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = fendix::parse_receipts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  for (const auto& [key, receipt] : *entries) {
    require(receipt.phase == "pending" || receipt.phase == "confirmed");
  }
  const std::string written = fendix::write_receipts(*entries);
  auto again = fendix::parse_receipts(written);
  require(again.has_value() && *again == *entries);
  require(fendix::write_receipts(*again) == written);
  return 0;
}
