// The visible text of HTML and XML bodies, as a reader of the page would see
// it: one line per block, no scripts, styles or forms, character references
// decoded. Used on error pages FGIS servers return, so it must cope with
// broken markup and never take more than linear time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::fendix {

// The visible text of `text`. Elements named like private data are replaced
// by "[скрыто]" with their content.
std::string visible_exchange_markup(std::string_view text);

// The position just after the end tag of element `name` (ASCII case ignored),
// searching from `position`; text.size() when there is none.
size_t skip_exchange_markup(std::string_view text, size_t position, std::string_view name);

}  // namespace orvane::fendix
