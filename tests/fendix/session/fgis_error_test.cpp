#include "fendix/session/fgis_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "fendix/session/session.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

using orvane::testing::parse_or_die;

struct TextCase {
  const char* name;
  const char* reply;
  std::string want;
};

TEST(FgisErrorText, CollectsReadableItemsWithTheirFieldsAndCodes) {
  const TextCase cases[] = {
      {"a private violation adds nothing",
       R"({"violations":[{"field":"protocolNumber","message":"Обязательное поле"},)"
       R"({"field":"password","message":"x"}]})",
       "Обязательное поле (поле protocolNumber)"},
      {"only a code", R"({"code":"ERR_42"})", "Код ERR_42"},
      {"an HTML page is not shown", R"({"message":"<!DOCTYPE html><html><body>500</body></html>"})",
       ""},
      {"a bare text gives way to the same text with its field",
       R"({"errors":["Неверно",{"field":"x","message":"Неверно"}]})", "Неверно (поле x)"},
      {"the same text without field adds nothing after it",
       R"({"errors":[{"field":"x","message":"Неверно"},"Неверно"]})", "Неверно (поле x)"},
      {"field and code", R"({"errors":[{"field":"date","code":"E1","message":"Плохо"}]})",
       "Плохо (поле date, код E1)"},
      {"a path given as steps", R"({"detail":[{"loc":["body","items",0,"name"],"msg":"Пусто"}]})",
       "Пусто (поле body.items.0.name)"},
      {"a pointer of a problem document",
       R"({"errors":[{"source":{"pointer":"/data/name"},"detail":"Пусто"}]})",
       "Пусто (поле /data/name)"},
      {"a field map in name order, private names skipped",
       R"({"fieldErrors":{"protocolNumber":"Пусто","token":"abc","date":["Формат"],"code":"X"}})",
       "Формат (поле date). Пусто (поле protocolNumber)"},
      {"a private error shows only its code",
       R"({"errors":[{"field":"password","code":"WEAK","message":"пароль qwerty слабый"}]})",
       "Код WEAK"},
      {"a reply about a private field", R"({"path":"token","error":"abc","code":"C1"})", "Код C1"},
      {"a code without text keeps its field", R"({"errors":[{"field":"date","code":"E2"}]})",
       "Код E2 (поле date)"},
      {"a code beside a text is no item of its own",
       R"({"errors":[{"field":"date","code":"E2","errors":["Плохо"]}]})", "Плохо (поле date)"},
      {"an opaque code is not shown", R"({"code":"0123456789abcdef0123456789abcdef"})", ""},
      {"error and msg, then caption", R"({"error":"Сбой","msg":"Повторите","caption":"Сбой"})",
       "Сбой. Повторите"},
      {"data only when it is an object", R"({"data":"Текст","errors":[]})", ""},
      {"nested detail objects", R"({"detail":{"errors":[{"field":"f","message":"Глубоко"}]}})",
       "Глубоко (поле f)"},
      {"the fifth level is still read",
       R"({"details":{"details":{"details":{"details":{"details":{"message":"5"}}}}}})", "5"},
      {"the sixth level is not",
       R"({"details":{"details":{"details":{"details":{"details":{"details":{"message":"6"}}}}}}})",
       ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(fgis_error_text(parse_or_die(c.reply)), c.want) << c.name;
  }
}

TEST(FgisErrorText, OpeningTextsComeFirstAndReplaceErrorAndMsg) {
  const json::Value reply = parse_or_die(R"({"error":"Сбой","msg":"Ещё","caption":"Заголовок","code":"E7"})");
  const std::vector<std::string> opening = {"Начало"};
  EXPECT_EQ(fgis_error_text(reply, opening), "Начало (код E7). Заголовок (код E7)");
  EXPECT_EQ(fgis_error_text(reply), "Сбой (код E7). Ещё (код E7). Заголовок (код E7)");
}

TEST(FgisErrorText, KeepsEightItemsAndFifteenHundredCharacters) {
  json::Array errors;
  for (int i = 0; i < 12; ++i) errors.push_back(json::Value("Ошибка номер " + std::to_string(i)));
  const std::string eight = fgis_error_text(json::Object{{"errors", errors}});
  EXPECT_NE(eight.find("Ошибка номер 7"), std::string::npos);
  EXPECT_EQ(eight.find("Ошибка номер 8"), std::string::npos);

  std::string body;
  for (int i = 0; i < 300; ++i) body += "я";
  json::Array long_errors;
  for (int i = 0; i < 8; ++i) long_errors.push_back(json::Value(std::to_string(i) + body));
  const std::string cut = fgis_error_text(json::Object{{"errors", long_errors}});
  EXPECT_EQ(text::length(cut), 1500u);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_TRUE(text::valid_utf8(cut));
}

TEST(FgisErrorText, StopsAfterSixtyFourValues) {
  // Numbers are visited but say nothing: a long list of them must use up
  // the walk before a text behind them is reached.
  json::Array values(70, json::Value(1));
  values.push_back(json::Value("Поздно"));
  EXPECT_EQ(fgis_error_text(json::Object{{"errors", values}}), "");
  values.erase(values.begin(), values.begin() + 10);
  EXPECT_EQ(fgis_error_text(json::Object{{"errors", values}}), "Поздно");
}

TEST(FgisReadableError, CutsSecretsAndTracesAndMasksTokens) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Ошибка входа token=abc123", "Ошибка входа"},
      {"Не принято. Password: qwerty", "Не принято."},
      {"Отказ: Authorization: Bearer abc.def", "Отказ:"},
      {"Сбой bearer abcdefgh", "Сбой"},
      {"Пароль = 1234", ""},
      {"ключ -----BEGIN RSA PRIVATE KEY----- MII", "ключ"},
      {"Внутренняя ошибка java.lang.NullPointerException: null", "Внутренняя ошибка"},
      {"Сбой\n\tat com.example.Service.run(Service.java:10)", "Сбой"},
      {"Ошибка Traceback (most recent call last):", "Ошибка"},
      {"Сессия eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln истекла", "Сессия [скрыто] истекла"},
      {"Ключ 0123456789abcdef0123456789abcdef0123 неверен", "Ключ [скрыто] неверен"},
      {"См. https://fgis.example/a?sid=1 подробнее", "См. [скрыто] подробнее"},
      {"См. https://fgis.example/a подробнее", "См. https://fgis.example/a подробнее"},
      {"a   <b>\n c", "a ‹b› c"},
      {"{\"message\":\"x\"}", ""},
      {"[{\"message\":\"x\"}]", ""},
      {"[1, 2]", "[1, 2]"},
      {"  <HTML><body>x</body></HTML>", ""},
      {"<p>Текст</p>", "‹p›Текст‹/p›"},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fgis_readable_text(c.in), c.want) << c.in;
  EXPECT_EQ(fgis_readable_error(json::Value(42)), "");
  EXPECT_EQ(fgis_readable_error(parse_or_die(R"({"message":"x"})")), "");
  EXPECT_EQ(fgis_readable_error(json::Value(" Текст ")), "Текст");
}

