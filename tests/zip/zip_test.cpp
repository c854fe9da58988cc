// The ZIP layer: what the writer produces is checked by libzip's own full
// reading (with its CRC checks) and by our reader; the reader's guards are
// checked on archives built byte by byte in tests/support.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <random>

#include "base/crypto.h"
#include "base/files.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace orvane::zip {
namespace {

// Tests the writer and the reader against each other and against libzip. An archive comes either
// from write(), which runs a fill callback over the project's Writer, or from a ZipPlan turned
// into bytes and put on disk. Reader::open then parses it under an entry limit, and the tests
// compare entries, contents or error messages. Helpers that return a value record failures with
// EXPECT and hand back something empty, because GoogleTest's ASSERT macros need a void function.
// random_text is seeded, so a failing run repeats with the same bytes.
std::string random_text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Half random, half repetitive, so that deflate has work of both kinds.
  for (size_t i = 0; i < n; ++i) s[i] = i % 2048 < 1024 ? static_cast<char>(gen()) : static_cast<char>('a' + i % 7);
  return s;
}

// Binary mode keeps line ends untouched, since a translated byte would change the hash taken of
// the result. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the archive as libzip reads it in full, CRC checked; with
// `consistent`, local headers must also agree with the central directory.
std::map<std::string, std::string> read_with_libzip(const std::filesystem::path& p, bool consistent = true) {
  // Keyed by name, so two entries with one name would count once: the tests' size checks count
  // distinct names.
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), (consistent ? ZIP_CHECKCONS : 0) | ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  if (z == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag returns the name's bytes without conversion, so a Cyrillic name can be looked
    // up by the same literal that was written.
    std::string name = zip_get_name(z, i, ZIP_FL_ENC_RAW);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_NE(f, nullptr) << name;
    if (f == nullptr) continue;
    std::string data;
    char buf[65536];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, got);
    // zip_fread gives 0 at the end and -1 on an error, and a wrong CRC shows up as such an error,
    // so this line is where the CRC check takes effect.
    EXPECT_EQ(got, 0) << name << ": " << zip_error_strerror(zip_file_get_error(f));
    zip_fclose(f);
    out[name] = std::move(data);
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  return out;
}

// The cap of 1 TiB is far above the entries read here, so what bounds the result is the reader
// itself. A failure is recorded and gives an empty string, and the test goes on.
std::string read_entry(const Reader& r, size_t i) {
  auto s = r.open_entry(i);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return {};
  auto data = read_capped(*s, uint64_t{1} << 40);
  EXPECT_TRUE(data) << data.error().message();
  return data ? *data : std::string();
}

class ZipTest : public ::testing::Test {
 protected:
  // Writes an archive through `fill` with a writer limited to `max`.
  Result<std::string> write(const std::filesystem::path& path, const std::function<Result<void>(Writer&)>& fill,
                            uint64_t max = uint64_t{1} << 40, int level = 6) {
    // A failure of create_zip leaves write() here, so the size check below runs only for a
    // finished archive.
    const Written w = ORVANE_TRY(create_zip(path, max, fill, level));
    EXPECT_EQ(w.size, std::filesystem::file_size(path));
    return w.sha256;
  }

  testing::TempDir dir_{"zip"};
};

