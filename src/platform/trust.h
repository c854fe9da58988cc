// Whether a file or folder may be trusted with what the program keeps in it or
// reads from it: a key, a socket others connect to, a helper the program
// runs. Whoever can replace or write such a path can make the program use a
// key, talk to a peer or run a program of theirs, so trust rests on who owns
// the path and who may write it, never on its name.
//
// Only the path itself is looked at, not the folders above it, and a symbolic
// link is never followed: it is refused, because its target can change under
// the program after the check. Write permission granted through an access
// list needs no check of its own: a POSIX access list's named entries are
// bounded by its mask, which stat reports as the group bits.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace orvane::platform {

// Set on the errors of the checks below when the path exists but fails them,
// so callers can tell an untrusted path from one they could not look at.
extern const ErrorCode untrusted;

// Whose ownership a caller accepts. Files only root can change (the machine
// scope's keys, an installed helper) ask for root; a user's own files accept
// the user or root.
enum class TrustedOwner { root, root_or_user };

// The path is no symbolic link, is owned as `owner` asks (the user being the
// effective user), and neither its group nor others may write it.
Result<void> check_trusted(const std::filesystem::path& path, TrustedOwner owner);

// The folder is a real folder (no symbolic link), owned by the effective user,
// with mode 0700: nobody else may list, enter or change it, so names in it can
// be neither planted nor watched.
Result<void> check_private_folder(const std::filesystem::path& path);

}  // namespace orvane::platform
