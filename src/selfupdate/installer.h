// Installing an update into a copy of the program that the user owns. A
// running program should not overwrite its own file, so the installation
// takes three acts:
//
//  - the application prepares a private stage folder beside its program
//    file, puts the new program (taken out of the verified package) and a
//    copy of itself into it, starts that copy as the installer helper,
//    hands it the job and quits;
//  - the helper waits for the application to end, checks that every file is
//    still the one it looked at, swaps the program files, starts the new
//    version and waits for it to confirm that it came up, and otherwise puts
//    the previous version back and starts that;
//  - the new version confirms, and only then opens its bridge to the pages.
//
// At every moment the installed path holds a program that runs, old or new:
// the old file is first linked into the stage, and each swap is one rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace orvane::selfupdate {

// The argument that makes the program the installer helper.
inline constexpr std::string_view kInstallSwitch = "--orvane-install-update";
// What the helper tells the program it starts.
inline constexpr std::string_view kInstallResultVariable = "ORVANE_FENDIX_INSTALL_RESULT";
// Where the program file lies inside the Debian package of a release.
inline constexpr std::string_view kPackageProgramMember = "./usr/bin/orvane-fendix";

// The application's act: takes the program out of the package (a .deb whose
// SHA-256 must be `sha256`), stages it with a helper and starts the helper;
// returns once the helper has accepted the job, after which the caller
// quits. `program` is the installed program file (links resolved).
Result<void> launch_installer(const std::filesystem::path& program,
                              const std::filesystem::path& package, const std::string& version,
                              const crypto::Digest& sha256);

// The helper's act, when the program's arguments ask for it: nullopt when
// they do not, else the helper's outcome. Reads the job from standard input
// and replies on standard output.
std::optional<Result<void>> run_installer_if_asked(const std::vector<std::string>& args);

// The new version's act. `value` is what the helper set in the program's
// environment (empty when nothing was installed); start-up takes it out of
// the environment before anything can start another program with it.
class InstallResult {
 public:
  explicit InstallResult(std::string value) : value_(std::move(value)) {}

  // Whether a freshly installed version still has to confirm its start;
  // until it has, the bridge does not listen.
  bool pending() const;
  // Confirms this version's start to the helper (or reports the rollback the
  // helper made) and removes the stage once the helper is done with it.
  // Succeeds at once when nothing was installed.
  Result<void> confirm(const std::filesystem::path& program, std::string_view version) const;

 private:
  std::string value_;
};

}  // namespace orvane::selfupdate
