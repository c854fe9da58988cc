// The user's file of extra trusted certificates, whatever it really holds.
// What must hold: only certificates pass on to the TLS library, never a key
// or anything else the file carried; the count is the number passed on; and
// what passes on reads back as the same certificates.
#include <cstdlib>
#include <string>

#include "net/pem.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  int count = -1;
  const std::string out = orvane::net::pem_certificates(input, count);
  require(count >= 0);
  require(occurrences(out, "-----BEGIN CERTIFICATE-----") == static_cast<size_t>(count));
  require(occurrences(out, "-----BEGIN ") == static_cast<size_t>(count));
  require(out.find("PRIVATE KEY") == std::string::npos);
  if (count == 0) {
    require(out.empty());
    return 0;
  }
  int again = -1;
  require(orvane::net::pem_certificates(out, again) == out);
  require(again == count);
  return 0;
}
