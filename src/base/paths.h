// Lexical path handling for slash-separated paths. Nothing here looks at the
// file system, so symbolic links are not resolved.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The shortest path naming the same file by lexical rules alone: repeated
// separators and "." elements removed, "name/.." pairs removed, ".." at the
// start of a rooted path dropped ("/.." is "/"), no trailing separator except
// for "/" itself. The empty path becomes ".".
std::string clean_path(std::string_view path);

// True when a path from outside, joined to some base folder, stays within it:
// not empty, not absolute, no ".." that climbs above the start, and no zero
// byte (which the system calls would silently cut the path at).
bool is_local_path(std::string_view path);

}  // namespace orvane
