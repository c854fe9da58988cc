#include "fendix/operations.h"

#include <mutex>

#include "fendix/protocols.h"

namespace orvane::fendix {
namespace {

// Entries are registered at start-up, before any bridge exists; the lock
// only keeps a late registration from tearing a bridge's copy.
std::mutex registry_mu;
Operations& registry() {
  static Operations entries = [] {
    Operations built_in;
    built_in.protocols = built_in_protocol_operations();
    built_in.protocol_commands = built_in_protocol_commands();
    return built_in;
  }();
  return entries;
}

}  // namespace

void register_operations(const Operations& entries) {
  std::lock_guard lock(registry_mu);
  if (entries.protocols) {
    registry().protocols = entries.protocols;
    registry().protocol_commands = entries.protocol_commands;
  }
  if (entries.directories) registry().directories = entries.directories;
  if (entries.other_data) registry().other_data = entries.other_data;
}

Operations registered_operations() {
  std::lock_guard lock(registry_mu);
  return registry();
}

}  // namespace orvane::fendix
