/*
 * Moves the Desktop's settings between the page's JSON, the settings file and their normalized
 * form. Both readers share read_record_fields; the file reader also takes the secret store
 * references and the single-URL proxy form. Both writers store to_file_json through an atomic
 * write. The normalize functions change the settings in place and fail with a text for the user.
 */
#include "fendix/desktop/internal/desktop_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "fendix/desktop/internal/desktop_json.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "net/url.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

// Settings are a handful of short fields; anything near this size is not a
// settings file.
constexpr size_t kMaxSettingsBytes = 1 << 20;

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

using text::lower_ascii;

void read_record_fields(detail::FieldReader& r, DesktopSettings& s) {
  r.boolean("proxyAuth", s.proxy_auth);
  r.text("proxyUsername", s.proxy_username);
  r.text("proxyPassword", s.proxy_password);
  r.boolean("proxyPasswordSaved", s.proxy_password_saved);
  r.boolean("proxyEnabled", s.proxy_enabled);
  r.text("proxyProtocol", s.proxy_protocol);
  r.text("proxyHost", s.proxy_host);
  r.text("proxyPort", s.proxy_port);
  r.text("caFile", s.ca_file);
  r.texts("allowedOrigins", s.allowed_origins);
}

// The port a proxy URL of the single-address form meant when it named none.
std::string default_proxy_port(std::string_view protocol) {
  if (protocol == "http") return "80";
  if (protocol == "https") return "443";
  if (protocol == "socks5") return "1080";
  return {};
}

// Older versions kept the proxy as one URL in "proxy", with no switch: a
// non-empty URL meant the proxy was on.
Result<void> read_single_url_proxy(std::string_view value, DesktopSettings& s) {
  auto url = net::parse_url(value);
  if (!url || !url->has_authority || url->hostname().empty() || url->has_user || url->has_query ||
      url->has_fragment || (url->path != "" && url->path != "/")) {
    return fail("Некорректный адрес прокси в прежних настройках");
  }
  s.proxy_enabled = true;
  s.proxy_protocol = normalize_proxy_protocol(url->scheme);
  // For "fe80::1%25eth0" the erase keeps the percent sign and drops the "25" after it, giving
  // "fe80::1%eth0".
  s.proxy_host = url->hostname();
  // A zone is escaped inside a URL ("%25eth0") and plain in a host field.
  if (size_t zone = s.proxy_host.find("%25"); zone != std::string::npos) s.proxy_host.erase(zone + 1, 2);
  std::string port = url->port();
  s.proxy_port = port.empty() ? default_proxy_port(s.proxy_protocol) : port;
  return ok();
}

}  // namespace

// The page's form, also the base of the file's. User name, password and the saved flag are left
// out when empty or false; the other keys are written even when empty.
json::Value DesktopSettings::to_json() const {
  json::Value v;
  v.set("proxyAuth", proxy_auth);
  if (!proxy_username.empty()) v.set("proxyUsername", proxy_username);
  if (!proxy_password.empty()) v.set("proxyPassword", proxy_password);
  if (proxy_password_saved) v.set("proxyPasswordSaved", true);
  v.set("proxyEnabled", proxy_enabled);
  v.set("proxyProtocol", proxy_protocol);
  v.set("proxyHost", proxy_host);
  v.set("proxyPort", proxy_port);
  v.set("caFile", ca_file);
  json::Array origins;
  for (const std::string& o : allowed_origins) origins.emplace_back(o);
  v.set("allowedOrigins", std::move(origins));
  return v;
}

// Adds the secret store references, which to_json leaves out, so the state sent to the page does
// not carry them.
json::Value DesktopSettings::to_file_json() const {
  json::Value v = to_json();
  if (!secret_ref.empty()) v.set("proxySecretRef", secret_ref);
  if (!archive_key_ref.empty()) v.set("archiveKeyRef", archive_key_ref);
  return v;
}

Result<DesktopSettings> DesktopSettings::from_json(const json::Value& v) {
  DesktopSettings s;
  detail::FieldReader r(v, "настройки");
  read_record_fields(r, s);
  ORVANE_TRY(r.result());
  // Only the store knows whether a password is saved; the page's word on it
  // is recomputed when the settings are stored.
  s.proxy_password_saved = false;
  return s;
}

