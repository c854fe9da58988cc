// The Fendix edition's settings: the record the page edits, its file in the
// data folder, and the checks a save runs before anything is stored.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/dir.h"
#include "base/error.h"
#include "base/json.h"

namespace orvane::fendix {

struct DesktopSettings {
  bool proxy_auth = false;
  std::string proxy_username;
  // Only ever the password the user has just typed; never stored, never shown.
  std::string proxy_password;
  bool proxy_password_saved = false;
  // Random reference that, with the proxy address and user name, names the
  // stored password. In the settings file only, never in the page's record.
  std::string secret_ref;
  bool proxy_enabled = false;
  std::string proxy_protocol;
  std::string proxy_host;
  std::string proxy_port;
  std::string ca_file;
  std::vector<std::string> allowed_origins;
  // Names, in the secret store, the key material of journal archives when an
  // installation was given one of its own; empty: the built-in material, the
  // same for every installation, so that all of them read each other's
  // archives. In the settings file only, never in the page's record.
  std::string archive_key_ref;

  // The page's record: "proxyAuth", "proxyUsername" (omitted when empty),
  // "proxyPassword" (omitted when empty), "proxyPasswordSaved" (omitted when
  // false), "proxyEnabled", "proxyProtocol", "proxyHost", "proxyPort",
  // "caFile", "allowedOrigins".
  json::Value to_json() const;
  // The record as the page sends it to SaveSettings. Unknown keys are ignored,
  // a key of the wrong type is an error; "proxyPasswordSaved" is not believed.
  static Result<DesktopSettings> from_json(const json::Value& v);

  // The settings file: the record followed by "proxySecretRef" and
  // "archiveKeyRef" (each omitted when empty). The typed password is never
  // written.
  json::Value to_file_json() const;

  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// Reads settings.json of `root`: a missing file gives empty settings; older
// files without "proxyEnabled" but with a proxy URL in "proxy" are read into
// the separate proxy fields.
Result<DesktopSettings> read_settings_file(const std::filesystem::path& root);
// Replaces settings.json of `root` in one step (see files::write_atomic, and
// files::not_durable for a file replaced but not flushed with its folder).
Result<void> write_settings_file(const std::filesystem::path& root, const DesktopSettings& s);
Result<void> write_settings_file(files::Dir& root, const DesktopSettings& s);

// The checks and clean-up of a save, each on its own part of the record:
// the proxy fields (see proxy_settings.h), the CA file, the allowed origins.
Result<void> normalize_ca_file(DesktopSettings& s);
Result<void> normalize_allowed_origins(DesktopSettings& s);
// All of them, in that order; nothing is stored.
Result<void> normalize_settings(DesktopSettings& s);

}  // namespace orvane::fendix
