/*
 * Runs the sending of protocols end to end against a fake server and checks what reaches FGIS and
 * the lab server, what the command emits and what stays in the receipts journal. A normal send
 * asks for the packages, downloads one scan archive, then for each protocol uploads the scan,
 * creates a draft and links the draft's number back to the lab. The route handlers record these
 * steps under mu_, and the tests compare the records afterwards. Other tests call the archive,
 * single-send and date functions directly, some with damaged zips or a folder that fails chosen
 * disk steps.
 */
#include "fendix/protocols/internal/protocol_send.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "fakes/http_server.h"
#include "fakes/labsim_zip.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"
#include "support/faulty_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using fakes::HttpExchange;
using fakes::ZipEntry;
using orvane::testing::FaultyDir;
using orvane::testing::Step;

// Creating posts to this path, and a single draft is read with GET from the same path followed by
// its number.
constexpr std::string_view kCreatePath = "/fgis/api/v1/rpi/common/protocols";
constexpr std::string_view kUploadPath = "/fgis/api/v1/storage/common/files";
constexpr std::string_view kSearchPath = "/fgis/api/v1/rpi/common/showcases/get";
// Must stay a view of a whole literal: one table below passes its data() as a C string, which
// needs the terminating zero.
constexpr std::string_view kTwoScans = "Архив содержит несколько сканов одного протокола";
constexpr std::string_view kNoScan =
    "Orvane не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан "
    "протокола в Orvane";

using orvane::testing::parse_or_die;

// What the lab server prepares: the numbers stand as a person typed them,
// and a stale scan reference that the send must replace or drop.
std::string package_of(int64_t id) {
  // The serial is above the int64 maximum of 9223372036854775807 and 1.50 has a trailing zero, so
  // a send that passed the numbers through int64 or double would visibly change them.
  return R"({"requisites":{"protocolNumber":"П-)" + std::to_string(id) +
         R"(","protocolDate":"2024-03-05T10:00:00Z","protocolScan":{"id":"old"},)"
         R"("sum":1.50,"serial":12345678901234567890},"ALUserInfo":{"name":"Лаборатория"}})";
}

// A PDF longer than the sniffed prefix, different for every protocol.
std::string pdf_of(int64_t id) { return "%PDF-1.4\n" + std::string(700 + id, 'a' + id % 26); }

struct UploadSeen {
  std::string head;  // the part's headers
  std::string data;
  // Kept as the header's text and compared with body_size, which counts the whole multipart body,
  // boundaries and part headers included.
  std::string content_length;
  uint64_t body_size = 0;
};

