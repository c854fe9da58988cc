#include "base/ids.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace orvane {
namespace {
constexpr size_t kIdBytes = 16;
constexpr size_t kIdChars = 26;  // ceil(128 / 5)
}  // namespace

std::string random_id() { return base32_encode(crypto::random_bytes(kIdBytes)); }

bool is_random_id(std::string_view text) {
  // 26 characters hold 130 bits, so the last one carries 3 bits of the value
  // and two zero bits: only A, E, I, M, Q, U, Y and 4 can end an identifier.
  // The strict decoder refuses the other endings.
  if (text.size() != kIdChars) return false;
  const auto bytes = base32_decode(text);
  return bytes && bytes->size() == kIdBytes;
}

}  // namespace orvane
