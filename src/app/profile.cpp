#include "app/profile.h"

#include "app/environment.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/paths.h"

namespace orvane::app {

Result<std::string> user_config_folder() {
  std::string xdg = environment_value("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg[0] != '/') return fail("путь в $XDG_CONFIG_HOME не абсолютный");
    return xdg;
  }
  std::string home = environment_value("HOME");
  if (home.empty()) return fail("не заданы ни $XDG_CONFIG_HOME, ни $HOME");
  return home + "/.config";
}

Result<Profile> resolve_profile(const Edition& edition) {
  auto config = user_config_folder();
  if (!config) return fail(errorf("определение каталога данных: %w", config.error()));
  std::string profile = environment_value(edition.profile_variable);
  if (profile.empty()) return Profile{*config, edition.base_id()};
  if (profile[0] != '/') {
    return fail(errorf("%s должен содержать абсолютный путь", edition.profile_variable));
  }
  std::string cleaned = clean_path(profile);
  auto digest = crypto::sha256(cleaned);
  std::string_view first12 = crypto::as_bytes(digest).substr(0, 12);
  return Profile{cleaned, sprintf("%s.profile%x", edition.base_id(), first12)};
}

}  // namespace orvane::app
