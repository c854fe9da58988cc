#include "app/environment.h"

#include <cstdlib>

namespace orvane::app {

std::string environment_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

ui::Config ui_config_from_environment() {
  return {
      .page_address = environment_value("ORVANE_UI_ADDRESS"),
      .page_token = environment_value("ORVANE_UI_TOKEN"),
      .display =
          !environment_value("DISPLAY").empty() || !environment_value("WAYLAND_DISPLAY").empty(),
      .smoke_out = environment_value("ORVANE_UI_SMOKE_OUT"),
      .runtime_dir = environment_value("XDG_RUNTIME_DIR"),
  };
}

}  // namespace orvane::app
