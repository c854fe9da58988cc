#include "fendix/operations.h"

#include <mutex>

namespace orvane::fendix {
namespace {

// Entries are registered at start-up, before any bridge exists; the lock
// only keeps a late registration from tearing a bridge's copy.
std::mutex registry_mu;
Operations& registry() {
  static Operations entries;
  return entries;
}

}  // namespace

void register_operations(const Operations& entries) {
  std::lock_guard lock(registry_mu);
  if (entries.protocols) registry().protocols = entries.protocols;
  if (entries.directories) registry().directories = entries.directories;
  if (entries.other_data) registry().other_data = entries.other_data;
}

Operations registered_operations() {
  std::lock_guard lock(registry_mu);
  return registry();
}

}  // namespace orvane::fendix