TEST_F(ZipTest, WrittenArchiveReadsBackWholeAndHashed) {
  const std::string big = random_text(3 << 20, 1), stored = random_text(100000, 2);
  const auto path = dir_ / "out.zip";
  const auto digest = write(path, [&](Writer& w) -> Result<void> {
    ORVANE_TRY(w.add("manifest.json", R"({"number":"1"})"));
    ORVANE_TRY(w.add_directory("docs/"));
    // No method is given, and the entry is expected to come back deflated. The pieces grow as 1,
    // 4, 13, 40 and so on; thirteen of them cover 1195735 bytes, and substr cuts the fourteenth to
    // the 1949993 that remain of 3 MiB.
    ORVANE_TRY(w.begin("docs/big.bin"));
    // Pieces of uneven size, one of them empty.
    for (size_t at = 0, n = 1; at < big.size(); at += n, n = n * 3 + 1)
      ORVANE_TRY(w.write(std::string_view(big).substr(at, n)));
    ORVANE_TRY(w.write(""));
    ORVANE_TRY(w.end());
    ORVANE_TRY(w.begin("Протокол.pdf", kStored));
    ORVANE_TRY(w.write(stored));
    ORVANE_TRY(w.end());
    ORVANE_TRY(w.add("empty", "", kStored));
    return ok();
  });
  ASSERT_TRUE(digest) << digest.error().message();
  // The digest must match the file as it finally stands, so a byte changed after it was hashed
  // would show here.
  EXPECT_EQ(*digest, crypto::sha256_hex(slurp(path)));

  const auto by_libzip = read_with_libzip(path);
  // Five includes the docs/ directory, which libzip lists as an entry with no data.
  EXPECT_EQ(by_libzip.size(), 5u);
  EXPECT_EQ(by_libzip.at("docs/big.bin"), big);
  EXPECT_EQ(by_libzip.at("Протокол.pdf"), stored);
  EXPECT_EQ(by_libzip.at("manifest.json"), R"({"number":"1"})");
  EXPECT_EQ(by_libzip.at("empty"), "");

  auto r = Reader::open(path, 10);
  ASSERT_TRUE(r) << r.error().message();
  const auto& e = r->entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[1].name, "docs/");
  EXPECT_EQ(e[1].type, EntryType::directory);
  EXPECT_EQ(e[2].type, EntryType::file);
  EXPECT_EQ(e[2].method, kDeflated);
  // Holds because half of big is a repeating pattern; purely random bytes would not shrink.
  EXPECT_LT(e[2].compressed_size, e[2].size);
  EXPECT_EQ(read_entry(*r, 2), big);
  EXPECT_EQ(read_entry(*r, 3), stored);
}

TEST_F(ZipTest, WriterRefusesToPassItsLimitAndRepeatedNames) {
  const auto path = dir_ / "capped.zip";
  // Stored data cannot shrink, so 5000 bytes are sure to pass the limit of 4096. The entry is
  // never ended: the refusal has to come without that.
  const auto capped = write(path, [&](Writer& w) -> Result<void> {
    ORVANE_TRY(w.begin("a", kStored));
    return w.write(random_text(5000, 3));
  }, 4096);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().is(too_large)) << capped.error().message();
  // A failed write must leave no partial archive under the target name.
  EXPECT_FALSE(std::filesystem::exists(path));

  // The same path serves again, as the capped attempt left nothing there. Both adds are valid by
  // themselves; the second fails for its name alone.
  const auto twice = write(path, [&](Writer& w) -> Result<void> {
    ORVANE_TRY(w.add("a/b", "1"));
    return w.add("a/b", "2");
  });
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), R"(повторяющееся или слишком длинное имя в ZIP "a/b")");
}

TEST_F(ZipTest, RawCopyKeepsEntriesByteForByte) {
  // Sources of both kinds: headers with real sizes (built by hand) and
  // streamed entries with data descriptors (our writer).
  testing::ZipPlan plan;
  plan.entries.push_back({.name = "kept.pdf", .data = random_text(70000, 4)});
  plan.entries.push_back({.name = "dropped", .data = "x"});
  plan.entries.push_back({.name = "stored.txt", .data = "plain", .method = 0,
                          .central_extra = testing::unicode_path_extra("stored.txt", "other")});
  const auto built = dir_ / "built.zip";
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before Reader::open looks at it.
  std::ofstream(built, std::ios::binary) << testing::build_zip(plan);
  const auto streamed = dir_ / "streamed.zip";
  ASSERT_TRUE(write(streamed, [&](Writer& w) -> Result<void> {
    ORVANE_TRY(w.begin("streamed.bin"));
    ORVANE_TRY(w.write(random_text(200000, 5)));
    return w.end();
  }));
  auto a = Reader::open(built, 10);
  auto b = Reader::open(streamed, 10);
  ASSERT_TRUE(a && b);

  const auto out = dir_ / "projected.zip";
  // The copies come from two readers and in another order than in their sources, and "dropped" is
  // left out, so local header offsets have to be worked out anew.
  ASSERT_TRUE(write(out, [&](Writer& w) -> Result<void> {
    ORVANE_TRY(w.add("manifest.json", "{}"));
    ORVANE_TRY(w.copy_raw(*b, 0));
    ORVANE_TRY(w.copy_raw(*a, 2));
    return w.copy_raw(*a, 0);
  }));

  // Collects the bytes copy_raw hands to its callback, without inflating them, so that compressed
  // forms can be compared.
  auto raw = [](const Reader& r, size_t i) {
    std::string bytes;
    EXPECT_TRUE(r.copy_raw(i, [&](std::string_view s) { bytes.append(s); return ok(); }));
    return bytes;
  };
  auto c = Reader::open(out, 10);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->entries().size(), 4u);
  // Must list the sources in the order of the copy_raw calls above. The copy of sources[i] is
  // entry i + 1, because manifest.json takes place 0.
  const std::pair<const Reader*, size_t> sources[] = {{&*b, 0}, {&*a, 2}, {&*a, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const Entry& copy = c->entries()[i + 1];
    const Entry& orig = sources[i].first->entries()[sources[i].second];
    EXPECT_EQ(raw(*c, i + 1), raw(*sources[i].first, sources[i].second)) << orig.name;
    // The central record differs in the local header's offset alone.
    std::string expected = orig.central_record;
    // Bytes 42 to 45 hold that offset. Taking them from the copy makes the comparison cover the
    // rest of the record, extra fields included.
    expected.replace(42, 4, copy.central_record.substr(42, 4));
    EXPECT_EQ(copy.central_record, expected) << orig.name;
    EXPECT_EQ(read_entry(*c, i + 1), read_entry(*sources[i].first, sources[i].second));
  }
  // The Unicode-path field of stored.txt is only in its central record, as
  // in its source, which libzip's consistency check holds against it.
  const auto by_libzip = read_with_libzip(out, false);
  EXPECT_EQ(by_libzip.size(), 4u);
  EXPECT_EQ(by_libzip.at("kept.pdf"), plan.entries[0].data);
}

