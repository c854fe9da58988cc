/*
 * Turns the bridge configuration into an immutable, shared client object, checking the settings on
 * the way. build_outbound_client fills a local transport step by step, and any failed check drops
 * it, so a client exists only with settings that passed.
 */
#include "fendix/bridge_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "net/url.h"

namespace orvane::fendix {
namespace {

// Far more than any set of roots; a bigger file is not one.
constexpr size_t kCaFileLimit = 64 << 20;

// Counts until the first read that yields no certificate, so entries after a malformed one are not
// counted. The cast to int holds because the caller reads at most kCaFileLimit, 67108864 bytes.
int count_pem_certificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  // The read that ends the loop leaves "no start line" behind.
  ERR_clear_error();
  BIO_free(bio);
  return count;
}

}  // namespace

Result<void> set_transport_proxy(OutboundTransport& transport, std::string_view proxy_url) {
  if (proxy_url.empty()) {
    transport.proxy.clear();
    return ok();
  }
  // The shape is checked before the scheme, so a URL wrong in both gets the first message. The
  // transport is written after both checks, which keeps the old proxy on failure.
  auto url = net::parse_url(proxy_url);
  if (!url || url->hostname().empty() || !url->opaque.empty() ||
      !(url->path.empty() || url->path == "/") || url->has_query || url->has_fragment) {
    return fail("некорректный адрес прокси");
  }
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" &&
      url->scheme != "socks5h") {
    return fail("укажите HTTP, HTTPS или SOCKS5 прокси");
  }
  transport.proxy = proxy_url;
  return ok();
}

Result<std::shared_ptr<const OutboundClient>> build_outbound_client(const BridgeConfig& config) {
  OutboundTransport transport;
  transport.proxy_from_environment = !config.disable_proxy_from_environment;
  if (!config.ca_file.empty()) {
    auto pem = files::read_file(config.ca_file, kCaFileLimit);
    if (!pem) return fail("не удалось прочитать файл доверенных сертификатов");
    transport.extra_certificates = count_pem_certificates(*pem);
    if (transport.extra_certificates == 0) {
      return fail("файл доверенных сертификатов не содержит сертификатов PEM");
    }
    transport.ca_file = config.ca_file;
  }
  ORVANE_TRY(set_transport_proxy(transport, config.proxy));
  return std::make_shared<const OutboundClient>(std::move(transport));
}

}  // namespace orvane::fendix
