// Inspection of protocol packages: every malformed package is built by the
// generator in tests/support and must be refused with exactly its text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "storage/archive/package.h"
#include "base/crypto.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace orvane::archive {
namespace {

using testing::PackagePlan;
using testing::ZipEntryPlan;

// The sample package lists protocol.pdf at index 0, scans/page1.jpg at 1 and
// signatures/protocol.pdf.sig at 2, and the rows of kCases pick files by those numbers. The
// manifest must already hold a "files" array, because the result of find is used without a check.
// The reference points into that array, so take it anew after adding a file.
json::Value& file(PackagePlan& p, size_t i) { return p.manifest.find("files")->as_array().at(i); }

// Finds an entry by its stored name and returns the first match, or null when there is none.
// Callers use the pointer unchecked, so a row that renames an entry has to look it up by the new
// name afterwards. The pointer leads into p.zip.entries and should not be kept while entries are
// added or erased.
ZipEntryPlan* entry(PackagePlan& p, std::string_view name) {
  for (auto& e : p.zip.entries)
    if (e.name == name) return &e;
  return nullptr;
}

// A package of `docs` one-byte documents.
PackagePlan many_documents(size_t docs) {
  // Built from nothing rather than from the sample, so the number of files is exactly `docs`. The
  // empty files array is set before the loop, which keeps the key present even for zero documents.
  // The paths run d/0, d/1 and so on, all different, so a refusal comes from the count and not
  // from a repeated path.
  PackagePlan p;
  p.manifest.set("number", "1");
  p.manifest.set("title", "t");
  p.manifest.set("version", 1);
  p.manifest.set("files", json::Array{});
  for (size_t i = 0; i < docs; ++i) testing::add_document(p, "d/" + std::to_string(i), "x");
  return p;
}

// inspectPackage takes a path, so the fixture turns plans into real files. GoogleTest builds a new
// fixture for each test, which gives every test its own folder and a counter that starts again at
// zero.
class PackageTest : public ::testing::Test {
 protected:
  // The counter goes up before it is used, so the first file is p1.zip and a second package in the
  // same test does not overwrite it. The stream is a temporary: it is flushed and closed at the
  // end of its statement, before the path is handed to a reader.
  std::filesystem::path write(const std::string& bytes) {
    const auto path = dir_ / ("p" + std::to_string(++n_) + ".zip");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The plan is taken as const and built at the call, so a test can change it afterwards and
  // inspect it again.
  Result<Inspection> inspect(const PackagePlan& p) { return inspectPackage(write(testing::build_package(p))); }

  testing::TempDir dir_{"package"};
  int n_ = 0;
};

// Inspection is expected to sort the files by path and to put checksums in lower case, so that
// neither the order nor the letter case of a manifest affects the digest.
TEST_F(PackageTest, SamplePackagePassesNormalised) {
  PackagePlan p = testing::sample_package();
  // Files out of order, the protocol's checksum in upper case.
  auto& files = p.manifest.find("files")->as_array();
  // After the swap the order is signature, scan, protocol, so index 2 is now protocol.pdf and the
  // next lines change its checksum.
  std::swap(files[0], files[2]);
  std::string& sum = files[2].find("sha256")->as_string();
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto r = inspect(p);
  ASSERT_TRUE(r) << r.error().message();
  // An ASSERT, because the lines below index the three files and would read past the end of a
  // shorter list.
  ASSERT_EQ(r->manifest.files.size(), 3u);
  EXPECT_EQ(r->manifest.files[0].path, "protocol.pdf");
  // The checksum was sent in upper case and is compared with the lower-case output of sha256_hex,
  // which shows that it was rewritten and not merely accepted.
  EXPECT_EQ(r->manifest.files[0].sha256, crypto::sha256_hex("%PDF-1.7 protocol body"));
  EXPECT_EQ(r->manifest.files[1].path, "scans/page1.jpg");
  EXPECT_EQ(r->manifest.files[2].signs, "protocol.pdf");
  EXPECT_EQ(r->manifest.protocol_fields.at(0).value, "2026-12-01");
  // The same digest as the package written in order with lower-case sums.
  const auto plain = inspect(testing::sample_package());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(r->digest, plain->digest);
  // The digest of an inspection is the one manifestDigest gives for the normalised manifest, so it
  // can be computed again later without the ZIP.
  EXPECT_EQ(r->digest, manifestDigest(plain->manifest));
}

// Pins the exact bytes that are hashed: key order, absence of spaces, escaping and which empty
// members are left out. A change in any of these changes the digest of an unchanged package.
TEST_F(PackageTest, DigestIsTheHashOfTheCompactManifest) {
  Manifest m;
  m.number = "№1 <a&b>";
  // Here the escape makes the real character U+2028. In the raw strings below the same six
  // characters stay as text, which is the escaped form the JSON has to contain.
  m.title = "T\u2028";
  m.version = 3;
  m.files.push_back({.path = "a.pdf", .sha256 = std::string(64, 'a')});
  m.files.push_back({.path = "a.sig", .sha256 = std::string(64, 'b'), .kind = "signature", .signs = "a.pdf"});
  m.source_id = 42;
  m.act_present = false;
  // For a.pdf the empty kind and signs are not written at all, while a.sig has both. actPresent is
  // set to false and still appears: presence decides, not the value.
  const std::string expected =
      R"({"number":"№1 \u003ca\u0026b\u003e","title":"T\u2028","version":3,"files":[)"
      R"({"path":"a.pdf","sha256":")" + std::string(64, 'a') + R"("},)"
      R"({"path":"a.sig","sha256":")" + std::string(64, 'b') + R"(","kind":"signature","signs":"a.pdf"}],)"
      R"("sourceId":42,"actPresent":false})";
  EXPECT_EQ(manifestDigest(m), crypto::sha256_hex(expected));
  // protocolFields appear only when there are some, sourceId and actPresent
  // only when present.
  m.source_id.reset();
  m.act_present.reset();
  // Drops the signature and leaves a.pdf alone, so the second text has one file.
  m.files.resize(1);
  // The empty label and group are expected in the output, unlike an empty kind or signs of a file.
  m.protocol_fields.push_back({.key = "pdate", .label = "", .group = "", .value = "2026-01-02"});
  const std::string second =
      R"({"number":"№1 \u003ca\u0026b\u003e","title":"T\u2028","version":3,"files":[)"
      R"({"path":"a.pdf","sha256":")" + std::string(64, 'a') + R"("}],)"
      R"("protocolFields":[{"key":"pdate","label":"","group":"","value":"2026-01-02"}]})";
  EXPECT_EQ(manifestDigest(m), crypto::sha256_hex(second));
}

TEST_F(PackageTest, LocalSignatureRecordsRoundTripThroughJson) {
  // Fills the members that describe a locally made signature. The time carries half a second to
  // show that fractions survive: 1765000000500 ms is 2025-12-06 05:46:40 UTC plus 500 ms.
  Document d{.path = "a.sig", .sha256 = std::string(64, 'c'), .kind = "signature", .signs = "a.pdf",
             .local = true, .signed_at = SysTime(std::chrono::milliseconds(1765000000500)),
             .signed_by = "Иванов", .thumbprint = std::string(40, 'A'), .format = "cades-x-long-type-1"};
  const json::Value v = to_json(d);
  // The fraction is written without trailing zeros, as .5 and not .500, and the members come in a
  // fixed order after signs.
  EXPECT_EQ(json::write(v), R"({"path":"a.sig","sha256":")" + std::string(64, 'c') +
                                R"(","kind":"signature","signs":"a.pdf","local":true,)"
                                R"("signedAt":"2025-12-06T05:46:40.5Z","signedBy":"Иванов","thumbprint":")" +
                                std::string(40, 'A') + R"(","format":"cades-x-long-type-1"})");
  const auto back = document_from_json(v);
  ASSERT_TRUE(back) << back.error().message();
  // Compares whole documents, so a member that is written but not read back, or read back with
  // less precision, fails here.
  EXPECT_EQ(*back, d);
}