// A session against one fake server that plays both FGIS and the lab server,
// with its journal and the system's temporary folder in a fresh folder.
class ProtocolSend : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    tmpdir_ = std::make_unique<orvane::testing::ScopedEnv>("TMPDIR", temp_.c_str());
    // server_ and session_ come from the base class, so they are filled in after its SetUp has
    // run; the temporary folder and TMPDIR are ready before it.
    SessionOverFakeServer::SetUp();
    // The receipts journal lives in the receipts folder under this root, where the flush test
    // below also looks for it.
    session_.root = (root_ / "profile").string();
    session_.organization = json::Object{{"id", "7701"}};
    // One address id is a number and the other a string. The first send test expects the second
    // address, 77, in the package request.
    session_.company =
        parse_or_die(R"({"addresses":[{"id":5,"fullAddress":"старый"},)"
                     R"({"id":"77","fullAddress":"г. Москва, ул. Лабораторная, 1"}]})");
    install_lab();
    install_fgis();
  }

  void install_lab() {
    server_->route("POST", "/lab/api/laboratory/fgis/sync", [this](HttpExchange& ex) {
      const json::Value ask = parse_or_die(ex.body());
      const std::string action = json::text_of(ask, "action");
      const std::string type = json::text_of(ask, "type");
      // A unique_lock, because the two scan branches copy what they need and release mu_ before
      // they respond; the other branches respond while holding it.
      std::unique_lock lock(mu_);
      // Stored as the action alone or as action/type, for example "getScan/download", which is the
      // form the tests compare, in order of arrival.
      actions_.push_back(type.empty() ? action : action + "/" + type);
      if (action == "getProtocol") {
        asked_lab_ = ask;
        std::string res;
        for (const json::Value& id : ask.get("list").as_array()) {
          // The reply is put together as text, not through a JSON value, so the packages keep
          // their numbers as written. For [11,12] the result is "11":{...},"12":{...}.
          res += (res.empty() ? "\"" : ",\"") + json::text_of(id) +
                 "\":" + package_of(item_id(id));
        }
        return ex.respond(200, R"({"ok":true,"res":{)" + res + "}}");
      }
      if (type == "download") {
        // A snapshot of the temporary folder while the download request is still open. A named
        // scan file present now would be caught here even if it were deleted before the test ends.
        for (const auto& e : fs::directory_iterator(temp_)) {
          named_during_download_.push_back(e.path().filename().string());
        }
        const std::string zip = scans_;
        lock.unlock();
        return ex.respond(200, zip, {{"Content-Type", "application/zip"}});
      }
      if (type == "one") {
        // An id missing from skip_ would get the default pair, status 0 and an empty body, so
        // tests that reach this branch fill skip_ first.
        const auto [status, body] = skip_[item_id(ask.get("list").as_array().at(0))];
        lock.unlock();
        return ex.respond(status, body, {{"Content-Type", "application/json"}});
      }
      if (type == "sent") {
        // Remembers the link; from then on the info route below reports this draft number for the
        // protocol.
        linked_[item_id(ask.get("id"))] = item_id(ask.get("fid"));
        return ex.respond(200, R"({"ok":true,"finish":true})");
      }
      ex.respond(400, R"({"error":"unexpected"})");
    });
    server_->route("POST", "/lab/api/laboratory/protocols/info", [this](HttpExchange& ex) {
      const int64_t id = item_id(parse_or_die(ex.body()).get("id"));
      std::lock_guard lock(mu_);
      // Checked with contains first, because operator[] alone would insert an empty link and break
      // the tests that compare linked_ whole. A linked protocol answers status 20 with its draft
      // number, any other answers 10 with 0.
      const int64_t fid = linked_.contains(id) ? linked_[id] : 0;
      ex.respond_json(
          200,
          json::Object{
              {"ok", true},
              {"res", json::Object{{"id", id}, {"status", fid > 0 ? 20 : 10}, {"fgisid", fid}}}});
    });
  }

  void install_fgis() {
    server_->route("POST", std::string(kUploadPath), [this](HttpExchange& ex) {
      const std::string type = ex.header("Content-Type");
      // The 9 is the length of "boundary=". The rest of the header is taken as the boundary, so it
      // has to come last and unquoted.
      const std::string boundary = type.substr(type.find("boundary=") + 9);
      const std::string body = ex.body();
      const size_t head_end = body.find("\r\n\r\n");
      const std::string closing = "\r\n--" + boundary + "--\r\n";
      // The data is what remains after the head, the four bytes of the blank line and the closing
      // delimiter are taken off. This is exact while the form has a single part; a second part
      // would end up inside data.
      UploadSeen seen{
          .head = body.substr(0, head_end),
          .data = body.substr(head_end + 4, body.size() - head_end - 4 - closing.size()),
          .content_length = ex.header("Content-Length"),
          .body_size = body.size()};
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(seen));
      // Numbered from the count after the push, so the first upload is scan-1.
      ex.respond_json(200, json::Object{{"id", "scan-" + std::to_string(uploads_.size())}});
    });
    server_->route("POST", std::string(kCreatePath), [this](HttpExchange& ex) {
      const std::string body = ex.body();
      json::Value card = parse_or_die(body);
      std::lock_guard lock(mu_);
      const int64_t fid = next_fid_++;
      card.set("id", fid);
      // The raw text is kept here so that tests can compare numbers and key order exactly. drafts_
      // gets the parsed card with its new id, which the read and search routes serve.
      creates_.push_back(body);
      drafts_[fid] = std::move(card);
      ex.respond_json(200, json::Object{{"id", fid}});
    });
    server_->route("GET", std::string(kCreatePath) + "/*", [this](HttpExchange& ex) {
      // The extra 1 skips the slash: a path ending in "/protocols/900" leaves "900".
      const int64_t fid = item_id(json::Value(ex.path().substr(kCreatePath.size() + 1)));
      std::lock_guard lock(mu_);
      if (!drafts_.contains(fid)) return ex.respond(404, R"({"error":"not found"})");
      ex.respond_json(200, drafts_[fid]);
    });
    server_->route("POST", std::string(kSearchPath), [this](HttpExchange& ex) {
      const std::string number = json::text_of(parse_or_die(ex.body()), "protocolNumber");
      std::lock_guard lock(mu_);
      json::Value items = json::Array{};
      // Looks for an exact match of the protocol number among the drafts created so far. This is
      // how a later run can find a draft whose create answer was lost.
      for (const auto& [fid, card] : drafts_) {
        if (json::text_of(card.get("requisites"), "protocolNumber") == number) {
          items.push(json::Object{{"id", fid}, {"protocolNumber", number}});
        }
      }
      ex.respond_json(200, json::Object{{"items", items}});
    });
  }

  // Sends the given JSON list as one sendProt command. Earlier messages are dropped first, so of()
  // and summary() see this run alone, while the server's records carry over from one run to the
  // next.
  void run(std::string_view list) {
    {
      std::lock_guard lock(mu_);
      messages_.clear();
    }
    const json::Value cmd =
        parse_or_die(R"({"cmd":"sendProt","messID":"m","list":)" + std::string(list) + "}");
    auto r =
        protocol_commands(session_, Context::background(), cmd, emit_, built_in_batch_preparers());
    // Protocols that fail are reported in emitted messages while the command itself still
    // succeeds, so this holds in the refusal tests too. A failed ASSERT here leaves this helper
    // but not the calling test.
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<json::Value> of(std::string_view cmd) {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& m : messages_) {
      if (json::text_of(m, "cmd") == cmd) out.push_back(m);
    }
    return out;
  }
  // Takes the last editMessage of the run. At least one must have been emitted, since back() on an
  // empty vector is undefined.
  std::string summary() { return json::text_of(of("editMessage").back(), "mess"); }

  std::map<std::string, SyncReceipt> receipts() {
    // Opens the journal anew, so the result shows what is stored on disk and not what another
    // journal object holds in memory.
    auto journal = open_receipts(session_);
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? (*journal)->entries() : std::map<std::string, SyncReceipt>{};
  }

  // Declared before temp_, whose initialiser uses it. Members are destroyed in reverse order, so
  // tmpdir_ goes before the folder it names.
  const orvane::testing::TempDir root_{"protocol-send"};
  const fs::path temp_ = root_ / "tmp";
  std::unique_ptr<orvane::testing::ScopedEnv> tmpdir_;

  // Guards the records below, which the route handlers and emit_ write.
  std::mutex mu_;
  std::vector<json::Value> messages_;
  Emit emit_ = [this](json::Value m) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(m));
  };
  // The lab server.
  std::string scans_;
  // By protocol id, the status and body answered when the client asks about a single scan
  // (getScan/one).
  std::map<int64_t, std::pair<int, std::string>> skip_;
  std::vector<std::string> actions_;
  json::Value asked_lab_;
  std::vector<std::string> named_during_download_;
  // Maps the lab's protocol id to the number of the FGIS draft it was linked to.
  std::map<int64_t, int64_t> linked_;
  // FGIS.
  std::vector<UploadSeen> uploads_;
  std::vector<std::string> creates_;
  std::map<int64_t, json::Value> drafts_;
  // The first draft gets 900 and later ones count up, so expected numbers in the tests follow the
  // order of creation.
  int64_t next_fid_ = 900;
};

