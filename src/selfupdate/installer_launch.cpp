// The application's act of the installation: stage the new program and a
// helper beside the installed program, start the helper, hand it the job
// and wait for its word.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "platform/spawn.h"
#include "selfupdate/installer.h"
#include "selfupdate/internal/stage.h"

namespace orvane::selfupdate {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Prepares an installation and hands it over to a separate process. launch_installer creates the
// stage, extracts the new program into it, checks the package digest, and copies the current
// program there as the helper. It then sends the job as JSON through the helper's input and reads
// the answer from its output. An empty "Error" means the helper has checked everything and now
// waits for this process to end; any other outcome ends the helper and removes the stage.
constexpr auto kReplyLimit = 45s;

// The helper accepts these four keys and no others, and requires them all. It compares Parent with
// its own getppid, so the process that builds the job must also be the one that spawns the helper.
json::Value job_json(const std::string& target, const std::string& version,
                     const crypto::Digest& digest) {
  json::Array sha;
  for (uint8_t b : digest) sha.emplace_back(static_cast<int>(b));
  json::Value job;
  job.set("Target", target);
  job.set("Version", version);
  job.set("SHA256", std::move(sha));
  job.set("Parent", static_cast<int64_t>(::getpid()));
  return job;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // A pipe may take only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// The helper's reply: everything it writes until it closes its output, at
// most kMaxMessageBytes, within the limit.
Result<std::string> read_reply(int fd) {
  const auto until = real_time()->now() + kReplyLimit;
  std::string reply;
  char buf[1024];
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms becomes a 1 ms wait instead of 0, which would count
    // as expired too early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - real_time()->now()).count();
    if (left <= 0) return fail("Истекло время подготовки обновления");
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail("Помощник обновления не подтвердил готовность");
    // A poll timeout goes back to the top, where the remaining time is computed again and the
    // expiry reported.
    if (rc == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Помощник обновления не подтвердил готовность");
    if (n == 0) return reply;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > stage::kMaxMessageBytes) {
      return fail("Помощник обновления не подтвердил готовность");
    }
  }
}

Result<void> check_reply(std::string_view reply) {
  auto value = json::parse(reply, {.max_depth = 4, .max_bytes = stage::kMaxMessageBytes});
  const json::Value* error = value ? value->find("Error") : nullptr;
  // The reply must be an object with "Error" as its single member, so an empty reply from a helper
  // that died early is a failure too.
  if (!error || !error->is_string() || value->size() != 1) {
    return fail("Помощник обновления не подтвердил готовность");
  }
  if (!error->as_string().empty()) return fail(error->as_string());
  return ok();
}

}  // namespace

Result<void> launch_installer(const fs::path& program, const fs::path& package,
                              const std::string& version, const crypto::Digest& sha256) {
  if (!stage::valid_version(version) || stage::all_zero(sha256)) {
    return fail("Не указаны подписанная версия и контрольная сумма обновления");
  }
  ORVANE_TRY(stage::check_installed(program));

  auto created = stage::Stage::create(program, random_id());
  if (!created) {
    return fail(errorf("Нет доступа к каталогу установки для обновления: %w", created.error()));
  }
  // From here on every failure takes the whole stage with it.
  struct RemoveOnFailure {
    const stage::Stage& stage;
    bool keep = false;
    ~RemoveOnFailure() {
      if (!keep) (void)stage.remove_all();
    }
  } cleanup{*created};
  const stage::Stage& st = *created;

  UniqueFd deb(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!deb) {
    const int err = errno;
    return fail(errorf("Не удалось подготовить копию пакета: %w",
                       files::os_error(err, "%s: %s", package.string())));
  }
  crypto::Digest deb_digest{};
  auto program_digest = stage::extract_program(deb.get(), st.fd(), stage::kDownload, deb_digest);
  if (!program_digest) {
    return fail(errorf("Не удалось подготовить копию пакета: %w", program_digest.error()));
  }
  // The digest covers the bytes read through this same descriptor during extraction, so a package
  // replaced at its path since the download is caught here, before the helper is started.
  if (deb_digest != sha256) return fail("Контрольная сумма пакета изменилась после скачивания");

  // The helper runs from a copy because it has to outlive this process and replace the program's
  // own file. Mode 0700 lets the owner execute it.
  if (auto copied = stage::safe_copy(program, st.fd(), stage::kHelper, 0700); !copied) {
    return fail(errorf("Не удалось подготовить помощник установки: %w", copied.error()));
  }

  platform::SpawnOptions options;
  options.argv = {(st.path() / stage::kHelper).string(), std::string(kInstallSwitch)};
  options.working_dir = st.path();
  options.pipe_input = true;
  options.pipe_output = true;
  // Declared after cleanup, so on failure the helper is ended before its stage is removed.
  auto helper = platform::spawn_child(options);
  if (!helper) return fail(errorf("Не удалось запустить помощник обновления: %w", helper.error()));

  // A helper that does not take the job or refuses it is ended here; the
  // Child does that when it goes out of scope unreleased.
  const std::string job =
      json::write(job_json(program.filename().string(), version, *program_digest));
  const bool sent = send_all(helper->input().get(), job);
  // The helper reads its job until end of input. Without this close it would keep waiting, and
  // read_reply would run into its time limit.
  helper->input().reset();
  if (!sent) return fail("Помощник обновления не принял пакет");
  const std::string reply = ORVANE_TRY(read_reply(helper->output().get()));
  ORVANE_TRY(check_reply(reply));
  helper->release();
  // From here the stage belongs to the helper and the program it starts; removing it now would
  // take away the files they need.
  cleanup.keep = true;
  return ok();
}

}  // namespace orvane::selfupdate
