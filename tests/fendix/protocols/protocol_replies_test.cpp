/*
 * Feeds literal JSON replies and constructed errors to the functions that decide whether a reply
 * is a failure, word the message for it, and tell whether a failed write surely changed nothing.
 * The checks are mainly tables of input and expected result, and the messages are compared whole,
 * so a change in punctuation or in the order of the parts breaks them. No state is shared between
 * the tests, and no server is involved.
 */
#include "fendix/protocols/internal/protocol_replies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "fendix/session/session.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

using orvane::testing::parse_or_die;

// The body goes in as shared, constant, already parsed JSON, so these tests never cover a body
// that is not valid JSON.
Error http_with_body(int status, std::string_view body) {
  return http_error(status, std::make_shared<const json::Value>(parse_or_die(body)));
}

TEST(ProtocolReplyFailed, StatusOkSuccessAndError) {
  // A status fails from 400 up, as a number, a fraction or numeric text, while 399 and "-500"
  // pass. Status words match regardless of case and surrounding spaces. For ok and success a real
  // false is needed, not the text "false". An error of one space or an empty object still counts,
  // but an empty string, null and false do not.
  const struct {
    const char* reply;
    bool failed;
  } cases[] = {
      {R"({"status":500})", true},
      {R"({"status":"500"})", true},
      {R"({"status":"FAILED"})", true},
      {R"({"status":" Error "})", true},
      {R"({"status":"fail"})", true},
      {R"({"status":400})", true},
      {R"({"status":"1000"})", true},
      {R"({"status":404.5})", true},
      {R"({"ok":false})", true},
      {R"({"success":false})", true},
      {R"({"error":"x"})", true},
      {R"({"error":" "})", true},
      {R"({"error":{}})", true},
      {R"({"error":true})", true},
      {R"({"status":200})", false},
      {R"({"status":"ok"})", false},
      {R"({"status":399})", false},
      {R"({"status":"-500"})", false},
      {R"({"error":false})", false},
      {R"({"error":""})", false},
      {R"({"error":null})", false},
      {R"({"ok":"false"})", false},
      {R"({"ok":true,"success":true})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_reply_failed(parse_or_die(c.reply)), c.failed) << c.reply;
    // The FGIS check must agree with the plain one on this whole table; the next test holds the
    // replies where they differ.
    EXPECT_EQ(fgis_protocol_reply_failed(parse_or_die(c.reply)), c.failed) << c.reply;
  }
}

TEST(ProtocolReplyFailed, FgisAlsoFailsOnListedErrors) {
  // The lists are looked for at the top level and directly inside a data object, but not in a data
  // array or in data.data. Null, false, zero, "", "0" and empty containers mean no errors, whereas
  // the text "0.0" counts as one.
  const struct {
    const char* reply;
    bool failed;
  } cases[] = {
      {R"({"ok":true,"data":{"violations":[{"field":"a"}]}})", true},
      {R"({"ok":true,"errors":["x"]})", true},
      {R"({"fieldErrors":{"a":"b"}})", true},
      {R"({"errors":"x"})", true},
      {R"({"errors":1})", true},
      {R"({"errors":true})", true},
      {R"({"errors":"0.0"})", true},
      {R"({"ok":true,"data":{"violations":[]},"errors":{}})", false},
      {R"({"errors":null,"violations":false,"fieldErrors":""})", false},
      {R"({"errors":"0","violations":0,"fieldErrors":0.0})", false},
      {R"({"data":[{"errors":["x"]}]})", false},
      {R"({"data":{"data":{"errors":["x"]}}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fgis_protocol_reply_failed(parse_or_die(c.reply)), c.failed) << c.reply;
    EXPECT_FALSE(protocol_reply_failed(parse_or_die(c.reply))) << c.reply;
  }
}

TEST(ProtocolRequestError, HttpFailuresShowTheirStatusAndBody) {
  const json::Value none;
  // The status and body must be found through the %w wrapper, whose own text is dropped. Once
  // trimmed, message equals mess, so the sentence appears once.
  const Error refused = errorf(
      "запрос: %w",
      http_with_body(404, R"({"error":"not_found","message":" Нет записи ","mess":"Нет записи"})"));
  EXPECT_EQ(protocol_request_error("Orvane не сохранил протокол", &refused, none).message(),
            "Orvane не сохранил протокол (HTTP 404). not_found. Нет записи");

  // The status speaks for itself when the body says nothing; the reply of
  // the request is no body of the error.
  const Error bare = http_error(500);
  EXPECT_EQ(
      protocol_request_error("Orvane не ответил", &bare, parse_or_die(R"({"message":"не это"})")).message(),
      "Orvane не ответил (HTTP 500)");
}

TEST(ProtocolRequestError, FgisOperationsUseTheReadableFgisText) {
  const Error rejected = http_with_body(
      422,
      R"({"message":"Ошибка проверки","violations":[{"field":"protocolNumber","message":"Обязательное поле"},)"
      R"({"field":"password","message":"qwerty"}]})");
  // The violation on the password field is left out whole, so its text "qwerty" never reaches the
  // message.
  EXPECT_EQ(protocol_request_error("ФГИС отклонила черновик", &rejected, json::Value()).message(),
            "ФГИС отклонила черновик (HTTP 422). Ошибка проверки. Обязательное поле (поле "
            "protocolNumber)");

  // A secret in the reply's text is cut off for FGIS.
  EXPECT_EQ(
      protocol_request_error("ФГИС не приняла", nullptr, parse_or_die(R"({"message":"Отказ token=abc"})"))
          .message(),
      "ФГИС не приняла. Отказ");
  // FGIS's code alone still says something.
  EXPECT_EQ(protocol_request_error("ФГИС не приняла", nullptr, parse_or_die(R"({"ok":false,"code":"E9"})"))
                .message(),
            "ФГИС не приняла. Код E9");
}

TEST(ProtocolRequestError, OtherErrorsStayWrappedAndTestable) {
  const Error cancelled = errorf("запрос: %w", Error::cancelled());
  const Error built =
      protocol_request_error("Не удалось сохранить протокол", &cancelled, json::Value());
  EXPECT_EQ(built.message(), "Не удалось сохранить протокол. запрос: операция отменена");
  // Callers can still recognise a cancellation by its code after the text has been rebuilt.
  EXPECT_TRUE(built.is(errc::cancelled));

  // Details of the reply replace the cause's text.
  const Error plain("нет связи");
  EXPECT_EQ(
      protocol_request_error("Шаг", &plain, parse_or_die(R"({"title":"Заголовок","description":"Описание"})"))
          .message(),
      "Шаг. Заголовок. Описание");

  // A number under message is not text, so the step's name stands alone, without a trailing dot.
  EXPECT_EQ(protocol_request_error("Шаг", nullptr, parse_or_die(R"({"ok":false,"message":7})")).message(),
            "Шаг");
}

TEST(ProtocolWriteRefused, OnlyStatusesThatMeanNothingWasApplied) {
  for (int status : {400, 401, 403, 404, 405, 413, 415, 422}) {
    EXPECT_TRUE(protocol_write_refused(errorf("шаг: %w", http_error(status)))) << status;
  }
  // 408, 409 and 429 are also 4xx, yet they do not prove that the write was not applied.
  for (int status : {408, 409, 429, 500, 502, 504}) {
    EXPECT_FALSE(protocol_write_refused(http_error(status))) << status;
  }
  EXPECT_FALSE(protocol_write_refused(Error::deadline_exceeded()));
  // The decision rests on the typed status; a plain error that merely mentions HTTP 400 in its
  // text does not count as a refusal.
  EXPECT_FALSE(protocol_write_refused(Error("Сервер вернул HTTP 400")));
}

}  // namespace
}  // namespace orvane::fendix
