#include "fendix/exchanges/internal/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/text.h"
#include "fendix/exchanges/media_sniff.h"
#include "platform/media_types.h"

namespace orvane::fendix {
namespace {

const std::string kHid(kHidden);

ExchangeRedactor plain() { return ExchangeRedactor({}, {}); }

ExchangeResponsePrefix complete(std::string data) {
  ExchangeResponsePrefix prefix;
  prefix.total = data.size();
  prefix.data = std::move(data);
  prefix.eof = true;
  return prefix;
}

// A PEM block whose last line is shorter than the long-token pattern, as
// real keys end.
const std::string kKeyBody =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
    "MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDuictGeurT8jNbvJZHtCSuYEvu\n"
    "Qx5mN3kPz";
const std::string kKeyBlock =
    "-----BEGIN PRIVATE KEY-----\n" + kKeyBody + "\n-----END PRIVATE KEY-----";

TEST(ExchangeRedactionText, SecretsAndPersonalDataAreHidden) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"Authorization: Bearer abc.DEF-123\nдалее", kHid + "\nдалее"},
      {"ответ: bearer abcdef, конец", "ответ: " + kHid + ", конец"},
      {"user_password=qwerty; next", kHid + "; next"},
      {"Set-Cookie: sid=abc; Path=/\nдалее", kHid + "\nдалее"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", kHid},
      {R"({"api_key": "k-1", "page": 2})", R"({")" + kHid + R"(, "page": 2})"},
      {"СНИЛС: 123-456-789 01", kHid + " 01"},  // the pair stops at white space
      {"СНИЛС 12345678901 и 123 456 789 01", "СНИЛС " + kHid + " и " + kHid},
      {"a12345678901 1234567890", "a12345678901 1234567890"},
      {"пишите ivanov.i@lab.example.ru", "пишите " + kHid},
      {"jwt eyJhbGciOi.eyJzdWIi.sig", "jwt " + kHid},
      {std::string(64, 'A') + " " + std::string(63, 'B'), kHid + " " + std::string(63, 'B')},
      {"ключ:\n" + kKeyBlock + "\nконец", "ключ:\n" + kHid + "\nконец"},
      {"обрыв " + kKeyBlock.substr(0, 60), "обрыв " + kHid},
      {"см. https://user:pw@fgis.example/api/x?token=1#f", "см. https://fgis.example/api/x"},
      {"ссылка /api/list?page=2 и ?a=b", "ссылка /api/list и " + kHid},
      {"звонок\x07 \x7f\xc2\x85текст\tи\r\n", "звонок текст\tи\r\n"},
  };
  const auto r = plain();
  for (const auto& c : cases) EXPECT_EQ(r.text(c.input), c.want) << c.input;
}

TEST(ExchangeRedactionText, QueryValuesAndCredentialsAreHiddenInEveryForm) {
  const ExchangeRedactor r({"tok-SECRET-1", "Bearer tok-SECRET-1"},
                           {{"code", "abc def/ghi"}, {"page", "2"}, {"key", "42"}});
  EXPECT_EQ(r.text("эхо abc def/ghi, abc+def%2Fghi, abc%20def%2Fghi"),
            "эхо " + kHid + ", " + kHid + ", " + kHid);
  // Short values are not hidden unless their name is private.
  EXPECT_EQ(r.text("стр. 2, key 42"), "стр. 2, key " + kHid);
  EXPECT_EQ(r.text("xtok-SECRET-1y"), "x" + kHid + "y");
}

TEST(ExchangeRedactionText, ControlsSplittingASecretDoNotJoinItBack) {
  const ExchangeRedactor r({"Zq7SessionKey9x"}, {});
  // The input fuzzing found: the credential split by form feeds, in a path.
  const std::string found = "/api/col.s/123/f?i`ltciesket=Zq7" + std::string(42, '\f') + "SessionKey9xab]c";
  for (const std::string& input : {found, std::string("ключ Zq7\x01Session\x7f\xc2\x85Key9x.")}) {
    SCOPED_TRACE(input);
    for (const std::string& out : {r.text(input), r.path(input)}) {
      EXPECT_EQ(out.find("Zq7SessionKey9x"), std::string::npos) << out;
      EXPECT_NE(out.find(kHid), std::string::npos) << out;
    }
  }
}

