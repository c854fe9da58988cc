// One publication or deletion of an FGIS record, with the real journal on
// disk and the real HTTP client, against one fake server that plays FGIS
// and the lab server and logs every request in a short form: the answers
// that the simulator does not give (a lookup that still reports a link, a
// deletion answered with errors, a card of another record, a record below
// 2), what a receipt of an unknown shape does, and a journal that cannot be
// written.
#include "fendix/protocols/internal/protocol_drafts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.h"
#include "fendix/item_ids.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"
#include "support/temp_dir.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using fakes::HttpExchange;

constexpr std::string_view kCardPath = "/fgis/api/v1/rpi/common/protocols/";
const fakes::Headers kJson = {{"Content-Type", "application/json"}};

using orvane::testing::parse_or_die;

// A record as FGIS shows it: a draft (data status 20) unless published.
json::Value card(int64_t fid, int64_t status = 20, std::string_view published = "") {
  // card(5) gives the protocol number "П-5" and data status 20. The id is set apart from this
  // text, so a test can change it and leave the number alone.
  json::Value c = parse_or_die(R"({"requisites":{"protocolNumber":"П-)" + std::to_string(fid) +
                               R"(","dataStatus":{"id":)" + std::to_string(status) + "}}}");
  c.set("id", fid);
  if (!published.empty()) c.set("sendDate", published);
  return c;
}

struct Answer {
  int status = 200;
  std::string body;
};

// Turns a receipt into text so that a missing one and a wrong one both show up readably in a
// failed comparison.
std::string show(const std::optional<SyncReceipt>& r) {
  return r ? json::write(to_json(*r)) : "none";
}

class DraftChange : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    SessionOverFakeServer::SetUp();
    session_.root = root_.path().string();
    session_.organization = json::Object{{"id", "7701"}};
    server_->route("GET", std::string(kCardPath) + "*", [this](HttpExchange& ex) {
      // The rest of the path after the prefix is the record id. item_id turns anything else into
      // 0, which would then show in the log as "card 0".
      const int64_t fid = item_id(json::Value(ex.path().substr(kCardPath.size())));
      std::lock_guard lock(mu_);
      // Logged before the answer is chosen, so reads that end in an error are counted too.
      log_.push_back("card " + std::to_string(fid));
      // A fixed answer wins over the stored cards, which lets a test make the read fail while the
      // record still exists.
      if (card_answer_) return ex.respond(card_answer_->status, card_answer_->body, kJson);
      if (!cards_.contains(fid)) return ex.respond(404, R"({"error":"нет"})", kJson);
      ex.respond_json(200, cards_[fid]);
    });
    server_->route("POST", std::string(kCardPath) + "*", [this](HttpExchange& ex) {
      ex.discard();
      const std::string rest = ex.path().substr(kCardPath.size());
      // The publication path goes on after the id, so the text is cut at the next slash before it
      // is read as a number.
      const int64_t fid = item_id(json::Value(rest.substr(0, rest.find('/'))));
      std::lock_guard lock(mu_);
      log_.push_back("publish " + std::to_string(fid));
      // Publishing adds the date and leaves data status 20 as it was, so a published record
      // differs from a draft by sendDate.
      cards_[fid].set("sendDate", "2024-04-01");
      // This happens before the answer goes out. The client is still waiting, so the pending
      // receipt is already written and the next write is the one that fails.
      if (!break_journal_.empty()) take_name(break_journal_);
      ex.respond_json(200, cards_[fid]);
    });
    server_->route("DELETE", std::string(kCardPath) + "*", [this](HttpExchange& ex) {
      const int64_t fid = item_id(json::Value(ex.path().substr(kCardPath.size())));
      std::lock_guard lock(mu_);
      log_.push_back("delete " + std::to_string(fid));
      // When the deletion is not applied, the record stays and a later read of its card would
      // still find it.
      if (delete_applies_) cards_.erase(fid);
      ex.respond(delete_answer_.status, delete_answer_.body, kJson);
    });
    server_->route("POST", "/lab/api/laboratory/fgis/sync", [this](HttpExchange& ex) {
      const json::Value ask = parse_or_die(ex.body());
      const std::string type = json::text_of(ask, "type");
      std::lock_guard lock(mu_);
      log_.push_back(type);
      // A fixed answer for a sync type replaces the usual one, for getInfo as well as for "public"
      // and "remove".
      const auto fixed = lab_answers_.find(type);
      if (fixed != lab_answers_.end()) {
        return ex.respond(fixed->second.status, fixed->second.body, kJson);
      }
      if (type == "getInfo") {
        // The answer repeats the row the client asked about, so its id matches the request, and
        // adds the linked protocol.
        json::Value row = ask.get("list").as_array().front();
        // No link has to be sent as null. A pid of 0 would be read as an unconfirmed answer, as
        // LinkedProtocolIsReadOnlyFromOneMatchingRow shows.
        row.set("pid", linked_pid_ ? json::Value(linked_pid_) : json::Value());
        return ex.respond_json(200, json::Object{{"ok", true}, {"rows", json::Array{row}}});
      }
      ex.respond_json(200, json::Object{{"ok", true}});
    });
    server_->route("POST", "/lab/api/laboratory/protocols/info", [this](HttpExchange& ex) {
      const int64_t id = item_id(parse_or_die(ex.body()).get("id"));
      std::lock_guard lock(mu_);
      log_.push_back("info " + std::to_string(id));
      ex.respond_json(
          200,
          json::Object{
              {"ok", true},
              {"res", json::Object{{"id", id}, {"status", lab_status_}, {"fgisid", lab_fid_}}}});
    });
  }

  // Opens the real journal under the temporary root. A failure is reported here and gives null, so
  // callers must check the pointer before they use it.
  std::unique_ptr<SyncReceipts> journal() {
    auto opened = open_receipts(session_);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  // The journal's name taken by a folder: every write fails until it goes.
  static void take_name(const fs::path& path) {
    fs::remove(path);
    fs::create_directory(path);
    // The file inside keeps the folder from being removed as an empty one, so the name stays
    // taken.
    std::ofstream(path / "keep") << "x";
  }

  // Returns a copy made under the lock, because server threads may still append to the log.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return log_;
  }

  const orvane::testing::TempDir root_{"draft-change"};
  std::mutex mu_;  // guards what follows; the server's threads change it
  std::vector<std::string> log_;
  std::map<int64_t, json::Value> cards_;
  std::optional<Answer> card_answer_;  // every card answers this
  Answer delete_answer_;
  bool delete_applies_ = true;
  std::map<std::string, Answer> lab_answers_;  // by sync type
  int64_t linked_pid_ = 0;                     // what the lookup reports
  int64_t lab_status_ = 20, lab_fid_ = 0;      // what "protocols/info" reports
  fs::path break_journal_;                     // broken once FGIS publishes
};

