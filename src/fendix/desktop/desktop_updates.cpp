// The Desktop's side of update control: the controller's wiring to the
// bridge and the installer, and the page's four update methods.
#include <signal.h>
#include <unistd.h>

#include "fendix/desktop/internal/desktop_impl.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "selfupdate/system_package.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

// Until the installer helper joins, a package that was downloaded and
// verified is not installed: the bridge is given back and the user told.
Result<void> no_installer(const fs::path&, const std::string&, const crypto::Digest&) {
  return fail("Установка обновлений в этой сборке недоступна. Установите новую версию вручную");
}

}  // namespace

// Collects the controller's dependencies under mu_, creates it with the lock released, then
// publishes it in updates_ under mu_ again. It has to run after open(), which sets the version,
// the options and the bridge. Once a controller is published, further calls do nothing.
void DesktopImpl::start_updates(std::function<void()> quit, bool confirm_now) {
  UpdateDeps deps;
  {
    MutexLock lock(mu_);
    if (updates_) return;
    deps.current = version_;
    deps.feed_url = update_options_.update_feed_url;
    deps.public_key = update_options_.update_public_key;
    deps.launch = update_options_.launch_installer ? update_options_.launch_installer : &no_installer;
    deps.confirm = update_options_.confirm_launch;
    // On Linux this link leads to the running executable, so the package check works without a
    // configured path.
    const fs::path program = update_options_.program_path.empty()
                                 ? fs::path("/proc/self/exe")
                                 : update_options_.program_path;
    deps.system_package = selfupdate::system_package(program);
    // With the error code overload a failed lookup gives an empty path instead of an exception.
    std::error_code ec;
    deps.temp_root = update_options_.update_temp_root.empty() ? fs::temp_directory_path(ec)
                                                              : update_options_.update_temp_root;
  }
  deps.settings_file = root_ / kUpdatesFileName;
  // The callbacks hold the Desktop weakly: it owns the controller through updates_, and a strong
  // pointer kept in them would close an ownership cycle. After the Desktop is gone, client fails
  // and confirmed does nothing.
  std::weak_ptr<DesktopImpl> weak = weak_from_this();
  deps.client = [weak]() -> Result<std::shared_ptr<const net::HttpClient>> {
    auto self = weak.lock();
    if (!self) return fail("Приложение завершает работу");
    return self->update_client();
  };
  deps.reserve_restart = [bridge = bridge_] { return bridge->reserve_restart(); };
  deps.release_restart = [bridge = bridge_] { bridge->release_restart(); };
  deps.confirmed = [weak] {
    if (auto self = weak.lock()) self->launch_confirmed();
  };
  // Stopping the host the way a stop signal does lets it close the Desktop
  // in order, whichever host runs.
  deps.quit = quit ? std::move(quit) : [] { ::kill(::getpid(), SIGTERM); };

  // Created without mu_, because the client and confirmed callbacks take that lock themselves.
  auto controller = UpdateController::create(std::move(deps));
  {
    MutexLock lock(mu_);
    // The Desktop may have been closed while the lock was free; the new controller is then neither
    // published nor run.
    if (closed_) return;
    updates_ = controller;
  }
  // Also outside mu_, since a confirmation leads to launch_confirmed, which locks it.
  if (confirm_now) controller->first_run();
}

// Returns a shared copy, so callers use the controller without holding mu_ and it stays alive for
// the length of their call.
std::shared_ptr<UpdateController> DesktopImpl::updates() const {
  MutexLock lock(mu_);
  return updates_;
}

// Builds a new client from the current settings on each call, so a changed proxy or certificate
// file applies to the next request for a client.
Result<std::shared_ptr<const net::HttpClient>> DesktopImpl::update_client() {
  MutexLock lock(mu_);
  if (confirm_before_listening_) return fail("Дождитесь завершения обновления");
  auto proxy = proxy_url_with_credentials(settings_, settings_, *secrets_);
  // A blocked proxy or one whose credentials cannot be obtained is an error; the feed is not
  // contacted directly instead.
  if (proxy_blocked_ || !proxy) {
    return fail("Для проверки обновлений восстановите доступ к прокси в настройках");
  }
  net::HttpClientOptions options;
  options.proxy = *proxy;
  // Proxy variables in the environment are ignored, so the settings alone decide the route.
  options.proxy_from_environment = false;
  options.ca_file = settings_.ca_file.empty() ? default_ca_file_ : settings_.ca_file;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail(client.error());
  return std::move(*client);
}

void DesktopImpl::launch_confirmed() {
  MutexLock lock(mu_);
  // The flag is cleared before the listener starts, so a repeated confirmation does nothing, and
  // neither does one that arrives after close.
  if (!confirm_before_listening_ || closed_) return;
  confirm_before_listening_ = false;
  (void)start_listener_locked();
}

// The handlers look the controller up anew at each call through a weak pointer, so they can be
// registered before start_updates and may outlive the Desktop.
void DesktopImpl::add_update_methods(ui::ServiceObject& object) {
  std::weak_ptr<DesktopImpl> weak = weak_from_this();
  constexpr std::string_view kUnavailable = "Проверка обновлений недоступна";
  auto controller = [weak]() -> std::shared_ptr<UpdateController> {
    auto self = weak.lock();
    return self ? self->updates() : nullptr;
  };
  auto as_json = [](Result<UpdateState> r) -> Result<json::Value> {
    if (!r) return fail(std::move(r).error());
    return r->to_json();
  };
  object.methods.emplace_back(
      "GetUpdates", [controller](const Context&, const json::Value&) -> Result<json::Value> {
        auto c = controller();
        // Reading the state without a controller gives a "disabled" phase the page can show,
        // whereas the three methods that act return an error.
        if (!c) {
          UpdateState disabled;
          disabled.phase = "disabled";
          disabled.message = "Проверка обновлений недоступна.";
          return disabled.to_json();
        }
        return c->get().to_json();
      });
  object.methods.emplace_back(
      "SetUpdates",
      [controller, as_json, kUnavailable](const Context&, const json::Value& args) -> Result<json::Value> {
        auto c = controller();
        if (!c) return fail(std::string(kUnavailable));
        // The type is checked before as_bool, so 1 or "true" is refused; arguments after the first
        // are ignored.
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_bool()) {
          return fail("операция Desktop.SetUpdates ожидает true или false первым аргументом");
        }
        return as_json(c->set(args.as_array()[0].as_bool()));
      });
  object.methods.emplace_back(
      "CheckUpdates",
      [controller, kUnavailable](const Context&, const json::Value&) -> Result<json::Value> {
        auto c = controller();
        if (!c) return fail(std::string(kUnavailable));
        return c->check_now().to_json();
      });
  object.methods.emplace_back(
      "InstallUpdate",
      [controller, as_json](const Context&, const json::Value& args) -> Result<json::Value> {
        auto c = controller();
        if (!c) return fail("Обновление недоступно");
        // Only the type is checked here; the version string, even an empty one, is left for
        // install to judge.
        if (!args.is_array() || args.size() < 1 || !args.as_array()[0].is_string()) {
          return fail("операция Desktop.InstallUpdate ожидает версию первым аргументом");
        }
        return as_json(c->install(args.as_array()[0].as_string()));
      });
}

}  // namespace orvane::fendix
