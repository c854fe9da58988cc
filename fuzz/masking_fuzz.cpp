// What the process log is given goes through the credential mask. Whatever
// surrounds it, a credential written in one of the forms the mask knows must
// not come out: the input is split in two by its first byte and a planted
// credential put between the halves, each on a line of its own.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/masking.h"

namespace {

constexpr std::string_view kSecret = "Zq7SecretValue9";

constexpr std::string_view kForms[] = {
    "Authorization: Bearer Zq7SecretValue9",
    "Proxy-Authorization: Basic Zq7SecretValue9",
    "Cookie: session=Zq7SecretValue9",
    "password=Zq7SecretValue9",
    "\"api_key\": \"Zq7SecretValue9\"",
    "socks5://user:Zq7SecretValue9@proxy.example:1080",
    "https://user:Zq7SecretValue9@host.example/path",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input may spell the secret itself; then its appearance proves nothing.
  if (input.find(kSecret) != std::string_view::npos) return 0;

  // A mask that cannot handle some input must still never throw or loop.
  (void)orvane::mask_credentials(input);

  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  for (auto form : kForms) {
    std::string text;
    text.append(input.substr(0, cut)).append("\n").append(form).append("\n").append(input.substr(cut));
    if (orvane::mask_credentials(text).find(kSecret) != std::string::npos) std::abort();
  }
  return 0;
}
