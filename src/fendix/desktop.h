// The Fendix edition's service object: owns the settings, the journal and the
// local bridge, and answers the page's calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "fendix/bridge.h"
#include "fendix/event.h"
#include "platform/secret_store.h"
#include "ui/binding.h"

namespace orvane::fendix {

// Native dialogs supplied by start-up; an empty path means the user cancelled.
struct JournalDialogs {
  std::function<Result<std::string>(const std::string& suggested_name)> save;
  std::function<Result<std::string>()> open;
};

// What start-up may put in place of the platform's own facilities.
struct DesktopOptions {
  // Where proxy passwords are kept; empty: the user's system store.
  std::shared_ptr<platform::SecretStore> secrets;
  // Makes the bridge from its configuration; empty: Bridge::create.
  std::function<std::shared_ptr<Bridge>(BridgeConfig)> make_bridge;
};

class Desktop {
 public:
  // Creates the root folder, reads settings and journal, creates the bridge
  // and starts listening (unless an installed update awaits confirmation).
  // ORVANE_FENDIX_LOCAL_ADDRESS overrides the bridge's listen address.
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
  // "Desktop" with GetState, SaveSettings, RetryListener, ClearJournal, ...
  virtual ui::ServiceObject service() = 0;
};

}  // namespace orvane::fendix
