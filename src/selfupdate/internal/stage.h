// What the application, the helper and the new version share: the stage
// folder and its entries, the checks each side makes of it, of the installed
// program and of the staged package, and the markers they leave each other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace orvane::selfupdate::stage {

inline constexpr std::string_view kStagePrefix = ".orvane-fendix-update-";
inline constexpr std::string_view kLockName = ".orvane-fendix-update.lock";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kHelper = "orvane-install-helper.exe";
inline constexpr std::string_view kPrevious = "previous";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kCleanup = "cleanup";

inline constexpr uint64_t kMaxProgramSize = 536870912;
inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr size_t kMaxMarkerBytes = 128;

// "^[0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6}$"
bool valid_version(std::string_view version);
bool all_zero(const crypto::Digest& d);

// A file's identity: the same device and inode is the same file, whatever
// its name is now.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
inline Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The installed program: a regular file (no link, no folder) that is an ELF
// file. Gives its lstat.
Result<struct stat> check_installed(const std::filesystem::path& path);

// An open stage folder. Entries are reached through its descriptor only, so
// that nothing done in the stage can land outside it.
class Stage {
 public:
  // Creates the folder for `token` beside `program`, private to the user.
  static Result<Stage> create(const std::filesystem::path& program, const std::string& token);
  // Opens the folder at `path` (named for `token`) and checks it.
  static Result<Stage> open(const std::filesystem::path& path, const std::string& token);

  const std::filesystem::path& path() const { return path_; }
  const std::string& token() const { return token_; }
  int fd() const { return fd_.get(); }

  // Is the folder at the path still this one, a folder of the user's own that
  // nobody else may enter, reached through no link? The texts of the stage.
  Result<void> check() const;

  // A marker is created once and never overwritten, owner-only.
  Result<void> write_marker(std::string_view name, std::string_view content) const;
  // A marker's content; none when it does not exist; "Некорректная отметка
  // обновления" for anything but a regular file of at most 128 bytes.
  Result<std::optional<std::string>> read_marker(std::string_view name) const;
  // Removes an entry if it exists; false when it is there and stays.
  bool remove(std::string_view name) const;
  // Removes the whole folder and what is in it.
  bool remove_all() const;

 private:
  std::filesystem::path path_;
  std::string token_;
  UniqueFd fd_;
  Identity id_;
};

// Creates `name` in `dir` exclusively with `mode` and copies `source` (a
// regular file of 1 to kMaxProgramSize bytes, the same file after opening as
// before) into it, flushed; returns the copy's SHA-256.
Result<crypto::Digest> safe_copy(const std::filesystem::path& source, int dir,
                                 std::string_view name, mode_t mode);

// Takes kPackageProgramMember out of the Debian package open at `deb` into a
// new file `name` (mode 0600) in `dir`. The package's SHA-256, over every
// byte of it, goes to `deb_digest`; the program's is returned.
Result<crypto::Digest> extract_program(int deb, int dir, std::string_view name,
                                       crypto::Digest& deb_digest);

// The staged program must be a 64-bit ELF executable for this machine: an
// executable file, or a position-independent one (which has an interpreter,
// unlike a shared library).
Result<void> check_executable(int fd);

}  // namespace orvane::selfupdate::stage
