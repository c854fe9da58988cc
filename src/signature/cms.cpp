/*
 * Reads a detached CMS signature, as DER or Base64, and checks that two versions of it carry the
 * same signer and signature. The reader descends through the nested DER elements in their fixed
 * order, each step taking one element off the front of a view and refusing what it does not
 * expect. The parts to be compared are recorded as offsets into the DER, not as copies. The
 * comparison reads both signatures in full and then matches these parts byte by byte, leaving out
 * the certificates, CRLs and unsigned attributes.
 */
#include "signature/cms.h"

#include <array>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "signature/der.h"

namespace orvane::signature {

const char* const kUnreadableSignature = "не удалось прочитать отсоединённую подпись CMS";

namespace {

using der::Element;
using der::TagClass;

// 1.2.840.113549.1.7.2 and 1.2.840.113549.1.7.1, as encoded content.
constexpr std::string_view kSignedDataOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
constexpr std::string_view kDataOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);

Error unreadable() { return Error(kUnreadableSignature); }

// Reading inside one DER blob, so that element views turn into ranges of it.
class Walker {
 public:
  explicit Walker(std::string_view der) : der_(der) {}

  // `e` must be a view into der_, since the offset is the distance between the two pointers. The
  // range covers the whole element, tag and length included, so a change in the encoding shows up
  // as well.
  ByteRange range(const Element& e) const {
    return {static_cast<size_t>(e.whole.data() - der_.data()), e.whole.size()};
  }

 private:
  std::string_view der_;
};

std::optional<Element> take_nonempty_integer(std::string_view& in) {
  auto e = der::take_universal(in, der::kInteger, false);
  if (!e || e->content.empty()) return std::nullopt;
  return e;
}

// AlgorithmIdentifier: an OID and at most one element of parameters.
std::optional<Element> take_algorithm(std::string_view& in) {
  auto seq = der::take_universal(in, der::kSequence, true);
  if (!seq) return std::nullopt;
  std::string_view inside = seq->content;
  if (!der::take_universal(inside, der::kObjectIdentifier, false)) return std::nullopt;
  // Parameters may be absent, but whatever is there must be exactly one element.
  if (!inside.empty()) {
    if (!der::take(inside) || !inside.empty()) return std::nullopt;
  }
  return seq;
}

// Attributes: one or more SEQUENCEs of an OID and a non-empty SET.
bool valid_cms_attributes(std::string_view content) {
  if (content.empty()) return false;
  while (!content.empty()) {
    auto attribute = der::take_universal(content, der::kSequence, true);
    if (!attribute) return false;
    std::string_view inside = attribute->content;
    if (!der::take_universal(inside, der::kObjectIdentifier, false)) return false;
    auto values = der::take_universal(inside, der::kSet, true);
    if (!values || values->content.empty() || !inside.empty()) return false;
  }
  return true;
}

// Reads the fields of a SignerInfo in their encoded order, each call taking from the front of
// `in`, so the steps cannot be rearranged. `id` is filled in on the way and is complete only when
// the call succeeds.
Result<void> read_cms_signer(const Walker& w, std::string_view in, CmsIdentity& id) {
  auto version = take_nonempty_integer(in);
  if (!version) return fail(unreadable());
  id.version = w.range(*version);

  // The signer is named either by issuer and serial number, a SEQUENCE, or by a key identifier
  // tagged [0]. The position is saved so that the second form is read from where the first attempt
  // began.
  std::string_view before_sid = in;
  if (auto issuer_serial = der::take_universal(in, der::kSequence, true)) {
    std::string_view inside = issuer_serial->content;
    if (!der::take_universal(inside, der::kSequence, true) || !take_nonempty_integer(inside) ||
        !inside.empty()) {
      return fail(unreadable());
    }
    id.sid = w.range(*issuer_serial);
  } else {
    in = before_sid;
    auto key_id = der::take_expected(in, TagClass::context, false, 0);
    if (!key_id || key_id->content.empty()) return fail(unreadable());
    id.sid = w.range(*key_id);
  }

  auto digest = take_algorithm(in);
  if (!digest) return fail(unreadable());
  id.digest_algorithm = w.range(*digest);

  // CMS itself makes signed attributes optional; this reader requires them.
  auto signed_attrs = der::take_expected(in, TagClass::context, true, 0);
  if (!signed_attrs || !valid_cms_attributes(signed_attrs->content)) return fail(unreadable());
  id.signed_attrs = w.range(*signed_attrs);

  auto signature_algorithm = take_algorithm(in);
  if (!signature_algorithm) return fail(unreadable());
  id.signature_algorithm = w.range(*signature_algorithm);

  auto signature = der::take_universal(in, der::kOctetString, false);
  if (!signature || signature->content.empty()) return fail(unreadable());
  id.signature = w.range(*signature);

  // Without unsigned attributes the range keeps its default of offset 0 and size 0. Their form is
  // checked here, although they are not compared later.
  if (!in.empty()) {
    auto unsigned_attrs = der::take_expected(in, TagClass::context, true, 1);
    if (!unsigned_attrs || !valid_cms_attributes(unsigned_attrs->content)) {
      return fail(unreadable());
    }
    id.unsigned_attrs = w.range(*unsigned_attrs);
  }
  // Bytes left over after the last known field are refused, not ignored.
  if (!in.empty()) return fail(unreadable());
  return ok();
}

// The parts of the identity in one list, for comparing.
std::array<ByteRange, 2> container_parts(const CmsIdentity& id) {
  // A part added to CmsIdentity is compared only if it is also listed here or in signer_parts().
  return {id.digest_algorithms, id.encap_content_info};
}
// unsigned_attrs is left out on purpose: enhancement adds to it, so comparing it would refuse
// every enhanced signature.
std::array<ByteRange, 6> signer_parts(const CmsIdentity& id) {
  return {id.version,     id.sid, id.digest_algorithm, id.signed_attrs, id.signature_algorithm,
          id.signature};
}

}  // namespace

