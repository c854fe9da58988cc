/*
 * Asks the lab server for its version and decides whether it and this program can work together.
 * The program's own version is checked first, then one time-limited "system/sync" request is sent,
 * and its reply passes through a series of checks that stops at the first failure with a text for
 * the user. The server's version is held against a built-in floor before any requirement the
 * server states about the program is read. Versions must pass valid_version before version_number
 * turns them into comparable integers.
 */
#include "fendix/session/compatibility.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

bool digits(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Anything but 1 to 12 digits counts as 0. Twelve digits fit easily in int64_t, so the sum below
// cannot overflow.
int64_t part_number(std::string_view s) {
  if (s.empty() || s.size() > 12 || !digits(s, 1, 12)) return 0;
  int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

Error unconfirmed_version() {
  return Error(
      textf("Сервер Orvane не подтвердил свою версию. Попросите администратора проверить сервер. "
              "Нужна версия от %s для Orvane 9 или от %s для Orvane 10",
              kMinimumServer9, kMinimumServer10));
}

// What a failed request means for the user. A cancelled caller gets its own
// cancellation back, never a text about the server.
Error request_failure(const Context& ctx, const Error& error) {
  // `ctx` must be the caller's context, not the one with the time limit: when only the limit ran
  // out, this is empty and the deadline text below applies.
  if (auto cause = ctx.err()) return *cause;
  if (error.is(errc::deadline)) {
    return Error("Сервер Orvane не ответил вовремя. Проверьте подключение и повторите попытку");
  }
  if (const HttpFailure* http = error.http()) {
    switch (http->status) {
      case 401:
        return Error("Сеанс Orvane истёк. Войдите в Orvane и подключитесь снова");
      case 403:
        return Error("Сервер Orvane запретил проверку версии. Обратитесь к администратору");
      case 404:
        return Error(textf(
            "Проверка версии сервера Orvane недоступна (HTTP 404). Проверьте адрес сервера. "
            "Нужна версия от %s для Orvane 9 или от %s для Orvane 10",
            kMinimumServer9, kMinimumServer10));
      case 503:
        // Only this reason has its own text; another 503 leaves the switch and gets the general
        // message, which wraps the original error.
        if (http->body && json::text_of(*http->body, "reason") == "FENDIX_POLICY_INVALID") {
          return Error(
              "Сервер Orvane не смог прочитать настройку минимальной версии Fendix. Попросите "
              "администратора проверить файл config/fendix-minimum.txt");
        }
        break;
      default:
        break;
    }
  }
  return errorf("Не удалось проверить версию сервера Orvane. %w", error);
}

}  // namespace

// The third piece runs to the end of the text, so a fourth component brings a dot into it and
// fails the digit test.
bool valid_version(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return digits(version.substr(0, first), 1, 2) &&
         digits(version.substr(first + 1, second - first - 1), 1, 4) &&
         digits(version.substr(second + 1), 1, 6);
}

// The digit limits of valid_version keep parts from spilling into each other: b stays below 10000
// and c below 1000000. "9.0.1033" becomes 90000001033 and "10.0.0033" becomes 100000000033;
// leading zeros do not matter. Missing parts stay 0, so "9.1" equals "9.1.0".
int64_t version_number(std::string_view version) {
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    parts[i] = part_number(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return (parts[0] * 10000 + parts[1]) * 1000000 + parts[2];
}

Result<CompatibilityInfo> check_compatibility(const Context& ctx, Session& session,
                                              std::string_view app_version, Clock::duration limit) {
  if (!valid_version(app_version)) {
    return fail(
        "Не удалось определить версию Orvane Fendix. Установите сборку с указанным номером "
        "версии");
  }

  json::Value request = json::Object{};
  json::Value fendix = json::Object{};
  fendix.set("version", app_version);
  request.set("fendix", std::move(fendix));
  // Declared outside the block so that the reply outlives the limited context used to fetch it.
  json::Value reply;
  {
    auto [limited, cancel] = ctx.with_timeout(limit);
    auto sent = session.orvane(limited, "system/sync", &request);
    // Ends the limited context as soon as the answer is in. request_failure looks at `ctx`, so
    // this cancel is not mistaken for the caller's.
    cancel();
    if (!sent) return fail(request_failure(ctx, sent.error()));
    reply = std::move(*sent);
  }

  const json::Value* ok_value = reply.find("ok");
  const json::Value* version_value = reply.find("version");
  // "ok" must be the boolean true, and the type tests come before the values are read. A reply
  // without a well-formed version is refused, since every later comparison depends on it.
  if (!ok_value || !ok_value->is_bool() || !ok_value->as_bool() || !version_value ||
      !version_value->is_string() || !valid_version(version_value->as_string())) {
    return fail(unconfirmed_version());
  }
  CompatibilityInfo info{.server_version = version_value->as_string(), .minimum_version = {}};

  const int64_t server = version_number(info.server_version);
  // Everything below 10.0.0 is held to the version 9 floor, everything else to the version 10 one.
  // Thus 10.0.20 is refused although it is above 9.0.1033, and any 8.x falls below the first
  // floor.
  const std::string_view required =
      server < version_number("10.0.0") ? kMinimumServer9 : kMinimumServer10;
  if (server < version_number(required)) {
    return fail(textf(
        "Сервер Orvane %s устарел для Fendix %s. Попросите администратора обновить сервер до %s "
        "или новее",
        info.server_version, app_version, required));
  }

  // Once the block is present it must be complete; a malformed one is an error and does not fall
  // back to the "deltaV" test below.
  if (const json::Value* block = reply.find("fendix")) {
    const json::Value* minimum = block->find("minimumVersion");
    const json::Value* compatible = block->find("compatible");
    if (!block->is_object() || !compatible || !compatible->is_bool() || !minimum ||
        !minimum->is_string() || !valid_version(minimum->as_string())) {
      return fail("Сервер Orvane вернул неполные требования к Fendix. Обратитесь к администратору");
    }
    info.minimum_version = minimum->as_string();
    // Tested before "compatible" so that a program that is too old is told which version it needs.
    if (version_number(app_version) < version_number(info.minimum_version)) {
      return fail(textf(
          "Установлена Fendix %s. Сервер Orvane %s требует Fendix %s или новее. Откройте «О "
          "программе» и проверьте обновления",
          app_version, info.server_version, info.minimum_version));
    }
    // The server's refusal stands even when the program meets the stated minimum.
    if (!compatible->as_bool()) {
      return fail(textf(
          "Сервер Orvane %s отклонил подключение Fendix %s. Проверьте обновления в разделе «О "
          "программе» или обратитесь к администратору",
          info.server_version, app_version));
    }
    return info;
  }

  // A server that sends no "fendix" block has to show a "deltaV" of at least 3 instead; an absent
  // or unreadable number fails too. minimum_version then stays empty.
  const json::Value* delta = reply.find("deltaV");
  const auto delta_number = delta ? delta->to_int64() : std::nullopt;
  if (!delta_number || *delta_number < 3) {
    return fail(
        "Сервер Orvane не подтвердил формат ответа system/sync. Обратитесь к администратору");
  }
  return info;
}

}  // namespace orvane::fendix
