/*
 * Reads certificates from a PEM text one by one until a read fails and collects them written out
 * again; `count` rises only for a certificate that was written.
 */
#include "net/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace orvane::net {

std::string pem_certificates(const std::string& pem, int& count) {
  count = 0;
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* written = BIO_new(BIO_s_mem());
  if (in && written) {
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      if (PEM_write_bio_X509(written, cert) == 1) ++count;
      X509_free(cert);
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(written, &data);
    // `data` points into the BIO's own buffer, so the bytes are copied before BIO_free().
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  // The read that ends the loop leaves "no start line" behind.
  ERR_clear_error();
  BIO_free(in);
  BIO_free(written);
  return out;
}

}  // namespace orvane::net
