// Opening web addresses in the user's own browser, outside the window.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orvane::ui {

// Starts xdg-open for an http or https address and does not wait for it. The
// address goes to the program as one argument, never through a shell, so
// nothing in it is interpreted. Other schemes are refused.
Result<void> open_in_browser(std::string_view url);

}  // namespace orvane::ui