TEST(ExchangeRedactionText, MarkupBecomesVisibleTextFirst) {
  const auto r = plain();
  EXPECT_EQ(r.text("<p>Ошибка &laquo;доступа&raquo;</p><script>x=1</script>"),
            "\nОшибка «доступа»\n");
}

TEST(Replacer, LongestFormAtEachPositionWinsAndIsNotRescanned) {
  struct Case {
    std::vector<std::string> forms;
    std::string input, want;
  } cases[] = {
      {{"ab", "abcd"}, "xabcdx abx", "x#x #x"},
      {{"abc", "bcd"}, "abcd", "#d"},  // the earlier start wins over a longer later one
      {{"aa"}, "aaaaa", "##a"},        // no overlap, left to right
      {{"b", "abc"}, "abcb", "##"},
      {{"#x"}, "a#xx", "a#x"},  // the replacement is not searched again
      {{"he", "she", "his", "hers"}, "ushers", "u#rs"},
      {{"снилс"}, "СНИЛС снилс", "СНИЛС #"},
      {{}, "as is", "as is"},
      {{"", "x"}, "axa", "a#a"},
      {{"abcdefgh"}, "xabcdefgh", "x#"},  // found only once the scan is past its start
      {{"abcdefgh", "fg"}, "zzzzzzzzzzabcdefgzzabcdefgh", "zzzzzzzzzzabcde#zz#"},
      {{"ab", "abcdefgh"}, "abcdefgXab", "#cdefgX#"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replacer(c.forms, "#").replace(c.input), c.want) << c.input;
  }
}

// The plain reading of the rule, position by position, against which the
// automaton is checked on many small random cases over a tiny alphabet (where
// forms overlap and nest the most).
std::string replace_slowly(const std::vector<std::string>& forms, std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size();) {
    size_t best = 0;
    for (const auto& f : forms) {
      if (!f.empty() && input.substr(i).starts_with(f)) best = std::max(best, f.size());
    }
    out += best > 0 ? std::string("#") : std::string(1, input[i]);
    i += best > 0 ? best : 1;
  }
  return out;
}

TEST(Replacer, AgreesWithThePlainRuleOnRandomCases) {
  std::mt19937 rng(42);
  auto random_text = [&](size_t max) {
    std::string s(std::uniform_int_distribution<size_t>(0, max)(rng), 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> forms(1 + rng() % 4);
    for (auto& f : forms) f = random_text(6);
    const std::string input = random_text(40);
    ASSERT_EQ(Replacer(forms, "#").replace(input), replace_slowly(forms, input))
        << "round " << round << " input " << input;
  }
}

TEST(ExchangeRedactionPath, SegmentsAfterPrivateNamesAreHidden) {
  const ExchangeRedactor r({}, {{"q", "12345678901"}});
  EXPECT_EQ(r.path("/api/v1/token/abc123/items"), "/api/v1/token/" + kHid + "/items");
  EXPECT_EQ(r.path("/snils/1/x/12345678901"), "/snils/" + kHid + "/x/" + kHid);
  std::string long_path;
  while (long_path.size() < 3000) long_path += "/путь";
  const std::string cut = r.path(long_path);
  EXPECT_LE(cut.size(), 2048u);
  EXPECT_GT(cut.size(), 2048u - 8);  // short of the limit only by a cut character
  EXPECT_TRUE(cut.ends_with("\n[Текст сокращён.]"));
  EXPECT_TRUE(text::valid_utf8(cut));
  EXPECT_EQ(r.path(long_path.substr(0, 2040)), long_path.substr(0, 2040));
}

TEST(ExchangeRedactionJson, PrivateMembersAndDescribedValuesAreBlanked) {
  const auto r = plain();
  auto preview = r.json_preview(
      R"({"login":"ivanov","password":"p4ss","fields":[{"name":"snils","value":"x"},)"
      R"({"name":"comment","value":"да"}],"n":12345678901,"m":42.50,"url":"https://h/p?x=<1>&"})");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text, R"({
  "login": "ivanov",
  "password": "[скрыто]",
  "fields": [
    {
      "name": "snils",
      "value": "[скрыто]"
    },
    {
      "name": "comment",
      "value": "да"
    }
  ],
  "n": "[скрыто]",
  "m": 42.50,
  "url": "https://h/p<1>&"
})");
  // The decoded object is handed back unredacted, for identifier lookup only.
  ASSERT_TRUE(preview->object);
  EXPECT_EQ(preview->object->get("password").as_string(), "p4ss");
  EXPECT_FALSE(r.json_preview("[1] 2"));
  EXPECT_FALSE(r.json_preview("[1]")->object);
}

