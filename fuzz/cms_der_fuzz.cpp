// The detached-signature reader on any bytes: what it accepts must be a
// signature whose parts lie inside it, in the places the format puts them,
// and read the same way again; what it refuses, it refuses with one of its
// own messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signature/cms.h"
#include "signature/der.h"

namespace {

using namespace orvane::signature;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_element_reader(std::string_view in) {
  std::string_view rest = in;
  auto e = der::take(rest);
  if (!e) {
    require(rest.size() == in.size());
    return;
  }
  require(e->whole.data() == in.data());
  require(rest.data() == in.data() + e->whole.size());
  require(e->content.data() + e->content.size() == e->whole.data() + e->whole.size());
  require(e->content.size() < e->whole.size());
}

void check_part(std::string_view der, ByteRange r, unsigned char tag, bool may_be_empty = false) {
  if (may_be_empty && r.size == 0) return;
  require(r.size >= 2 && r.offset < der.size() && r.size <= der.size() - r.offset);
  require(static_cast<unsigned char>(der[r.offset]) == tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_element_reader(input);

  auto read = read_detached(input);
  if (!read) {
    const std::string& m = read.error().message();
    require(m == kUnreadableSignature ||
            m == "принимается только отсоединённая подпись без содержимого документа" ||
            m == "подпись должна содержать ровно одного подписанта");
    return 0;
  }
  const std::string& der = read->der;
  const CmsIdentity& id = read->identity;
  require(!der.empty() && der.size() <= kMaxSignatureBytes);
  check_part(der, id.digest_algorithms, 0x31);
  check_part(der, id.encap_content_info, 0x30);
  check_part(der, id.version, 0x02);
  require(id.sid.size >= 2);
  const auto sid_tag = static_cast<unsigned char>(der[id.sid.offset]);
  require(sid_tag == 0x30 || sid_tag == 0x80);
  check_part(der, id.digest_algorithm, 0x30);
  check_part(der, id.signed_attrs, 0xA0);
  check_part(der, id.signature_algorithm, 0x30);
  check_part(der, id.signature, 0x04);
  check_part(der, id.unsigned_attrs, 0xA1, true);
  // The signer's parts follow one another in order.
  require(id.version.offset + id.version.size == id.sid.offset);
  require(id.sid.offset + id.sid.size == id.digest_algorithm.offset);
  require(id.signed_attrs.offset + id.signed_attrs.size == id.signature_algorithm.offset);

  // The DER reads the same as what it came from, and is its own signer.
  auto again = read_cms_identity(der);
  require(again.has_value());
  require(again->signature == id.signature && again->signed_attrs == id.signed_attrs &&
          again->digest_algorithms == id.digest_algorithms);
  require(same_detached_signer(input, der).has_value());
  return 0;
}
