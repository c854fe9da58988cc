// Start-up: turns the edition and the environment into a data folder, a
// single-instance identity and the service objects, and runs the window (or
// the page server) until the user is done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::app {

// `version` is the one the program was built as; `args` are the program's own
// arguments, after the program path. An error is for the process log; the
// process then ends with status 1.
Result<void> run(std::string_view edition, std::string_view version,
                 const std::vector<std::string>& args);

}  // namespace orvane::app
