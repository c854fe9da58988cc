// The user's signing certificates, read from the listing the certificate
// manager of the signing tool prints for `certmgr -list -store uMy`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "signature/provider.h"

namespace orvane::signature {

// The certificates of the listing that can sign at `now`: a private key, a
// thumbprint, inside their validity. Each thumbprint once, sorted by display
// name and then thumbprint. Blocks it cannot use are left out, never an error.
std::vector<Certificate> parse_certificates(std::string_view output, SysTime now);

// The CN of a subject as people read it; "Сертификат без общего имени" when
// there is none.
std::string display_name(std::string_view subject);

// "dd/mm/yyyy hh:mm:ss ZONE" or with "." between the date parts; nothing when
// unreadable. "UTC" is UTC; so is an abbreviation this computer does not use.
std::optional<SysTime> parse_certificate_time(std::string_view text);

// The certificate manager beside the signing tool at `tool`, in the order to
// try: the tool's name with its first "cryptcp" made "certmgr", then the
// plain names.
std::vector<std::filesystem::path> certmgr_candidates(const std::filesystem::path& tool);

}  // namespace orvane::signature
