// Thumbprints, time-stamp addresses, the tool's result line, its code
// classes and the failure texts built from them.
#include <gtest/gtest.h>

#include <string>

#include "signature/cryptopro.h"
#include "signature/provider.h"

namespace orvane::signature {
namespace {

TEST(SignatureRules, Thumbprint) {
  const std::string digits = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string refused = "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков";
  struct Case {
    std::string text;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {digits, digits},
      {"  01 23 45 67 89 ab cd ef:01:23:45:67:89:ab:cd:ef-01-23-45-67 \n", digits},
      {digits.substr(1), ""},
      {digits + "0", ""},
      {digits.substr(1) + "G", ""},
      {digits.substr(0, 20) + "\t" + digits.substr(20), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = normalize_thumbprint(c.text);
    if (c.expected.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), refused);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(SignatureRules, TimeStampServiceAddress) {
  const std::string refused =
      "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента";
  struct Case {
    std::string text;
    std::string expected;
    bool ok;
  };
  const Case cases[] = {
      {"http://tsa.example.ru/tsp/tsp.srf", "http://tsa.example.ru/tsp/tsp.srf", true},
      {"  https://tsa.example.ru:8777/tsp?a=1  ", "https://tsa.example.ru:8777/tsp?a=1", true},
      {"", "", true},
      {"   ", "", true},
      {"http://tsa.example.ru/tsp#part", "", false},
      {"http://tsa.example.ru/#", "", false},
      {"http://user@tsa.example.ru/tsp", "", false},
      {"http://user:secret@tsa.example.ru/tsp", "", false},
      {"http://tsa.example.ru/t sp", "", false},
      {"http://tsa.example.ru/t\u00A0sp", "", false},
      {"ftp://tsa.example.ru/tsp", "", false},
      {"http:///tsp", "", false},
      {"mailto:tsa@example.ru", "", false},
      {"tsa.example.ru/tsp", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = normalize_tsa_url(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), refused);
    }
  }
}

TEST(SignatureRules, ReportedCodeIsTheLastCodeLine) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"one line", "Подпись создана\n[ErrorCode: 0x00000000]\n", 0u},
      {"the last of two", "[ErrorCode: 0x2000012D]\nпотом\n[ErrorCode: 0x80091007]\n", 0x80091007u},
      {"trailing spaces and CR", "[ErrorCode: 0x20000133]  \t\r\n", 0x20000133u},
      {"lower-case hex and name", "[errorcode: 0x800b010a]", 0x800B010Au},
      {"without a final line feed", "x\n[ErrorCode: 0x00000002]", 2u},
      {"seven digits", "[ErrorCode: 0x0000000]\n", std::nullopt},
      {"text before it", "Ошибка [ErrorCode: 0x00000000]\n", std::nullopt},
      {"text after it", "[ErrorCode: 0x00000000] конец\n", std::nullopt},
      {"a later broken line does not count", "[ErrorCode: 0x00000001]\n[ErrorCode: 0xZZ]\n", 1u},
      {"no code line", "ничего\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reported_code(c.output), c.expected);
  }
}

TEST(SignatureRules, CodeClasses) {
  struct Case {
    uint32_t code;
    bool invalid;
    bool chain;
  };
  const Case cases[] = {
      {0x20000194, true, false}, {0x200001F5, true, false}, {0x200001F8, true, false},
      {0x200001FA, true, false}, {0x80090006, true, false}, {0x80091004, true, false},
      {0x80091007, true, false}, {0x80093102, true, false}, {0x80093103, true, false},
      {0x8009310B, true, false}, {0x20000133, false, true}, {0x200001F9, false, true},
      {0x80092012, false, true}, {0x80092013, false, true}, {0x800B0101, false, true},
      {0x800B0109, false, true}, {0x800B010A, false, true}, {0x800B010C, false, true},
      {0x00000000, false, false}, {0x200001F6, false, false}, {0x800B010B, false, false},
      {0x80091005, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    EXPECT_EQ(is_invalid_signature_code(c.code), c.invalid);
    EXPECT_EQ(is_chain_of_trust_code(c.code), c.chain);
  }
}

TEST(SignatureRules, FailureMessages) {
  const std::string base = "КриптоПро не смог подписать файл";
  struct Case {
    CommandResult result;
    bool network;
    std::string expected;
  };
  const Case cases[] = {
      {{0x2000012D, true, 1, ""}, true, base + ". Сертификат или связанный с ним ключ не найден. (код 0x2000012D)"},
      {{0x2000025A, true, 1, ""}, false, base + ". Сертификат или связанный с ним ключ не найден. (код 0x2000025A)"},
      {{0x20000133, true, 1, ""}, true,
       base + ". КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к удостоверяющему "
              "центру и доступность его служб. (код 0x20000133)"},
      {{0x20000133, true, 1, ""}, false,
       base + ". КриптоПро не подтвердил цепочку доверия по локальным данным. (код 0x20000133)"},
      {{0x200001F6, true, 1, ""}, true, base + ". Алгоритм или криптопровайдер недоступен. (код 0x200001F6)"},
      {{0x20000136, true, 1, ""}, true, base + ". КриптоПро не получил доступ к закрытому ключу. (код 0x20000136)"},
      {{0x8009100A, true, 1, ""}, true, base + " (код 0x8009100A)"},
      {{0, true, 1, ""}, true, base + " (код процесса 1)"},
      {{0, false, 3, ""}, true, base + " (код процесса 3)"},
      {{0x2000012D, false, 2, "[ErrorCode: 0x2000012D]"}, true, base + " (код процесса 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(failure(base, c.network, c.result), c.expected);
  }
  // A code of 0 with a failed process is no success.
  EXPECT_FALSE((CommandResult{0, true, 1, ""}.succeeded()));
  EXPECT_FALSE((CommandResult{0, false, 0, ""}.succeeded()));
  EXPECT_TRUE((CommandResult{0, true, 0, ""}.succeeded()));
}

}  // namespace
}  // namespace orvane::signature
