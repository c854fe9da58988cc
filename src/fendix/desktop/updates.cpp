// Implements internal/updates.h.
#include "fendix/desktop/internal/updates.h"

#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisabledText = "В этой сборке проверка обновлений недоступна.";
constexpr std::string_view kCheckingText = "Проверяем наличие обновлений…";
constexpr std::string_view kCurrentText = "Установлена последняя версия.";
constexpr std::string_view kAvailableText = "Доступно обновление.";
constexpr std::string_view kSettingUnreadable =
    "Не удалось прочитать настройку проверки обновлений. Сохраните её заново.";
constexpr std::string_view kDownloadingText = "Скачиваем и проверяем пакет…";
constexpr std::string_view kWaitingText = "Обновление готово. Дожидаемся завершения обмена с ФГИС.";
constexpr std::string_view kInstallingText = "Подготавливаем установку обновления.";
constexpr std::string_view kRestartingText = "Перезапускаем Fendix.";
constexpr std::string_view kRefusedText = "Проверьте доступную версию и подтвердите обновление ещё раз";
constexpr std::string_view kSystemPackageText =
    "Fendix установлен системным менеджером пакетов. Обновите его средствами системы, "
    "например через apt";

// updates.json: {"check": bool}; a missing file means checks on.
Result<bool> read_check_setting(const fs::path& file) {
  auto text = files::read_file(file, 4096);
  if (!text) {
    // A missing file is the one read error treated as a setting; any other goes back to create(),
    // which switches checks off instead of assuming consent.
    if (text.error().is(errc::not_found)) return true;
    return fail(text.error());
  }
  auto doc = ORVANE_TRY(json::parse(*text, {.max_depth = 4}));
  // The value has to be a real JSON bool inside an object. {"check": "yes"} or [] fails with
  // kSettingUnreadable and doesn't fall back to the default of true.
  const bool* check = doc.get("check").if_bool();
  if (!doc.is_object() || !check) return fail(std::string(kSettingUnreadable));
  return *check;
}

}  // namespace

json::Value UpdateState::to_json() const {
  json::Value v;
  v.set("systemPackage", system_package);
  v.set("check", check);
  v.set("phase", phase);
  v.set("message", message);
  v.set("version", version);
  v.set("notes", notes);
  return v;
}

UpdateController::UpdateController(UpdateDeps deps, std::pair<Context, Canceller> life)
    : deps_(std::move(deps)), ctx_(std::move(life.first)), cancel_(std::move(life.second)) {}

// Returns a shared_ptr because the background threads keep the controller alive through
// shared_from_this(). Nothing is started here: the first check and the periodic loop wait for the
// first get().
std::shared_ptr<UpdateController> UpdateController::create(UpdateDeps deps) {
  // Reads the clock while deps is still whole; the next statement moves deps into the controller.
  auto root = deps.clock ? Context::background(deps.clock) : Context::background();
  std::shared_ptr<UpdateController> c(new UpdateController(std::move(deps), root.with_cancel()));
  MutexLock lock(c->mu_);
  c->state_.system_package = c->deps_.system_package;
  auto check = read_check_setting(c->deps_.settings_file);
  if (!check) {
    c->state_.check = false;
    c->state_.phase = "error";
    c->state_.message = kSettingUnreadable;
  } else {
    c->state_.check = *check;
  }
  // Tested last so that "disabled" replaces an "error" left by an unreadable settings file. No
  // method moves the state out of "disabled": start_check_locked() and install() both refuse it,
  // and first_run() returns before it starts the loop.
  if (c->deps_.current.empty() || text::trim_space(c->deps_.public_key).empty() ||
      c->deps_.feed_url.empty()) {
    c->state_.phase = "disabled";
    c->state_.message = kDisabledText;
  }
  return c;
}

UpdateState UpdateController::get() {
  // Has to run before mu_ is taken, because first_run() locks mu_ itself.
  first_run();
  MutexLock lock(mu_);
  return state_;
}

