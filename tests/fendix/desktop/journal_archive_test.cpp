// The journal archive file: its byte layout, that it opens again as it was
// written, and that anything damaged, foreign or unsafe is refused whole.
#include "fendix/desktop/internal/journal_archive.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "fendix/exchanges/exchange_store.h"

namespace orvane::fendix {
namespace {

constexpr std::string_view kKey = kDefaultArchiveKeyMaterial;

// The lab name carries <, > and & so that OpensAgainAsWritten can show they are written unescaped.
// batch_id stays "op" whatever ID is passed.
DesktopEntry entry(std::string id, std::string text = "Протокол отправлен") {
  DesktopEntry e;
  e.fgis_requested = true;
  e.id = std::move(id);
  e.command = "sendProt";
  e.server = "https://lab.example";
  e.lab = "Лаборатория <ООО & сыновья>";
  e.text = std::move(text);
  e.level = "success";
  e.updated_at = "2024-03-05T14:07:09+03:00";
  e.batch_id = "op";
  e.protocol_id = 9001;
  return e;
}

// decode_archive refuses an ordinary exchange unless its sealed request has this prefix and there
// is no plain request body, so the body is left unset.
FgisExchange sealed_exchange(std::string path) {
  FgisExchange e;
  e.technical.method = "POST";
  e.technical.path = std::move(path);
  e.technical.status = 200;
  e.sealed_request = "ORVANECLIENT1.0123456789abcdef.AAAA";
  e.response_body = R"({"id":"320001"})";
  return e;
}

std::vector<ArchiveRecord> sample() {
  FgisExchange marker;
  marker.response_body = "Пропущено обменов: 2";
  marker.omitted = 2;
  return {
      {entry("op:9001"), {marker, sealed_exchange("/files"), sealed_exchange("/protocols")}},
      {entry("op"), {}},
  };
}

// The payload of an archive, opened the way the layout says, independently of
// decode_archive.
std::string payload_of(std::string data) {
  // Bytes 0-4 are the magic and a zero, 5 the version, 6-37 the salt, 38-49 the nonce, then the
  // body and a 16-byte tag; hence the body starts at 50 and is 66 bytes shorter than the file. The
  // 38-byte header is also passed as associated data, so it is authenticated without being
  // encrypted. Needs at least 66 bytes.
  const std::string header = data.substr(0, 38);
  const crypto::Digest key = crypto::hkdf_sha256(kKey, header.substr(6, 32), kArchiveKeyInfo);
  const std::string nonce = data.substr(38, 12);
  const std::string tag = data.substr(data.size() - 16);
  // Opened in place: the span points into data, which is why the function takes its own copy.
  std::span<char> body(data.data() + 50, data.size() - 66);
  EXPECT_TRUE(crypto::aes256gcm_open(key, nonce, header, body, tag));
  return std::string(body.data(), body.size());
}

// An archive holding `payload` as it stands, for lines no writer makes.
std::string journal_archive_of(std::string_view payload) {
  // The explicit length keeps the NUL; from a plain C string only ORVJ would be taken.
  std::string out("ORVJ\0\x01", 6);
  out += crypto::random_bytes(32);
  // Copied between salt and nonce, because the authenticated header ends after the salt.
  const std::string header = out;
  const std::string nonce = crypto::random_bytes(12);
  out += nonce;
  std::string body(payload);
  // Sealing encrypts body in place and returns the tag, so it must come before body is appended.
  const crypto::GcmTag tag = crypto::aes256gcm_seal(
      crypto::hkdf_sha256(kKey, header.substr(6, 32), kArchiveKeyInfo), nonce, header, body);
  out += body;
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

std::string message_of(Result<JournalArchive> r) { return r ? "" : r.error().message(); }

TEST(JournalArchiveTest, OpensAgainAsWritten) {
  const std::vector<ArchiveRecord> records = sample();
  const std::string data = encode_archive(records, kKey).value();
  ASSERT_EQ(data.substr(0, 6), std::string("ORVJ\0\x01", 6));

  // One record per line, <, > and & as they are, exchanges left out when
  // there are none.
  const std::string payload = payload_of(data);
  EXPECT_EQ(data.size(), 38 + 12 + payload.size() + 16);
  EXPECT_NE(payload.find(R"("lab":"Лаборатория <ООО & сыновья>")"), std::string::npos) << payload;
  // The first ]} closes the exchanges list and the record, and the first line feed must follow at
  // once: exchanges come last in a line, and the record fills just one line.
  EXPECT_EQ(payload.find("\n"), payload.find(R"(]})") + 2);
  // The second record has no exchanges, so its line ends with the braces of entry and record, and
  // the last line has a line feed too.
  EXPECT_TRUE(payload.ends_with("\"level\":\"success\",\"progress\":null,\"updatedAt\":"
                                "\"2024-03-05T14:07:09+03:00\",\"batchId\":\"op\",\"protocolId\":9001}}\n"))
      << payload;

  auto archive = decode_archive(data, kKey);
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(archive->view.journal.size(), 2u);
  EXPECT_EQ(archive->view.journal[0], records[0].entry);
  EXPECT_EQ(archive->view.journal[1], records[1].entry);
  ASSERT_EQ(archive->exchanges.at("op:9001").size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(to_json(archive->exchanges.at("op:9001")[i]), to_json(records[0].exchanges[i]));
  }
  // at() would throw if the entry without exchanges had no key, so an empty list must be there.
  EXPECT_TRUE(archive->exchanges.at("op").empty());

  // Each export has its own salt and nonce.
  EXPECT_NE(encode_archive(records, kKey).value().substr(6, 44), data.substr(6, 44));
  // Another installation's key material reads nothing.
  EXPECT_EQ(message_of(decode_archive(data, std::string(64, 'f'))), kInvalidArchiveText);
}

TEST(JournalArchiveTest, StaffIssuesComeFromTheTextWhenOpened) {
  const std::string text =
      "Не все сотрудники синхронизированы со ФГИС ФСА\n"
      " - Иванов Иван Иванович - отсутствует роль Стажер для проведения испытания\n\n"
      "Обновите роли сотрудников во ФГИС ФСА, затем в Orvane: Лаборатория → Синхронизация → "
      "Настройки → Сотрудники → \"Связать по СНИЛС\".";
  DesktopEntry shown = entry("op:1", text);
  // A value that could only come back if the list were stored or carried over; the one issue
  // expected below is parsed from the dashed line of the text.
  shown.staff_issues = json::Array{json::Value("stale")};
  const std::string data = encode_archive({{shown, {}}}, kKey).value();
  // Never stored: they are derived again on opening.
  EXPECT_EQ(payload_of(data).find("staffIssues"), std::string::npos);
  auto archive = decode_archive(data, kKey);
  ASSERT_TRUE(archive);
  const json::Array& issues = archive->view.journal[0].staff_issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(json::text_of(issues[0], "name"), "Иванов Иван Иванович") << json::write(issues[0]);
}

TEST(JournalArchiveTest, AnyChangedByteIsRefused) {
  const std::string data = encode_archive(sample(), kKey).value();
  // Covers magic, salt, nonce, body and tag alike. Flipping the lowest bit is certain to change
  // the byte.
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == 5) continue;  // the version byte has its own text
    std::string changed = data;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    ASSERT_EQ(message_of(decode_archive(changed, kKey)), kInvalidArchiveText) << "byte " << i;
  }
  for (char version : {'\0', '\x02', '\xff'}) {
    std::string changed = data;
    // The version lies in the authenticated header, so this change would break the tag as well.
    // Getting the version text shows that the byte is looked at first.
    changed[5] = version;
    EXPECT_EQ(message_of(decode_archive(changed, kKey)), kArchiveVersionText);
  }
  // An added byte is as fatal as a missing one: the last 16 bytes are then no longer the tag that
  // was written.
  const struct {
    const char* name;
    std::string data;
  } cut[] = {
      {"empty", ""},
      {"header only", data.substr(0, 38)},
      {"no tag", data.substr(0, data.size() - 16)},
      {"one byte short", data.substr(0, data.size() - 1)},
      {"one byte more", data + "x"},
      {"other magic", "ORVK" + data.substr(4)},
      {"over 64 MiB", data + std::string(kArchiveLimit, '\0')},
  };
  for (const auto& c : cut) {
    EXPECT_EQ(message_of(decode_archive(c.data, kKey)), kInvalidArchiveText) << c.name;
  }
}

TEST(JournalArchiveTest, EveryLineMustBeSafeOrTheWholeArchiveIsRefused) {
  const std::string good =
      R"({"entry":{"id":"op:1","command":"sendProt","text":"t","level":"success"},"exchanges":[)"
      R"({"method":"POST","sealedRequest":"ORVANECLIENT1.0123456789abcdef.AAAA","responseBody":""}]})";
  auto with_exchanges = [](const std::string& exchange, int count) {
    std::string line = R"({"entry":{"id":"op:2"},"exchanges":[)";
    for (int i = 0; i < count; ++i) line += (i ? "," : "") + exchange;
    return line + "]}";
  };
  // Valid JSON, which only the token bound refuses.
  std::string too_many_tokens = R"({"entry":{"id":"op:3"},"unknown":[1)";
  for (int i = 0; i < 600; ++i) too_many_tokens += ",1";
  too_many_tokens += "]}";
  const std::string sealed =
      R"({"path":"/p","sealedRequest":"ORVANECLIENT1.0123456789abcdef.AAAA","responseBody":""})";
  // The rows mark the edges: 17 exchanges pass and 18 do not, and blank lines count for nothing,
  // though at least one record must remain. One broken or repeated entry refuses the good line
  // before it too.
  const struct {
    const char* name;
    std::string payload;
    bool accepted;
  } cases[] = {
      {"one good line", good + "\n", true},
      {"empty lines skipped, last line without a line feed", "\n\n" + good + "\n\n" + with_exchanges(sealed, 1), true},
      {"a marker needs no sealed request", with_exchanges(R"({"responseBody":"","omitted":4})", 1), true},
      {"17 exchanges", with_exchanges(sealed, 17), true},
      {"18 exchanges", with_exchanges(sealed, 18), false},
      {"a plain request body", with_exchanges(
           R"({"requestBody":"{}","sealedRequest":"ORVANECLIENT1.0123456789abcdef.AAAA","responseBody":""})", 1), false},
      {"no sealed request", with_exchanges(R"({"path":"/p","responseBody":""})", 1), false},
      {"a sealed request of another kind", with_exchanges(R"({"sealedRequest":"OTHER.x","responseBody":""})", 1), false},
      {"the same entry twice", good + "\n" + good + "\n", false},
      {"an entry without ID", R"({"entry":{"id":"","text":"t"}})", false},
      {"no entry", R"({"exchanges":[]})", false},
      {"an entry of the wrong kind", R"({"entry":{"id":"op:1","protocolId":"many"}})", false},
      {"a line that is not JSON", good + "\n{\"entry\":", false},
      {"only empty lines", "\n\n", false},
      {"nothing", "", false},
      {"too many tokens", too_many_tokens, false},
  };
  for (const auto& c : cases) {
    // Sealed with the right key, so a refusal can only come from the payload checks, not from the
    // tag.
    auto archive = decode_archive(journal_archive_of(c.payload), kKey);
    // The streamed part is evaluated only when the check fails; otherwise archive is still unmoved
    // for the comparison that follows.
    EXPECT_EQ(archive.has_value(), c.accepted) << c.name << ": " << message_of(std::move(archive));
    if (!c.accepted && !archive) {
      EXPECT_EQ(message_of(std::move(archive)), kInvalidArchiveText) << c.name;
    }
  }
}

TEST(JournalArchiveTest, RecordLinesAreBoundedBeforeTheyAreDecoded) {
  // {"a":[1,1,...]}: braces 2, key 1, brackets 2, values n.
  auto line = [](int values) {
    std::string s = R"({"a":[)";
    for (int i = 0; i < values; ++i) s += i ? ",1" : "1";
    return s + "]}";
  };
  // The bound lies between 511 and 512 tokens: 506 values make 2 + 1 + 2 + 506 = 511, one more
  // makes 512. Brackets inside strings aren't counted, even after an escaped quote. The fourth
  // line is never closed and still counted, 1 + 511 = 512, so the count does not need valid JSON.
  const struct {
    std::string line;
    bool bounded;
  } cases[] = {
      {line(506), true},
      {line(507), false},
      {R"({"a\"}{[":"]]]]]]"})", true},
      {"{" + std::string(511, '[') , false},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_archive_record(c.line), c.bounded) << c.line.size();
}

TEST(JournalArchiveTest, SizeIsCappedAt64MiB) {
  FgisExchange big = sealed_exchange("/p");
  // Four bodies of 17 MiB make 68 MiB, over the limit; with one taken off, 51 MiB fit.
  big.response_body.assign(17 * 1024 * 1024, 'x');
  std::vector<ArchiveRecord> records;
  for (int i = 0; i < 4; ++i) records.push_back({entry("op:" + std::to_string(i)), {big}});
  auto data = encode_archive(records, kKey);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "Журнал превышает 64 МиБ");
  records.pop_back();
  EXPECT_TRUE(encode_archive(records, kKey));
}

}  // namespace
}  // namespace orvane::fendix
