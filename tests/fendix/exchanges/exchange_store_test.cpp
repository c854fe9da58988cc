// The exchange store: what support can open and nobody else, what a file on
// disk holds once protected, and what pruning keeps of the history.
#include "fendix/exchanges/exchange_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using orvane::testing::put_file;

constexpr uint64_t MiB = 1024 * 1024;

// Both keys are raw bytes. Sealing a single request takes the public key in this form, while
// protect_exchanges and the store take the base64url text from public_text().
struct KeyPair {
  std::string public_key, secret_key;
  std::string public_text() const { return base64url_encode(public_key); }
};

KeyPair key_pair() {
  // libsodium must be initialised before its other functions are used. It returns 1 when that was
  // already done, so any result from zero up is good.
  EXPECT_GE(sodium_init(), 0);
  // The strings get their full length first, because crypto_box_keypair writes straight into their
  // buffers and does not grow them.
  KeyPair k{std::string(crypto_box_PUBLICKEYBYTES, '\0'),
            std::string(crypto_box_SECRETKEYBYTES, '\0')};
  crypto_box_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                     reinterpret_cast<unsigned char*>(k.secret_key.data()));
  return k;
}

FgisExchange exchange(std::string body) {
  FgisExchange e;
  e.technical.method = "POST";
  e.technical.path = "/api/v1/rpi/common/protocols";
  e.technical.status = 200;
  e.request_body = std::move(body);
  e.response_body = R"({"id":"320001"})";
  return e;
}

TEST(SealedRequestTest, OnlySupportsKeyOpensTheRequestAsSent) {
  const KeyPair support = key_pair();
  const std::string sealed =
      seal_support_request(support.public_key, exchange(R"({"number":"А-1 & <b>"})")).value();

  // "ORVANECLIENT1." + the key's label + "." + the box, nothing padded.
  const crypto::Digest digest = crypto::sha256(support.public_key);
  // The label is the first 8 bytes of the key's SHA-256, which makes 16 hex digits.
  const std::string label = hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  ASSERT_TRUE(sealed.starts_with("ORVANECLIENT1." + label + ".")) << sealed;
  // Skips the 14 characters of "ORVANECLIENT1.", the 16 of the label and the second dot, so the
  // box begins at offset 31.
  const std::string box = sealed.substr(14 + 16 + 1);
  EXPECT_EQ(box.find_first_of("=+/"), std::string::npos);
  EXPECT_TRUE(base64url_decode(box));

  auto opened = open_support_request(sealed, support.secret_key);
  ASSERT_TRUE(opened) << opened.error().message();
  // The sealed text holds these five members and no others: the status and the answer are not part
  // of it.
  json::Value expected = json::Object{};
  expected.set("schema", 3);
  expected.set("source", "Orvane Fendix");
  expected.set("method", "POST");
  expected.set("path", "/api/v1/rpi/common/protocols");
  expected.set("requestBody", R"({"number":"А-1 & <b>"})");
  EXPECT_EQ(json::parse(*opened).value(), expected) << *opened;

  // Another key, or a box changed anywhere, opens nothing.
  EXPECT_FALSE(open_support_request(sealed, key_pair().secret_key));
  std::string changed = sealed;
  // Swaps in a different letter whatever stood there. The place is five from the end because the
  // last character of unpadded base64 may carry spare bits, and changing those need not change the
  // decoded bytes.
  changed[changed.size() - 5] = changed[changed.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open_support_request(changed, support.secret_key));
  // Each sealing has its own ephemeral key: the same request never seals
  // to the same text twice.
  EXPECT_NE(sealed, seal_support_request(support.public_key, exchange(R"({"number":"А-1 & <b>"})")).value());
}

