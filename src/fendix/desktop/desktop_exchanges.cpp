// Part of desktop_impl.h.
// Where the Desktop meets the exchange store: captured FGIS exchanges stored
// per journal entry, their size budget and the journal archive. The store
// itself is not part of the program yet, so exchanges that arrive with events
// are dropped here and there is nothing to index, prune, list or delete.
#include "fendix/desktop/internal/desktop_impl.h"

namespace orvane::fendix {

Result<void> DesktopImpl::index_exchange_store_locked() { return ok(); }

Result<void> DesktopImpl::store_exchanges_locked(const DesktopEntry&,
                                                 const std::vector<json::Value>&) {
  return ok();
}

Result<void> DesktopImpl::prune_exchange_store_locked() { return ok(); }

Result<std::vector<std::filesystem::path>> DesktopImpl::list_exchange_files_locked() {
  return std::vector<std::filesystem::path>{};
}

Result<void> DesktopImpl::delete_exchange_files_locked(const std::vector<std::filesystem::path>&) {
  return ok();
}

bool DesktopImpl::journal_archive_open_locked() const { return false; }

}  // namespace orvane::fendix