TEST_F(ProtocolSend, EachProtocolIsCreatedWithItsScanAndLinked) {
  scans_ = fakes::stored_zip({{"11.pdf", pdf_of(11)},
                              {R"(12.скан "подписан".pdf)", pdf_of(12)},
                              {"13.pdf", pdf_of(13)},
                              {"14.pdf", "not asked for"},
                              {"notes.txt", "ignored"}});
  run("[11,12,13]");

  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].get("ok"), json::Value(true)) << json::write(results[i]);
    // Protocols are created in the order they were asked for: 11, 12 and 13 become drafts 900, 901
    // and 902.
    EXPECT_EQ(json::text_of(results[i], "externalId"), std::to_string(900 + i));
    EXPECT_EQ(json::text_of(results[i], "protocolNumber"), "П-" + std::to_string(11 + i));
  }
  EXPECT_EQ(summary(), "Отправлено 3 из 3.");
  EXPECT_EQ(json::write(*asked_lab_.find("list")), "[11,12,13]");
  EXPECT_EQ(json::text_of(asked_lab_, "labId"), "77");
  EXPECT_EQ(json::text_of(asked_lab_, "labAdr"), "г. Москва, ул. Лабораторная, 1");
  // One package request and one archive for the whole batch.
  EXPECT_EQ(actions_,
            (std::vector<std::string>{"getProtocol", "getScan/download", "changeProtocol/sent",
                                      "changeProtocol/sent", "changeProtocol/sent"}));

  ASSERT_EQ(uploads_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uploads_[i].data, pdf_of(11 + i));
    // The announced length must match the body that really arrived, including the name with
    // escaped quotes, which makes the part's head longer.
    EXPECT_EQ(uploads_[i].content_length, std::to_string(uploads_[i].body_size));
    EXPECT_NE(uploads_[i].head.find("\r\nContent-Type: application/pdf"), std::string::npos);
  }
  // A quote in the archive's name cannot end the file name early.
  EXPECT_NE(uploads_[1].head.find(R"(name="file"; filename="12.скан \"подписан\".pdf")"),
            std::string::npos)
      << uploads_[1].head;

  ASSERT_EQ(creates_.size(), 3u);
  // The stale reference "old" is replaced in place by the uploaded scan, so the order of the keys
  // holds, and 1.50 and the long serial arrive digit for digit.
  EXPECT_EQ(creates_[0],
            R"({"requisites":{"protocolNumber":"П-11","protocolDate":"2024-03-05T10:00:00Z",)"
            R"("protocolScan":{"link":null,"id":"scan-1","name":" "},)"
            R"("sum":1.50,"serial":12345678901234567890},"ALUserInfo":{"name":"Лаборатория"}})");
  EXPECT_EQ(linked_, (std::map<int64_t, int64_t>{{11, 900}, {12, 901}, {13, 902}}));
  // A receipt lasts until the draft is linked; after a complete send none is left to reconcile.
  EXPECT_TRUE(receipts().empty());

  // The archive of signed scans never had a name anyone could open, and
  // nothing of it is left.
  EXPECT_TRUE(named_during_download_.empty());
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(ProtocolSend, ALostCreateAnswerIsReconciledInsteadOfCreatedAgain) {
  scans_ = fakes::stored_zip({{"21.pdf", pdf_of(21)}});
  fakes::Fault lost;
  lost.drop_after = true;
  // Just one create loses its answer. A mistaken second create would therefore go through and show
  // up as another entry in creates_.
  lost.times = 1;
  server_->fault("POST", std::string(kCreatePath), lost);
  run("[21]");

  auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 1u);
  const std::string message = json::text_of(results[0], "message");
  EXPECT_TRUE(message.starts_with("ФГИС не подтвердила создание черновика")) << message;
  EXPECT_TRUE(message.ends_with("Повторный запуск начнётся со сверки")) << message;
  EXPECT_EQ(results[0].get("uncertain"), json::Value(true));
  ASSERT_EQ(creates_.size(), 1u);  // FGIS did create it
  // The external id is 0 because the draft's number never arrived. The protocol number and the
  // day, cut from the full timestamp, are what a later search has to go by.
  EXPECT_EQ(receipts(), (std::map<std::string, SyncReceipt>{{"sendProt:21",
                                                             {.phase = "pending",
                                                              .external_id = 0,
                                                              .scan_id = "scan-1",
                                                              .number = "П-21",
                                                              .date = "2024-03-05"}}}));

  // Only the logs of requests are cleared. The draft stays on the fake server, because the second
  // run has to find number 900 by searching for П-21.
  actions_.clear();
  server_->clear_requests();
  run("[21]");
  results = of("protocolResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
  EXPECT_EQ(json::text_of(results[0], "externalId"), "900");
  EXPECT_EQ(json::text_of(results[0], "protocolNumber"), "П-21");
  // Nothing prepared, uploaded or created: the draft was found and linked.
  EXPECT_EQ(actions_, std::vector<std::string>{"changeProtocol/sent"});
  EXPECT_EQ(server_->count(kSearchPath), 1u);
  EXPECT_EQ(server_->count(kUploadPath), 0u);
  EXPECT_EQ(server_->count(kCreatePath, "POST"), 0u);
  EXPECT_EQ(creates_.size(), 1u);
  EXPECT_EQ(linked_, (std::map<int64_t, int64_t>{{21, 900}}));
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ProtocolSend, ARefusedCreateLeavesNoReceiptAndShowsWhatFgisSaid) {
  scans_ = fakes::stored_zip({{"31.pdf", pdf_of(31)}});
  // A 422 means that nothing was applied, so the pending receipt can be dropped and the result is
  // certain, unlike a lost answer.
  server_->answer(
      "POST", std::string(kCreatePath), 422,
      R"({"violations":[{"field":"protocolDate","message":"Дата протокола в будущем"}]})",
      {{"Content-Type", "application/json"}});
  run("[31]");

  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(json::text_of(results[0], "message"),
            "ФГИС отклонила создание черновика (HTTP 422). Дата протокола в будущем (поле "
            "protocolDate)");
  EXPECT_EQ(results[0].find("uncertain"), nullptr);
  EXPECT_TRUE(receipts().empty());

  // Without a receipt the next run prepares the protocol afresh.
  actions_.clear();
  run("[31]");
  // The create is refused again, so no changeProtocol/sent follows; linking is asked for after a
  // successful create.
  EXPECT_EQ(actions_, (std::vector<std::string>{"getProtocol", "getScan/download"}));
}