// Runs its body once per controller; get() calls arriving meanwhile block in call_once until it
// ends. The confirm and confirmed callbacks are called without mu_, and also when updates are
// disabled. An absent confirm counts as success.
void UpdateController::first_run() {
  std::call_once(first_, [this] {
    auto confirmed = deps_.confirm ? deps_.confirm(deps_.current) : ok();
    // No Windows uninstall entry to refresh here: the package manager, or
    // the folder the user unpacked, is the installation's only record.
    if (confirmed && deps_.confirmed) deps_.confirmed();

    MutexLock lock(mu_);
    if (ctx_.done() || state_.phase == "disabled") return;
    // A failed confirmation skips the immediate check, which would overwrite the message at once.
    // The loop below still starts, and since "failed" isn't a busy phase, a later check can
    // replace it.
    if (!confirmed) {
      set_phase("failed", confirmed.error().message());
    } else if (state_.check) {
      start_check_locked();
    }
    // The loop ends when wait_for reports that the context is done, so it counts as a worker until
    // stop(). It reads state_.check at every tick, so switching checks off needs no thread to be
    // stopped, and switching them on needs none to be started.
    spawn_locked([self = shared_from_this()](const Context& ctx) {
      while (!ctx.wait_for(self->deps_.check_every)) {
        MutexLock lock(self->mu_);
        if (self->state_.check) self->start_check_locked();
      }
    });
  });
}

Result<UpdateState> UpdateController::set(bool check) {
  MutexLock lock(mu_);
  json::Value v;
  v.set("check", check);
  // The file is written before state_ changes, so after a failed save the controller still behaves
  // as the last saved setting says.
  auto written = files::write_atomic(deps_.settings_file, json::write(v, json::file_style));
  if (!written) return fail("Не удалось сохранить настройку проверки обновлений");
  // Compared before state_.check is overwritten. Off to on starts a check at once; on to on just
  // rewrites the file.
  const bool switched_on = check && !state_.check;
  state_.check = check;
  if (switched_on) start_check_locked();
  return state_;
}

// Works even with automatic checks switched off. The returned state shows "checking", or the
// unchanged phase when start_check_locked() declined.
UpdateState UpdateController::check_now() {
  MutexLock lock(mu_);
  start_check_locked();
  return state_;
}

Result<UpdateState> UpdateController::install(const std::string& version) {
  MutexLock lock(mu_);
  // The caller names the version it was shown. If 1.4 was on screen and a later check found 1.5,
  // install("1.4") is refused and the user has to confirm again.
  if (ctx_.done() || state_.phase != "available" || !release_ || release_->version != version) {
    return fail(std::string(kRefusedText));
  }
  if (state_.system_package) return fail(std::string(kSystemPackageText));
  // Set under the same lock as the test above, so a second install() sees "downloading" and is
  // refused, and no check can start meanwhile.
  set_phase("downloading", kDownloadingText);
  // The worker gets its own copy of the release and can read it without holding mu_.
  spawn_locked([self = shared_from_this(), release = *release_](const Context& ctx) {
    self->run_install(ctx, release);
  });
  return state_;
}

// Cancels first, because the periodic loop would otherwise never finish and the wait would not
// end. The wait gives up mu_, which workers need to record their result and count themselves out.
// New work tests ctx_.done() under mu_, so none starts after stop() has returned.
void UpdateController::stop() {
  cancel_();
  MutexLock lock(mu_);
  idle_.wait(lock, [this]() REQUIRES(mu_) { return workers_ == 0; });
}

void UpdateController::set_phase(std::string_view phase, std::string_view message) {
  state_.phase = phase;
  state_.message = message;
}

// The caller holds mu_. The count goes up before the thread exists, so stop() can't see zero while
// a task is about to begin. The thread is detached, and its self pointer keeps mu_ and idle_ alive
// until the last unlock.
void UpdateController::spawn_locked(std::function<void(const Context&)> task) {
  ++workers_;
  std::thread([self = shared_from_this(), task = std::move(task)] {
    task(self->ctx_);
    MutexLock lock(self->mu_);
    if (--self->workers_ == 0) self->idle_.notify_all();
  }).detach();
}