// One way of bending the sample package and the answer expected for it. The name also becomes part
// of the test's name, see the generator at the instantiation.
struct Case {
  const char* name;
  // Receives a fresh sample package and changes it in place. Changes made here do not reach other
  // rows.
  std::function<void(PackagePlan&)> bend;
  std::string expected;  // empty: accepted
};

// The signature's path with the quotes that the messages put around it. It is a std::string so
// that a literal can be joined to it with +. kCases uses it while it is being initialised, so it
// must be defined above that table.
const std::string kSig = R"("signatures/protocol.pdf.sig")";

// The whole message is compared, so a row should break one rule, or break several knowing which is
// reported first. Messages show names escaped: a backslash is doubled, a line feed becomes \n, and
// bytes that are not UTF-8 become \x8f and the like; the raw strings hold those characters
// literally. The sample protocol is 22 bytes long, which is why 23 and 21 are used as declared
// sizes one byte off on either side.
const Case kCases[] = {
    {"explicit directory of a listed file", [](PackagePlan& p) { p.zip.entries.push_back({.name = "scans/"}); }, ""},
    {"directory with no listed file",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "empty/"}); },
     R"(в ZIP есть лишняя запись "empty/")"},
    {"extra file", [](PackagePlan& p) { p.zip.entries.push_back({.name = "extra.txt", .data = "x"}); },
     R"(в ZIP есть лишняя запись "extra.txt")"},
    {"file beside a directory of the same name",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "protocol.pdf/"}); },
     R"(некорректный или повторяющийся путь в ZIP "protocol.pdf/")"},
    {"duplicate name",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "protocol.pdf", .data = "again"}); },
     R"(некорректный или повторяющийся путь в ZIP "protocol.pdf")"},
    {"name with ..", [](PackagePlan& p) { p.zip.entries.push_back({.name = "a/../b", .data = "x"}); },
     R"(некорректный или повторяющийся путь в ZIP "a/../b")"},
    {"name with a backslash", [](PackagePlan& p) { p.zip.entries.push_back({.name = "a\\b", .data = "x"}); },
     R"(некорректный или повторяющийся путь в ZIP "a\\b")"},
    {"name with a colon", [](PackagePlan& p) { p.zip.entries.push_back({.name = "c:x", .data = "x"}); },
     R"(некорректный или повторяющийся путь в ZIP "c:x")"},
    {"name with a control character",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "a\nb", .data = "x"}); },
     R"(некорректный или повторяющийся путь в ZIP "a\nb")"},
    {"name beginning with a slash", [](PackagePlan& p) { p.zip.entries.push_back({.name = "/a", .data = "x"}); },
     R"(некорректный или повторяющийся путь в ZIP "/a")"},
    {"name with an empty element", [](PackagePlan& p) { p.zip.entries.push_back({.name = "a//b", .data = "x"}); },
     R"(некорректный или повторяющийся путь в ZIP "a//b")"},
    {"name in a legacy code page",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "\x8f\xe0\xae", .data = "x", .flags = 0}); },
     R"(некорректный или повторяющийся путь в ZIP "\x8f\xe0\xae")"},
    // The Unicode-path extra field does not rename the entry: the stored
    // name "other.pdf" stays, so the listed file is missing.
    {"unicode path field naming a listed file",
     [](PackagePlan& p) {
       // The rename comes first, so the next line must search for other.pdf; a lookup of the old
       // name would return null.
       entry(p, "protocol.pdf")->name = "other.pdf";
       entry(p, "other.pdf")->central_extra = testing::unicode_path_extra("other.pdf", "protocol.pdf");
     },
     R"(в ZIP отсутствует файл "protocol.pdf")"},
    {"directory with data",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "scans/", .data = "data", .method = 0}); },
     R"(каталог "scans/" в ZIP содержит данные)"},
    {"symbolic link",
     [](PackagePlan& p) {
       // For an entry made on Unix the upper 16 bits of the attributes hold the file mode. 0120777
       // is a symbolic link with mode 0777, and shifted by 16 it gives 0xA1FF0000. The next row
       // does the same with 010644, a named pipe.
       p.zip.entries.push_back({.name = "link", .data = "/etc/passwd", .method = 0, .attributes = 0120777u << 16});
     },
     R"(неподдерживаемый тип записи в ZIP "link")"},
    {"named pipe",
     [](PackagePlan& p) { p.zip.entries.push_back({.name = "fifo", .method = 0, .attributes = 010644u << 16}); },
     R"(неподдерживаемый тип записи в ZIP "fifo")"},
    {"MS-DOS directory attribute on a file name",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->made_by = 0x0014, entry(p, "protocol.pdf")->attributes = 0x10; },
     R"(неподдерживаемый тип записи в ZIP "protocol.pdf")"},
    {"MS-DOS maker with plain attributes",
     [](PackagePlan& p) {
       // The high byte of made_by names the system, and 0 there means MS-DOS, so the attributes
       // are DOS bits and not a Unix mode. 0x20 is the archive bit of an ordinary file, 0x10 the
       // directory bit. The package must pass although no Unix file type is given.
       for (auto& e : p.zip.entries) e.made_by = 0x0014, e.attributes = 0x20;
       p.zip.entries.push_back({.name = "scans/", .made_by = 0x0014, .attributes = 0x10});
     },
     ""},
    {"declared sizes past 4 GiB in total",
     [](PackagePlan& p) {
       // Each size is 3 GiB and fits in 32 bits, but the two make 6 GiB. A 32-bit sum would wrap
       // to 2 GiB and look acceptable. Neither entry is listed in the manifest, yet the size is
       // what gets reported, so the total is judged before extra entries are.
       p.zip.entries.push_back({.name = "big1", .method = 0, .declared_size = 3u << 30});
       p.zip.entries.push_back({.name = "big2", .method = 0, .declared_size = 3u << 30});
     },
     "допустимый размер распакованного ZIP превышен"},
    {"no manifest", [](PackagePlan& p) { p.with_manifest = false; }, "в ZIP отсутствует файл manifest.json"},
    {"manifest is a directory",
     [](PackagePlan& p) {
       // The real manifest has to go, otherwise the directory would clash with it as a repeated
       // path and give another message. A directory of that name counts as no manifest.
       p.with_manifest = false;
       p.zip.entries.push_back({.name = "manifest.json/"});
     },
     "в ZIP отсутствует файл manifest.json"},
    {"manifest declared over 1 MiB",
     [](PackagePlan& p) { p.manifest_declared_size = 1048577; },
     "слишком большой файл manifest.json"},
    {"manifest over 1 MiB",
     [](PackagePlan& p) { p.manifest.set("title", std::string(1048576, 'x')); },
     "слишком большой файл manifest.json"},
    {"manifest longer than declared",
     [](PackagePlan& p) { p.manifest_declared_size = 10; },
     "чтение manifest.json: размер файла не совпадает с заявленным"},
    {"manifest not JSON", [](PackagePlan& p) { p.manifest_text = "{"; },
     "чтение manifest.json: некорректный JSON: данные оборвались до конца значения"},
    {"second object after the manifest",
     [](PackagePlan& p) { p.manifest_text = json::write(p.manifest) + "\n{}"; },
     "лишние данные после manifest.json"},
    {"trailing white space after the manifest",
     [](PackagePlan& p) { p.manifest_text = json::write(p.manifest) + " \r\n\t"; }, ""},
    {"unknown top-level key", [](PackagePlan& p) { p.manifest.set("extra", 1); },
     R"(чтение manifest.json: неизвестный ключ "extra")"},
    {"unknown key of a file", [](PackagePlan& p) { file(p, 0).set("size", 3); },
     R"(чтение manifest.json: неизвестный ключ "size")"},
    {"unknown key of a protocol field",
     [](PackagePlan& p) { p.manifest.find("protocolFields")->as_array()[0].set("hint", ""); },
     R"(чтение manifest.json: неизвестный ключ "hint")"},
    {"version as text", [](PackagePlan& p) { p.manifest.set("version", "1"); },
     R"(чтение manifest.json: неверный тип значения "version")"},
    {"version 0", [](PackagePlan& p) { p.manifest.set("version", 0); },
     "в manifest.json обязательны номер, название, положительная версия и файлы"},
    {"title with a trailing space", [](PackagePlan& p) { p.manifest.set("title", "Протокол "); },
     "в manifest.json обязательны номер, название, положительная версия и файлы"},
    {"no number", [](PackagePlan& p) { p.manifest.erase("number"); },
     "в manifest.json обязательны номер, название, положительная версия и файлы"},
    {"sourceId 0", [](PackagePlan& p) { p.manifest.set("sourceId", 0); }, "sourceId в manifest.json должен быть положительным"},
    {"sourceId 7 and an act", [](PackagePlan& p) { p.manifest.set("sourceId", 7), p.manifest.set("actPresent", true); }, ""},
    {"repeated protocol field key",
     [](PackagePlan& p) {
       // The copy is identical to the first field, value included, and is still refused: a key may
       // appear once, whatever it holds.
       auto& fields = p.manifest.find("protocolFields")->as_array();
       fields.push_back(fields[0]);
     },
     R"(некорректный или повторяющийся ключ поля протокола "pdate")"},
    {"local signature flag", [](PackagePlan& p) { file(p, 2).set("local", true); },
     R"(входящий ZIP содержит локальные реквизиты подписи для )" + kSig},
    {"local signer", [](PackagePlan& p) { file(p, 2).set("signedBy", "Иванов"); },
     R"(входящий ZIP содержит локальные реквизиты подписи для )" + kSig},
    {"local signing time", [](PackagePlan& p) { file(p, 2).set("signedAt", "2026-01-01T00:00:00Z"); },
     R"(входящий ZIP содержит локальные реквизиты подписи для )" + kSig},
    {"manifest listing itself",
     [](PackagePlan& p) { file(p, 0).set("path", "manifest.json"); },
     R"(некорректный или повторяющийся путь в manifest.json: "manifest.json")"},
    {"manifest listing a path twice",
     [](PackagePlan& p) { file(p, 1).set("path", "protocol.pdf"); },
     R"(некорректный или повторяющийся путь в manifest.json: "protocol.pdf")"},
    {"manifest path ending with a slash",
     [](PackagePlan& p) { file(p, 1).set("path", "scans/"); },
     R"(некорректный или повторяющийся путь в manifest.json: "scans/")"},
    {"short checksum", [](PackagePlan& p) { file(p, 0).set("sha256", std::string(63, 'a')); },
     R"(некорректная контрольная сумма SHA-256 для "protocol.pdf")"},
    {"checksum not hexadecimal", [](PackagePlan& p) { file(p, 0).set("sha256", std::string(64, 'g')); },
     R"(некорректная контрольная сумма SHA-256 для "protocol.pdf")"},
    {"unknown kind", [](PackagePlan& p) { file(p, 1).set("kind", "photo"); },
     R"(неизвестный тип файла "scans/page1.jpg": "photo")"},
    {"signature signing itself", [](PackagePlan& p) { file(p, 2).set("signs", "signatures/protocol.pdf.sig"); },
     R"(подпись )" + kSig + R"( должна ссылаться на другой файл комплекта, не являющийся подписью)"},
    {"signature signing a missing file", [](PackagePlan& p) { file(p, 2).set("signs", "nothing.pdf"); },
     R"(подпись )" + kSig + R"( должна ссылаться на другой файл комплекта, не являющийся подписью)"},
    {"signature signing a signature",
     [](PackagePlan& p) { testing::add_document(p, "sig2", "CMS 2", "signature", "signatures/protocol.pdf.sig"); },
     R"(подпись "sig2" должна ссылаться на другой файл комплекта, не являющийся подписью)"},
    {"attachment with signs", [](PackagePlan& p) { testing::add_document(p, "att", "a", "attachment", "protocol.pdf"); },
     R"(связь с подписываемым файлом допустима только для подписи: "att")"},
    {"listed file missing", [](PackagePlan& p) { p.zip.entries.erase(p.zip.entries.begin()); },
     R"(в ZIP отсутствует файл "protocol.pdf")"},
    {"listed file is a directory",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->name = "protocol.pdf/", entry(p, "protocol.pdf/")->data = ""; },
     R"(в ZIP отсутствует файл "protocol.pdf")"},
    {"wrong checksum", [](PackagePlan& p) { entry(p, "protocol.pdf")->data = "%PDF-1.7 protocol bodY"; },
     R"(размер или контрольная сумма файла "protocol.pdf" не совпадают)"},
    {"deflated document shorter than declared",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->declared_size = 23; },
     R"(размер или контрольная сумма файла "protocol.pdf" не совпадают)"},
    {"deflated document longer than declared",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->declared_size = 21; },
     R"(размер или контрольная сумма файла "protocol.pdf" не совпадают)"},
    {"stored document longer than declared",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->method = 0, entry(p, "protocol.pdf")->declared_size = 5; },
     R"(размер или контрольная сумма файла "protocol.pdf" не совпадают)"},
    {"stored document shorter than declared",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->method = 0, entry(p, "protocol.pdf")->declared_size = 40; },
     R"(размер или контрольная сумма файла "protocol.pdf" не совпадают)"},
    {"damaged deflate stream",
     [](PackagePlan& p) { entry(p, "protocol.pdf")->raw_data = std::string("\xff\xff\xff\xff", 4); },
     R"(чтение "protocol.pdf": повреждённые сжатые данные)"},
    {"encrypted document", [](PackagePlan& p) { entry(p, "protocol.pdf")->flags |= 1; },
     R"(открытие "protocol.pdf": зашифрованные записи не поддерживаются)"},
    {"bzip2 document", [](PackagePlan& p) { entry(p, "protocol.pdf")->method = 12; },
     R"(открытие "protocol.pdf": метод сжатия 12 не поддерживается)"},
    {"file and folder of the same path",
     [](PackagePlan& p) {
       // Both documents are listed and have entries of their own, so each path is valid alone. The
       // conflict shows only when they are compared: docs is a file, and docs/a.pdf needs it to be
       // a folder.
       testing::add_document(p, "docs", "plain");
       testing::add_document(p, "docs/a.pdf", "inside");
     },
     R"(путь "docs" используется как файл и каталог)"},
};

