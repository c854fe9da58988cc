// The process's environment, read at start-up only: the libraries below the
// program get what they need from it handed down, so none of them depends on
// process-wide state that a test or a second caller cannot set apart.
#pragma once

#include <string>
#include <string_view>

#include "fendix/desktop/desktop.h"
#include "ui/config.h"

namespace orvane::app {

// The variable's value; empty when it is not set.
std::string environment_value(std::string_view name);

// The user interface's settings:
//   ORVANE_UI_ADDRESS   page_address
//   ORVANE_UI_TOKEN     page_token
//   DISPLAY, WAYLAND_DISPLAY
//                       display: either one set and not empty
//   ORVANE_UI_SMOKE_OUT smoke_out
//   XDG_RUNTIME_DIR     runtime_dir
//   ORVANE_UI_DIALOG_PATH
//                       dialog_path: set (even empty) or absent
ui::Config ui_config_from_environment();

// The Fendix edition's settings, as the Desktop's options:
//   ORVANE_FENDIX_LOCAL_ADDRESS    bridge_address
//   ORVANE_FENDIX_FGIS_BASE        fgis_base
//   ORVANE_FENDIX_CA_FILE          default_ca_file
//   ORVANE_FENDIX_ALLOWED_ORIGINS  extra_origins, separated by commas
//   ORVANE_FENDIX_SUPPORT_KEY      support_key
//   ORVANE_FENDIX_UPDATE_FEED      update_feed_url, else the built-in one
//   ORVANE_FENDIX_UPDATE_KEY       update_public_key, else the built-in one;
//                                  only with a feed on a loopback host
fendix::DesktopOptions fendix_options_from_environment();

}  // namespace orvane::app
