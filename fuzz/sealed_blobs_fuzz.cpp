// Sealed values lie in files that other programs of the user can replace.
// What must hold: no blob that was not sealed with the key opens, a blob
// sealed with a byte of the input changed by the input never opens, and every
// value sealed opens again as itself under its purpose only.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "scratch.h"

namespace fs = std::filesystem;
namespace platform = orvane::platform;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const platform::DataProtector& protector() {
  static const platform::DataProtector instance(platform::ProtectionScope::user,
                                                orvane::fuzz::scratch_folder() / "keys" / "user.key");
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& p = protector();

  auto sealed = p.protect(input, "proxy");
  require(sealed.has_value());

  // Any input as a blob: without the key nobody can make one that opens.
  auto opened = p.unprotect(input, "proxy");
  require(!opened.has_value() && opened.error().is(platform::protected_data_invalid));

  auto back = p.unprotect(*sealed, "proxy");
  require(back.has_value() && *back == input);
  require(!p.unprotect(*sealed, "archive").has_value());

  // A blob changed anywhere, or cut, no longer opens.
  if (size >= 2) {
    std::string changed = *sealed;
    size_t at = (static_cast<size_t>(data[0]) << 8 | data[1]) % changed.size();
    changed[at] = static_cast<char>(changed[at] ^ (data[size - 1] | 1));
    require(!p.unprotect(changed, "proxy").has_value());
    require(!p.unprotect(std::string_view(*sealed).substr(0, at), "proxy").has_value());
  }
  return 0;
}
