// The settings page's proxy test: one HEAD request to FGIS through the proxy
// the user has typed (not yet saved), and its outcome in words the user can
// act on: whether the proxy wants a login, refused it, cannot reach FGIS, or
// works.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fendix/desktop/internal/desktop_settings.h"

namespace orvane::fendix {

// Where the status being judged came from: the proxy's answer to the tunnel
// request, or FGIS's own answer through the tunnel.
enum class ProxyAnswer { tunnel, direct };

// Passes, or fails with the text for that status. A direct 401 or 403 passes:
// the proxy works, FGIS merely wants a login.
Result<void> judge_proxy_status(int status, ProxyAnswer answer, bool auth);

// The text for a request that got no answer from FGIS: the proxy refused the
// tunnel, the time ran out, the check was cancelled, a certificate failed, a
// SOCKS5 proxy refused the methods or the login, or anything else.
Error judge_proxy_failure(const Error& failure, const DesktopSettings& s);

// The proxy's URL with credentials for `s`, made under the Desktop's lock (it
// may read the stored password).
using ProxyUrlSource = std::function<Result<std::string>(const DesktopSettings& s)>;

struct ProxyCheckTarget {
  // The FGIS address the bridge talks to; the check asks for
  // "lk/api/account" under it.
  std::string fgis_base{};
  // Trusted besides the system's roots when `s` names no CA file.
  std::string default_ca_file{};
};

// Checks `s` as a save would (but not its allowed origins), forms its proxy
// URL through `url_of`, and sends the HEAD request with a 10-second limit
// within `ctx`. Nothing is stored.
Result<void> check_proxy(const Context& ctx, DesktopSettings s, const ProxyUrlSource& url_of,
                         const ProxyCheckTarget& target);

}  // namespace orvane::fendix
