/*
 * Builds the Desktop, ties it to its bridge and exposes it to the page as a set of named methods.
 * create() reads the settings, then open() loads the journal, makes the bridge and starts
 * listening unless an update must be confirmed first. Settings, journal and listener state are
 * shared between page calls and bridge events under mu_; methods ending in _locked expect it held.
 * close() lets go of mu_ before it closes the bridge, since the bridge's last events need that
 * lock.
 */
#include "fendix/desktop/desktop.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "fendix/desktop/internal/desktop_impl.h"
#include "fendix/desktop/internal/proxy_check.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "fendix/desktop/wiring.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClosingText = "Приложение завершает работу";

}  // namespace

Result<std::shared_ptr<Desktop>> Desktop::create(const std::string& root,
                                                 const std::string& version) {
  return create(root, version, DesktopOptions{});
}

// A folder or settings failure ends here, before any object exists. Later troubles, an unreadable
// journal or a listener that does not start, are kept as texts in the object, and create() still
// succeeds.
Result<std::shared_ptr<Desktop>> Desktop::create(const std::string& root,
                                                 const std::string& version,
                                                 DesktopOptions options) {
  ORVANE_TRY(files::ensure_dir(root));
  DesktopSettings settings = ORVANE_TRY_WITH(read_settings_file(root), "чтение настроек Fendix: %w");

  auto secrets = options.secrets ? std::move(options.secrets)
                                 : platform::user_secret_store(proxy_credential_prefix());
  // Must be owned by a shared_ptr: service() calls weak_from_this().
  auto desktop = std::make_shared<DesktopImpl>(root, std::move(secrets));
  if (!options.make_bridge) options.make_bridge = &make_fendix_bridge;
  desktop->open(version, std::move(settings), options);
  return std::shared_ptr<Desktop>(std::move(desktop));
}

DesktopImpl::DesktopImpl(fs::path root, std::shared_ptr<platform::SecretStore> secrets)
    : root_(std::move(root)), secrets_(std::move(secrets)), journal_instance_(random_id()) {}

// Safe to run after an explicit close(), which returns early once closed_ is set.
DesktopImpl::~DesktopImpl() {
  // The bridge calls back into this object until it is closed.
  close();
}

// Holds mu_ throughout, so an event from a bridge task that needs the lock waits until the set-up
// is complete.
void DesktopImpl::open(const std::string& version, DesktopSettings settings,
                       const DesktopOptions& options) {
  MutexLock lock(mu_);
  settings_ = std::move(settings);
  settings_folder_ = options.settings_folder;
  version_ = version;
  update_options_.update_feed_url = options.update_feed_url;
  update_options_.update_public_key = options.update_public_key;
  update_options_.program_path = options.program_path;
  update_options_.update_temp_root = options.update_temp_root;
  update_options_.launch_installer = options.launch_installer;
  update_options_.confirm_launch = options.confirm_launch;

  // Created before the journal is read, since indexing the exchange store follows right after it.
  exchanges_.emplace(root_ / kExchangeFolderName,
                     options.support_key.empty() ? std::string(kSupportPublicKey)
                                                 : options.support_key);
  auto journal = read_journal_file(journal_path());
  if (!journal) {
    log_err_ = "Не удалось прочитать локальный журнал";
    // Start-up goes on with an empty journal; the flag remembers that the file exists in a state
    // that could not be read.
    journal_unreadable_ = true;
  } else {
    log_ = std::move(*journal);
    if (!index_exchange_store_locked()) {
      log_err_ =
          "Не удалось полностью обработать историю обмена с ФГИС. Проверьте доступ к папке "
          "exchanges. В старых файлах могли остаться открытые запросы";
    }
  }

  BridgeConfig config;
  config.app_version = version;
  config.root = root_.string();
  config.address = options.bridge_address;
  config.fgis_base = options.fgis_base;
  // The process environment has no say in the proxy: it comes from the settings, through set_proxy
  // in start_listener_locked.
  config.disable_proxy_from_environment = true;
  // The user's CA file replaces the default one; the two are not combined.
  config.ca_file = settings_.ca_file.empty() ? options.default_ca_file : settings_.ca_file;
  config.allowed_origins = settings_.allowed_origins;
  config.allowed_origins.insert(config.allowed_origins.end(), options.extra_origins.begin(),
                                options.extra_origins.end());
  // The destructor closes the bridge, after which no event arrives.
  config.on_event = [this](const Event& event) { record_bridge_event(event); };
  config.on_events = [this](std::span<const Event> events) { record_bridge_events(events); };
  // Worked out while config is still whole; it is moved into the bridge two lines below.
  fgis_base_ = bridge_fgis_base(config);
  default_ca_file_ = options.default_ca_file;
  bridge_ = options.make_bridge(std::move(config));

  // An update's first start opens the bridge only once it has confirmed
  // itself to the installer helper, which may yet roll it back.
  confirm_before_listening_ = options.launch_pending;
  // The result may be dropped because start_listener_locked keeps the error text in listen_err_.
  if (!confirm_before_listening_) (void)start_listener_locked();
}