TEST(ProtectExchangesTest, SealsWhatIsUnsealedAndLeavesNoPlainBody) {
  const KeyPair support = key_pair();
  // A sealed text made beforehand. Two cases carry it in, and it must come out unchanged instead
  // of being sealed again.
  const std::string earlier = seal_support_request(support.public_key, exchange("{}")).value();
  FgisExchange marker;
  marker.response_body = "Пропущено обменов: 3";
  marker.omitted = 3;

  const struct {
    const char* name;
    FgisExchange given;
    // True when the list was altered in any way. Clearing a leftover plain body counts, even where
    // the sealed text stays the same; an exchange that is already protected and a marker count as
    // untouched.
    bool changed;
    bool sealed_anew;  // false: keeps the sealed text it had, or has none
  } cases[] = {
      {"plain request", exchange(R"({"a":1})"), true, true},
      {"request without a body", exchange(""), true, true},
      {"sealed, with its plain body left", [&] {
         // The sealed text is already there, so the plain body is only cleared and not sealed a
         // second time.
         FgisExchange e = exchange(R"({"a":1})");
         e.sealed_request = earlier;
         return e;
       }(), true, false},
      {"already protected", [&] {
         FgisExchange e = exchange("");
         e.sealed_request = earlier;
         return e;
       }(), false, false},
      {"marker of dropped exchanges", marker, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is changed in place, so it gets a copy and c.given remains for comparison.
    std::vector<FgisExchange> list{c.given};
    auto changed = protect_exchanges(list, support.public_text());
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(list[0].request_body, "");
    EXPECT_EQ(list[0].response_body, c.given.response_body);
    if (c.sealed_anew) {
      auto opened = open_support_request(list[0].sealed_request, support.secret_key);
      ASSERT_TRUE(opened);
      // An exchange without a request body is sealed as well, and opening it gives back an empty
      // body.
      EXPECT_EQ(json::text_of(json::parse(*opened).value(), "requestBody"), c.given.request_body);
    } else {
      EXPECT_EQ(list[0].sealed_request, c.given.sealed_request);
    }
  }

  // AAAA is well-formed base64url but decodes to only three bytes, too short for a key. Each of
  // these keys gives the same message, and the plain body has to survive, since clearing it
  // without a sealed copy would lose the request.
  for (const char* key : {"", "not base64", "AAAA", "-d1_HEUQKXcR1R2M31812rnGh0qNvMwtpLb87ePo5AUAA"}) {
    SCOPED_TRACE(key);
    std::vector<FgisExchange> list{exchange("{}")};
    auto changed = protect_exchanges(list, key);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Недоступен открытый ключ поддержки");
    EXPECT_EQ(list[0].request_body, "{}");  // nothing half done
  }
}

TEST(ExchangeNameTest, FilesAreNamedByTheEntrysDigest) {
  // The entry's id is hashed, so characters such as the colon in "op:9001" do not reach the file
  // name.
  EXPECT_EQ(exchange_name("op:9001"), crypto::sha256_hex("op:9001") + ".json");
  const std::string name = exchange_name("op");
  // A name is 64 hex digits, in either case, followed by ".json". The last row has the look of a
  // temporary file, and must not be taken for a stored exchange.
  const struct {
    std::string name;
    bool is;
  } cases[] = {
      {name, true},
      {std::string(64, 'A') + ".json", true},
      {name.substr(1), false},
      {"x" + name, false},
      {std::string(63, 'a') + "g.json", false},
      {std::string(64, 'a') + ".jsn0", false},
      {"." + std::string(63, 'a') + ".json.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_exchange_name(c.name), c.is) << c.name;
}

class ExchangeStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "exchanges"; }
  fs::path file_of(const std::string& id) const { return folder() / exchange_name(id); }

  // A stored exchange file of about `size` bytes, as an earlier version wrote
  // it: the request in the clear.
  void put_plain(const std::string& id, uint64_t size) {
    // The file is written past the store, so the folder may not exist yet.
    fs::create_directories(folder());
    const std::string head = R"([{"method":"POST","path":"/p","requestBody":"secret","responseBody":")";
    // The 3 stands for the closing quote, brace and bracket, so the file comes out at exactly
    // `size` bytes when that leaves room for padding. The check beforehand is needed because the
    // subtraction is unsigned and would wrap round for a small size.
    put_file(file_of(id), head + std::string(size > head.size() + 3 ? size - head.size() - 3 : 0, 'x') + "\"}]");
  }

  // The order of these three members matters: store_ is built from the folder and the key, and
  // members are initialised in the order they are declared.
  const orvane::testing::TempDir dir_{"exchange-store"};
  const KeyPair support_ = key_pair();
  ExchangeStore store_{folder(), support_.public_text()};
};

