// The Desktop's state and the operations behind its page methods. Internal to
// the fendix folder: other code sees only desktop.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "fendix/bridge/bridge.h"
#include "fendix/desktop/desktop.h"
#include "fendix/desktop/internal/desktop_journal.h"
#include "fendix/desktop/internal/desktop_settings.h"
#include "fendix/desktop/internal/journal_archive.h"
#include "fendix/desktop/internal/updates.h"
#include "fendix/exchanges/exchange_store.h"
#include "platform/secret_store.h"

namespace orvane::fendix {

class DesktopImpl final : public Desktop, public std::enable_shared_from_this<DesktopImpl> {
 public:
  DesktopImpl(std::filesystem::path root, std::shared_ptr<platform::SecretStore> secrets);
  ~DesktopImpl() override;

  // Creation after the settings are read: the journal, the bridge, the
  // listener. Never fails; problems end up in the state.
  void open(const std::string& version, DesktopSettings settings, const DesktopOptions& options);

  void close() override;
  void set_journal_dialogs(JournalDialogs dialogs) override;
  void record_bridge_event(const Event& event) override;
  void record_bridge_events(std::span<const Event> events) override;
  ui::ServiceObject service() override;
  void start_updates(std::function<void()> quit, bool confirm_now) override;

  // The page's methods.
  // The snapshot the page polls. The journal is left out when
  // `shown_journal_version` names the journal as it stands: a long one would
  // otherwise be copied, written and read again on every poll unchanged.
  json::Value get_state(std::string_view shown_journal_version = {});
  Result<void> save_settings(DesktopSettings next);
  Result<void> retry_listener();
  Result<void> clear_journal(const std::string& newest_shown);
  // The typed settings' proxy tried against FGIS; nothing is stored.
  Result<void> check_proxy(const Context& ctx, DesktopSettings s);
  // The stored exchanges of a journal entry.
  Result<json::Value> get_exchanges(const std::string& id);
  // The journal with its exchanges into an archive file the user chooses;
  // the file's name, or "" when the user cancelled.
  Result<std::string> export_journal();
  // An archive the user chooses, opened read-only; null when cancelled.
  Result<json::Value> import_journal();
  Result<json::Value> get_archive_exchanges(const std::string& id);
  void close_archive();

  // The update controller; null before start_updates.
  std::shared_ptr<UpdateController> updates() const;
  // GetUpdates, SetUpdates, CheckUpdates, InstallUpdate.
  void add_update_methods(ui::ServiceObject& object);

 private:
  // A client for the update feed from the bridge's configuration, unless an
  // installed update still awaits confirmation or the proxy is blocked.
  Result<std::shared_ptr<const net::HttpClient>> update_client();
  // After the launch confirmation: starts listening if that waited for it.
  void launch_confirmed();

  // Everything below needs mu_ held.
  Result<void> start_listener_locked() REQUIRES(mu_);
  // Turns one event into a running job, or into a new journal entry that it
  // adds to `added` (oldest first) with the exchanges captured for it.
  struct NewEntry {
    DesktopEntry entry;
    const std::vector<json::Value>* exchanges;
  };
  void take_event_locked(const Event& event, std::vector<NewEntry>& added) REQUIRES(mu_);
  // Puts new entries (oldest first) at the journal's head, writes the file
  // once and stores each entry's exchanges.
  void append_journal_locked(std::vector<NewEntry> added) REQUIRES(mu_);
  // Before the journal file is first replaced: keeps a file that could not
  // be read, so replacing it never loses history the user has not seen.
  Result<void> keep_unreadable_journal_locked() REQUIRES(mu_);
  std::filesystem::path journal_path() const { return root_ / kJournalFileName; }

  // Where the journal meets the exchange store and the journal archive.
  Result<void> index_exchange_store_locked() REQUIRES(mu_);
  Result<void> store_exchanges_locked(const DesktopEntry& entry,
                                      const std::vector<json::Value>& exchanges) REQUIRES(mu_);
  Result<void> prune_exchange_store_locked() REQUIRES(mu_);
  Result<std::vector<std::string>> list_exchange_files_locked() REQUIRES(mu_);
  Result<void> delete_exchange_files_locked(const std::vector<std::string>& found) REQUIRES(mu_);
  bool journal_archive_open_locked() const REQUIRES(mu_) { return archive_.has_value(); }
  Result<std::vector<FgisExchange>> read_exchanges_locked(const std::string& id) REQUIRES(mu_);
  std::vector<std::string> journal_ids_locked() const REQUIRES(mu_);
  // The journal as archive records, each with its stored exchanges.
  Result<std::vector<ArchiveRecord>> snapshot_journal_locked() REQUIRES(mu_);
  // What the archive key is derived from: the built-in text, unless the
  // settings name another one in the secret store.
  Result<std::string> archive_key_material_locked() REQUIRES(mu_);

  // Lock order: mu_ may be held while the bridge takes its own lock (listener
  // start, set_proxy), never the other way round; the bridge delivers events
  // into record_bridge_event, which takes mu_, so mu_ is never held while
  // waiting for the bridge's tasks (close). The bridge's lock is taken
  // inside its own calls, where the analysis does not follow, so this order
  // is told here, not checked.
  mutable Mutex mu_;
  const std::filesystem::path root_;
  const std::shared_ptr<platform::SecretStore> secrets_;
  std::shared_ptr<Bridge> bridge_;  // set once by open(); read without mu_
  // Set once by open(); may be null.
  std::shared_ptr<files::Dir> settings_folder_ GUARDED_BY(mu_);
  std::string fgis_base_;           // the bridge's, set once by open(); read without mu_
  std::string default_ca_file_;     // set once by open(); read without mu_
  bool confirm_before_listening_ GUARDED_BY(mu_) = false;
  bool proxy_blocked_ GUARDED_BY(mu_) = false;
  DesktopSettings settings_ GUARDED_BY(mu_);
  std::string listen_err_ GUARDED_BY(mu_);
  std::string log_err_ GUARDED_BY(mu_);
  bool restart_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, DesktopEntry> jobs_ GUARDED_BY(mu_);
  std::vector<DesktopEntry> log_ GUARDED_BY(mu_);  // newest first
  // The journal as the page is shown it, built on the first poll after log_
  // changed: with tens of thousands of entries, building it anew for every
  // poll would cost more than the poll's whole budget. Reset with every
  // change of log_. Shared, so a poll copies it after letting go of mu_.
  std::shared_ptr<const json::Value> shown_journal_ GUARDED_BY(mu_);
  // Names the journal's content: a random prefix per Desktop, so that no
  // earlier run's version can match, and a count of its changes.
  const std::string journal_instance_;
  uint64_t journal_changes_ GUARDED_BY(mu_) = 0;
  // Every change of log_ goes through here.
  void journal_changed_locked() REQUIRES(mu_) {
    shown_journal_.reset();
    ++journal_changes_;
  }
  bool journal_unreadable_ GUARDED_BY(mu_) = false;
  std::optional<ExchangeStore> exchanges_ GUARDED_BY(mu_);  // set once by open()
  JournalDialogs journal_dialogs_ GUARDED_BY(mu_);
  std::optional<JournalArchive> archive_ GUARDED_BY(mu_);  // the archive open in the window

  // Set once by open(), read by start_updates.
  std::string version_ GUARDED_BY(mu_);
  DesktopOptions update_options_ GUARDED_BY(mu_);
  // Set once by start_updates under mu_; the controller's own lock is never
  // held while mu_ is taken.
  std::shared_ptr<UpdateController> updates_ GUARDED_BY(mu_);
};

}  // namespace orvane::fendix