TEST(FgisReadableError, LongTextsAreCutByBytesThenByCharacters) {
  // 9000 bytes: 8192 bytes and "…", then 400 characters and "…".
  std::string long_text, want;
  for (int i = 0; i < 4500; ++i) long_text += "я";
  for (int i = 0; i < 400; ++i) want += "я";
  EXPECT_EQ(fgis_readable_text(long_text), want + "…");

  // What lies past 8192 bytes is never looked at, and a character cut in
  // half there is dropped, not left broken.
  EXPECT_EQ(fgis_readable_text("a" + std::string(8200, ' ') + "b"), "a …");
  EXPECT_EQ(fgis_readable_text("a" + std::string(8190, ' ') + "яb"), "a …");
}

TEST(FgisErrorMeta, SafeValuesAndPrivateNames) {
  EXPECT_EQ(fgis_safe_meta(json::Value("ERR_42")), "ERR_42");
  EXPECT_EQ(fgis_safe_meta(parse_or_die("12")), "12");
  EXPECT_EQ(fgis_safe_meta(json::Value(" items[0].name ")), "items[0].name");
  for (const char* unsafe : {"a b", "поле", "", "eyJhbGci.eyJzdWIi.x"}) {
    EXPECT_EQ(fgis_safe_meta(json::Value(unsafe)), "") << unsafe;
  }
  EXPECT_EQ(fgis_safe_meta(json::Value(std::string(101, 'a'))), "");
  EXPECT_EQ(fgis_safe_meta(json::Value(std::string(48, 'a'))), "") << "an opaque token";
  EXPECT_EQ(fgis_safe_meta(json::Value(true)), "");

  for (const char* name : {"password", "user.Pass-Word", "x_auth_token", "Пароль", "session_id",
                           "api/key", "debugInfo", "X-Request-Id"}) {
    EXPECT_TRUE(private_fgis_field(name)) << name;
  }
  for (const char* name : {"protocolNumber", "date", "name", "passport"}) {
    EXPECT_FALSE(private_fgis_field(name)) << name;
  }
}

