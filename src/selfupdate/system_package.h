// Whether this copy of the program belongs to the system's package manager
// rather than to the user: then the package manager updates it, and the
// program only tells the user that a new version is out.
#pragma once

#include <filesystem>

namespace orvane::selfupdate {

// True when `program` (links resolved) or its folder is owned by root or is
// not writable by the effective user, as with a .deb the system installed.
// A path that cannot be examined counts as the system's too: replacing what
// cannot even be looked at would fail half way.
bool system_package(const std::filesystem::path& program);

}  // namespace orvane::selfupdate
