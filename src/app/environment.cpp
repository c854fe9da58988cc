#include "app/environment.h"

#include <cstdlib>

#include "base/log.h"
#include "net/url.h"
#include "selfupdate/built_in.h"

namespace orvane::app {

std::string environment_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

ui::Config ui_config_from_environment() {
  // Set but empty means something of its own (every dialog cancelled).
  const char* dialog_path = std::getenv("ORVANE_UI_DIALOG_PATH");
  return {
      .page_address = environment_value("ORVANE_UI_ADDRESS"),
      .page_token = environment_value("ORVANE_UI_TOKEN"),
      .display =
          !environment_value("DISPLAY").empty() || !environment_value("WAYLAND_DISPLAY").empty(),
      .smoke_out = environment_value("ORVANE_UI_SMOKE_OUT"),
      .runtime_dir = environment_value("XDG_RUNTIME_DIR"),
      .dialog_path = dialog_path ? std::optional<std::string>(dialog_path) : std::nullopt,
  };
}

fendix::DesktopOptions fendix_options_from_environment() {
  fendix::DesktopOptions options;
  options.bridge_address = environment_value("ORVANE_FENDIX_LOCAL_ADDRESS");
  options.fgis_base = environment_value("ORVANE_FENDIX_FGIS_BASE");
  options.default_ca_file = environment_value("ORVANE_FENDIX_CA_FILE");
  options.support_key = environment_value("ORVANE_FENDIX_SUPPORT_KEY");
  if (const std::string extra = environment_value("ORVANE_FENDIX_ALLOWED_ORIGINS"); !extra.empty()) {
    for (size_t start = 0;;) {
      const size_t comma = extra.find(',', start);
      options.extra_origins.push_back(extra.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // A feed of the tester's own is still checked with the vendor's key. A key
  // of their own is taken only with a feed on this computer: whoever can
  // start the program with its own environment and a server here can run
  // code as the user anyway, so this opens nothing to anyone else.
  const std::string feed = environment_value("ORVANE_FENDIX_UPDATE_FEED");
  const std::string key = environment_value("ORVANE_FENDIX_UPDATE_KEY");
  options.update_feed_url = feed.empty() ? std::string(selfupdate::built_in_feed_url()) : feed;
  options.update_public_key = std::string(selfupdate::built_in_public_key());
  if (!key.empty()) {
    auto url = net::parse_url(options.update_feed_url);
    if (url && net::is_loopback_host(url->hostname())) {
      options.update_public_key = key;
    } else {
      log::warning("ORVANE_FENDIX_UPDATE_KEY не учтена: ключ обновлений заменяется только вместе с "
                   "адресом обновлений на этом компьютере");
    }
  }
  return options;
}

}  // namespace orvane::app
