// Random identifiers of peers, sessions, operations, runs, profiles and
// temporary names: 128 bits from the cryptographic random source written as 26
// characters of the RFC 4648 Base32 alphabet (A-Z, 2-7), without "=".
#pragma once

#include <string>
#include <string_view>

namespace orvane {

std::string random_id();

// True for exactly the texts random_id() can return.
bool is_random_id(std::string_view text);

}  // namespace orvane
