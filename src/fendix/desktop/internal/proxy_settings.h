// The proxy of all outbound traffic: checking what the user typed, forming the
// URL the bridge's client uses, and keeping the proxy password out of the
// settings file. A stored password is filed under a key derived from the
// proxy's address and user name, so it is only ever sent to the proxy it was
// typed for: changing either makes the user type it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fendix/desktop/internal/desktop_settings.h"
#include "platform/secret_store.h"

namespace orvane::fendix {

// Names stored proxy passwords: the vendor prefix, ".fendix.proxy:", and then
// the secret key.
std::string proxy_credential_prefix();
std::string proxy_credential_target(std::string_view secret_key);

// Trimmed, lower case; "socks5h" is "socks5".
std::string normalize_proxy_protocol(std::string_view protocol);

// A host name, IPv4 or IPv6 address (brackets allowed for IPv6, a zone after
// "%") in its canonical form: addresses as the system writes them, names in
// lower case with a trailing dot kept. nullopt when the host is none of them.
std::optional<std::string> check_proxy_host(std::string_view host);

// protocol "://" host ":" port, IPv6 hosts in brackets; empty when the proxy
// is off. Fails with the text of the first field that is wrong.
Result<std::string> proxy_url(const DesktopSettings& s);

// The proxy URL as if the proxy were on, a zero byte and the trimmed user
// name; empty when no URL can be formed.
std::string proxy_identity(const DesktopSettings& s);

// SHA-256 of the secret reference, a zero byte and the proxy identity, in
// Base32 without padding: the name of the stored password.
std::string proxy_secret_key(const DesktopSettings& s);

// Validation of the proxy fields as a save does it: the protocol normalised,
// host, port and user name trimmed (the host is not rewritten), and the
// proxy URL formed to report what is wrong.
Result<void> normalize_proxy_fields(DesktopSettings& s);

// Whether `next` may use the password stored for `current`: both with
// authentication, a stored password exists, and the same proxy and user.
// Whether the proxy is switched on plays no part.
bool may_reuse_stored_password(const DesktopSettings& current, const DesktopSettings& next);

// The URL the client connects through, with the user name and password when
// the proxy needs them; the password is the one typed in `next` or, when
// allowed, the one stored for `current`.
Result<std::string> proxy_url_with_credentials(const DesktopSettings& current,
                                               const DesktopSettings& next,
                                               platform::SecretStore& secrets);

// Stores what a save needs stored: a newly typed password under a fresh
// reference, then the settings file through `write`. On return `next` holds no
// password, and its reference and "saved" flag say what is stored. When the
// file cannot be written, a password stored by this call is withdrawn again;
// not when `write` fails with files::not_durable, since the file then names
// the new password already, and the failure is passed on as it is.
Result<void> persist_proxy_settings(
    DesktopSettings& next, const DesktopSettings& current, platform::SecretStore& secrets,
    const std::function<Result<void>(const DesktopSettings&)>& write);

}  // namespace orvane::fendix
