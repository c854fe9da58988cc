#include "ui/external.h"

#include <string>

#include "base/format.h"
#include "platform/process.h"

namespace orvane::ui {

Result<void> open_in_browser(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(errorf("адрес %q нельзя открыть в браузере", url));
  }
  // Detached: the browser must outlive us and never receive the signals meant
  // for this program's terminal.
  auto started = platform::start_detached({.argv = {"xdg-open", std::string(url)}});
  if (!started) return fail(errorf("не удалось открыть %q в браузере: %s", url, started.error()));
  return ok();
}

}  // namespace orvane::ui