TEST(ExchangeRedactionJson, NamesThatRedactToOneTextKeepOneMemberAndDeepNestingIsCut) {
  const auto r = plain();
  auto merged = r.json_value(*json::parse(R"({"a@b.ru":1,"c":2,"x@y.ru":3})"), 0);
  EXPECT_EQ(json::write(merged), R"({"[скрыто]":3,"c":2})");

  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 70; ++i) deep += "]";
  const json::Value cut = r.json_value(*json::parse(deep), 0);
  const json::Value* v = &cut;
  for (int i = 0; i < 64; ++i) v = &v->as_array()[0];
  EXPECT_EQ(v->as_string(), "[вложенные данные сокращены]");
}

TEST(ExchangeRedactionRequest, JsonBodies) {
  const auto r = plain();
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "Тело запроса отсутствует."},
      {"{\"a\":", "Тело запроса скрыто: не удалось проверить JSON."},
      {std::string(524289, ' '),
       "Запрос содержит 524289 байт JSON. Тело скрыто: превышен предел 512 КиБ."},
      {R"({"token":"t"})", "{\n  \"token\": \"[скрыто]\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.request_body({.json = c.json, .fields = {}, .files = {}, .form = false}), c.want);
  }
}

TEST(ExchangeRedactionRequest, FormsListFieldsAndFilesSorted) {
  const auto r = plain();
  ExchangeRequestContent form{
      .json = {},
      .fields = {{"password", "secret"}, {"comment", "привет"}, {"json", R"({"snils":"1"})"}},
      .files = {{"file", "scan.pdf", "application/pdf", 20480},
                {"doc", "C:\\a.b\\Протокол.PDF", "", 7},
                {"sig", "x.sig", "application/x-secret; a=b", 0},
                {"raw", "noext", "weird/type", 1},
                {"report", "C:\\отчёты\\отчёт.XML", "", 10}},
      .form = true};
  EXPECT_EQ(r.request_body(form),
            "Форма multipart/form-data.\n"
            "Поле comment: 12 байт.\n"
            "Поле json:\n{\n  \"snils\": \"[скрыто]\"\n}\n"
            "Поле password: [скрыто].\n"
            "Файл в поле doc, application/pdf, 7 байт.\n"
            "Файл в поле file, application/pdf, 20480 байт.\n"
            "Файл в поле raw, 1 байт.\n"
            "Файл в поле report, text/xml, 10 байт.\n"
            "Файл в поле sig, application/pkcs7-signature.");
}