// PackageTest already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PackageCases : public PackageTest, public ::testing::WithParamInterface<Case> {};

// Runs once for each row of kCases and starts from an untouched sample, so the order of the rows
// does not matter.
TEST_P(PackageCases, GiveExactlyTheirText) {
  PackagePlan p = testing::sample_package();
  GetParam().bend(p);
  const auto r = inspect(p);
  if (GetParam().expected.empty()) {
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(r) << r.error().message();
  } else {
    // Has to be an ASSERT: the next line reads the error, which an accepted package does not have.
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().message(), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest allows only letters, digits and underscores here and needs
                           // the names to be unique. Other characters become underscores, so
                           // "sourceId 0" turns into sourceId_0, and two case names that differ
                           // only in punctuation would collide.
                           std::string n;
                           for (const char* c = info.param.name; *c; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

// Checks the largest permitted counts and the first refused ones, for entries in the ZIP and for
// files in the manifest, which are limited separately.
TEST_F(PackageTest, EntryAndFileLimitsHoldExactly) {
  // 10,001 entries: the manifest and 10,000 documents.
  const auto full = inspect(many_documents(10000));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->manifest.files.size(), 10000u);

  // ASSERT_FALSE returns from this lambda alone, so after a wrongly accepted package the remaining
  // checks of the test still run.
  auto refuse = [&](const PackagePlan& p, const std::string& text) {
    const auto r = inspect(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  };
  // With the manifest this makes 10,002 entries, one more than the package accepted above.
  refuse(many_documents(10001), "в ZIP слишком много записей");

  // 10,001 files in a manifest whose package holds fewer entries.
  PackagePlan listed = many_documents(10001);
  // Ten documents and the manifest are left, far below the entry limit, so it is the manifest's
  // own list that is refused. The count is reported ahead of the 9,991 files that have no entry.
  listed.zip.entries.resize(10);
  refuse(listed, "в manifest.json указано слишком много файлов");

  // The count of a ZIP64 end record is judged before any entry is read, so a
  // claim of 2^40 entries costs nothing.
  PackagePlan claims = testing::sample_package();
  // The cast comes before the shift because 1 << 40 would overflow an int.
  claims.zip.claimed_count = uint64_t{1} << 40;
  refuse(claims, "в ZIP слишком много записей");
  PackagePlan zip64 = many_documents(10000);
  // The ZIP64 end record as such is no reason to refuse: with a true count of 10,001 entries the
  // package passes.
  zip64.zip.zip64_end = true;
  EXPECT_TRUE(inspect(zip64));
}

// Three files that cannot be opened as ZIP. Where the reason after the prefix may vary, only the
// prefix is checked.
TEST_F(PackageTest, FilesThatAreNoZipFailAtOpening) {
  const auto missing = inspectPackage(dir_ / "absent.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("открытие ZIP: ")) << missing.error().message();
  const auto text = inspectPackage(write("just some text, no archive at all"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "открытие ZIP: файл не является архивом ZIP");
  // A truncated archive whose end record points past its directory.
  std::string bytes = testing::build_package(testing::sample_package());
  // An end record without a comment is 22 bytes long. Starting 40 bytes from the end and removing
  // 18 takes the tail of the central directory and leaves exactly those 22 bytes, so the record is
  // found but no longer agrees with what precedes it.
  bytes.erase(bytes.size() - 40, 18);
  const auto cut = inspectPackage(write(bytes));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("открытие ZIP: ")) << cut.error().message();
}

TEST(TextRules, PackagePathsAndManifestTexts) {
  // Dots are refused only when they make up a whole path element, so "..a", "a.." and ".hidden"
  // are ordinary names. Spaces and Cyrillic letters are allowed.
  for (const char* good : {"a", "a.pdf", "docs/a b.pdf", "Протокол/скан 1.jpg", "..a", "a..", ".hidden"})
    EXPECT_TRUE(validPackagePath(good)) << good;
  // Besides empty and dot elements these cover DEL (0x7f), the control character U+0085, written
  // as c2 85 in UTF-8, and a byte that is not UTF-8 at all.
  for (const char* bad : {"", ".", "..", "a/..", "./a", "a/./b", "/a", "a/", "a//b", "a\\b", "c:", "a\tb",
                          "a\x7f", "a\xc2\x85", "\xff"})
    EXPECT_FALSE(validPackagePath(bad)) << bad;
  for (const char* good : {"x", "П-1", "a  b", "\xe2\x80\x8b"})  // U+200B is no white space
    EXPECT_TRUE(validManifestText(good)) << good;
  // White space at either end is refused beyond ASCII too: c2 a0 is the no-break space U+00A0 and
  // e3 80 80 the ideographic space U+3000. Control characters are refused anywhere in the text.
  for (const char* bad : {"", " a", "a ", "\xc2\xa0x", "x\xe3\x80\x80", "a\nb", "a\x1f", "a\xc2\x9f"})
    EXPECT_FALSE(validManifestText(bad)) << bad;
  // The bound counts characters, not bytes: the name has 6 letters but takes 12 bytes in UTF-8. An
  // empty text is refused whatever the bound.
  EXPECT_TRUE(validBoundedText("Иванов", 6));
  EXPECT_FALSE(validBoundedText("Иванов", 5));
  EXPECT_FALSE(validBoundedText("", 5));
  EXPECT_FALSE(validBoundedText("a\rb", 5));
}

}  // namespace
}  // namespace orvane::archive

namespace orvane::archive {
namespace {

// Writes the fuzz target's seeds: run by hand with
// --gtest_also_run_disabled_tests --gtest_filter=*FuzzSeeds* when the
// generator learns a new kind of package.
TEST(FuzzSeeds, DISABLED_Write) {
  // The seeds are written into the source tree, where the fuzz target's corpus lives, and not into
  // a temporary folder.
  const std::filesystem::path dir = std::filesystem::path(ORVANE_SOURCE_DIR) / "fuzz/corpus/inspect_package";
  std::filesystem::create_directories(dir);
  // Opening the stream truncates an existing file, so a repeated run replaces the seeds of the
  // same name.
  auto put = [&](const char* name, const PackagePlan& p) {
    std::ofstream(dir / name, std::ios::binary) << testing::build_package(p);
  };
  PackagePlan p = testing::sample_package();
  // Makes the scan 200 bytes long. Its checksum in the manifest has to be recomputed on the next
  // line, or the seeds derived from p would carry a wrong sum besides their own peculiarity.
  p.zip.entries[1].data.resize(200, 'j');
  p.manifest.find("files")->as_array()[1].set("sha256", crypto::sha256_hex(p.zip.entries[1].data));
  put("sample.zip", p);
  // Each seed below starts from a copy of p, so its changes do not leak into the next one.
  PackagePlan dir_entry = p;
  dir_entry.zip.entries.push_back({.name = "scans/"});
  dir_entry.zip.zip64_end = true;
  put("directory_zip64.zip", dir_entry);
  PackagePlan link = p;
  link.zip.entries.push_back({.name = "link", .data = "/etc", .method = 0, .attributes = 0120777u << 16});
  put("symlink.zip", link);
  PackagePlan dup = p;
  dup.zip.entries.push_back({.name = "protocol.pdf/"});
  put("duplicate.zip", dup);
  PackagePlan sig = p;
  testing::add_document(sig, "sig2", "CMS 2", "signature", "signatures/protocol.pdf.sig");
  put("signature_of_signature.zip", sig);
  PackagePlan trailing = p;
  // The second object follows with nothing between, while the row in kCases puts a line feed
  // there.
  trailing.manifest_text = json::write(p.manifest) + "{}";
  put("trailing.zip", trailing);
  PackagePlan lying = p;
  // Entry 0 is the protocol, whose 22 bytes are declared as 3.
  lying.zip.entries[0].declared_size = 3;
  put("short_declared.zip", lying);
  PackagePlan unicode = p;
  // The reverse of the row in kCases: here the stored name is the listed one and the extra field
  // gives a different name.
  unicode.zip.entries[0].central_extra = testing::unicode_path_extra("protocol.pdf", "other.pdf");
  put("unicode_path.zip", unicode);
}

}  // namespace
}  // namespace orvane::archive
