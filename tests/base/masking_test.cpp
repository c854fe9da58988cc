#include "base/masking.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

const std::string kHid(kHidden);

TEST(Masking, CredentialsByTheirFormAndNothingElse) {
  const struct {
    std::string input;
    std::string fields;  // mask_secret_fields
    std::string log;     // mask_credentials
  } cases[] = {
      // User information in a URL of any scheme; only the log's masking.
      {"прокси http://lab:p4ss@proxy.lab:3128 недоступен", "прокси http://lab:p4ss@proxy.lab:3128 недоступен",
       "прокси http://" + kHid + "@proxy.lab:3128 недоступен"},
      {"socks5://u:p@ss@10.0.0.1:1080/x", "socks5://u:p@ss@10.0.0.1:1080/x",
       "socks5://" + kHid + "@10.0.0.1:1080/x"},
      // Secret values in queries and fragments, the rest of the query with them.
      {"GET https://fgis.example/api?page=2&access_token=abc123&x=1 ответ 500",
       "GET https://fgis.example/api?page=2&" + kHid + " ответ 500",
       "GET https://fgis.example/api?page=2&" + kHid + " ответ 500"},
      {"http://127.0.0.1:41235/#token=Zx81", "http://127.0.0.1:41235/#" + kHid,
       "http://127.0.0.1:41235/#" + kHid},
      // Header lines, name included, to the end of the line only.
      {"Authorization: Basic dXNlcjpwYXNz\nдалее", kHid + "\nдалее", kHid + "\nдалее"},
      {"Proxy-Authorization: Negotiate YII=", kHid, kHid},
      {"Set-Cookie: sid=abc; Path=/", kHid, kHid},
      // Pairs in prose and JSON; a quoted value goes whole.
      {R"(password="два слова" дальше)", kHid + " дальше", kHid + " дальше"},
      {R"({"api_key": "k-1", "page": 2})", R"({")" + kHid + R"(, "page": 2})",
       R"({")" + kHid + R"(, "page": 2})"},
      {"ответ: пароль: qwerty, код 7", "ответ: " + kHid + ", код 7", "ответ: " + kHid + ", код 7"},
      // A name that ends its line has no value: the next line's pair is its own
      // (found by fuzzing; the next line's name was taken for the value).
      {"GET /x?token=\n\"api_key\": \"k-1\"", "GET /x?token=\n\"" + kHid,
       "GET /x?token=\n\"" + kHid},
      {"сервер ответил bearer eyJ.abc", "сервер ответил " + kHid, "сервер ответил " + kHid},
      // What only looks near a credential stays.
      {"страницы: http://127.0.0.1:41235/ (ссылка с ключом доступа в файле /run/u/orvane-pages-7.url)",
       "страницы: http://127.0.0.1:41235/ (ссылка с ключом доступа в файле /run/u/orvane-pages-7.url)",
       "страницы: http://127.0.0.1:41235/ (ссылка с ключом доступа в файле /run/u/orvane-pages-7.url)"},
      {"пишите lab@example.ru, токены не выданы", "пишите lab@example.ru, токены не выданы",
       "пишите lab@example.ru, токены не выданы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(mask_secret_fields(c.input), c.fields);
    EXPECT_EQ(mask_credentials(c.input), c.log);
  }
}

}  // namespace
}  // namespace orvane