// The path down is ContentInfo, its type, the [0] wrapper, then SignedData. At each wrapper `in`
// must be used up, so nothing can follow the signature or hide beside it.
Result<CmsIdentity> read_cms_identity(std::string_view der) {
  const Walker w(der);
  CmsIdentity id;

  std::string_view in = der;
  auto content_info = der::take_universal(in, der::kSequence, true);
  if (!content_info || !in.empty()) return fail(unreadable());

  in = content_info->content;
  auto type = der::take_universal(in, der::kObjectIdentifier, false);
  if (!type || type->content != kSignedDataOid) return fail(unreadable());
  auto explicit0 = der::take_expected(in, TagClass::context, true, 0);
  if (!explicit0 || !in.empty()) return fail(unreadable());

  in = explicit0->content;
  auto signed_data = der::take_universal(in, der::kSequence, true);
  if (!signed_data || !in.empty()) return fail(unreadable());

  in = signed_data->content;
  // The version of SignedData is checked but not kept. Under RFC 5652 it depends on the kinds of
  // certificates and CRLs included, which an enhancement may add.
  if (!take_nonempty_integer(in)) return fail(unreadable());

  auto digests = der::take_universal(in, der::kSet, true);
  if (!digests || digests->content.empty()) return fail(unreadable());
  for (std::string_view items = digests->content; !items.empty();) {
    if (!take_algorithm(items)) return fail(unreadable());
  }
  id.digest_algorithms = w.range(*digests);

  auto encap = der::take_universal(in, der::kSequence, true);
  if (!encap) return fail(unreadable());
  std::string_view encap_inside = encap->content;
  auto encap_type = der::take_universal(encap_inside, der::kObjectIdentifier, false);
  if (!encap_type || encap_type->content != kDataOid) return fail(unreadable());
  // In a detached signature the content type stands alone; anything after it would be the embedded
  // document, which has a message of its own.
  if (!encap_inside.empty()) {
    return fail("принимается только отсоединённая подпись без содержимого документа");
  }
  id.encap_content_info = w.range(*encap);

  // Certificates and CRLs are not part of what is compared; skip them.
  (void)der::take_expected(in, TagClass::context, true, 0);
  (void)der::take_expected(in, TagClass::context, true, 1);

  auto signer_infos = der::take_universal(in, der::kSet, true);
  if (!signer_infos || !in.empty()) return fail(unreadable());
  std::string_view signers = signer_infos->content;
  // Takes an element of whatever kind, so that an empty set, a second signer and an entry that is
  // no SEQUENCE share the message about exactly one signer.
  auto signer = der::take(signers);
  if (!signer || !signers.empty() || signer->tag_class != TagClass::universal ||
      !signer->constructed || signer->number != der::kSequence) {
    return fail("подпись должна содержать ровно одного подписанта");
  }

  ORVANE_TRY(read_cms_signer(w, signer->content, id));
  return id;
}

Result<DetachedSignature> read_detached(std::string_view file) {
  // This limit is set for Base64: 16777216 bytes take 22369624 characters, and 1048576 more for
  // line breaks make 23418200. DER input passes under it too, so the size of the DER is checked
  // again below.
  if (file.empty() || file.size() > kMaxSignatureText) return fail(unreadable());
  DetachedSignature out;
  // 0x30 is the tag of the outer SEQUENCE. It is also the character '0', but Base64 of such DER
  // starts with 'M', because the top six bits of 0x30 are 12, so the two forms cannot be confused.
  if (static_cast<unsigned char>(file.front()) == 0x30) {
    out.der.assign(file);
  } else {
    // Base64 as tools write it: broken into lines, which the strict decoder
    // does not take, so the breaks go first.
    std::string_view trimmed = text::trim_ascii_space(file);
    std::string joined;
    joined.reserve(trimmed.size());
    for (char c : trimmed) {
      if (c != '\r' && c != '\n') joined.push_back(c);
    }
    auto decoded = base64_decode(joined);
    if (!decoded) return fail(unreadable());
    out.der = std::move(*decoded);
  }
  if (out.der.empty() || out.der.size() > kMaxSignatureBytes) return fail(unreadable());
  // The identity holds offsets, not pointers, so it stays valid when `out` and its string are
  // moved to the caller.
  out.identity = ORVANE_TRY(read_cms_identity(out.der));
  return out;
}

// Both inputs go through read_detached(), so one may be DER and the other Base64. A failure to
// read either is returned before anything is compared.
Result<void> same_detached_signer(std::string_view before, std::string_view after) {
  const auto a = ORVANE_TRY(read_detached(before));
  const auto b = ORVANE_TRY(read_detached(after));
  const auto a_container = container_parts(a.identity);
  const auto b_container = container_parts(b.identity);
  for (size_t i = 0; i < a_container.size(); ++i) {
    // The bytes are compared, not the ranges: certificates added to the container move the signer
    // to a higher offset without changing it.
    if (a_container[i].in(a.der) != b_container[i].in(b.der)) {
      return fail("криптосервис изменил неизменяемые поля контейнера подписи");
    }
  }
  // Reported apart from the container, so the message tells whether the shared fields or the
  // signer's own data changed.
  const auto a_signer = signer_parts(a.identity);
  const auto b_signer = signer_parts(b.identity);
  for (size_t i = 0; i < a_signer.size(); ++i) {
    if (a_signer[i].in(a.der) != b_signer[i].in(b.der)) {
      return fail("криптосервис изменил данные подписанта или исходную подпись");
    }
  }
  return ok();
}

}  // namespace orvane::signature
