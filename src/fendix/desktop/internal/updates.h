// The update controller the Desktop owns: checks the signed feed daily and on
// request, and on the user's word downloads the new version, waits for the
// bridge's restart reservation and hands the package to the installer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <condition_variable>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "selfupdate/feed.h"

namespace orvane::fendix {

inline constexpr std::string_view kUpdatesFileName = "updates.json";

struct UpdateState {
  bool system_package = false;
  bool check = true;
  std::string phase = "idle";
  std::string message;
  std::string version;
  std::string notes;
  // "systemPackage", "check", "phase", "message", "version", "notes".
  json::Value to_json() const;
};

// What the controller needs from the Desktop, the bridge and the installer.
struct UpdateDeps {
  std::string current;
  std::string feed_url;
  std::string public_key;
  bool system_package = false;
  std::filesystem::path settings_file;  // updates.json
  // Where the installation task makes its temporary folder.
  std::filesystem::path temp_root;
  // A client from the bridge's configuration, or why there is none now.
  std::function<Result<std::shared_ptr<const net::HttpClient>>()> client;
  std::function<bool()> reserve_restart;
  std::function<void()> release_restart;
  // Hands the verified package to the installer helper; returns once the
  // helper has taken the job.
  std::function<Result<void>(const std::filesystem::path& package, const std::string& version,
                             const crypto::Digest& sha256)>
      launch;
  // Confirms to the helper that this version came up.
  std::function<Result<void>(const std::string& version)> confirm;
  // After a successful confirmation: lets the bridge listen.
  std::function<void()> confirmed;
  std::function<void()> quit;
  Clock::duration reservation_retry = std::chrono::milliseconds(300);
  Clock::duration check_every = std::chrono::hours(24);
  Clock::duration check_limit = std::chrono::seconds(30);
  Clock::duration download_limit = std::chrono::minutes(30);
  std::shared_ptr<const TimeSource> clock;
};

class UpdateController : public std::enable_shared_from_this<UpdateController> {
 public:
  // Reads updates.json; starts nothing.
  static std::shared_ptr<UpdateController> create(UpdateDeps deps);

  // The page's calls.
  UpdateState get();
  Result<UpdateState> set(bool check);
  UpdateState check_now();
  Result<UpdateState> install(const std::string& version);

  // What the first get() does, once per process: confirm the launch, then
  // the first check and the daily task.
  void first_run();
  // Cancels every task and waits for them.
  void stop();

 private:
  UpdateController(UpdateDeps deps, std::pair<Context, Canceller> life);
  // Both need mu_ held.
  void start_check_locked() REQUIRES(mu_);
  void spawn_locked(std::function<void(const Context&)> task) REQUIRES(mu_);
  void run_check(const Context& ctx);
  void run_install(const Context& ctx, selfupdate::Release release);
  Result<void> install_steps(const Context& ctx, const selfupdate::Release& release);
  void set_phase(std::string_view phase, std::string_view message) REQUIRES(mu_);

  UpdateDeps deps_;
  Context ctx_;
  Canceller cancel_;
  std::once_flag first_;

  // Guards everything below. Never held while the Desktop's or the bridge's
  // lock is taken (the client, the reservation) or across network calls;
  // both are taken inside calls the analysis does not follow, so this is
  // told, not checked.
  Mutex mu_;
  std::condition_variable_any idle_;
  int workers_ GUARDED_BY(mu_) = 0;
  UpdateState state_ GUARDED_BY(mu_);
  std::optional<selfupdate::Release> release_ GUARDED_BY(mu_);
};

}  // namespace orvane::fendix