TEST_F(ExchangeStoreTest, SavedExchangesAreReadBackSealed) {
  json::Value plain = to_json(exchange(R"({"protocolNumber":"А-1"})"));
  ASSERT_TRUE(store_.save("op:9001", {plain, plain}));
  // Nothing to store: no file.
  ASSERT_TRUE(store_.save("op:9002", {}));
  ASSERT_TRUE(store_.save("", {plain}));
  EXPECT_EQ(store_.list().value(), std::vector<std::string>{exchange_name("op:9001")});
  // Only the owner may enter the folder. The mask leaves out bits beyond the ordinary permissions.
  EXPECT_EQ((fs::status(folder()).permissions() & fs::perms::all), fs::perms::owner_all);

  const std::string on_disk = contents(file_of("op:9001"));
  EXPECT_EQ(on_disk.find("protocolNumber"), std::string::npos) << on_disk;
  // The recorded size is that of the sealed file on disk, and it is known right after save(),
  // without index().
  EXPECT_EQ(store_.sizes().at(exchange_name("op:9001")), on_disk.size());

  auto read = store_.read("op:9001");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  for (const FgisExchange& e : *read) {
    EXPECT_EQ(e.request_body, "");
    EXPECT_EQ(e.technical.path, "/api/v1/rpi/common/protocols");
    auto opened = open_support_request(e.sealed_request, support_.secret_key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(json::text_of(json::parse(*opened).value(), "requestBody"), R"({"protocolNumber":"А-1"})");
  }
  // An entry without a file has no exchanges.
  EXPECT_TRUE(store_.read("op:9002").value().empty());

  // The list itself is valid, but a second JSON value follows it; the file must be refused as a
  // whole, not read up to that point.
  put_file(file_of("op:9001"), "[{\"responseBody\":\"x\"}] []");
  auto damaged = store_.read("op:9001");
  ASSERT_FALSE(damaged);
  // rfind with position 0 is a test for a prefix, so the message may go on with details.
  EXPECT_EQ(damaged.error().message().rfind("Не удалось прочитать сохранённый обмен с ФГИС", 0), 0u)
      << damaged.error().message();
}

TEST_F(ExchangeStoreTest, FilesOverTheLimitAreRefused) {
  put_plain("big", kExchangeStoreLimit + 1);
  auto read = read_protected_exchanges(file_of("big"), support_.public_text());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Превышен размер файла обмена");

  put_plain("at-limit", kExchangeStoreLimit);
  // The next check is about a single byte, so the helper must have hit the size exactly.
  ASSERT_EQ(fs::file_size(file_of("at-limit")), kExchangeStoreLimit);
  EXPECT_TRUE(read_protected_exchanges(file_of("at-limit"), support_.public_text()));
}

TEST_F(ExchangeStoreTest, StartSealsOlderFilesInPlace) {
  put_plain("old", 300);
  ASSERT_TRUE(store_.index({"old"}));
  const std::string on_disk = contents(file_of("old"));
  EXPECT_EQ(on_disk.find("requestBody"), std::string::npos) << on_disk;
  const json::Value stored = json::parse(on_disk).value();
  auto opened = open_support_request(json::text_of(stored.as_array()[0], "sealedRequest"),
                                     support_.secret_key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::text_of(json::parse(*opened).value(), "requestBody"), "secret");
  // The size is that of the rewritten file, not of the 300 bytes found at the start.
  EXPECT_EQ(store_.sizes().at(exchange_name("old")), on_disk.size());

  // A file that cannot be protected is reported, and the others still are.
  put_plain("next", 300);
  put_file(file_of("broken"), "not json");
  // The broken entry comes first in the journal, so the one after it shows that work goes on past
  // a failure.
  auto indexed = store_.index({"broken", "next", "old"});
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error().message().rfind("Не удалось защитить часть истории обмена", 0), 0u);
  EXPECT_EQ(contents(file_of("next")).find("requestBody"), std::string::npos);
}

TEST_F(ExchangeStoreTest, PruningKeepsTheNewestHistoryWithoutGaps) {
  // The budget covers the files together: three of 10 MiB fit, 20 + 15 = 35 MiB do not, and 33 MiB
  // is too much even for one file. In the first case a and c would come to only 25 MiB, yet c
  // goes, because keeping it would leave a gap where b was.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> files;  // journal order, newest first
    std::vector<std::string> journal;
    std::vector<std::string> kept;
    bool readable = true;  // every file opens (a larger one cannot be protected)
  } cases[] = {
      // The walk stops at the second file, so the third goes too although
      // it would fit.
      {"stops at the first that does not fit",
       {{"a", 20 * MiB}, {"b", 15 * MiB}, {"c", 5 * MiB}}, {"a", "b", "c"}, {"a"}},
      {"all fit", {{"a", 10 * MiB}, {"b", 10 * MiB}, {"c", 10 * MiB}}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"entries without files are passed over",
       {{"a", 5 * MiB}, {"c", 20 * MiB}}, {"a", "b", "c"}, {"a", "c"}},
      {"files of entries gone from the journal go", {{"a", 1000}, {"gone", 1000}}, {"a"}, {"a"}},
      {"the newest alone over the budget leaves nothing",
       {{"a", 33 * MiB}, {"b", 1000}}, {"a", "b"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same ids, so files of the previous one must go. The store object stays
    // the same, which means index() also has to drop the sizes it remembered from before.
    fs::remove_all(folder());
    for (const auto& [id, size] : c.files) put_plain(id, size);
    auto indexed = store_.index(c.journal);
    // In the last case index() reports an error for the file it could not protect, but pruning is
    // still carried out and both files are gone.
    EXPECT_EQ(indexed.has_value(), c.readable);
    std::vector<std::string> kept;
    for (const auto& [id, size] : c.files) {
      if (fs::exists(file_of(id))) kept.push_back(id);
      // What the store remembers must agree with the disk for each file, whether it was kept or
      // removed.
      EXPECT_EQ(store_.sizes().contains(exchange_name(id)), fs::exists(file_of(id))) << id;
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(ExchangeStoreTest, RemoveTakesEveryFileAndForgetsIt) {
  ASSERT_TRUE(store_.save("a", {to_json(exchange("{}"))}));
  ASSERT_TRUE(store_.save("b", {to_json(exchange("{}"))}));
  auto names = store_.list().value();
  // A name with no file behind it must not make the removal fail.
  names.push_back(exchange_name("already-gone"));
  ASSERT_TRUE(store_.remove(names));
  EXPECT_TRUE(store_.list().value().empty());
  EXPECT_TRUE(store_.sizes().empty());

  // Without the folder there is nothing to list.
  fs::remove_all(folder());
  EXPECT_TRUE(store_.list().value().empty());
}

}  // namespace
}  // namespace orvane::fendix
