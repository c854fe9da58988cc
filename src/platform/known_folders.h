// Where the programs keep things on this machine: the user's configuration,
// data and runtime folders by the XDG base-directory rules, and the
// machine-wide folder the storage editions share between users. Every reader
// of these folders goes through here, so a profile, a key and a socket never
// end up in folders chosen by different rules.
//
// The rules, stated once:
//   configuration  $XDG_CONFIG_HOME, else $HOME/.config
//   data           $XDG_DATA_HOME, else $HOME/.local/share
//   runtime        $XDG_RUNTIME_DIR, else /tmp/<vendor prefix>-<uid>
//   machine-wide   /var/lib
// A variable that is unset, empty or not an absolute path is ignored, as the
// XDG rules ask (a relative one would name a different folder depending on
// where the program was started); so is a $HOME that is not absolute.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvane::platform {

// The environment variables the rules read. Start-up takes them from the
// process once; code that is handed its configuration and tests fill in what
// they mean, and a variable left empty counts as unset.
struct FolderVariables {
  std::string home{};
  std::string xdg_config_home{};
  std::string xdg_data_home{};
  std::string xdg_runtime_dir{};

  static FolderVariables from_process();
};

// Fails when neither the XDG variable nor $HOME names an absolute folder.
Result<std::filesystem::path> user_config_dir(const FolderVariables& vars);
Result<std::filesystem::path> user_data_dir(const FolderVariables& vars);

// The runtime folder by the rule alone, without looking at the disk.
std::filesystem::path user_runtime_dir(const FolderVariables& vars);

// The runtime folder, ready for sockets and lock files: the fallback under
// /tmp is created (0700) when missing, since no login session made it;
// $XDG_RUNTIME_DIR is the session's to create. Either way it must pass
// check_private_folder(): whoever can write there could take the program's
// identity or plant a socket for it to talk to.
Result<std::filesystem::path> open_runtime_dir(const FolderVariables& vars);

// The machine-wide data folder, shared by every user of the machine.
std::filesystem::path machine_data_dir();

}  // namespace orvane::platform