// The journal renamed into place but its folder not flushed, at the pending
// receipt before FGIS is asked and at the confirmed one after: the protocol
// stops the batch there with nothing further sent, and memory holds the
// receipt the file holds, which is what the next run reconciles from.
TEST_F(ProtocolSend, AReceiptInPlaceButNotFlushedStopsTheBatchWithMemoryFollowingTheFile) {
  const struct {
    const char* name;
    int failing_flush;  // of the folder, counted over the send
    size_t creates;
    SyncReceipt receipt;
    std::string_view error_start;
  } cases[] = {
      {"pending",
       1,
       0,
       {.phase = "pending", .external_id = 0, .scan_id = {}, .number = "П-41", .date = "2024-03-05"},
       "Не удалось сохранить журнал сверки"},
      {"confirmed",
       2,
       1,
       {.phase = "confirmed", .external_id = 900, .scan_id = {}, .number = "П-41", .date = "2024-03-05"},
       "Черновик ФГИС 900 создан, но журнал не сохранился"},
  };
  // Permission to go without a scan lets the send proceed with no upload, which is why the
  // expected receipts have an empty scan_id.
  skip_[41] = {200, R"({"skip":true})"};
  ASSERT_TRUE(fs::create_directories(root_ / "profile" / "receipts"));
  auto folder = FaultyDir::over(root_ / "profile" / "receipts");
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // Both cases start from the same server state; without the reset, the second case would
      // depend on what the first had left behind.
      actions_.clear();
      creates_.clear();
      drafts_.clear();
      next_fid_ = 900;
    }
    auto journal = open_receipts(session_, folder);
    ASSERT_TRUE(journal) << journal.error().message();
    // The first case leaves a pending receipt in the file. Were it still there, the second case
    // would start by reconciling instead of making a fresh send.
    ASSERT_TRUE((*journal)->remove(kSendAction, 41));
    // Comes after the removal, so that the removal's own flush is not counted. Flush 1 then
    // belongs to the pending receipt and flush 2 to the confirmed one.
    folder->reset();
    folder->fail_at(Step::folder_sync, c.failing_flush);

    const ProtocolOutcome o = send_protocol_draft(session_, Context::background(), 41,
                                                  parse_or_die(package_of(41)), std::nullopt,
                                                  **journal);
    ASSERT_TRUE(o.err);
    EXPECT_TRUE(o.err->message().starts_with(c.error_start)) << o.err->message();
    EXPECT_TRUE(o.err->is(files::not_durable));
    EXPECT_TRUE(o.stop_batch);
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(creates_.size(), c.creates);
      EXPECT_EQ(actions_, std::vector<std::string>{"getScan/one"}) << "no link was asked for";
    }
    // Checked in memory here and then, once this journal is released, in the file through a newly
    // opened one; both must hold the same receipt.
    EXPECT_EQ((*journal)->get(kSendAction, 41), c.receipt);
    (*journal)->release();
    EXPECT_EQ(receipts(), (std::map<std::string, SyncReceipt>{{"sendProt:41", c.receipt}}));
  }
}