TEST_F(ZipTest, Zip64ForManyEntries) {
  const auto path = dir_ / "many.zip";
  // The plain end record counts entries in 16 bits, up to 65535, so 70000 cannot be expressed
  // without ZIP64.
  constexpr size_t kCount = 70000;
  ASSERT_TRUE(write(path, [&](Writer& w) -> Result<void> {
    for (size_t i = 0; i < kCount; ++i) ORVANE_TRY(w.add(std::to_string(i), std::to_string(i * 7), kStored));
    return ok();
  }));
  int err = 0;
  // Opened directly and not through read_with_libzip, which would also read the contents of 70000
  // entries.
  zip_t* z = zip_open(path.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(kCount));
  zip_discard(z);

  // The limit is inclusive: 70000 entries pass a limit of 70000 and are refused at 69999. The last
  // entry, "69999", must read as 489993.
  auto r = Reader::open(path, kCount);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_entry(*r, kCount - 1), std::to_string((kCount - 1) * 7));
  const auto over = Reader::open(path, kCount - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(too_many_entries));
}

// An entry past 4 GiB needs ZIP64 sizes in its descriptor and central
// record; zeros deflate to a few megabytes, so the file stays small.
TEST_F(ZipTest, Zip64ForAnEntryPast4GiB) {
  const auto path = dir_ / "large.zip";
  constexpr uint64_t kSize = (uint64_t{4} << 30) + 12345;
  const std::string zeros(8 << 20, '\0');
  ASSERT_TRUE(write(path, [&](Writer& w) -> Result<void> {
    ORVANE_TRY(w.add("first", "1"));
    ORVANE_TRY(w.begin("zeros"));
    // Sends 512 full pieces of 8 MiB and then one of 12345 bytes, so the entry never has to be
    // held in memory whole.
    for (uint64_t left = kSize; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      ORVANE_TRY(w.write(std::string_view(zeros).substr(0, n)));
      left -= n;
    }
    ORVANE_TRY(w.end());
    return w.add("last", "2");
  }, uint64_t{1} << 40, 1));

  auto r = Reader::open(path, 10);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->entries()[1].size, kSize);
  EXPECT_TRUE(r->entries()[1].zip64());
  // Reading the entry after the large one shows that its offset is still found correctly.
  EXPECT_EQ(read_entry(*r, 2), "2");

  // libzip inflates all of it and checks its CRC.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  zip_file_t* f = zip_fopen(z, "zeros", 0);
  ASSERT_NE(f, nullptr);
  // One buffer is reused and only the length is summed; read_with_libzip would gather more than 4
  // GiB in a string.
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  zip_int64_t got;
  while ((got = zip_fread(f, buf.data(), buf.size())) > 0) total += got;
  EXPECT_EQ(got, 0) << zip_error_strerror(zip_file_get_error(f));
  EXPECT_EQ(total, kSize);
  zip_fclose(f);
  zip_discard(z);
}

