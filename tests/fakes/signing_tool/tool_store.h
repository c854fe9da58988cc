// The certificate store of the signing-tool stand-in (the `cryptcp` and
// `certmgr` programs beside this file), and the OpenSSL work behind it: real
// keys, real certificates and real detached CMS signatures, so that whatever
// reads the tool's files reads genuine DER.
//
// A store is a folder:
//   roots.pem          the trusted root certificates
//   root.crt/root.key  the root that issue() signs with (created on first use)
//   my/<T>.crt         a certificate of the user's store, T its SHA-1 thumbprint
//   my/<T>.key         its private key; absent for a certificate without one
//   behaviour          optional: "hang", "flood" or "base64" (see the README)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::fakes::signing {

struct IssueOptions {
  // Relative distinguished names in the order written, e.g. {"CN", "Иванов"}.
  std::vector<std::pair<std::string, std::string>> subject;
  // Issued by a root that roots.pem does not hold: verification meets a
  // chain-of-trust failure.
  bool untrusted = false;
  bool private_key = true;
  // Validity relative to now.
  int not_before_days = -1;
  int not_after_days = 365;
};

// Issues a certificate into the store's "my" folder; returns its thumbprint
// (40 upper-case hexadecimal digits). Throws std::runtime_error on failure.
std::string issue(const std::filesystem::path& store, const IssueOptions& options);

struct SignOptions {
  bool attached = false;          // embed the data (not what the tool makes)
  bool key_identifier = false;    // sid as subject key identifier
  std::string second_signer{};    // thumbprint of a second signer, if any
  bool timestamp = false;         // add the stand-in's time-stamp attribute
  std::string timestamp_source{}; // written into that attribute
};

// A CMS signature of `data` by the certificate `thumbprint` of the store, as
// DER. Throws std::runtime_error when the certificate or key is missing.
std::string sign(const std::filesystem::path& store, const std::string& thumbprint,
                 const std::string& data, const SignOptions& options = {});

// Whether the certificate's chain leads to a root of roots.pem and the
// certificate is valid now.
bool trusted(const std::filesystem::path& store, const std::string& thumbprint);

// Verification outcomes, as the tool's codes will report them.
enum class Check { valid, unreadable, mismatch, untrusted, no_timestamp };

// Checks `signature` (DER or Base64) over `data`: the content always, the
// chain to roots.pem unless `chain` is false, and the stand-in's time stamp
// when `timestamp` is true.
Check verify(const std::filesystem::path& store, const std::string& data,
             const std::string& signature, bool chain, bool timestamp);

struct Listed {
  std::string thumbprint;
  std::string subject;     // one line, "CN=..., O=..."
  std::string issuer;
  std::string not_before;  // dd/mm/yyyy hh:mm:ss UTC
  std::string not_after;
  bool private_key = false;
};

// The certificates of the store's "my" folder, in thumbprint order.
std::vector<Listed> list(const std::filesystem::path& store);

// DER of one element with its length in the shortest form, for building
// signatures the tool would never make.
inline std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (; n != 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + std::string(content);
}

}  // namespace orvane::fakes::signing