TEST_F(ProtocolSend, TwoScansOfOneProtocolFailEveryProtocolBeforeFgis) {
  // The entries 41.pdf and 41.jpg both claim protocol 41. Protocol 42 has a single good scan and
  // still fails, because the archive is rejected as a whole.
  scans_ = fakes::stored_zip(
      {{"41.pdf", pdf_of(41)}, {"41.jpg", "\xFF\xD8\xFF jpeg"}, {"42.pdf", pdf_of(42)}});
  run("[41,42]");

  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(json::text_of(r, "message"), kTwoScans);
    EXPECT_EQ(r.find("uncertain"), nullptr);
  }
  EXPECT_EQ(json::text_of(results[1], "protocolNumber"), "П-42");
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(creates_.empty());
  EXPECT_TRUE(receipts().empty());
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(ProtocolSend, WithoutScansOnlyProtocolsAllowedToSkipAreCreated) {
  // An empty JSON list in place of a zip means there are no scans, so the client goes on to ask
  // about the protocols one at a time.
  scans_ = "[]";
  skip_[51] = {200, R"({"skip":true})"};
  // Permission may also come as "skipped" and with status 400, so the body has to be read on that
  // error status too.
  skip_[52] = {400, R"({"skipped":true})"};
  skip_[53] = {200, R"({"skip":false})"};
  // A scan where a small answer was expected, whatever it starts with.
  skip_[54] = {200, R"({"skip":true,"pad":")" + std::string(70000, 'x') + R"("})"};
  run("[51,52,53,54]");

  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
  EXPECT_EQ(results[1].get("ok"), json::Value(true)) << json::write(results[1]);
  EXPECT_EQ(json::text_of(results[2], "message"), kNoScan);
  EXPECT_EQ(json::text_of(results[3], "message"), kNoScan);
  EXPECT_TRUE(uploads_.empty());
  ASSERT_EQ(creates_.size(), 2u);
  for (const auto& body : creates_) {
    // With no new scan the reference is removed altogether; otherwise the draft would point at the
    // package's stale "old" scan.
    EXPECT_EQ(parse_or_die(body).get("requisites").find("protocolScan"), nullptr) << body;
  }
  EXPECT_TRUE(receipts().empty());
}

