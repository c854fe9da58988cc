// Detached CMS signatures (RFC 5652) as the signing tool writes them and as
// an enhancement service returns them. The reader checks the shape of a
// detached signature with one signer and finds the parts of it that must
// never change: comparing them before and after enhancement shows that the
// service only added unsigned data (time stamps, revocation values) and did
// not replace the signature.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::signature {

// Where one element lies in the DER it was read from.
struct ByteRange {
  size_t offset = 0;
  size_t size = 0;

  std::string_view in(std::string_view der) const { return der.substr(offset, size); }
  bool operator==(const ByteRange&) const = default;
};

// Each part is the complete encoding of one element. The signer's unsigned
// attributes are not part of the identity (enhancement adds them); where they
// are is kept for whoever needs to look at them, empty when there are none.
struct CmsIdentity {
  // Of SignedData.
  ByteRange digest_algorithms;
  ByteRange encap_content_info;
  // Of the one SignerInfo.
  ByteRange version;
  ByteRange sid;
  ByteRange digest_algorithm;
  ByteRange signed_attrs;
  ByteRange signature_algorithm;
  ByteRange signature;

  ByteRange unsigned_attrs;
};

// The DER of a detached signature and its identity, whose ranges index `der`.
struct DetachedSignature {
  std::string der;
  CmsIdentity identity;
};

// The most DER a signature may have, and the most text its Base64 form may
// take: 16 MiB in Base64, plus 1 MiB for line breaks.
inline constexpr size_t kMaxSignatureBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxSignatureText = 23418200;

// "не удалось прочитать отсоединённую подпись CMS": every structural fault
// without a message of its own.
extern const char* const kUnreadableSignature;

// Reads the identity of a detached signature with exactly one signer from its
// DER; the ranges index `der`.
Result<CmsIdentity> read_cms_identity(std::string_view der);

// Reads a signature file's bytes: DER, or its Base64 text (line breaks
// allowed), which is turned into DER.
Result<DetachedSignature> read_detached(std::string_view file);

// Nothing when both read and every identity part is byte for byte the same.
Result<void> same_detached_signer(std::string_view before, std::string_view after);

}  // namespace orvane::signature
