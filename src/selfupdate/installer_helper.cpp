// The helper's act of the installation: the copy of the program in the stage
// folder, started with kInstallSwitch, that replaces the installed program
// once the application has ended and sees the new version come up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/file_lock.h"
#include "platform/spawn.h"
#include "selfupdate/installer.h"
#include "selfupdate/internal/stage.h"

namespace orvane::selfupdate {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stage::Identity;
using stage::Stage;

namespace {

constexpr auto kParentLimit = 120s;
constexpr auto kConfirmLimit = 45s;
constexpr auto kKillLimit = 5s;
constexpr auto kMarkerPoll = 100ms;

constexpr std::string_view kBadJob = "Некорректные данные для помощника обновления";

struct Job {
  std::string target;
  std::string version;
  crypto::Digest sha256{};
  pid_t parent = 0;
};

Result<std::string> read_job_text(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kBadJob));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > stage::kMaxMessageBytes) return fail(std::string(kBadJob));
  }
}

bool bare_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0\r\n", 6)) == std::string_view::npos;
}

Result<Job> decode_job(std::string_view text) {
  auto bad = [] { return fail(std::string(kBadJob)); };
  auto value = json::parse(text, {.max_depth = 4, .max_bytes = stage::kMaxMessageBytes});
  if (!value || !value->is_object()) return bad();
  Job job;
  bool seen[4] = {};
  for (const json::Member& m : value->as_object()) {
    if (m.key == "Target" && m.value.is_string()) {
      job.target = m.value.as_string();
      seen[0] = true;
    } else if (m.key == "Version" && m.value.is_string()) {
      job.version = m.value.as_string();
      seen[1] = true;
    } else if (m.key == "SHA256" && m.value.is_array() && m.value.size() == 32) {
      for (size_t i = 0; i < 32; ++i) {
        auto b = m.value.as_array()[i].to_integer<uint8_t>();
        if (!b) return bad();
        job.sha256[i] = *b;
      }
      seen[2] = true;
    } else if (m.key == "Parent") {
      auto p = m.value.to_integer<pid_t>();
      if (!p) return bad();
      job.parent = *p;
      seen[3] = true;
    } else {
      return bad();
    }
  }
  for (bool s : seen) {
    if (!s) return bad();
  }
  if (job.parent <= 1 || job.parent != ::getppid() || !bare_name(job.target) ||
      !stage::valid_version(job.version) || stage::all_zero(job.sha256)) {
    return bad();
  }
  return job;
}

bool write_reply(std::string_view error) {
  json::Value reply;
  reply.set("Error", std::string(error));
  std::string text = json::write(reply);
  std::string_view rest = text;
  bool sent = true;
  while (!rest.empty()) {
    const ssize_t w = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sent = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  // The application reads until the pipe closes; nothing else goes there.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  return sent;
}

// The stage this helper runs from, judged by its own program file.
Result<Stage> own_stage() {
  constexpr std::string_view kOutside = "Помощник обновления запущен вне каталога подготовки";
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec || self.filename() != stage::kHelper) return fail(std::string(kOutside));
  const std::string folder = self.parent_path().filename().string();
  if (!folder.starts_with(stage::kStagePrefix)) return fail(std::string(kOutside));
  const std::string token = folder.substr(stage::kStagePrefix.size());
  if (!is_random_id(token)) return fail(std::string(kOutside));
  return Stage::open(self.parent_path(), token);
}

// How a start of the new version ended.
enum class Start { confirmed, gone, maybe_running };

struct Helper {
  Job job;
  Stage stage;
  fs::path target;
  Identity installed{};

  std::vector<std::string> environment(std::string_view action) const {
    auto env = platform::environment_without(kInstallResultVariable);
    env.push_back(textf("%s=%s:%s:%s:%d", kInstallResultVariable, action, stage.token(),
                        job.version, static_cast<int64_t>(::getpid())));
    return env;
  }

  Result<platform::Child> start(std::string_view action) const {
    platform::SpawnOptions options;
    options.argv = {target.string()};
    options.working_dir = target.parent_path();
    options.environment = environment(action);
    return platform::spawn_child(options);
  }

  // A rollback start is not awaited: whatever the previous version does
  // next is its own business.
  bool start_previous(std::string_view action) const {
    auto child = start(action);
    if (!child) return false;
    child->release();
    return true;
  }