Result<DesktopSettings> read_settings_file(const fs::path& root) {
  fs::path path = root / kSettingsFileName;
  auto content = files::read_file(path, kMaxSettingsBytes);
  if (!content) {
    // A missing file means default settings; any other read failure goes to the caller, so it is
    // not mistaken for a first start.
    if (content.error().is(errc::not_found)) return DesktopSettings{};
    return fail(content.error());
  }
  const json::Value value = ORVANE_TRY_WITH(json::parse(*content), "%s: %w", path.string());

  DesktopSettings s;
  // The key is read a second time into an optional, because a plain bool cannot tell an absent
  // "proxyEnabled" from false.
  std::optional<bool> enabled;
  std::string single_url;
  detail::FieldReader r(value, path.string());
  read_record_fields(r, s);
  r.optional_boolean("proxyEnabled", enabled);
  r.text("proxy", single_url);
  r.text("proxySecretRef", s.secret_ref);
  r.text("archiveKeyRef", s.archive_key_ref);
  ORVANE_TRY(r.result());

  // Password text found in the file is dropped, and the saved flag is worked out anew: it needs
  // both proxy_auth and a secret reference, whatever the file says.
  s.proxy_password.clear();
  s.proxy_password_saved = s.proxy_auth && !s.secret_ref.empty();
  s.proxy_protocol = normalize_proxy_protocol(s.proxy_protocol);
  // An explicit "proxyEnabled" wins, even when false, and the old "proxy" URL is then ignored.
  // Only without that key does a non-empty URL fill the proxy fields, and a bad URL fails the
  // whole read.
  if (enabled) {
    s.proxy_enabled = *enabled;
  } else if (std::string_view url = text::trim_space(single_url); !url.empty()) {
    ORVANE_TRY(read_single_url_proxy(url, s));
  }
  return s;
}

Result<void> write_settings_file(const fs::path& root, const DesktopSettings& s) {
  return files::write_atomic(root / kSettingsFileName, json::write(s.to_file_json(), json::file_style));
}

// Same content as the overload above, written through a directory that is already open.
Result<void> write_settings_file(files::Dir& root, const DesktopSettings& s) {
  return files::write_atomic(root, kSettingsFileName, json::write(s.to_file_json(), json::file_style));
}

// An empty path is valid and means no file was chosen; update_client then falls back to the
// default one.
Result<void> normalize_ca_file(DesktopSettings& s) {
  s.ca_file = trimmed(s.ca_file);
  if (s.ca_file.empty()) return ok();
  if (!fs::path(s.ca_file).is_absolute()) return fail("Укажите полный путь к файлу сертификатов PEM");
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes while a directory does not.
  // The file's contents are not looked at here.
  if (::stat(s.ca_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Файл сертификатов PEM недоступен");
  }
  return ok();
}

Result<void> normalize_allowed_origins(DesktopSettings& s) {
  std::vector<std::string> kept;
  for (const std::string& entry : s.allowed_origins) {
    std::string_view t = text::trim_space(entry);
    if (t.empty()) continue;
    auto url = net::parse_url(t);
    if (!url || url->scheme != "https" || !url->has_authority || url->hostname().empty() ||
        url->has_user || (url->path != "" && url->path != "/") || !url->query.empty() ||
        url->has_fragment) {
      return fail("В списке источников укажите HTTPS-адреса без пути и параметров");
    }
    // The host as written, with its port if one was given.
    std::string origin = "https://" + lower_ascii(url->host);
    if (std::find(kept.begin(), kept.end(), origin) == kept.end()) kept.push_back(std::move(origin));
  }
  s.allowed_origins = std::move(kept);
  return ok();
}

// Stops at the first failure, and steps done before it have already changed s, so a caller that
// must keep the old values should pass a copy.
Result<void> normalize_settings(DesktopSettings& s) {
  ORVANE_TRY(normalize_proxy_fields(s));
  ORVANE_TRY(normalize_ca_file(s));
  ORVANE_TRY(normalize_allowed_origins(s));
  return ok();
}

}  // namespace orvane::fendix