TEST_F(ZipTest, ReadingStopsOneBytePastTheDeclaredSize) {
  testing::ZipPlan plan;
  plan.entries.push_back({.name = "long", .data = std::string(1 << 20, 'z'), .declared_size = 10});
  plan.entries.push_back({.name = "short", .data = "abc", .declared_size = 1000});
  const auto path = dir_ / "lying.zip";
  std::ofstream(path, std::ios::binary) << testing::build_zip(plan);
  auto r = Reader::open(path, 10);
  ASSERT_TRUE(r) << r.error().message();
  // Of 1 MiB of data declared as 10 bytes, 11 come out: the extra byte lets a caller notice the
  // excess without inflating the rest.
  EXPECT_EQ(read_entry(*r, 0), std::string(11, 'z'));
  // Data shorter than declared ends without an error, so a caller that cares has to compare the
  // lengths.
  EXPECT_EQ(read_entry(*r, 1), "abc");
}

TEST_F(ZipTest, EntryTypesFromTheAttributesOfEachMaker) {
  // The high byte of made_by names the maker's system: 0x03 in the unix rows, 0x13 in the macos
  // row, 0x00 in the dos rows. Unix makers keep the file mode in the upper 16 bits of the
  // attributes, hence the shifts.
  struct Case {
    const char* name;
    uint16_t made_by;
    uint32_t attributes;
    EntryType type;
  };
  // The attributes and the trailing slash have to agree: a directory mode without a slash and a
  // regular file mode with one both give other. Where the attributes do not settle it, the name
  // does: unix-no-mode has zero upper bits and is a file, and dos-plain-dir/ has attributes 0 and
  // is a directory.
  const Case cases[] = {
      {"unix-file", 0x0314, 0100644u << 16, EntryType::file},
      {"unix-dir/", 0x0314, 040755u << 16, EntryType::directory},
      {"unix-link", 0x0314, 0120777u << 16, EntryType::other},
      {"unix-device", 0x0314, 020644u << 16, EntryType::other},
      {"unix-socket", 0x0314, 0140644u << 16, EntryType::other},
      {"unix-dir-without-slash", 0x0314, 040755u << 16, EntryType::other},
      {"unix-file-with-slash/", 0x0314, 0100644u << 16, EntryType::other},
      {"unix-no-mode", 0x0314, 0x20, EntryType::file},
      {"macos-link", 0x1314, 0120777u << 16, EntryType::other},
      {"dos-file", 0x0014, 0x20, EntryType::file},
      {"dos-dir/", 0x0014, 0x10, EntryType::directory},
      {"dos-dir-without-slash", 0x0014, 0x10, EntryType::other},
      {"dos-plain-dir/", 0x0014, 0, EntryType::directory},
      // An MS-DOS maker's upper half means nothing.
      {"dos-upper-half", 0x0014, 0120777u << 16, EntryType::file},
  };
  testing::ZipPlan plan;
  for (const Case& c : cases)
    plan.entries.push_back({.name = c.name, .method = 0, .made_by = c.made_by, .attributes = c.attributes});
  const auto path = dir_ / "types.zip";
  std::ofstream(path, std::ios::binary) << testing::build_zip(plan);
  auto r = Reader::open(path, 100);
  ASSERT_TRUE(r) << r.error().message();
  // Relies on the reader keeping the order of the plan, so that entry i belongs to cases[i].
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r->entries()[i].type, cases[i].type) << cases[i].name;
}


TEST_F(ZipTest, DamagedDirectoriesAreRefusedBeforeLibzipSeesThem) {
  testing::ZipPlan plan;
  plan.entries.push_back({.name = "a", .data = "1"});
  plan.entries.push_back({.name = "b", .data = "2"});
  const std::string good = testing::build_zip(plan);
  // An end record without a comment is 22 bytes long, so it starts that far from the end. The
  // offsets below count from here: 4 for the disk number, 8 for the two entry counts, 16 for the
  // directory's offset.
  const size_t end = good.size() - 22;  // the end record
  // Overwrites as many bytes as it is given, so nothing after them moves. Values with zero bytes
  // need std::string with a length, as a bare literal would stop at the first zero.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"empty file", "", "файл не является архивом ZIP"},
      {"no end record", good.substr(0, end), "файл не является архивом ZIP"},
      // Three records cannot fit in a directory that holds two.
      {"more entries than the directory holds", with(end + 8, std::string("\x09\x00\x09\x00", 4)),
       "архив ZIP повреждён"},
      {"directory past the end record", with(end + 16, std::string("\xff\x00\x00\x00", 4)), "архив ZIP повреждён"},
      {"broken central signature", with(good.find("PK\x01\x02"), "XX"), "архив ZIP повреждён"},
      {"a second disk", with(end + 4, std::string("\x01\x00", 2)), "архив ZIP повреждён"},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / "damaged.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    // The limit of 100 is above even the false count of nine, so no refusal here comes from the
    // entry limit.
    const auto r = Reader::open(path, 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvane::zip
