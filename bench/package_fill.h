// Document bytes for the package benchmarks, like a lab's: scans that do not
// compress, and documents of which half does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

inline void fill(std::string& buf, uint64_t& state, bool scan) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    if (scan || (i >> 15) % 2 == 0) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(buf.data() + i, &state, 8);
    } else {
      std::memcpy(buf.data() + i, "Protocol", 8);
      buf[i + 7] = static_cast<char>('0' + (i / 8) % 10);
    }
  }
}
