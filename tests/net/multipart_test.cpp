#include "net/multipart.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::net {
namespace {

// The whole stream, or its error.
Result<std::string> drain(Reader reader, size_t piece = 7) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    const size_t n = ORVANE_TRY(reader(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(MultipartForm, WritesFieldsThenFilesWithTheExactFraming) {
  MultipartForm form("XYZ");
  form.add_field("kind", "protocol");
  form.add_file("scan", {.name = "Протокол 1.PDF", .reader = string_reader("%PDF-1"), .content_type = "", .size = 6});
  form.add_file("sign", {.name = "x.bin", .reader = string_reader("sig"), .content_type = "application/pkcs7-signature", .size = 3});
  const std::string expected =
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"kind\"\r\n"
      "\r\n"
      "protocol\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"scan\"; filename=\"Протокол 1.PDF\"\r\n"
      "Content-Type: application/pdf\r\n"
      "\r\n"
      "%PDF-1\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"sign\"; filename=\"x.bin\"\r\n"
      "Content-Type: application/pkcs7-signature\r\n"
      "\r\n"
      "sig\r\n"
      "--XYZ--\r\n";
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=XYZ");
  auto length = form.length();
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, expected.size());
  auto reader = form.open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(drain(*reader), expected);
}

TEST(MultipartForm, NamesFromOutsideCannotAddParameters) {
  const struct {
    const char* form_name;
    const char* file_name;
    const char* disposition;
  } cases[] = {
      {"scan", "a\"; name=\"other.pdf",
       R"(Content-Disposition: form-data; name="scan"; filename="a\"; name=\"other.pdf")"},
      {"scan", "a\\\"b.pdf", R"(Content-Disposition: form-data; name="scan"; filename="a\\\"b.pdf")"},
      {"x\"; filename=\"y", "z.pdf",
       R"(Content-Disposition: form-data; name="x\"; filename=\"y"; filename="z.pdf")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    MultipartForm form("B");
    form.add_file(c.form_name, {.name = c.file_name, .reader = string_reader("1"), .content_type = "", .size = 1});
    auto body = drain(*form.open());
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(std::string(c.disposition) + "\r\n"), std::string::npos) << *body;
  }
}

TEST(MultipartForm, AFileMustDeliverExactlyItsDeclaredSize) {
  const struct {
    const char* name;
    std::string content;
    int64_t declared;
    const char* error;  // null: the content goes out whole
    const ErrorCode* code;
  } cases[] = {
      {"exact", std::string(10, 'a'), 10, nullptr, nullptr},
      {"one more", std::string(11, 'a'), 10, "размер файла для ФГИС не совпадает с заявленным", nullptr},
      {"one fewer", std::string(9, 'a'), 10, nullptr, &unexpected_end},
      {"unknown size", std::string(11, 'a'), 0, nullptr, nullptr},
      {"negative size", std::string(3, 'a'), -1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form("B");
    form.add_file("f", {.name = "f.bin", .reader = string_reader(c.content), .content_type = "", .size = c.declared});
    auto length = form.length();
    ASSERT_TRUE(length);
    EXPECT_EQ(length->has_value(), c.declared > 0);
    auto body = drain(*form.open(), 4);
    if (c.error || c.code) {
      ASSERT_FALSE(body);
      if (c.error) {
        EXPECT_EQ(body.error().message(), c.error);
      }
      if (c.code) {
        EXPECT_TRUE(body.error().is(*c.code));
      }
    } else {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_NE(body->find("\r\n\r\n" + c.content + "\r\n--B--\r\n"), std::string::npos);
      if (*length) {
        EXPECT_EQ(**length, body->size());
      }
    }
  }
}

TEST(MultipartForm, RefusesPartsThatWouldBreakTheForm) {
  const struct {
    const char* name;
    std::string field_name;
    std::string form_name;
    FormFile file;
    const char* error;
  } cases[] = {
      {"no file name", "", "f", {.name = "", .reader = string_reader("x"), .content_type = "", .size = 1},
       "некорректное имя файла для отправки"},
      {"no content", "", "f", {.name = "a.pdf", .reader = nullptr, .content_type = "", .size = 1},
       "некорректное имя файла для отправки"},
      {"line break in the file name", "", "f",
       {.name = "a\r\nX: y.pdf", .reader = string_reader("x"), .content_type = "", .size = 1},
       "некорректное имя файла для отправки"},
      {"line break in the form name", "", "f\n", {.name = "a.pdf", .reader = string_reader("x"), .content_type = "", .size = 1},
       "некорректное имя файла для отправки"},
      {"type without subtype", "", "f", {.name = "a.pdf", .reader = string_reader("x"), .content_type = "text", .size = 1},
       "некорректный формат файла для отправки"},
      {"type with a line break", "", "f",
       {.name = "a.pdf", .reader = string_reader("x"), .content_type = "text/plain\r\nX-A: 1", .size = 1},
       "некорректный формат файла для отправки"},
      {"parameter without value", "", "f",
       {.name = "a.pdf", .reader = string_reader("x"), .content_type = "text/plain; charset", .size = 1},
       "некорректный формат файла для отправки"},
      {"line break in a field name", "a\r\nb", "f", {.name = "a.pdf", .reader = string_reader("x"), .content_type = "", .size = 1},
       "не удалось подготовить форму ФГИС"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form;
    if (!c.field_name.empty()) form.add_field(c.field_name, "v");
    form.add_file(c.form_name, c.file);
    auto length = form.length();
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().message(), c.error);
    auto reader = form.open();
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), c.error);
  }

  // Well-formed types with parameters pass as given.
  MultipartForm form("B");
  form.add_file("f", {.name = "a", .reader = string_reader("x"), .content_type = R"(text/plain; charset="utf-8"; q=1)", .size = 1});
  auto body = drain(*form.open());
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("Content-Type: text/plain; charset=\"utf-8\"; q=1\r\n"), std::string::npos);
}

TEST(MultipartForm, ALengthPastTheLargestSignedValueIsRefused) {
  constexpr int64_t half = std::numeric_limits<int64_t>::max() / 2;
  MultipartForm form;
  form.add_file("a", {.name = "a.pdf", .reader = string_reader(""), .content_type = "", .size = half});
  form.add_file("b", {.name = "b.pdf", .reader = string_reader(""), .content_type = "", .size = half});
  auto length = form.length();
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().message(), "размер формы ФГИС превышает допустимый предел");
}

TEST(MultipartForm, TypesByExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"scan.PDF", "application/pdf"},
      {"photo.jpeg", "image/jpeg"},
      {"act.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"protocol.xml.p7s", "application/pkcs7-signature"},
      // Bare types, as the exchange records name them: no charset parameter.
      {"protocol.xml", "text/xml"},
      {"notes.TXT", "text/plain"},
      {"archive.tar.gz", "application/gzip"},
      {"archive.tar.bz2", "application/octet-stream"},
      {"folder.pdf/file", "application/octet-stream"},
      {"folder.pdf\\file", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_name(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace orvane::net
