// The Fendix edition's environment variables, read once at start and handed
// to the Desktop as its options; nothing below start-up reads them.
#pragma once

#include "fendix/desktop/desktop.h"

namespace orvane::app {

// ORVANE_FENDIX_LOCAL_ADDRESS, ORVANE_FENDIX_FGIS_BASE, ORVANE_FENDIX_CA_FILE
// and ORVANE_FENDIX_ALLOWED_ORIGINS (comma-separated).
fendix::DesktopOptions fendix_options_from_environment();

}  // namespace orvane::app