TEST(ExchangeRedactionResponse, SentencesForEachKindOfBody) {
  const auto r = plain();
  auto prefix = [](std::string data, uint64_t total, int64_t length, bool eof, bool failed) {
    ExchangeResponsePrefix p;
    p.data = std::move(data);
    p.total = total;
    p.content_length = length;
    p.eof = eof;
    p.failed = failed;
    return p;
  };
  const std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n";
  struct Case {
    const char* label;
    ExchangeResponsePrefix prefix;
    std::string media, want;
  } cases[] = {
      {"empty", prefix(" \n", 2, -1, true, false), "", "Тело ответа отсутствует."},
      {"empty at declared end", prefix("", 0, 0, false, false), "", "Тело ответа отсутствует."},
      {"empty, cut", prefix("", 0, 10, false, false), "", "Тело ответа не прочитано полностью."},
      {"empty, failed", prefix("", 0, -1, true, true), "", "Тело ответа не прочитано полностью."},
      {"broken JSON", prefix("{\"a\":", 5, -1, true, false), "application/json",
       "Тело скрыто: ответ содержит неполный или некорректный JSON."},
      {"JSON cut short", prefix("[1,2", 4, 100, false, true), "",
       "Тело скрыто: ответ содержит неполный или некорректный JSON."},
      {"JSON too large", prefix("[1,2", 600 * 1024, -1, true, false), "application/json",
       "Тело JSON скрыто: превышен предел 512 КиБ."},
      {"JSON declared too large", prefix("[1,2", 4, 600 * 1024, false, true), "",
       "Тело JSON скрыто: превышен предел 512 КиБ."},
      {"PDF declared as text", prefix(pdf, pdf.size(), -1, true, false), "text/plain",
       "Двоичное тело ответа скрыто."},
      {"NUL byte", prefix(std::string("ok\0ok", 5), 5, -1, true, false), "text/plain",
       "Двоичное тело ответа скрыто."},
      {"not UTF-8", prefix("ok\xff", 3, -1, true, false), "text/plain",
       "Двоичное тело ответа скрыто."},
      {"character cut by the prefix", prefix("да\xd0", 600 * 1024, -1, false, false), "text/plain",
       "да\n[Ответ прочитан частично.]"},
      {"no visible text", prefix("<div><script>1</script></div>", 30, -1, true, false), "text/html",
       "Ответ не содержит видимого текста."},
      {"XML by media type", prefix("a &amp; <b>b</b>", 16, -1, true, false), "application/xml",
       "a & b"},
      {"JSON by content", prefix("{\"a\":1}", 7, -1, true, false), "text/plain",
       "{\n  \"a\": 1\n}"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(r.response_body(c.prefix, c.media).text, c.want) << c.label;
  }
}

TEST(ExchangeRedactionResponse, HtmlErrorPageBecomesLinesOfVisibleText) {
  const auto r = plain();
  const std::string page =
      "<!DOCTYPE html><html><head><title>Ошибка 403</title>"
      "<style>p { color: red }</style><script>var token='x'</script></head>"
      "<body><!-- internal --><p>Доступ &laquo;запрещён&raquo;</p>"
      "<table><tr><td>Код</td><td>42</td></tr></table></body></html>";
  const auto preview = r.response_body(complete(page), "text/html");
  EXPECT_EQ(preview.text, "Ошибка 403\n\nДоступ «запрещён»\n\n\nКод\n\n42");
  EXPECT_FALSE(preview.object);
}

TEST(ExchangeRedactionResponse, JsonPreviewKeepsTheObjectForIdentifiers) {
  const auto r = plain();
  const auto preview =
      r.response_body(complete(R"({"requestId":"r1","email":"a@b.ru"})"), "application/json");
  EXPECT_EQ(preview.text, "{\n  \"requestId\": \"r1\",\n  \"email\": \"[скрыто]\"\n}");
  ASSERT_TRUE(preview.object);
  EXPECT_EQ(preview.object->get("requestId").as_string(), "r1");
}

TEST(ExchangeRedactionResponse, LargeBodiesStayWithinTheLimitWithBothSuffixes) {
  const auto r = plain();
  // 600 KiB of text of which the first 512 KiB were kept.
  std::string line = "строка журнала поверки прибора\n";
  std::string data;
  while (data.size() < kBodyLimit) data += line;
  data.resize(kBodyLimit);  // cuts a character in two
  ExchangeResponsePrefix prefix;
  prefix.data = data;
  prefix.total = 600 * 1024;
  prefix.eof = true;
  const std::string text = r.response_body(prefix, "text/plain").text;
  EXPECT_LE(text.size(), kPreviewLimit);
  EXPECT_GT(text.size(), kPreviewLimit - 64);
  EXPECT_TRUE(text.ends_with("\n[Текст сокращён.]\n[Ответ прочитан частично.]"));
  EXPECT_TRUE(text::valid_utf8(text));

  // A complete body of 300 KiB: only the truncation suffix.
  std::string whole;
  while (whole.size() < 300 * 1024) whole += line;
  const std::string cut = r.response_body(complete(whole), "text/plain").text;
  EXPECT_LE(cut.size(), kPreviewLimit);
  EXPECT_TRUE(cut.ends_with("журнала\n[Текст сокращён.]") || cut.ends_with("\n[Текст сокращён.]"));
  EXPECT_FALSE(cut.ends_with("частично.]"));

  // A JSON value whose preview passes the limit is cut the same way.
  json::Array items;
  for (int i = 0; i < 20000; ++i) items.emplace_back("элемент");
  const auto preview = r.json_preview(json::write(json::Value(items)));
  ASSERT_TRUE(preview);
  EXPECT_LE(preview->text.size(), kPreviewLimit);
  EXPECT_TRUE(preview->text.ends_with("\n[Текст сокращён.]"));
}

TEST(ExchangeRedactionKeys, PrivateNamesAfterNormalising) {
  struct Case {
    const char* name;
    bool hidden;
  } cases[] = {
      {"password", true},    {"userPassword", true},
      {"X-Auth", true},      {"x_auth_token", true},
      {"ФИО", true},         {"Сотрудник СНИЛС", true},
      {"ИНН", true},         {"head", true},
      {"e-mail", true},      {"attachments", true},
      {"fileContent", true}, {"Date of birth", true},
      {"login", false},      {"id", false},
      {"name", false},       {"innovation", false},
      {"profile", false},    {"headline", false},
      {"", false},           {"comment", false},
  };
  for (const auto& c : cases) EXPECT_EQ(private_exchange_key(c.name), c.hidden) << c.name;
}

TEST(ExchangeRedactionMedia, ClassesAndSafeNames) {
  EXPECT_TRUE(binary_exchange_media("image/svg+xml"));
  EXPECT_TRUE(binary_exchange_media("application/pdf"));
  EXPECT_TRUE(binary_exchange_media("Application/PKCS7-Signature"));
  EXPECT_FALSE(binary_exchange_media("application/json"));
  EXPECT_FALSE(binary_exchange_media("text/html"));
  EXPECT_EQ(safe_exchange_media("Application/JSON"), "application/json");
  EXPECT_EQ(safe_exchange_media("image/gif"), "");
  EXPECT_EQ(safe_exchange_media("application/x-secret-name"), "");
}

TEST(ExchangeRedactionMedia, SniffingUnknownContent) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"%PDF-1.4 plain looking", "application/pdf"},
      {"  \n<HTML lang=ru>", "text/html"},
      {"<!-- x -->", "text/html"},
      {"<htmlx>", "text/plain"},
      {"<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xef\xbb\xbfтекст", "text/plain"},
      {"\xff\xfe"
       "a\0b\0",
       "text/plain"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp41isom",
                   24),
       "video/mp4"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x82\x84webm", "video/webm"},
      {"ID3\x03", "audio/mpeg"},
      {"обычный текст\tс табуляцией\r\n", "text/plain"},
      {std::string("text\x01", 5), "application/octet-stream"},
      {"", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_type(c.data), c.want) << c.data;
  // Only the first 1445 bytes count.
  EXPECT_EQ(sniff_media_type(std::string(1445, 'a') + '\x01'), "text/plain");
}