// Sets the Unix mode of the central directory entry named `name`.
void set_mode(std::string& zip, std::string_view name, uint32_t mode) {
  // Steps through the archive from one central directory signature to the next. In such a record
  // the name's length is at offset 28, the external attributes at 38 and the name itself at 46.
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    // The length is little-endian. The unsigned char casts keep bytes of 0x80 and above from
    // turning negative and spoiling the sum.
    const size_t name_len =
        static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    if (zip.compare(at + 46, name_len, name) != 0) continue;
    // The Unix mode sits in the upper 16 bits. Mode 0120777 is 0xA1FF, so the attributes become
    // 0xA1FF0000 and are written as 00 00 FF A1.
    const uint32_t attributes = mode << 16;
    for (int i = 0; i < 4; ++i) zip[at + 38 + i] = static_cast<char>(attributes >> (8 * i));
  }
}

Result<std::unique_ptr<ScanArchive>> scan_archive_of(std::string_view bytes,
                                                std::span<const int64_t> ids) {
  // Uses the same nameless file as a real download. Its descriptor then moves into the archive,
  // which owns it from there on.
  UniqueFd fd = ORVANE_TRY(create_private_scan_file());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return open_scan_archive(std::move(fd), ids);
}

std::string read_all(const ProtocolScan& scan) {
  auto reader = scan.open();
  EXPECT_TRUE(reader);
  if (!reader) return {};
  std::string out;
  // Smaller than the scans under test, so they take several reads: the 770 bytes of pdf_of(61)
  // need at least eight. A read of 0 marks the end.
  char buf[100];
  for (;;) {
    auto n = (*reader)(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(ProtocolSend, ArchiveEntriesCountOnlyAsAProtocolsOwnScan) {
  std::string zip = fakes::stored_zip({{"61.pdf", pdf_of(61)},
                                       {"062.pdf", "leading zero"},
                                       {"62.", "no extension"},
                                       {"62", "no dot"},
                                       {"x/63.pdf", "in a folder"},
                                       {"63.pdf", ""},
                                       {"64.tar.gz", "first dot counts"},
                                       {"65.pdf", "a link"},
                                       {"66.pdf", "not asked for"}});
  // Marks the entry as a symbolic link. Its name would otherwise qualify as the scan of 65, so the
  // mode alone has to rule it out.
  set_mode(zip, "65.pdf", 0120777);
  const int64_t ids[] = {61, 62, 63, 64, 65};
  auto archive = scan_archive_of(zip, ids);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_TRUE(fs::is_empty(temp_));

  const auto first = (*archive)->scan(61);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "61.pdf");
  EXPECT_EQ(first->size, static_cast<int64_t>(pdf_of(61).size()));
  EXPECT_EQ(read_all(*first), pdf_of(61));
  // None of the three names for 62 counts, 63 has just an entry in a folder and an empty file, 65
  // is a link, and 66 was not in ids.
  for (int64_t none : {62, 63, 65, 66}) EXPECT_FALSE((*archive)->scan(none)) << none;
  ASSERT_TRUE((*archive)->scan(64));
  EXPECT_EQ(read_all(*(*archive)->scan(64)), "first dot counts");

  (*archive)->close();
  // The scan object outlives the closed archive, so opening it must fail instead of reading from
  // an archive that is gone.
  EXPECT_FALSE(first->open());
}

// The sizes an entry's directory record claims, as a damaged archive may have
// them.
void set_sizes(std::string& zip, uint32_t compressed, uint32_t size) {
  // Patches the first directory record alone, here that of 72.pdf: the compressed size at offset
  // 20 and the full size at 24, both little-endian. The local header and the data stay as they
  // were.
  const size_t at = zip.find("PK\x01\x02");
  for (int i = 0; i < 4; ++i) {
    zip[at + 20 + i] = static_cast<char>(compressed >> (8 * i));
    zip[at + 24 + i] = static_cast<char>(size >> (8 * i));
  }
}

// Found by fuzzing: a stored scan is read by its compressed size, so a
// directory that claims less than the data gave a stream longer than the
// size the form announces to FGIS.
TEST_F(ProtocolSend, AScanWhoseDataDisagreesWithItsDirectoryIsADamagedArchive) {
  const struct {
    const char* name;
    uint32_t compressed;
    uint32_t size;
    const char* error;
  } cases[] = {
      {"longer than claimed", 80, 20, "Orvane вернул повреждённый архив сканов"},
      // libzip finds this one itself, by the checksum at the data's end.
      {"shorter than claimed", 10, 20, "не удалось прочитать скан из архива"},
  };
  const int64_t ids[] = {72};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan really has 10 bytes. The 100 bytes of the next entry give the claimed 80 something
    // to run into, so the read goes past the scan without reaching the end of the file.
    std::string zip = fakes::stored_zip({{"72.pdf", "0123456789"}, {"73.pdf", std::string(100, 'z')}});
    set_sizes(zip, c.compressed, c.size);
    auto archive = scan_archive_of(zip, ids);
    ASSERT_TRUE(archive) << archive.error().message();
    auto scan = (*archive)->scan(72);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->size, 20);
    auto reader = scan->open();
    ASSERT_TRUE(reader);
    std::string got;
    Result<size_t> n;
    // 20 is not a multiple of 7, so the claimed size is reached in the middle of a buffer: 7, 14,
    // then at most 6 more.
    char buf[7];
    while ((n = (*reader)(std::span<char>(buf, sizeof buf))) && *n > 0) got.append(buf, *n);
    // The loop also stops on a plain end of data. That would pass a damaged scan off as complete,
    // so it has to have stopped on an error.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_LE(got.size(), 20u);
  }
}

