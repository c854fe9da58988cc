// Implements event.h.
#include "fendix/event.h"

#include <array>

namespace orvane::fendix {
namespace {

// Indexed by EventLevel.
constexpr std::array<std::string_view, 4> kLevelNames = {"progress", "success", "warning",
                                                         "danger"};

}  // namespace

// The match is exact and case-sensitive: "warning" sits at index 2 and gives EventLevel::warning,
// while "Warning" or an empty name gives none.
std::optional<EventLevel> event_level_named(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<EventLevel>(i);
  }
  return std::nullopt;
}

}  // namespace orvane::fendix