TEST(FgisErrorMeta, FieldOfAnErrorObject) {
  const struct {
    const char* object;
    FgisErrorField want;
  } cases[] = {
      {R"({"field":"a b","path":"items.0"})", {"items.0", false}},
      {R"({"field":"name","loc":["body","password"]})", {"", true}},
      {R"({"field":"name","instancePath":"/token"})", {"", true}},
      {R"({"loc":["a","b","c","d","e","f","g","h","i"]})", {"", false}},
      {R"({"loc":["pass","word"]})", {"", true}},
      {R"({"source":{"pointer":"/data/date"}})", {"/data/date", false}},
      {R"({"field":{"name":"x"}})", {"", false}},
      {R"({"message":"x"})", {"", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(fgis_error_field(parse_or_die(c.object)), c.want) << c.object;
  EXPECT_EQ(fgis_error_code(parse_or_die(R"({"code":"a b","errorCode":"E2"})")), "E2");
  EXPECT_EQ(fgis_error_code(parse_or_die(R"({"code":404,"errorCode":"E2"})")), "404");
}

TEST(FgisReplyDetail, HeadlineFirst) {
  const struct {
    const char* reply;
    std::string want;
  } cases[] = {
      {R"({"message":"m","data":{"caption":"Ошибка сохранения"}})", "Ошибка сохранения"},
      {R"({"message":"Отказ","description":"Нет прав"})", "Отказ. Нет прав"},
      {R"({"message":"Отказ","description":"Отказ"})", "Отказ"},
      {R"({"title":"Bad Request","errors":[{"field":"f","message":"Пусто"}]})",
       "Bad Request. Пусто (поле f)"},
      // With a headline, a text under "error" is no longer read.
      {R"({"mess":"Сообщение","error":"Сбой"})", "Сообщение"},
      {R"({"error":"Сбой","msg":"Повторите"})", "Сбой"},
      {R"({"message":"<html>x</html>","caption":"Запасной"})", "Запасной"},
      {R"({"ok":false})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fgis_reply_detail(parse_or_die(c.reply)), c.want) << c.reply;
}

TEST(FgisRequestDetail, HttpStatusBodyOrOwnText) {
  const json::Value none;
  const Error forbidden = errorf(
      "запрос: %w",
      http_error(403, std::make_shared<const json::Value>(parse_or_die(R"({"message":"Нет доступа"})"))));
  EXPECT_EQ(fgis_request_detail(none, &forbidden), "HTTP 403. Нет доступа");
  const Error bad_gateway = http_error(502);
  EXPECT_EQ(fgis_request_detail(parse_or_die(R"({"message":"не это"})"), &bad_gateway), "HTTP 502");

  const Error plain("нет соединения");
  EXPECT_EQ(fgis_request_detail(parse_or_die(R"({"message":"Отказ"})"), &plain), "Отказ");
  EXPECT_EQ(fgis_request_detail(none, &plain), "нет соединения");
  EXPECT_EQ(fgis_request_detail(parse_or_die(R"({"message":"Отказ"})"), nullptr), "Отказ");
  EXPECT_EQ(fgis_request_detail(none, nullptr), "");
}

TEST(ProtocolErrorBody, KeepsWhatIsWorthShowing) {
  const struct {
    const char* name;
    std::string body;
    std::string media;
    std::optional<std::string> want;  // the kept value as JSON
  } cases[] = {
      {"an object", R"({"message":"x","n":1.50})", "application/json",
       R"({"message":"x","n":1.50})"},
      {"a list", R"([{"message":"a"}])", "application/json", R"({"errors":[{"message":"a"}]})"},
      {"plain text", "Service unavailable", "text/plain", R"({"message":"Service unavailable"})"},
      {"a JSON text", R"("  Нет связи  ")", "application/json", R"({"message":"Нет связи"})"},
      {"an HTML page", "<html><body>Ошибка</body></html>", "text/html", std::nullopt},
      {"plain words of another type", "Service unavailable", "text/html", std::nullopt},
      {"markup in plain text", "a <b>", "text/plain", std::nullopt},
      {"several lines", "a\nb", "text/plain", std::nullopt},
      {"a secret only", "password=1", "text/plain", std::nullopt},
      {"too long a text", std::string(1201, 'a'), "text/plain", std::nullopt},
      {"a number", "12", "application/json", std::nullopt},
      {"trailing data", R"({"a":1} x)", "application/json", std::nullopt},
      {"not UTF-8", "Ошибка \xff", "text/plain", std::nullopt},
      {"empty", "", "text/plain", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kept = protocol_error_body(c.body, c.media);
    ASSERT_EQ(kept.has_value(), c.want.has_value()) << c.name;
    if (kept) {
      EXPECT_EQ(json::write(*kept), *c.want) << c.name;
    }
  }
}

TEST(ProtocolErrorBody, ABodyPastTheLimitGivesNothing) {
  std::string body = R"({"message":"x"})";
  body.resize(kProtocolErrorBodyLimit, ' ');
  EXPECT_TRUE(protocol_error_body(body, "application/json"));
  body.push_back(' ');
  EXPECT_FALSE(protocol_error_body(body, "application/json"));
}

}  // namespace
}  // namespace orvane::fendix
