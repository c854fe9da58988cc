// Binary-to-text encodings. Bytes travel in std::string. Decoders are strict:
// every text has exactly one accepted form, so a value read back from a file or
// a peer cannot differ from what was written in some way a byte comparison
// would miss (a signature, a checksum, an identifier).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane {

// Standard Base64 (RFC 4648 section 4) with "=" padding. Decoding refuses
// missing or surplus padding, white space and non-zero bits after the last byte.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5) without padding; "=" is refused.
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

// Base32 (RFC 4648 section 6: A-Z, 2-7) without padding. Decoding accepts only
// that form: upper case, no "=", a length that a whole number of bytes can
// produce, and zero bits after the last byte.
std::string base32_encode(std::string_view bytes);
Result<std::string> base32_decode(std::string_view text);

// Hexadecimal: lower case for checksums, upper case for certificate
// thumbprints. Decoding takes either case, and refuses odd lengths.
std::string hex_encode(std::string_view bytes);
std::string hex_encode_upper(std::string_view bytes);
Result<std::string> hex_decode(std::string_view text);

}  // namespace orvane