// A file's type by its name and by its content agree, so a record names a
// file the same whether its type came from the form or from sniffing; the
// registered types carry no charset that a sniffed one would lack.
TEST(ExchangeRedactionMedia, TypesByNameAgreeWithSniffing) {
  const struct {
    std::string name;
    std::string content;
  } cases[] = {
      {"protocol.xml", "<?xml version=\"1.0\"?><a/>"},
      {"notes.txt", "обычный текст\r\n"},
      {"scan.pdf", "%PDF-1.7\n"},
      {"scan.png", "\x89PNG\r\n\x1a\n"},
      {"scan.jpg", "\xff\xd8\xff\xe0"},
      {"scan.gif", "GIF89a"},
      {"scan.bmp", "BM"},
      {"package.zip", std::string("PK\x03\x04", 4)},
      {"page.html", "<html><body>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::media_type_for_file_name(c.name), sniff_media_type(c.content)) << c.name;
  }
}

TEST(ExchangeRedactionUrl, QueriesUsersAndFragmentsAreDropped) {
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"https://user:pw@host:8443/a/b?x=1#frag", "https://host:8443/a/b"},
      {"/api/list?page=2", "/api/list"},
      {"?a=b", kHid},
      {"http://bad host/x", kHid},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_exchange_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace orvane::fendix