constexpr int64_t kFid = 5;

// Walks one record through publication and deletion and compares the error, the uncertainty, the
// receipt left behind and the exact order of requests. A pending receipt means the outcome at FGIS
// is open; a confirmed one means FGIS is done and the lab server is not settled; none means
// nothing is left to check.
TEST_F(DraftChange, EachAnswerEndsInItsOutcomeAndReceipt) {
  const SyncReceipt pending{
      .phase = "pending", .external_id = kFid, .scan_id = {}, .number = "П-5", .date = {}};
  const SyncReceipt confirmed{
      .phase = "confirmed", .external_id = kFid, .scan_id = {}, .number = "П-5", .date = {}};
  // A well-formed receipt that names record 6 but is filed under record 5.
  const SyncReceipt elsewhere{
      .phase = "confirmed", .external_id = 6, .scan_id = {}, .number = "П-5", .date = {}};
  const std::string confirmed_json = R"({"phase":"confirmed","externalId":5,"number":"П-5"})";
  const std::string pending_json = R"({"phase":"pending","externalId":5,"number":"П-5"})";
  // The receipt in "before" is put into the journal ahead of the call, and "world" changes the
  // servers from their defaults. The number comes last with a default, so a case names it just
  // when it differs.
  struct Case {
    const char* name;
    std::string_view action;
    std::optional<SyncReceipt> before;
    std::function<void()> world;
    std::string message;  // empty: success
    bool uncertain;
    std::string after;  // the receipt left
    std::vector<std::string> requests;
    std::string number = "П-5";  // none when nothing named it
  };
  const Case cases[] = {
      {"publication the lab server answered late, its lookup showing it published",
       kPublishAction,
       std::nullopt,
       [&] {
         // A 504 leaves open whether the lab server acted, so the outcome is settled by asking:
         // getInfo gives protocol 77, and its status 21 with fgisid 5 shows it published. The
         // receipt can then go.
         lab_answers_["public"] = {504, ""};
         linked_pid_ = 77;
         lab_status_ = 21;
         lab_fid_ = kFid;
       },
       "",
       false,
       "none",
       {"publish 5", "public", "getInfo", "info 77"}},
      {"publication whose protocol the lab server still shows unpublished",
       kPublishAction,
       std::nullopt,
       [&] {
         // The answer says ok but carries an error, and the lookup finds status 20. FGIS has
         // published all the same, so the receipt stays confirmed and the outcome is uncertain
         // instead of a plain failure.
         lab_answers_["public"] = {200, R"({"ok":true,"error":"Протокол заблокирован"})"};
         linked_pid_ = 77;
         lab_status_ = 20;
         lab_fid_ = kFid;
       },
       "ФГИС опубликовал запись 5, но Orvane не подтвердил статус",
       true,
       confirmed_json,
       {"publish 5", "public", "getInfo", "info 77"}},
      {"publication of a record no protocol was sent as",
       kPublishAction,
       std::nullopt,
       [&] {
         // linked_pid_ is still 0, so getInfo reports a null pid. With no protocol behind the
         // record there is no status to check, and "info" is not requested.
         lab_answers_["public"] = {200, R"({"finish":true})"};
       },
       "",
       false,
       "none",
       {"publish 5", "public", "getInfo"}},
      {"pending publication whose card fails",
       kPublishAction,
       pending,
       [&] {
         // With a pending receipt the call starts by reading the card and does not publish again.
         // Since the read fails, the earlier attempt stays undecided and its receipt is kept.
         card_answer_ = Answer{500, R"({"message":"Сервис недоступен"})"};
       },
       "Нужна сверка результата во ФГИС для черновика. HTTP 500. Сервис недоступен",
       true,
       pending_json,
       {"card 5"}},
      {"deletion whose card fails first",
       kRemoveAction,
       std::nullopt,
       [&] {
         // The same failed read as above, but with no receipt: nothing has been sent yet, so the
         // outcome is certain and no receipt is written. The number is empty because neither a
         // card nor a receipt supplied one.
         card_answer_ = Answer{500, R"({"message":"Сервис недоступен"})"};
       },
       "ФГИС не подтвердила черновик для удаления. HTTP 500. Сервис недоступен",
       false,
       "none",
       {"card 5"},
       ""},
      {"deletion whose card is another record's",
       kRemoveAction,
       std::nullopt,
       [&] { cards_[kFid].set("id", 6); },
       "ФГИС не подтвердила черновик для удаления. ФГИС вернула неподтверждённую карточку "
       "черновика",
       false,
       "none",
       {"card 5"}},
      {"deletion of a record that is no draft",
       kRemoveAction,
       std::nullopt,
       [&] { cards_[kFid] = card(kFid, 30); },
       "Во ФГИС запись 5 не является черновиком",
       false,
       "none",
       {"card 5"}},
      {"deletion FGIS answers with errors and does not carry out",
       kRemoveAction,
       std::nullopt,
       [&] {
         // HTTP 200 with an errors list does not count as done. The deletion was already sent, so
         // the pending receipt stays for the next run to check.
         delete_applies_ = false;
         delete_answer_ = {200, R"({"errors":[{"message":"Запись заблокирована"}]})"};
       },
       "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки. Запись "
       "заблокирована",
       true,
       pending_json,
       {"card 5", "delete 5"}},
      {"deletion FGIS answers with true",
       kRemoveAction,
       std::nullopt,
       [&] {
         // The body "true", with spaces around it, is accepted just as the empty body of the other
         // cases is. The card is then read again, and once it is gone the lab server is told to
         // remove its link and asked whether it did.
         delete_answer_ = {200, " true "};
       },
       "",
       false,
       "none",
       {"card 5", "delete 5", "card 5", "remove", "getInfo"}},
      {"deletion FGIS refuses",
       kRemoveAction,
       std::nullopt,
       [&] {
         // Even a clear 409 is treated as undecided once the request has gone out: the receipt
         // stays pending and the lab server is not contacted.
         delete_applies_ = false;
         delete_answer_ = {409, R"({"message":"Запись используется"})"};
       },
       "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки. HTTP "
       "409. Запись используется",
       true,
       pending_json,
       {"card 5", "delete 5"}},
      {"deletion the lab server answers with no JSON",
       kRemoveAction,
       std::nullopt,
       [&] {
         // A body that is not JSON ends the change at "remove" with no lookup after it. The record
         // is already gone from FGIS, which is why the receipt is confirmed and not pending.
         lab_answers_["remove"] = {200, "OK"};
       },
       "Orvane не подтвердил снятие связи с черновиком ФГИС 5",
       true,
       confirmed_json,
       {"card 5", "delete 5", "card 5", "remove"}},
      {"deletion the lab server fails and cannot be asked about",
       kRemoveAction,
       std::nullopt,
       [&] {
         // Unlike the case above, an HTTP 500 is followed by a lookup. Its empty list of rows
         // neither shows nor denies a link, so the removal remains unsettled.
         lab_answers_["remove"] = {500, ""};
         lab_answers_["getInfo"] = {200, R"({"ok":true,"rows":[]})"};
       },
       "Не удалось сверить снятие связи в Orvane для черновика ФГИС 5",
       true,
       confirmed_json,
       {"card 5", "delete 5", "card 5", "remove", "getInfo"}},
      {"deletion after which the lab server keeps the link",
       kRemoveAction,
       std::nullopt,
       [&] { linked_pid_ = 77; },
       "Orvane сохраняет связь с удалённым черновиком ФГИС 5",
       true,
       confirmed_json,
       {"card 5", "delete 5", "card 5", "remove", "getInfo"}},
      {"pending deletion FGIS has carried out meanwhile",
       kRemoveAction,
       pending,
       [&] { cards_.erase(kFid); },
       "",
       false,
       "none",
       {"card 5", "remove", "getInfo"}},
      {"pending deletion of a record published meanwhile",
       kRemoveAction,
       pending,
       [&] { cards_[kFid] = card(kFid, 20, "2024-04-01"); },
       "Нужна сверка результата во ФГИС для черновика",
       true,
       pending_json,
       {"card 5"}},
      {"receipt of another record",
       kRemoveAction,
       elsewhere,
       [] {},
       "В журнале сверки обнаружена неполная запись",
       true,
       R"({"phase":"confirmed","externalId":6,"number":"П-5"})",
       {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Receipts live on disk and would carry over from the case before, so they are deleted before
    // the journal is opened again.
    fs::remove_all(root_.path() / "receipts");
    {
      // The lock is released at the end of this block, before the change runs; the server handlers
      // need the same mutex to answer.
      std::lock_guard lock(mu_);
      log_.clear();
      cards_ = {{kFid, card(kFid)}};
      card_answer_.reset();
      delete_answer_ = {200, ""};
      delete_applies_ = true;
      lab_answers_.clear();
      linked_pid_ = lab_fid_ = 0;
      lab_status_ = 20;
      // Runs after the defaults are restored, so that its changes last, and with mu_ held, so it
      // must not lock the mutex itself.
      c.world();
    }
    auto j = journal();
    ASSERT_TRUE(j);
    if (c.before) {
      ASSERT_TRUE(j->put(c.action, kFid, *c.before));
    }

    const ProtocolOutcome o =
        change_protocol_draft(session_, Context::background(), c.action, kFid, *j);
    EXPECT_EQ(o.err ? o.err->message() : "", c.message);
    EXPECT_EQ(o.uncertain, c.uncertain);
    // The journal works in all these cases, so even an uncertain outcome lets the batch go on.
    EXPECT_FALSE(o.stop_batch);
    EXPECT_FALSE(o.legacy_ack);
    EXPECT_EQ(o.external_id, kFid);
    EXPECT_EQ(o.number, c.number);
    // Receipts are looked up by action and record together. In the last case the foreign receipt
    // must come back unchanged, with no request made.
    EXPECT_EQ(show(j->get(c.action, kFid)), c.after);
    EXPECT_EQ(requests(), c.requests);
  }
}

// Deleting record 1 never asks the lab server which protocol it belongs
// to, so the deletion cannot be settled there.
TEST_F(DraftChange, RecordOneIsNeverLookedUp) {
  {
    std::lock_guard lock(mu_);
    cards_ = {{1, card(1)}};
  }
  auto j = journal();
  ASSERT_TRUE(j);
  const ProtocolOutcome o =
      change_protocol_draft(session_, Context::background(), kRemoveAction, 1, *j);
  EXPECT_EQ(o.err ? o.err->message() : "",
            "Не удалось сверить снятие связи в Orvane для черновика ФГИС 1");
  // For record 5 the same answers lead on to getInfo after "remove"; here the list stops, and the
  // receipt stays confirmed because the deletion at FGIS is known.
  EXPECT_EQ(requests(), (std::vector<std::string>{"card 1", "delete 1", "card 1", "remove"}));
  EXPECT_EQ(show(j->get(kRemoveAction, 1)),
            R"({"phase":"confirmed","externalId":1,"number":"П-1"})");
}

TEST_F(DraftChange, LinkedProtocolIsReadOnlyFromOneMatchingRow) {
  // A null pid is a firm "no protocol", while a missing pid or 0 says nothing and is not
  // confirmed. Ids may come as text. There must be exactly one row, it must be for the record
  // asked about, and ok must be the boolean true, not the word.
  const struct {
    const char* answer;
    DraftLocalId expected;
  } cases[] = {
      {R"({"ok":true,"rows":[{"id":5,"pid":null}]})", {0, true}},
      {R"({"ok":true,"rows":[{"id":"5","pid":"77"}]})", {77, true}},
      {R"({"ok":true,"rows":[{"id":5}]})", {0, false}},
      {R"({"ok":true,"rows":[{"id":5,"pid":0}]})", {0, false}},
      {R"({"ok":true,"rows":[{"id":6,"pid":null}]})", {0, false}},
      {R"({"ok":true,"rows":[{"id":5,"pid":null},{"id":5,"pid":null}]})", {0, false}},
      {R"({"ok":"true","rows":[{"id":5,"pid":null}]})", {0, false}},
      {R"({"rows":[{"id":5,"pid":null}]})", {0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard lock(mu_);
      lab_answers_["getInfo"] = {200, c.answer};
    }
    const DraftLocalId got = read_draft_local_id(session_, Context::background(), kFid);
    EXPECT_EQ(got.id, c.expected.id);
    EXPECT_EQ(got.confirmed, c.expected.confirmed);
  }
}

// A change stopped or unjournalled before FGIS is asked leaves FGIS alone;
// a journal that fails after FGIS acted makes the outcome uncertain. Either
// stops the batch when the journal is at fault.
TEST_F(DraftChange, NothingReachesFgisWithoutAReceipt) {
  auto j = journal();
  ASSERT_TRUE(j);
  // The context is cancelled before the call, so the change has to notice it before it sends
  // anything.
  auto [cancelled, cancel] = Context::background().with_cancel();
  cancel();
  ProtocolOutcome o = change_protocol_draft(session_, cancelled, kPublishAction, kFid, *j);
  EXPECT_EQ(o.err ? o.err->message() : "", "Операция прервана до изменения черновика");
  EXPECT_FALSE(o.stop_batch);

  // The journal is already open at this point, so the failure comes from writing the receipt and
  // not from opening the file.
  take_name(j->path());
  o = change_protocol_draft(session_, Context::background(), kPublishAction, kFid, *j);
  EXPECT_EQ(o.err ? o.err->message() : "", "Не удалось сохранить журнал сверки");
  EXPECT_TRUE(o.stop_batch);
  // Nothing was sent, so the state at FGIS is known although the batch must stop.
  EXPECT_FALSE(o.uncertain);
  // Covers both calls above: neither the cancelled one nor the one without a journal reached a
  // server.
  EXPECT_EQ(requests(), std::vector<std::string>{});

  // FGIS publishes, then the receipt cannot be confirmed: the pending one
  // stays, and the batch stops not knowing what the lab server holds.
  fs::remove_all(j->path());
  {
    std::lock_guard lock(mu_);
    cards_ = {{kFid, card(kFid)}};
    break_journal_ = j->path();
  }
  o = change_protocol_draft(session_, Context::background(), kPublishAction, kFid, *j);
  EXPECT_EQ(o.err ? o.err->message() : "", "Не удалось сохранить журнал сверки");
  EXPECT_TRUE(o.stop_batch);
  EXPECT_TRUE(o.uncertain);
  // The number comes from the answer to the publication, as no card was read before it.
  EXPECT_EQ(o.number, "П-5");
  // There is no "public" here: the lab server is not told until the receipt is confirmed.
  EXPECT_EQ(requests(), std::vector<std::string>{"publish 5"});
  // The pending receipt has no number because it was written before FGIS answered. A deletion
  // reads the card first, so its pending receipt does carry "П-5".
  EXPECT_EQ(show(j->get(kPublishAction, kFid)), R"({"phase":"pending","externalId":5})");
}

}  // namespace
}  // namespace orvane::fendix
