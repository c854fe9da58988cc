/*
 * Picks the data folder and instance ID together: the defaults without a profile variable,
 * otherwise the cleaned path and an ID hashed from it.
 */
#include "app/profile.h"

#include "app/environment.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/paths.h"
#include "platform/known_folders.h"

namespace orvane::app {

Result<Profile> resolve_profile(const Edition& edition) {
  // Runs even when a profile is set, so a failure here ends both cases.
  const std::filesystem::path config = ORVANE_TRY_WITH(
      platform::user_config_dir(platform::FolderVariables::from_process()), "определение каталога данных: %w");
  std::string profile = environment_value(edition.profile_variable);
  if (profile.empty()) return Profile{config.string(), edition.base_id()};
  if (profile[0] != '/') {
    return fail(errorf("%s должен содержать абсолютный путь", edition.profile_variable));
  }
  std::string cleaned = clean_path(profile);
  auto digest = crypto::sha256(cleaned);
  // A view, so digest must stay a named local until textf has used it.
  std::string_view first12 = crypto::as_bytes(digest).substr(0, 12);
  return Profile{cleaned, textf("%s.profile%x", edition.base_id(), first12)};
}

}  // namespace orvane::app
