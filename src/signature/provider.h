// The signature interface the archive uses, and its records. The program
// never touches keys: an implementation hands the work to a signing tool and
// reports what it said.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvane::signature {

inline constexpr std::string_view kProviderName = "КриптоПро CSP";

// One of the user's certificates with a private key, valid now.
struct Certificate {
  std::string thumbprint;  // 40 upper-case hexadecimal digits
  std::string subject;     // display name
  std::string not_after;   // RFC 3339; empty when unknown

  bool operator==(const Certificate&) const = default;
};

struct Status {
  bool available = false;
  std::string name;
  std::string message;
};

// The states of a Verification.
namespace state {
inline constexpr std::string_view valid = "valid";
inline constexpr std::string_view integrity_only = "integrity_only";
inline constexpr std::string_view invalid = "invalid";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view unavailable = "unavailable";
}  // namespace state

// What a completed verification found, whatever the verdict. A verification
// that could not be carried out is an error instead.
struct Verification {
  std::string state;
  std::string provider{kProviderName};
  std::string message;
  // The failure concerned the certificate's chain of trust or revocation.
  bool chain_error = false;
};

json::Value to_json(const Certificate& c);
json::Value to_json(const Status& s);
json::Value to_json(const Verification& v);

class Provider {
 public:
  virtual ~Provider() = default;

  virtual Result<std::vector<Certificate>> certificates(const Context& ctx) = 0;
  // A basic detached CAdES signature (CAdES-BES, DER) of `data` written to
  // `signature`, which must not exist yet.
  virtual Result<void> sign_detached(const Context& ctx, const std::string& data,
                                     const std::string& signature, std::string_view thumbprint) = 0;
  // An enhanced detached signature (CAdES-X Long Type 1) with a time stamp
  // from the service at `tsa_url`.
  virtual Result<void> sign_long(const Context& ctx, const std::string& data,
                                 const std::string& signature, std::string_view thumbprint,
                                 std::string_view tsa_url) = 0;
  virtual Status status() = 0;
  // By local data only, without the network.
  virtual Result<Verification> verify(const Context& ctx, const std::string& data,
                                      const std::string& signature) = 0;
  virtual Result<Verification> verify_long(const Context& ctx, const std::string& data,
                                           const std::string& signature) = 0;
  // May use the network (revocation lists, OCSP).
  virtual Result<Verification> verify_online(const Context& ctx, const std::string& data,
                                             const std::string& signature) = 0;
};

// "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков"
// unless the text, less spaces, colons and dashes, is 40 hexadecimal digits;
// those digits in upper case.
Result<std::string> normalize_thumbprint(std::string_view text);

// The address of a time-stamp service in its normal written form; empty text
// gives empty (no service). Only plain http or https addresses with a host
// are taken: no user information, fragment or white space.
Result<std::string> normalize_tsa_url(std::string_view text);

}  // namespace orvane::signature