TEST_F(ProtocolSend, AnswersThatAreNoArchiveMeanNoScansOnlyWhenEmpty) {
  // The empty forms are recognised with whitespace around them. Other text is a damaged archive
  // whether it is short or long, and a readable zip can still be refused for two scans of one
  // protocol.
  const struct {
    std::string body;
    const char* error;  // null: no scans
  } cases[] = {
      {"", nullptr},
      {" [] ", nullptr},
      {"{}", nullptr},
      {"null\n", nullptr},
      {"nope", "Orvane вернул повреждённый архив сканов"},
      {std::string(40, 'x'), "Orvane вернул повреждённый архив сканов"},
      {fakes::stored_zip({{"71.pdf", "a"}, {"71.png", "b"}}), kTwoScans.data()},
  };
  const int64_t ids[] = {71};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 16));
    auto archive = scan_archive_of(c.body, ids);
    if (c.error) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().message(), c.error);
    } else {
      // Having no scans is not an error: the caller gets a usable archive object that has nothing
      // for the id.
      ASSERT_TRUE(archive) << archive.error().message();
      EXPECT_FALSE((*archive)->scan(71));
    }
  }
}

// The archive written while a write fails or the disk fills part way: the
// download fails as a failed write, never as an archive read cut short, and
// nothing of it is left in the folder.
TEST_F(ProtocolSend, AScanArchiveCutShortOnDiskIsNeverRead) {
  // The second scan is large so that the download arrives in several writes; the fault on the
  // second write would otherwise never fire.
  scans_ = fakes::stored_zip({{"81.pdf", pdf_of(81)}, {"82.pdf", std::string(300'000, 'z')}});
  const uint64_t size = scans_.size();
  const int64_t ids[] = {81, 82};
  auto temp = FaultyDir::over(temp_);
  ASSERT_TRUE(temp);
  {
    // A run without faults comes first. It shows that the folder sees exactly size bytes written,
    // which makes size - 1 below the point where just the last byte is missing.
    auto whole = download_protocol_scans(session_, Context::background(), ids, *temp);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE((*whole)->scan(82));
    EXPECT_EQ(read_all(*(*whole)->scan(81)), pdf_of(81));
  }
  ASSERT_EQ(temp->written(), size);
  ASSERT_GE(temp->steps().size(), 2u) << "the archive must arrive in several writes";

  const struct {
    const char* name;
    std::function<void(FaultyDir&)> fault;
  } faults[] = {
      {"first write fails", [](FaultyDir& d) { d.fail_at(Step::write, 1); }},
      {"second write fails", [](FaultyDir& d) { d.fail_at(Step::write, 2); }},
      {"disk full at once", [](FaultyDir& d) { d.fill_after(0); }},
      {"disk full in the first scan", [](FaultyDir& d) { d.fill_after(100); }},
      {"disk full one byte short", [size](FaultyDir& d) { d.fill_after(size - 1); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // Clears the previous fault and the counts, so the next fault is counted from the first write
    // of its own download.
    temp->reset();
    f.fault(*temp);
    auto archive = download_protocol_scans(session_, Context::background(), ids, *temp);
    ASSERT_FALSE(archive);
    EXPECT_TRUE(archive.error().message().starts_with("Orvane не выдал сканы протоколов"))
        << archive.error().message();
    EXPECT_NE(archive.error().message().find("не удалось записать временный файл сканов"),
              std::string::npos)
        << archive.error().message();
    EXPECT_TRUE(fs::is_empty(temp_));
  }
}

TEST_F(ProtocolSend, TheScanFileIsPrivateAndNamelessFromTheStart) {
  auto fd = create_private_scan_file();
  ASSERT_TRUE(fd) << fd.error().message();
  // Inspected through the descriptor, since the file has no path to look up.
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No links means no folder entry, so the system frees the data when the last descriptor is
  // closed, even if the process dies.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST(ProtocolDates, AreReadAsDaysInEitherWrittenForm) {
  // Year first with dashes or day first with dots, either one trimmed and with an optional time
  // that is cut off. The day must exist: February 2024 has 29 days, so the 30th gives an empty
  // result, as do other trailing text and a bare number.
  const struct {
    const char* value;  // JSON
    const char* date;
  } cases[] = {
      {R"("2024-03-05T10:00:00Z")", "2024-03-05"},
      {R"("05.03.2024")", "2024-03-05"},
      {R"("05.03.2024 12:30")", "2024-03-05"},
      {R"(" 2024-03-05 ")", "2024-03-05"},
      {R"("2024/03/05")", ""},
      {R"("2024-02-30")", ""},
      {R"("31.02.2024")", ""},
      {R"("2024-03-05X")", ""},
      {R"(20240305)", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_date(parse_or_die(c.value)), c.date) << c.value;
  }
}

TEST(ProtocolDates, APublishedCardNamesItsSendDate) {
  // The card's own sendDate wins over the one in requisites. A blank one counts as absent, so the
  // second card falls back to the inner date, trimmed; with neither, the result is empty.
  const struct {
    const char* card;
    const char* date;
  } cases[] = {
      {R"({"sendDate":"2024-04-01","requisites":{"sendDate":"2024-04-02"}})", "2024-04-01"},
      {R"({"sendDate":" ","requisites":{"sendDate":" 2024-04-02 "}})", "2024-04-02"},
      {R"({"sendDate":null,"requisites":{}})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_publish_date(parse_or_die(c.card)), c.date) << c.card;
  }
}

}  // namespace
}  // namespace orvane::fendix
