// The Fendix edition's service object: owns the settings, the journal and the
// local bridge, and answers the page's calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/error.h"
#include "fendix/bridge/bridge.h"
#include "fendix/event.h"
#include "platform/secret_store.h"
#include "ui/binding.h"

namespace orvane::fendix {

// Native dialogs supplied by start-up; an empty path means the user cancelled.
struct JournalDialogs {
  std::function<Result<std::string>(const std::string& suggested_name)> save;
  std::function<Result<std::string>()> open;
};

// What start-up hands down: settings of the environment the program runs in,
// and what may stand in for the platform's own facilities.
struct DesktopOptions {
  // The bridge's listen address; empty: kDefaultBridgeAddress.
  std::string bridge_address;
  // The FGIS address for tests and staging; empty: the public one.
  std::string fgis_base;
  // Extra trusted certificates (PEM) when the settings name none.
  std::string default_ca_file;
  // Browser origins allowed besides those of the settings.
  std::vector<std::string> extra_origins;
  // Where proxy passwords are kept; empty: the user's system store.
  std::shared_ptr<platform::SecretStore> secrets;
  // The folder settings.json is written in; empty: the data folder, opened
  // for each save.
  std::shared_ptr<files::Dir> settings_folder;
  // The public key requests are sealed to for support, as 43 characters of
  // unpadded base64url; empty: the built-in one. Tests seal to a key pair of
  // their own.
  std::string support_key;
  // Makes the bridge from its configuration; empty: make_fendix_bridge.
  std::function<std::shared_ptr<Bridge>(BridgeConfig)> make_bridge;

  // The update feed's address and its verification key (standard base64);
  // either empty turns update checks off. Start-up passes the built-in ones.
  std::string update_feed_url;
  std::string update_public_key;
  // The running program's file, which tells whether the system's package
  // manager owns this copy; empty: the process's own executable.
  std::filesystem::path program_path;
  // Where an update is downloaded to; empty: the system's temporary folder.
  std::filesystem::path update_temp_root;
  // Hands a verified package to the installer helper and returns once the
  // helper has taken it; empty: this build installs nothing itself.
  std::function<Result<void>(const std::filesystem::path& package, const std::string& version,
                             const crypto::Digest& sha256)>
      launch_installer;
  // Whether this start is an installed update's first, which must confirm
  // itself before the bridge listens.
  bool launch_pending = false;
  // Confirms to the installer helper that this version came up; empty:
  // nothing awaits a confirmation.
  std::function<Result<void>(const std::string& version)> confirm_launch;
};

class Desktop {
 public:
  // Creates the root folder, reads settings and journal, creates the bridge
  // and starts listening (unless an installed update awaits confirmation).
  static Result<std::shared_ptr<Desktop>> create(const std::string& root,
                                                 const std::string& version);
  static Result<std::shared_ptr<Desktop>> create(const std::string& root,
                                                 const std::string& version,
                                                 DesktopOptions options);
  virtual ~Desktop() = default;

  // Stops update checks, marks the Desktop closed and closes the bridge.
  virtual void close() = 0;
  virtual void set_journal_dialogs(JournalDialogs dialogs) = 0;
  // The bridge's event sink: progress and results of commands become running
  // jobs and journal entries. Called from bridge tasks, also during close().
  virtual void record_bridge_event(const Event& event) = 0;
  // Events that arrived together, in order: recorded as if one by one, with
  // the journal file written once for all of them.
  virtual void record_bridge_events(std::span<const Event> events) = 0;
  // "Desktop" with GetState, SaveSettings, RetryListener, ClearJournal, ...
  virtual ui::ServiceObject service() = 0;
  // Creates the update controller; called once, after create(). `quit` ends
  // the program once the installer helper has taken over. With
  // `confirm_now`, what waits for the page's first GetUpdates (the launch
  // confirmation, the first check, the daily task) runs at once instead: a
  // program serving its pages to a browser may never get that call.
  virtual void start_updates(std::function<void()> quit, bool confirm_now) = 0;
};

}  // namespace orvane::fendix
