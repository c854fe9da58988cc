/*
 * Tries a proxy with one HEAD request and turns the outcome into a text for the user. The settings
 * are normalised and their proxy URL obtained first, then a client made just for this check sends
 * the request. A status that arrived is judged as FGIS's own answer; otherwise the send error is
 * judged, and a refused tunnel brings its status back to the same status rules.
 */
#include "fendix/desktop/internal/proxy_check.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "net/http_client.h"
#include "net/url.h"

namespace orvane::fendix {
namespace {

constexpr auto kCheckLimit = std::chrono::seconds(10);

// Only the status matters; the head of a HEAD answer is all there is.
class StatusOnly final : public net::ResponseHandler {
 public:
  Result<void> head(const net::HttpResponseHead& head) override {
    status = head.status;
    return ok();
  }
  Result<Next> body(std::string_view) override { return Next::enough; }
  // Zero means that no head arrived; check_proxy relies on this to tell an answer from a failure.
  int status = 0;
};

}  // namespace

// 407 and the gateway statuses are decided before the source is looked at, so 503 reads the same
// from either side. A 500 does not: from the tunnel it is the proxy's refusal, directly it is
// FGIS's answer.
Result<void> judge_proxy_status(int status, ProxyAnswer answer, bool auth) {
  if (status == 407) {
    if (auth) return fail("Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
    return fail(
        "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин "
        "и пароль");
  }
  if (status == 502 || status == 503 || status == 504) {
    return fail(textf("ФГИС недоступна через прокси (HTTP %d)", status));
  }
  if (answer == ProxyAnswer::tunnel) {
    return fail(textf("Прокси отклонил HTTPS-подключение к ФГИС (HTTP %d)", status));
  }
  // 405 passes as well: a server that rejects the HEAD method has still been reached through the
  // proxy.
  if ((status >= 200 && status <= 399) || status == 401 || status == 403 || status == 405) {
    return ok();
  }
  return fail(textf("ФГИС вернула HTTP %d при проверке через прокси", status));
}

Error judge_proxy_failure(const Error& failure, const DesktopSettings& s) {
  auto judged = [&](std::string text) { return Error::wrap(std::move(text), failure); };
  if (failure.is(net::tunnel_refused) && failure.http()) {
    auto verdict = judge_proxy_status(failure.http()->status, ProxyAnswer::tunnel, s.proxy_auth);
    // Every tunnel status but 200 fails; 200 never arrives here.
    if (!verdict) return judged(verdict.error().message());
  }
  if (failure.is(errc::deadline)) return judged("Истекло время проверки ФГИС через прокси");
  if (failure.is(errc::cancelled)) return judged("Проверка прокси отменена");
  if (failure.is(net::certificate_unverified)) {
    return judged("Не удалось проверить TLS-сертификат прокси или ФГИС");
  }
  // Compares with the normalised spelling, so the settings must have been through
  // normalize_proxy_fields; "socks5h" would miss these texts.
  if (s.proxy_protocol == "socks5") {
    if (failure.is(net::socks5_methods_refused)) {
      return judged(s.proxy_auth ? "Прокси SOCKS5 отклонил предложенные способы авторизации"
                                 : "Прокси SOCKS5 требует авторизацию. Включите «Требуется "
                                   "авторизация» и введите логин и пароль");
    }
    if (failure.is(net::socks5_login_refused))
      return judged("Прокси SOCKS5 отклонил логин или пароль");
  }
  return judged("Не удалось установить HTTPS-соединение с ФГИС через прокси");
}

Result<void> check_proxy(const Context& ctx, DesktopSettings s, const ProxyUrlSource& url_of,
                         const ProxyCheckTarget& target) {
  // Must be tested first: a switched-off proxy has an empty URL and passes field validation.
  if (!s.proxy_enabled) return fail("Включите прокси для проверки");
  ORVANE_TRY(normalize_proxy_fields(s));
  ORVANE_TRY(normalize_ca_file(s));
  const std::string proxy = ORVANE_TRY(url_of(s));

  auto url = net::resolve_endpoint(target.fgis_base, "lk/api/account");
  if (!url || !url->starts_with("https://")) {
    return fail("Не указан HTTPS-адрес ФГИС для проверки прокси");
  }

  net::HttpClientOptions options;
  options.proxy = proxy;
  // Keeps a proxy set in the environment out of the check, so the result speaks only of the one
  // typed.
  options.proxy_from_environment = false;
  options.ca_file = s.ca_file.empty() ? target.default_ca_file : s.ca_file;
  // Makes the tunnel's status available through the error's http(), where judge_proxy_failure
  // looks for it.
  options.tunnel_status_as_http_error = true;
  auto client = net::HttpClient::create(std::move(options));
  // The client's own text says what is wrong with the roots or the proxy.
  if (!client) return fail(client.error());

  net::HttpRequest request;
  request.method = "HEAD";
  request.url = *url;
  StatusOnly answer;
  // Derived from ctx, so the caller's cancellation still ends the request before the ten seconds
  // are up.
  auto [limited, stop] = ctx.with_timeout(kCheckLimit);
  auto sent = (*client)->send(limited, request, answer);
  stop();
  (*client)->close_idle_connections();

  // A head that arrived is FGIS's answer, whatever happened after it.
  if (answer.status != 0)
    return judge_proxy_status(answer.status, ProxyAnswer::direct, s.proxy_auth);
  if (!sent) return fail(judge_proxy_failure(sent.error(), s));
  // A send that reports success without any head is not taken as proof that the proxy works.
  return fail("Не удалось установить HTTPS-соединение с ФГИС через прокси");
}

}  // namespace orvane::fendix
