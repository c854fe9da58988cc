#include "fendix/session/compatibility.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "fakes/http_server.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"

namespace orvane::fendix {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;

constexpr const char* kSync = "/lab/api/system/sync";

class Compatibility : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    SessionOverFakeServer::SetUp();
    session_.orvane_headers = {{"Auth", "a"}};
  }

  Result<CompatibilityInfo> check(std::string_view version = "3.0.5",
                                  Clock::duration limit = kCompatibilityLimit,
                                  const Context& ctx = Context::background()) {
    return check_compatibility(ctx, session_, version, limit);
  }
};

json::Value reply(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST_F(Compatibility, AsksTheLabServerWithTheProgramVersion) {
  server_->answer_json("POST", kSync, 200,
                       reply(R"({"ok":true,"deltaV":3,"version":"10.0.0040",)"
                             R"("fendix":{"minimumVersion":"3.0.1","compatible":true}})"));
  auto info = check("3.0.5");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->server_version, "10.0.0040");
  EXPECT_EQ(info->minimum_version, "3.0.1");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Auth"), "a");
  EXPECT_EQ(reply(requests[0].body), reply(R"({"fendix":{"version":"3.0.5"}})"));
}

TEST_F(Compatibility, ServersThatPassWithoutAMinimumVersion) {
  // Without a "fendix" block the reply format is proven by "deltaV" alone,
  // and nothing is left to re-check before later commands.
  for (const char* body : {R"({"ok":true,"deltaV":3,"version":"9.0.1033"})",
                           R"({"ok":true,"deltaV":7,"version":"10.0.0033"})"}) {
    SCOPED_TRACE(body);
    server_->answer("POST", kSync, 200, body);
    auto info = check();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->server_version, reply(body).get("version").as_string());
    EXPECT_EQ(info->minimum_version, "");
  }
}

TEST_F(Compatibility, EveryFailureHasItsOwnText) {
  const std::string wanted_servers =
      "Нужна версия от 9.0.1033 для Orvane 9 или от 10.0.0033 для Orvane 10";
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {"expired lab session", 401, "{}",
       "Сеанс Orvane истёк. Войдите в Orvane и подключитесь снова"},
      {"forbidden", 403, "{}",
       "Сервер Orvane запретил проверку версии. Обратитесь к администратору"},
      {"no such path", 404, "{}",
       "Проверка версии сервера Orvane недоступна (HTTP 404). Проверьте адрес сервера. " +
           wanted_servers},
      {"unreadable policy", 503, R"({"reason":"FENDIX_POLICY_INVALID"})",
       "Сервер Orvane не смог прочитать настройку минимальной версии Fendix. Попросите "
       "администратора проверить файл config/fendix-minimum.txt"},
      {"other 503", 503, R"({"reason":"MAINTENANCE"})",
       "Не удалось проверить версию сервера Orvane. Сервер вернул HTTP 503"},
      {"ok false", 200, R"({"ok":false,"deltaV":3,"version":"10.0.0040"})",
       "Сервер Orvane не подтвердил свою версию. Попросите администратора проверить сервер. " +
           wanted_servers},
      {"version not a version", 200, R"({"ok":true,"deltaV":3,"version":"10.0"})",
       "Сервер Orvane не подтвердил свою версию. Попросите администратора проверить сервер. " +
           wanted_servers},
      {"old server of line 9", 200, R"({"ok":true,"deltaV":3,"version":"9.0.1032"})",
       "Сервер Orvane 9.0.1032 устарел для Fendix 3.0.5. Попросите администратора обновить "
       "сервер до 9.0.1033 или новее"},
      {"old server of line 10", 200, R"({"ok":true,"deltaV":3,"version":"10.0.0032"})",
       "Сервер Orvane 10.0.0032 устарел для Fendix 3.0.5. Попросите администратора обновить "
       "сервер до 10.0.0033 или новее"},
      {"deltaV 2 without fendix", 200, R"({"ok":true,"deltaV":2,"version":"9.0.1033"})",
       "Сервер Orvane не подтвердил формат ответа system/sync. Обратитесь к администратору"},
      {"fendix block without compatible", 200,
       R"({"ok":true,"deltaV":3,"version":"10.0.0040","fendix":{"minimumVersion":"3.0.1"}})",
       "Сервер Orvane вернул неполные требования к Fendix. Обратитесь к администратору"},
      {"fendix block with a bad minimum", 200,
       R"({"ok":true,"version":"10.0.0040","fendix":{"minimumVersion":"3.0","compatible":true}})",
       "Сервер Orvane вернул неполные требования к Fendix. Обратитесь к администратору"},
      {"higher minimum", 200,
       R"({"ok":true,"version":"10.0.0040","fendix":{"minimumVersion":"3.0.10","compatible":true}})",
       "Установлена Fendix 3.0.5. Сервер Orvane 10.0.0040 требует Fendix 3.0.10 или новее. "
       "Откройте «О программе» и проверьте обновления"},
      {"compatible false", 200,
       R"({"ok":true,"version":"10.0.0040","fendix":{"minimumVersion":"3.0.5","compatible":false}})",
       "Сервер Orvane 10.0.0040 отклонил подключение Fendix 3.0.5. Проверьте обновления в "
       "разделе «О программе» или обратитесь к администратору"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->answer("POST", kSync, c.status, c.body, {{"Content-Type", "application/json"}});
    session_.expired = 0;  // the 401 case ends the session; each case starts afresh
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(Compatibility, ProgramVersionMustBeWellFormed) {
  server_->answer("POST", kSync, 200, R"({"ok":true,"deltaV":3,"version":"10.0.0040"})");
  for (const char* version : {"", "3.0", "3.0.5-dev", "123.0.5", "3.12345.0", "3.0.1234567"}) {
    SCOPED_TRACE(version);
    auto r = check(version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Не удалось определить версию Orvane Fendix. Установите сборку с указанным номером "
              "версии");
  }
  EXPECT_EQ(server_->count(kSync), 0u);
}

TEST_F(Compatibility, SlowServerRunsIntoTheTimeLimitButCancellationStaysCancellation) {
  server_->answer("POST", kSync, 200, R"({"ok":true,"deltaV":3,"version":"10.0.0040"})");
  server_->fault("POST", kSync, Fault{.delay = 2s});

  auto slow = check("3.0.5", 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "Сервер Orvane не ответил вовремя. Проверьте подключение и повторите попытку");

  auto [ctx, cancel] = Context::background().with_cancel();
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = check("3.0.5", kCompatibilityLimit, ctx);
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(errc::cancelled));
}

TEST(CompatibilityVersions, CompareAsNumbersPartByPart) {
  EXPECT_LT(version_number("9.0.1033"), version_number("9.0.10330"));
  EXPECT_LT(version_number("9.9999.999999"), version_number("10.0.0"));
  EXPECT_EQ(version_number("10.0.0033"), version_number("10.0.33"));
  EXPECT_EQ(version_number("3.x.5"), version_number("3.0.5"));
}

}  // namespace
}  // namespace orvane::fendix
