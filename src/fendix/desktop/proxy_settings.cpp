/*
 * Validates the proxy fields, builds the proxy URL with or without credentials, and ties each
 * stored password to the proxy and user it was typed for. proxy_url is the base of it all:
 * validation runs it for its errors, the identity is made from it, and the secret key hashes that
 * identity with a random reference. Lookup and storing both name the password through this key, so
 * any change to how the URL or identity is spelled makes stored passwords unreachable. A save
 * stores the password first and the settings file second, and undoes the first step when the
 * second fails.
 */
#include "fendix/desktop/internal/proxy_settings.h"

#include <arpa/inet.h>

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/vendor.h"
#include "net/url.h"

namespace orvane::fendix {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

using text::lower_ascii;

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
  for (char c : label) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

// Parsing and printing again gives one spelling per address; anything inet_pton does not accept in
// full yields nullopt.
std::optional<std::string> canonical_ipv4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  char out[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &addr, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// An IPv6 address, possibly with a zone after "%"; the zone must be a plain
// interface name, since it ends up inside a URL and a proxy's address.
std::optional<std::string> canonical_ipv6(std::string_view text) {
  std::string_view address = text;
  std::string_view zone;
  bool zoned = false;
  // The zone is cut off before parsing and put back unchanged afterwards:
  // "FE80:0:0:0:0:0:0:1%eth0" becomes "fe80::1%eth0".
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zoned = true;
    address = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    for (char c : zone) {
      // The list includes "%" itself, so a second percent sign in the text is refused.
      if (std::string_view(" \t\r\n:/?#@[]%").find(c) != std::string_view::npos) return std::nullopt;
    }
  }
  std::string address_text(address);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, address_text.c_str(), &addr) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &addr, out, sizeof out)) return std::nullopt;
  std::string canonical(out);
  if (zoned) {
    canonical += '%';
    canonical += zone;
  }
  return canonical;
}

bool has_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The host as it stands in a URL: IPv6 in brackets, a zone's "%" escaped.
std::string url_host(std::string_view host) {
  // A colon is enough to recognise IPv6, because check_proxy_host lets no colon through in names
  // or IPv4 addresses. "fe80::1%eth0" comes out as "[fe80::1%25eth0]".
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out = "[";
  for (char c : host) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  out += ']';
  return out;
}

// User information for a URL: every byte but letters, digits and "-._~" as
// %XX, so that no part of a name or password can read as a separator.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
      continue;
    }
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside the digit
    // table. A colon, 0x3A, becomes "%3A".
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: "%41" gives "A", while "%4" or "%4g" makes the whole text
    // undecodable.
    if (i + 2 >= text.size() || digit(text[i + 1]) < 0 || digit(text[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
    i += 2;
  }
  return out;
}

// Whether the client, reading `with_credentials` back, gets exactly this
// user, password and proxy address.
bool reads_back(std::string_view with_credentials, std::string_view plain, std::string_view user,
                std::string_view password) {
  auto url = net::parse_url(with_credentials);
  auto bare = net::parse_url(plain);
  if (!url || !bare || !url->has_user || url->host != bare->host) return false;
  // The first raw colon is the separator, since percent_encode has turned any colon of the user
  // name into "%3A".
  size_t colon = url->user.find(':');
  if (colon == std::string::npos) return false;
  auto got_user = percent_decode(std::string_view(url->user).substr(0, colon));
  auto got_password = percent_decode(std::string_view(url->user).substr(colon + 1));
  // A part that failed to decode is nullopt and equals no string, so it counts as a mismatch.
  return got_user == user && got_password == password;
}

Error read_password_failed() {
  return Error("Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните");
}

}  // namespace

std::string proxy_credential_prefix() { return std::string(kVendorPrefix) + ".fendix.proxy:"; }

std::string proxy_credential_target(std::string_view secret_key) {
  return proxy_credential_prefix() + std::string(secret_key);
}

// Folding both spellings into one also keeps the proxy identity the same, so switching between
// them does not lose the stored password.
std::string normalize_proxy_protocol(std::string_view protocol) {
  std::string p = lower_ascii(text::trim_space(protocol));
  return p == "socks5h" ? "socks5" : p;
}

