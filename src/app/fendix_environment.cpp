// Implements fendix_environment.h.
#include "app/fendix_environment.h"

#include <cstdlib>
#include <string>

namespace orvane::app {
namespace {

// Unset and empty variables both come back as "", so callers cannot tell them apart.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

fendix::DesktopOptions fendix_options_from_environment() {
  fendix::DesktopOptions options;
  options.bridge_address = env("ORVANE_FENDIX_LOCAL_ADDRESS");
  options.fgis_base = env("ORVANE_FENDIX_FGIS_BASE");
  options.default_ca_file = env("ORVANE_FENDIX_CA_FILE");
  if (const std::string extra = env("ORVANE_FENDIX_ALLOWED_ORIGINS"); !extra.empty()) {
    // Empty pieces are kept: "a,,b" gives "a", "" and "b". For the last piece comma is npos, and
    // substr cuts the oversized count at the end of the text.
    for (size_t start = 0;;) {
      const size_t comma = extra.find(',', start);
      options.extra_origins.push_back(extra.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return options;
}

}  // namespace orvane::app
