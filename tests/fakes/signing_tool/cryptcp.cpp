// Stand-in for CryptoPro's `cryptcp`: the command lines the signature
// provider gives, answered from the store folder with real CMS signatures.
//
//   cryptcp -sign -detached (-cadesbes -der | -xlongtype1 -cadestsa URL
//           -stampchaincheck) -cert -strict -umy -1 -errchain
//           -thumbprint T DATA SIGNATURE
//   cryptcp -verify -detached -verall [-errchain] [-nonet] [-nochain -nocades]
//           [-xlongtype1] DATA SIGNATURE
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include "fakes/signing_tool/tool_main.h"
#include "fakes/signing_tool/tool_store.h"

namespace signing = orvane::fakes::signing;
namespace fs = std::filesystem;

namespace {

// Codes as the real tool reports them.
constexpr uint32_t kOk = 0;
constexpr uint32_t kCertificateNotFound = 0x2000012D;
constexpr uint32_t kChainNotTrusted = 0x20000133;
constexpr uint32_t kNoChainLong = 0x200001F9;
constexpr uint32_t kBadTimestamp = 0x20000194;
constexpr uint32_t kHashMismatch = 0x80091007;
constexpr uint32_t kBadEncoding = 0x80093102;
constexpr uint32_t kChainUntrustedRoot = 0x800B010A;
constexpr uint32_t kBadArguments = 0x80070057;
constexpr uint32_t kFileError = 0x80070002;

// Reports a file that cannot be opened by returning false, which leaves out unchanged; the callers
// turn that into kFileError.
bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Encodes in one piece, then cuts the text into lines of 64 characters ending in CR LF. For 100
// bytes the text has 4 * 34 = 136 characters, giving lines of 64, 64 and 8.
std::string base64_lines(const std::string& der) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes; the resize below removes
  // it again.
  std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  text.resize(static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return out;
}

// Checks in a fixed order, arguments, certificate and key, chain, input file, so that each failure
// gives its own code. Only then is the signature made and written.
int sign(const fs::path& store, const signing::CommandLine& cl, const std::string& behaviour) {
  if (cl.positional.size() != 2 || cl.thumbprint.empty() || !cl.has("-detached")) return signing::finish(kBadArguments);
  const bool enhanced = cl.has("-xlongtype1");
  // An enhanced signature needs a time-stamp address, though it is only copied into the
  // signature's note and not contacted.
  if (enhanced && cl.tsa.empty()) return signing::finish(kBadArguments);
  // Tested here because signing::sign() would throw on a missing file, and main would report that
  // as kFileError. A certificate issued without its key counts as not found too.
  if (!fs::exists(store / "my" / (cl.thumbprint + ".crt")) ||
      !fs::exists(store / "my" / (cl.thumbprint + ".key"))) {
    std::puts("Сертификат не найден");
    return signing::finish(kCertificateNotFound);
  }
  // Trust matters only with -errchain; without it an untrusted certificate still signs.
  if (cl.has("-errchain") && !signing::trusted(store, cl.thumbprint)) {
    std::puts("Цепочка сертификатов не проверена");
    return signing::finish(kChainNotTrusted);
  }
  std::string data;
  if (!read_file(cl.positional[0], data)) return signing::finish(kFileError);

  signing::SignOptions options;
  options.timestamp = enhanced;
  options.timestamp_source = cl.tsa;
  std::string signature = signing::sign(store, cl.thumbprint, data, options);
  // The Base64 form is still accepted by -verify, which decodes it before parsing.
  if (behaviour == "base64") signature = base64_lines(signature);

  // Opened only after signing has succeeded, so a failed signing does not empty an existing output
  // file.
  std::ofstream out(cl.positional[1], std::ios::binary | std::ios::trunc);
  out << signature;
  // Flushing before the success message brings out write errors; a file that could not be opened
  // fails here too.
  if (!out.flush()) return signing::finish(kFileError);
  std::puts("Подпись создана");
  return signing::finish(kOk);
}

int verify(const fs::path& store, const signing::CommandLine& cl) {
  if (cl.positional.size() != 2 || !cl.has("-detached")) return signing::finish(kBadArguments);
  std::string data, signature;
  if (!read_file(cl.positional[0], data) || !read_file(cl.positional[1], signature)) {
    return signing::finish(kFileError);
  }
  const bool enhanced = cl.has("-xlongtype1");
  // -nochain turns off the trust check and -xlongtype1 asks for the time-stamp attribute as well.
  switch (signing::verify(store, data, signature, !cl.has("-nochain"), enhanced)) {
    case signing::Check::valid:
      std::puts("Подпись проверена");
      return signing::finish(kOk);
    case signing::Check::unreadable:
      return signing::finish(kBadEncoding);
    case signing::Check::mismatch:
      return signing::finish(kHashMismatch);
    case signing::Check::untrusted:
      // The same finding has two codes, depending on whether an enhanced signature was being
      // checked.
      return signing::finish(enhanced ? kNoChainLong : kChainUntrustedRoot);
    case signing::Check::no_timestamp:
      return signing::finish(kBadTimestamp);
  }
  // Covers a result that none of the cases matches.
  return signing::finish(kBadArguments);
}

}  // namespace

int main(int argc, char** argv) {
  std::puts("CryptCP stand-in for tests");
  const auto store = signing::store_folder();
  if (!store) {
    std::printf("%s is not set\n", signing::kStoreVariable);
    return signing::finish(kBadArguments);
  }
  try {
    // Applied before the arguments are parsed, so "hang" does not return and "flood" exits here.
    // Any other word comes back, and sign() looks for "base64" in it.
    const std::string behaviour = signing::apply_behaviour(*store);
    const auto cl = signing::parse_command_line(argc, argv);
    if (cl.has("-sign")) return sign(*store, cl, behaviour);
    if (cl.has("-verify")) return verify(*store, cl);
    return signing::finish(kBadArguments);
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    // An exception from the store, such as an unreadable certificate or key, is reported as a file
    // error after its message.
    return signing::finish(kFileError);
  }
}
