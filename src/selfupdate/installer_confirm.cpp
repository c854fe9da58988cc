// The new version's act of the installation: tell the helper this version
// came up (or learn that the helper rolled back), and remove the stage once
// the helper is done with it.
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/ids.h"
#include "selfupdate/installer.h"
#include "selfupdate/internal/stage.h"

namespace orvane::selfupdate {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Acts on the launch result in value_, written as action:token:version:helper pid. An empty value
// is an ordinary start and succeeds at once. Otherwise the token names the stage folder beside the
// installed program. For "confirm" a marker is left there for the polling helper; a rollback
// action becomes a failure carrying its reason. A detached thread then waits for the helper's
// cleanup marker before deleting the stage.
constexpr auto kRemovalLimit = 20s;
constexpr auto kRemovalPoll = 200ms;

struct Parts {
  std::string action, token, version;
  // A view into the text given to split, so that text must outlive the Parts.
  std::string_view helper;
};

std::optional<Parts> split(std::string_view value) {
  Parts p;
  std::string* texts[] = {&p.action, &p.token, &p.version};
  for (std::string* t : texts) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    *t = std::string(value.substr(0, colon));
    value.remove_prefix(colon + 1);
  }
  // Exactly three colons are accepted: "confirm:ab:1.2.3:77" leaves "77" as the helper, while
  // "confirm:ab:1.2.3:77:x" is refused.
  if (value.find(':') != std::string_view::npos) return std::nullopt;
  p.helper = value;
  return p;
}

// Removes the stage, for a while, once the helper has marked it finished;
// stops early when the stage no longer passes its check (then it is no
// longer certainly ours to remove).
void remove_stage_later(stage::Stage s) {
  std::thread([s = std::move(s)] {
    const auto until = real_time()->now() + kRemovalLimit;
    while (real_time()->now() < until && s.check()) {
      auto marker = s.read_marker(stage::kCleanup);
      // Until this marker appears the helper may still need the previous program kept in the
      // stage. A failed removal is tried again after the next pause.
      if (marker && *marker && **marker == s.token() && s.remove_all()) return;
      real_time()->sleep_for(kRemovalPoll);
    }
  }).detach();
}

}  // namespace

bool InstallResult::pending() const { return value_.starts_with("confirm:"); }

Result<void> InstallResult::confirm(const fs::path& program, std::string_view version) const {
  if (value_.empty()) return ok();
  auto parts = split(value_);
  if (!parts || !is_random_id(parts->token) || !stage::valid_version(parts->version)) {
    return fail("Не удалось прочитать состояние установки обновления");
  }
  int64_t helper = 0;
  const auto [end, ec] =
      std::from_chars(parts->helper.data(), parts->helper.data() + parts->helper.size(), helper);
  // from_chars stops at the first non-digit, so "77x" parses as 77 and only the end check refuses
  // it.
  if (ec != std::errc() || end != parts->helper.data() + parts->helper.size() || helper <= 1) {
    return fail("Не удалось определить помощник обновления");
  }
  std::error_code fec;
  const fs::path installed = fs::canonical(program, fec);
  if (fec) return fail("Ожидался установленный исполняемый файл Linux");
  ORVANE_TRY(stage::check_installed(installed));
  const fs::path stage_path =
      installed.parent_path() / (std::string(stage::kStagePrefix) + parts->token);

  if (parts->action == "confirm") {
    // The helper starts the new version directly and puts its own pid in the value, so a process
    // that merely inherited the variable does not match.
    if (parts->version != version || helper != ::getppid()) {
      return fail("Запуск обновления не соответствует версии или задаче установки");
    }
    stage::Stage s = ORVANE_TRY(stage::Stage::open(stage_path, parts->token));
    // The helper compares the content with token:version exactly; without a match within its limit
    // it kills this process and rolls back.
    if (!s.write_marker(stage::kConfirmed, parts->token + ":" + parts->version)) {
      return fail("Не удалось подтвердить запуск новой версии");
    }
    remove_stage_later(std::move(s));
    return ok();
  }
  std::string_view reason;
  if (parts->action == "rollback") {
    reason = "Новая версия не запустилась. Предыдущая версия восстановлена";
  } else if (parts->action == "rollback-busy") {
    reason = "Файл приложения занят или недоступен. Запущена установленная версия";
  } else if (parts->action == "rollback-access") {
    reason = "Не удалось сохранить права доступа. Запущена установленная версия";
  } else {
    return fail("Неизвестный результат установки обновления");
  }
  // A stage that cannot be opened is left alone, and the rollback reason is still reported.
  if (auto s = stage::Stage::open(stage_path, parts->token)) remove_stage_later(std::move(*s));
  return fail(std::string(reason));
}

}  // namespace orvane::selfupdate