// The caller holds mu_. From "available", "current", "error" or "failed" a check starts and drops
// the release found earlier, so install() is refused until the new check finds one.
void UpdateController::start_check_locked() {
  static constexpr std::string_view kBusy[] = {"waiting", "checking", "disabled", "installing",
                                               "restarting", "downloading"};
  if (ctx_.done()) return;
  for (auto busy : kBusy) {
    if (state_.phase == busy) return;
  }
  release_.reset();
  state_.version.clear();
  state_.notes.clear();
  set_phase("checking", kCheckingText);
  spawn_locked([self = shared_from_this()](const Context& ctx) { self->run_check(ctx); });
}

// Works without mu_ during the network call, so get() stays responsive, and takes the lock just to
// publish the outcome. A failure to make the client is reported in the same way as a failed check.
void UpdateController::run_check(const Context& parent) {
  auto [ctx, cancel] = parent.with_timeout(deps_.check_limit);
  auto client = deps_.client();
  Result<std::optional<selfupdate::Release>> found =
      client ? selfupdate::check(ctx, *client, deps_.feed_url, deps_.public_key, deps_.current)
             : Result<std::optional<selfupdate::Release>>(fail(client.error()));
  cancel();
  {
    MutexLock lock(mu_);
    if (!found) {
      set_phase("error", found.error().message());
    } else if (*found) {
      set_phase("available", kAvailableText);
      // Version and notes are copied out before the release is moved into release_ below.
      state_.version = (*found)->version;
      state_.notes = (*found)->notes;
      release_ = std::move(**found);
    } else {
      set_phase("current", kCurrentText);
    }
  }
  if (client) (*client)->close_idle_connections();
}

// On success the phase stays "restarting". On failure the release is forgotten, so another attempt
// has to go through a new check first.
void UpdateController::run_install(const Context& ctx, selfupdate::Release release) {
  auto done = install_steps(ctx, release);
  if (done) return;
  MutexLock lock(mu_);
  release_.reset();
  state_.version.clear();
  state_.notes.clear();
  set_phase("failed", done.error().message());
}

Result<void> UpdateController::install_steps(const Context& ctx,
                                             const selfupdate::Release& release) {
  auto client = ORVANE_TRY(deps_.client());

  const fs::path folder = deps_.temp_root / ("orvane-fendix-update-" + random_id());
  // mkdir fails when the path already exists, so a folder made by someone else is never reused;
  // mode 0700 keeps other users out.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return fail("Не удалось создать временную папку для обновления");
  }
  // Removes the folder on each return below, successful or not. Errors are swallowed because a
  // destructor has no way to report them.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{folder};

  fs::path package;
  {
    // The time limit covers the download alone. The wait for the reservation further down has no
    // limit and ends early just when ctx is done.
    auto [dctx, cancel] = ctx.with_timeout(deps_.download_limit);
    auto got = selfupdate::download(dctx, client, release, folder);
    cancel();
    client->close_idle_connections();
    if (!got) return fail(got.error());
    package = std::move(*got);
  }

  {
    MutexLock lock(mu_);
    set_phase("waiting", kWaitingText);
  }
  // Once reserve_restart() has returned true, a failure has to be paired with release_restart();
  // success keeps the reservation because the program is about to quit.
  while (!deps_.reserve_restart()) {
    if (ctx.wait_for(deps_.reservation_retry)) return fail(*ctx.err());
  }
  {
    MutexLock lock(mu_);
    set_phase("installing", kInstallingText);
  }
  // The seam to the installer helper: from here the package is its to copy
  // into its own stage; this folder goes when the task ends.
  Result<void> launched = ctx.done() ? Result<void>(fail(*ctx.err()))
                                     : deps_.launch(package, release.version, release.sha256());
  // Also reached when ctx ended after the reservation was made: nothing was launched then, but the
  // reservation still has to be given back.
  if (!launched) {
    deps_.release_restart();
    return launched;
  }
  {
    MutexLock lock(mu_);
    set_phase("restarting", kRestartingText);
  }
  // Runs outside the workers_ count. Called directly here, a quit that leads to stop() would wait
  // for the very worker it runs on.
  std::thread(deps_.quit).detach();
  return ok();
}

}  // namespace orvane::fendix