  std::pair<Start, std::string> start_new() const {
    auto child = start("confirm");
    if (!child) return {Start::gone, "Новая версия не запустилась"};
    const std::string expected = stage.token() + ":" + job.version;
    const auto until = real_time()->now() + kConfirmLimit;
    while (real_time()->now() < until) {
      auto marker = stage.read_marker(stage::kConfirmed);
      if (marker && *marker && **marker == expected) {
        child->release();
        return {Start::confirmed, ""};
      }
      if (child->wait_for(kMarkerPoll)) {
        return {Start::gone, "Новая версия завершилась до подтверждения запуска"};
      }
    }
    if (!child->kill(SIGKILL)) {
      child->release();
      return {Start::maybe_running, "Не удалось остановить новую версию для отката"};
    }
    if (child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kKillLimit))) {
      return {Start::gone, "Новая версия не подтвердила запуск вовремя"};
    }
    child->release();
    return {Start::maybe_running, "Новая версия не завершилась после остановки"};
  }

  int folder_fd() const {
    return ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  // Restore: the previous program back at the target in one rename, then
  // started with "rollback". The second of the pair: whether the ending is
  // consistent (the stage may be finished).
  std::pair<Error, bool> restore(std::string reason) const {
    UniqueFd dir(folder_fd());
    const std::string name = target.filename().string();
    if (!dir || ::renameat(stage.fd(), std::string(stage::kPrevious).c_str(), dir.get(),
                           name.c_str()) != 0) {
      return {Error("Не удалось вернуть предыдущую версию. Резервная копия сохранена"), false};
    }
    ::fsync(dir.get());
    if (!start_previous("rollback")) {
      return {Error("Предыдущая версия восстановлена. Запустите её вручную"), true};
    }
    return {Error(std::move(reason)), true};
  }

  // The replacement; an error and whether the ending is consistent.
  std::pair<Result<void>, bool> replace(const struct stat& installed_st) const {
    struct stat st{};
    if (::fstatat(stage.fd(), std::string(stage::kPrevious).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
            0 ||
        errno != ENOENT) {
      return {fail("Место для резервной копии обновления занято"), false};
    }
    UniqueFd dir(folder_fd());
    const std::string name = target.filename().string();
    // The old program gets a second name in the stage; the installed path
    // keeps it until the new one takes its place in one rename.
    if (!dir || ::linkat(dir.get(), name.c_str(), stage.fd(),
                         std::string(stage::kPrevious).c_str(), 0) != 0) {
      (void)start_previous("rollback-busy");
      return {fail("Не удалось переместить прежнюю версию в резервную копию"), true};
    }
    // The new file takes the installed one's owner and mode before it is
    // put in place, so that the installed path never holds a file that
    // cannot run.
    UniqueFd download(::openat(stage.fd(), std::string(stage::kDownload).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const bool owner_same = installed_st.st_uid == ::geteuid() &&
                            installed_st.st_gid == ::getegid();
    if (!download ||
        (!owner_same && ::fchown(download.get(), installed_st.st_uid, installed_st.st_gid) != 0) ||
        ::fchmod(download.get(), installed_st.st_mode & 07777) != 0) {
      // Nothing moved: the installed path still holds the previous version.
      stage.remove(stage::kPrevious);
      if (!start_previous("rollback")) {
        return {fail("Предыдущая версия восстановлена. Запустите её вручную"), true};
      }
      return {fail("Не удалось сохранить права доступа к новой версии"), true};
    }
    download.reset();
    if (::renameat(stage.fd(), std::string(stage::kDownload).c_str(), dir.get(), name.c_str()) !=
        0) {
      stage.remove(stage::kPrevious);
      if (!start_previous("rollback")) {
        return {fail("Предыдущая версия восстановлена. Запустите её вручную"), true};
      }
      return {fail("Не удалось установить новую версию"), true};
    }
    ::fsync(dir.get());

    auto [started, reason] = start_new();
    if (started == Start::confirmed) return {ok(), true};
    if (started == Start::maybe_running) {
      return {fail(errorf("Новая версия ещё работает. Прежняя версия в резервной копии: %w",
                          Error(reason))),
              false};
    }
    if (::linkat(dir.get(), name.c_str(), stage.fd(), std::string(stage::kRejected).c_str(), 0) !=
        0) {
      return {fail("Не удалось убрать новую версию. Прежняя версия в резервной копии"), false};
    }
    auto [error, consistent] = restore(reason);
    return {fail(std::move(error)), consistent};
  }

  // Leaves only the helper and the "cleanup" marker, which tells the
  // program now running that the stage may go.
  void finish() const {
    for (auto name : {stage::kDownload, stage::kPrevious, stage::kRejected, stage::kConfirmed}) {
      stage.remove(name);
    }
    if (auto written = stage.write_marker(stage::kCleanup, stage.token()); !written) {
      log::warning(textf("Не удалось отметить завершение обновления: %s", written.error().message()));
    }
  }
};

// Step by step until the reply; `replied` tells the caller whether the
// application has heard back yet.
Result<void> run_helper(bool& replied) {
  const std::string text = ORVANE_TRY(read_job_text(STDIN_FILENO));
  Job job = ORVANE_TRY(decode_job(text));
  Stage stage = ORVANE_TRY(own_stage());
  const fs::path target = stage.path().parent_path() / job.target;
  ORVANE_TRY(stage::check_installed(target));

  UniqueFd parent(static_cast<int>(::syscall(SYS_pidfd_open, job.parent, 0)));
  // Checked again once the pidfd is held: had the application ended before,
  // its ID might name some other process now.
  if (!parent || ::getppid() != job.parent) {
    return fail("Не удалось открыть задачу ожидания прежней версии");
  }
  struct stat parent_exe{};
  if (::stat(textf("/proc/%d/exe", static_cast<int64_t>(job.parent)).c_str(), &parent_exe) != 0) {
    return fail("Не удалось проверить путь установленной версии");
  }
  struct stat installed_st = ORVANE_TRY(stage::check_installed(target));
  if (stage::identity_of(parent_exe) != stage::identity_of(installed_st)) {
    return fail("Помощник получил путь к другому приложению");
  }

  const fs::path lock_path = stage.path().parent_path() / stage::kLockName;
  struct stat lock_st{};
  if (::lstat(lock_path.c_str(), &lock_st) == 0 && !S_ISREG(lock_st.st_mode)) {
    return fail("Путь блокировки обновления занят");
  }
  auto lock = platform::open_file_lock(lock_path, false);
  if (!lock) return fail("Не удалось получить исключительный доступ для обновления");

  Helper helper{std::move(job), std::move(stage), target, stage::identity_of(installed_st)};
  const Stage& st = helper.stage;
  {
    constexpr std::string_view kMismatch =
        "Контрольная сумма подготовленного пакета обновления не совпадает";
    UniqueFd download(::openat(st.fd(), std::string(stage::kDownload).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat dst{};
    if (!download || ::fstat(download.get(), &dst) != 0 || !S_ISREG(dst.st_mode) ||
        dst.st_size < 1 || static_cast<uint64_t>(dst.st_size) > stage::kMaxProgramSize) {
      return fail(std::string(kMismatch));
    }
    crypto::Sha256 hash;
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(download.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string(kMismatch));
      if (n == 0) break;
      hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (hash.finish() != helper.job.sha256) return fail(std::string(kMismatch));
    ORVANE_TRY(stage::check_executable(download.get()));
  }

  replied = true;
  if (!write_reply("")) {
    helper.finish();
    return fail("Приложение не подтвердило передачу обновления");
  }

  // From here on nobody hears this helper's errors but the log and, through
  // the launch result, the program it starts.
  pollfd p{parent.get(), POLLIN, 0};
  int waited;
  while ((waited = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kParentLimit).count()))) <
             0 &&
         errno == EINTR) {
  }
  if (waited <= 0) {
    helper.finish();
    return fail("Истекло время ожидания завершения установленной версии");
  }
  struct stat now{};
  if (::lstat(target.c_str(), &now) != 0 || stage::identity_of(now) != helper.installed ||
      !S_ISREG(now.st_mode)) {
    helper.finish();
    return fail("Файлы установленного приложения изменились во время подготовки");
  }
  auto [replaced, consistent] = helper.replace(now);
  if (consistent) helper.finish();
  return replaced;
}

}  // namespace

std::optional<Result<void>> run_installer_if_asked(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kInstallSwitch) return std::nullopt;
  if (args.size() != 1) return Result<void>(fail("Некорректный запуск помощника обновления"));
  // The application may be gone before the reply is written.
  ::signal(SIGPIPE, SIG_IGN);
  bool replied = false;
  Result<void> result = run_helper(replied);
  if (!result && !replied) (void)write_reply(result.error().message());
  return result;
}

}  // namespace orvane::selfupdate