// Tries IPv4, then IPv6, then a host name, and the first form that fits decides the spelling
// returned. Names are checked label by label.
std::optional<std::string> check_proxy_host(std::string_view host_text) {
  std::string_view h = text::trim_space(host_text);
  bool bracketed = false;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    bracketed = true;
  }

  std::string hs(h);
  if (h.find('%') == std::string_view::npos) {
    if (auto v4 = canonical_ipv4(hs)) {
      if (bracketed) return std::nullopt;
      return v4;
    }
  }
  if (auto v6 = canonical_ipv6(h)) return v6;
  if (bracketed) return std::nullopt;

  std::string_view name = h;
  // Dropped only for the checks, where it would leave an empty last label. The result is made from
  // h, which still has the dot.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > 253) return std::nullopt;
  // Digits and dots only, yet not an IPv4 address: a typo of one, which a
  // resolver might still read as some other address.
  if (name.find('.') != std::string_view::npos &&
      name.find_first_not_of("0123456789.") == std::string_view::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label fails, which covers an empty host as well as "a..b".
    if (!valid_label(label)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return lower_ascii(h);
}

Result<std::string> proxy_url(const DesktopSettings& s) {
  // Returns before any field is looked at, so a switched-off proxy may be saved with incomplete or
  // wrong fields.
  if (!s.proxy_enabled) return std::string();
  std::string protocol = normalize_proxy_protocol(s.proxy_protocol);
  if (protocol != "http" && protocol != "https" && protocol != "socks5") {
    return fail("Выберите протокол прокси HTTP, HTTPS или SOCKS5");
  }
  auto host = check_proxy_host(s.proxy_host);
  if (!host) return fail("Укажите доменное имя, IPv4 или IPv6 прокси без порта");
  std::string port = trimmed(s.proxy_port);
  // Five digits at most keep std::stoi from overflowing. Text that is not a number becomes 0 and
  // falls to the same range check as "0" or "70000".
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  int number = digits ? std::stoi(port) : 0;
  if (number < 1 || number > 65535) return fail("Укажите порт прокси от 1 до 65535");
  return protocol + "://" + url_host(*host) + ":" + port;
}

std::string proxy_identity(const DesktopSettings& s) {
  DesktopSettings on = s;
  on.proxy_enabled = true;
  auto url = proxy_url(on);
  if (!url) return {};
  std::string identity = std::move(*url);
  identity.push_back('\0');
  identity += text::trim_space(s.proxy_username);
  return identity;
}

// The result depends on the reference, address and user name together. A password can be found
// again only with the same three values it was stored under.
std::string proxy_secret_key(const DesktopSettings& s) {
  std::string material = s.secret_ref;
  material.push_back('\0');
  material += proxy_identity(s);
  return base32_encode(crypto::as_bytes(crypto::sha256(material)));
}

Result<void> normalize_proxy_fields(DesktopSettings& s) {
  s.proxy_protocol = normalize_proxy_protocol(s.proxy_protocol);
  s.proxy_host = trimmed(s.proxy_host);
  s.proxy_port = trimmed(s.proxy_port);
  s.proxy_username = trimmed(s.proxy_username);
  // Run only for its error; the URL is dropped. The fields above are already rewritten when this
  // fails.
  ORVANE_TRY(proxy_url(s));
  return ok();
}

// Takes the reference from current alone, since the page's record for next carries none. The
// empty-identity test matters: two records with unusable addresses would otherwise compare equal.
bool may_reuse_stored_password(const DesktopSettings& current, const DesktopSettings& next) {
  if (!current.proxy_auth || !next.proxy_auth || current.secret_ref.empty()) return false;
  std::string identity = proxy_identity(next);
  return !identity.empty() && identity == proxy_identity(current);
}

Result<std::string> proxy_url_with_credentials(const DesktopSettings& current,
                                               const DesktopSettings& next,
                                               platform::SecretStore& secrets) {
  std::string url = ORVANE_TRY(proxy_url(next));
  // Without authentication the plain URL is enough, and a password left in the record is ignored.
  // With the proxy off the URL is empty.
  if (!next.proxy_enabled || !next.proxy_auth) return url;

  std::string user = trimmed(next.proxy_username);
  if (user.empty()) return fail("Введите логин прокси");

  std::string password = next.proxy_password;
  // A typed password wins over the stored one. The lookup key is made from current, whose
  // reference the password was stored under.
  if (password.empty() && may_reuse_stored_password(current, next)) {
    auto stored = secrets.get(proxy_secret_key(current));
    if (!stored) {
      // An unavailable store is reported as it is, because typing the password again would not
      // help; other failures ask the user to do just that.
      if (stored.error().is(platform::secret_unavailable)) return fail(stored.error());
      return fail(read_password_failed());
    }
    password = std::move(*stored);
  }
  // Reached when nothing was typed and reuse was not allowed, and also when the store returned an
  // empty password.
  if (password.empty()) return fail("Введите пароль прокси");
  // The explicit length is needed because the set begins with a zero byte; as a plain literal it
  // would be empty and match nothing.
  if (has_any(user, std::string_view("\0\r\n", 3)) || has_any(password, std::string_view("\0\r\n", 3))) {
    return fail("Логин и пароль прокси не должны содержать перевод строки или нулевой символ");
  }

  std::string protocol = normalize_proxy_protocol(next.proxy_protocol);
  if (protocol == "socks5") {
    // SOCKS5 sends each length in a single byte. The limit counts bytes, so a Cyrillic name in
    // UTF-8 reaches it at about half as many letters.
    if (user.size() >= 256 || password.size() >= 256) {
      return fail("Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля");
    }
  } else if (user.find(':') != std::string::npos) {
    // Basic authentication joins name and password with a colon and splits at the first one, so a
    // colon in the name would move part of it into the password.
    return fail("Логин HTTP-прокси не должен содержать двоеточие");
  }

  size_t authority = url.find("://") + 3;
  std::string with_credentials = url.substr(0, authority) + percent_encode(user) + ":" +
                                 percent_encode(password) + "@" + url.substr(authority);
  // Parses the finished URL once more, so one that would be understood as another user, password
  // or host is not handed out.
  if (!reads_back(with_credentials, url, user, password)) return fail("Некорректный адрес прокси");
  return with_credentials;
}

// The order is what makes a failed save recoverable: the password goes into the store before the
// file that refers to it, so a written file does not name a password that was never stored.
Result<void> persist_proxy_settings(
    DesktopSettings& next, const DesktopSettings& current, platform::SecretStore& secrets,
    const std::function<Result<void>(const DesktopSettings&)>& write) {
  // Taken out first, so the record handed to write no longer contains the password.
  std::string typed = std::exchange(next.proxy_password, std::string());
  next.proxy_password_saved = false;
  // Whatever next brought along is discarded; the reference is set again below only for a password
  // just stored or one that may be reused.
  next.secret_ref.clear();

  std::string stored_key;
  // A password typed while the proxy or its authentication is off is not stored. Reuse may still
  // apply with the proxy off, which keeps the old reference for when it is switched on again.
  if (next.proxy_enabled && next.proxy_auth && !typed.empty()) {
    // A fresh reference for every new password: the previous one stays
    // usable until these settings are in force, and is removed only then.
    next.secret_ref = random_id();
    // Must follow the new reference, which is part of the key. If storing fails, the function
    // returns before the settings file is touched.
    stored_key = proxy_secret_key(next);
    ORVANE_TRY(secrets.put(stored_key, typed));
  } else if (may_reuse_stored_password(current, next)) {
    next.secret_ref = current.secret_ref;
  }

  auto written = write(next);
  // A file replaced but not flushed with its folder names the new password
  // for every reader from now on; withdrawing the password would leave the
  // proxy without one at the next start.
  if (written || written.error().is(files::not_durable)) {
    next.proxy_password_saved = !next.secret_ref.empty();
    return written;
  }
  // stored_key is set only when this call stored something, so a reused password is not removed
  // when the write fails.
  if (!stored_key.empty() && !secrets.remove(stored_key)) {
    // When the removal fails as well, the text names both problems and the write error is kept as
    // the cause.
    return fail(Error::wrap("Не удалось записать настройки и удалить новый пароль из системного хранилища",
                            written.error()));
  }
  return written;
}

}  // namespace orvane::fendix
