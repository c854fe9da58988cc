// The signed manifest's reader. What must hold for anything it accepts: the
// version follows the rules, every package names the one file its platform
// allows with a size and digest in range, and writing the manifest out and
// reading it again gives the same manifest. A feed document made of the
// same bytes is never accepted without a valid signature.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/feed.h"
#include "selfupdate/feed_sign.h"
#include "selfupdate/version.h"

namespace {

using namespace orvane::selfupdate;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_package(std::string_view key, const Package& p) {
  require(platform_of_file(p.file) == key);
  require(p.size >= 1 && p.size <= kMaxPackageSize);
  require(p.sha256.size() == 64);
}

bool same(const Package& a, const Package& b) {
  return a.file == b.file && a.size == b.size && a.sha256 == b.sha256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Whatever the bytes, an all-zero key verifies no feed made of them.
  require(!verify_feed(bytes, std::string(32, '\0')));

  auto m = decode_manifest(bytes);
  if (!m) return 0;
  require(parse_version(m->version).has_value());
  require(m->notes.size() <= kMaxNotesBytes);
  check_package(kWindowsKey, m->windows);
  check_package(kMacKey, m->mac);
  for (const auto& [key, p] : m->additional) check_package(key, p);

  auto again = decode_manifest(encode_manifest(*m));
  require(again.has_value());
  require(again->version == m->version && again->notes == m->notes);
  require(same(again->windows, m->windows) && same(again->mac, m->mac));
  require(again->additional.size() == m->additional.size());
  for (size_t i = 0; i < m->additional.size(); ++i) {
    require(again->additional[i].first == m->additional[i].first);
    require(same(again->additional[i].second, m->additional[i].second));
  }
  return 0;
}