void DesktopImpl::close() {
  // First, and not under mu_: update tasks take mu_ for their client.
  if (auto updates = this->updates()) updates->stop();
  {
    // Marked closed before the bridge is closed, so retry_listener and save_settings, which check
    // the flag under mu_, cannot start it again. A second close() returns here without waiting for
    // the first.
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Not under mu_: commands shutting down still deliver their last events,
  // and recording them takes mu_.
  if (bridge_) (void)bridge_->close();
}

void DesktopImpl::set_journal_dialogs(JournalDialogs dialogs) {
  MutexLock lock(mu_);
  journal_dialogs_ = std::move(dialogs);
}

// Expects mu_ held. If the proxy URL cannot be formed, for instance without its password, the
// bridge is not started at all, so requests do not go out past the configured proxy.
// proxy_blocked_ then lets save_settings try again.
Result<void> DesktopImpl::start_listener_locked() {
  auto url = proxy_url_with_credentials(settings_, settings_, *secrets_);
  proxy_blocked_ = !url.has_value();
  // True only when the URL was formed, a stored password is referred to and proxy authentication
  // is on.
  settings_.proxy_password_saved = url && !settings_.secret_ref.empty() && settings_.proxy_auth;
  // Nothing to persist here, as the settings are already in force; hence the callback that just
  // succeeds.
  Result<void> started = url ? bridge_->set_proxy(*url, [] { return ok(); }) : fail(url.error());
  if (started) started = bridge_->start();
  listen_err_ = started ? std::string() : started.error().message();
  return started;
}

Result<void> DesktopImpl::retry_listener() {
  MutexLock lock(mu_);
  if (closed_) return fail(std::string(kClosingText));
  // Listening before the update is confirmed would open a bridge that may yet be rolled back.
  if (confirm_before_listening_) return fail("Дождитесь завершения обновления");
  return start_listener_locked();
}

// Works in a fixed order: form the proxy URL, store the file from within set_proxy, take the
// settings into memory, then delete the old password. A failure up to set_proxy returns with
// settings_ as it was; an error after that point is reported with the new settings already in
// force.
Result<void> DesktopImpl::save_settings(DesktopSettings next) {
  ORVANE_TRY(normalize_settings(next));

  MutexLock lock(mu_);
  if (closed_) return fail(std::string(kClosingText));
  // Not part of what the page edits: it stays as the file had it.
  next.archive_key_ref = settings_.archive_key_ref;
  std::string url = ORVANE_TRY(proxy_url_with_credentials(settings_, next, *secrets_));
  // A copy, because settings_ is overwritten below while the old password reference is still
  // needed to remove the secret.
  const DesktopSettings previous = settings_;
  // A settings file replaced but not flushed with its folder is in force for
  // every later reader: the bridge takes its proxy and memory follows, and
  // the failure is reported once that is done.
  bool file_replaced = false;
  std::optional<Error> not_flushed;
  // Called back by set_proxy below, while mu_ is still held.
  auto write = [&](const DesktopSettings& s) REQUIRES(mu_) {
    auto written =
        settings_folder_ ? write_settings_file(*settings_folder_, s) : write_settings_file(root_, s);
    // Two outcomes count as replaced: a full success, and a write that failed only in being made
    // durable.
    file_replaced = written || written.error().is(files::not_durable);
    return written;
  };
  auto persist = [&]() -> Result<void> {
    // Three cases: success is passed on; a failure with the old file still in place is returned
    // and stops the save; a failure after the replacement is set aside in not_flushed and reported
    // as success, so that set_proxy goes through.
    auto persisted = persist_proxy_settings(next, previous, *secrets_, write);
    if (persisted || !file_replaced) return persisted;
    not_flushed = std::move(persisted).error();
    return ok();
  };
  ORVANE_TRY(bridge_->set_proxy(url, persist));

  // The bridge reads both only when it is created.
  if (next.ca_file != previous.ca_file || next.allowed_origins != previous.allowed_origins) {
    restart_ = true;
  }
  settings_ = std::move(next);
  // The listener was held back for want of a usable proxy URL, and the new settings have just
  // given one. A failure to start does not fail the save; it stays in listen_err_.
  if (proxy_blocked_) (void)start_listener_locked();

  // Until the new file is flushed a crash may bring back the previous one,
  // which names the previous password: it stays stored.
  if (not_flushed) return fail(std::move(*not_flushed));
  // Removed only when the reference changed: under an unchanged one the key still names the
  // password in use. If the removal fails, the save itself stands, as the message says.
  if (!previous.secret_ref.empty() && previous.secret_ref != settings_.secret_ref) {
    if (auto removed = secrets_->remove(proxy_secret_key(previous)); !removed) {
      return fail(Error::wrap(
          "Настройки сохранены. Не удалось удалить прежний пароль прокси из системного хранилища",
          removed.error()));
    }
  }
  return ok();
}

Result<void> DesktopImpl::check_proxy(const Context& ctx, DesktopSettings s) {
  // The lock is held only while the URL is formed, never during the request.
  auto url_of = [this](const DesktopSettings& next) {
    MutexLock lock(mu_);
    return proxy_url_with_credentials(settings_, next, *secrets_);
  };
  // The qualifier is needed: inside the class, the plain name would find this member instead of
  // the free function.
  return fendix::check_proxy(ctx, std::move(s), url_of,
                             {.fgis_base = fgis_base_, .default_ca_file = default_ca_file_});
}

// The methods hold weak references, so a service object kept by the page side does not keep the
// Desktop alive. Each call locks its reference for as long as it runs, so the object cannot vanish
// midway.
ui::ServiceObject DesktopImpl::service() {
  std::weak_ptr<DesktopImpl> weak = weak_from_this();
  // A call that arrives after the Desktop is gone finds the program ending.
  auto with = [weak](auto fn) {
    return [weak, fn](const Context&, const json::Value& args) -> Result<json::Value> {
      auto self = weak.lock();
      if (!self) return fail(std::string(kClosingText));
      return fn(*self, args);
    };
  };
  // Turns a result without a value into the JSON result methods must return: the error, or an
  // empty value.
  auto done = [](Result<void> r) -> Result<json::Value> {
    if (!r) return fail(std::move(r).error());
    return json::Value();
  };

  ui::ServiceObject object;
  object.type = "Desktop";
  object.methods.emplace_back(
      "GetState", with([](DesktopImpl& d, const json::Value& args) -> Result<json::Value> {
        // Optional: the "journalVersion" of the journal the page already shows.
        std::string shown;
        // Unlike the methods below, a missing or non-text argument is no error here; it leaves
        // `shown` empty.
        if (args.is_array() && args.size() > 0 && args.as_array()[0].is_string()) {
          shown = args.as_array()[0].as_string();
        }
        return d.get_state(shown);
      }));
  object.methods.emplace_back(
      "SaveSettings", with([done](DesktopImpl& d, const json::Value& args) -> Result<json::Value> {
        // The shape is checked before as_array()[0] is touched, and from_json then checks the
        // contents. Extra arguments are ignored.
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_object()) {
          return fail("операция Desktop.SaveSettings ожидает настройки первым аргументом");
        }
        DesktopSettings next = ORVANE_TRY(DesktopSettings::from_json(args.as_array()[0]));
        return done(d.save_settings(std::move(next)));
      }));
  // Built without `with`, which drops the call's context: the proxy check needs it for its network
  // request. The closed-program answer is therefore repeated by hand.
  object.methods.emplace_back(
      "CheckProxy",
      [weak, done](const Context& ctx, const json::Value& args) -> Result<json::Value> {
        auto self = weak.lock();
        if (!self) return fail(std::string(kClosingText));
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_object()) {
          return fail("операция Desktop.CheckProxy ожидает настройки первым аргументом");
        }
        DesktopSettings s = ORVANE_TRY(DesktopSettings::from_json(args.as_array()[0]));
        return done(self->check_proxy(ctx, std::move(s)));
      });
  object.methods.emplace_back(
      "RetryListener", with([done](DesktopImpl& d, const json::Value&) -> Result<json::Value> {
        return done(d.retry_listener());
      }));
  object.methods.emplace_back(
      "ClearJournal", with([done](DesktopImpl& d, const json::Value& args) -> Result<json::Value> {
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_string()) {
          return fail("операция Desktop.ClearJournal ожидает ID записи журнала первым аргументом");
        }
        return done(d.clear_journal(args.as_array()[0].as_string()));
      }));
  object.methods.emplace_back(
      "GetExchanges", with([](DesktopImpl& d, const json::Value& args) -> Result<json::Value> {
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_string()) {
          return fail("операция Desktop.GetExchanges ожидает ID записи журнала первым аргументом");
        }
        return d.get_exchanges(args.as_array()[0].as_string());
      }));
  object.methods.emplace_back(
      "ExportJournal", with([](DesktopImpl& d, const json::Value&) -> Result<json::Value> {
        // An error from export_journal returns from the lambda as it is; only the value is wrapped
        // in JSON.
        return json::Value(ORVANE_TRY(d.export_journal()));
      }));
  object.methods.emplace_back(
      "ImportJournal", with([](DesktopImpl& d, const json::Value&) -> Result<json::Value> {
        return d.import_journal();
      }));
  object.methods.emplace_back(
      "GetArchiveExchanges",
      with([](DesktopImpl& d, const json::Value& args) -> Result<json::Value> {
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_string()) {
          return fail(
              "операция Desktop.GetArchiveExchanges ожидает ID записи журнала первым аргументом");
        }
        return d.get_archive_exchanges(args.as_array()[0].as_string());
      }));
  object.methods.emplace_back(
      "CloseArchive", with([](DesktopImpl& d, const json::Value&) -> Result<json::Value> {
        d.close_archive();
        return json::Value();
      }));
  // The update methods join the same object, so the page finds them under "Desktop" too.
  add_update_methods(object);
  return object;
}

}  // namespace orvane::fendix
