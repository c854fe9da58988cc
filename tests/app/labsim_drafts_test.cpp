// Publishing and deleting FGIS drafts, with the program and the simulator
// each as a process: a lab page sends "publicPro" and "removeProt" through
// the bridge, and what FGIS and the lab server hold afterwards, what they
// were asked, and the receipts left on disk are seen from outside. Faults of
// the simulator put every receipt through each of its states: a change FGIS
// refused, one whose answer did not confirm it, one the lab server did not
// confirm, one an older lab server took without a body, and a program
// killed in between.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/labsim_fixture.h"
#include "base/json.h"

namespace orvane::testing {
namespace {

using fendix::testing::Page;
using namespace std::chrono_literals;

constexpr std::string_view kPublished = "ФГИС подтвердила публикацию, Orvane подтвердил статус";
constexpr std::string_view kRemoved = "Черновик удалён во ФГИС, связь в Orvane снята";
constexpr std::string_view kUnconfirmed =
    "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки";
constexpr std::string_view kLegacy =
    "Черновик удалён во ФГИС. Orvane принял запрос снятия связи без квитанции. Обновите список "
    "в Orvane и проверьте, что протокол вернулся к публикации";

class LabsimDraftsTest : public LabsimSendTest {
 protected:
  void SetUp() override {
    LabsimSendTest::SetUp();
    if (HasFatalFailure()) return;
    page_ = connected();
    ASSERT_TRUE(page_);
  }

  // "publicPro" or "removeProt" of `ids`: every message up to the summary.
  std::vector<json::Value> change(std::string_view action, std::string_view ids) {
    wait_idle();
    EXPECT_TRUE(page_->send(R"({"cmd":")" + std::string(action) + R"(","messID":"d","list":)" +
                            std::string(ids) + "}"));
    return drafts::until(*page_, sending::summary);
  }

  // The one result of a change of one record.
  json::Value change_one(std::string_view action, int64_t id) {
    const auto results = sending::results(change(action, "[" + std::to_string(id) + "]"));
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? json::Value() : results.front();
  }

  // New drafts in FGIS, sent from the lab's protocols `ids`: the draft of each.
  std::map<int64_t, int64_t> sent_drafts(std::string_view ids) {
    std::map<int64_t, int64_t> fids;
    for (const json::Value& r : sending::results(send(*page_, ids))) {
      EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
      fids[item(r, "id")] = item(r, "externalId");
    }
    return fids;
  }

  // A fault of the simulator, from the members of its control request.
  void fault(const json::Value& members) {
    sim_call(fgis_base_, Method::post, "/_sim/fault", json::write(members));
  }
  void reset() { sim_call(fgis_base_, Method::post, "/_sim/reset"); }

  // What the simulator received since its last reset, each as "<server>
  // <method> <path>", with the action and type of the lab server's sync;
  // without the lab server's version check that precedes every command.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    const json::Value log = sim_call(fgis_base_, Method::get, "/_sim/log");
    for (const json::Value& r : log.as_array()) {
      if (json::text_of(r, "target") == "/api/system/sync") continue;
      std::string line = json::text_of(r, "server") + " " + json::text_of(r, "method") + " " +
                         json::text_of(r, "target");
      if (json::text_of(r, "target") == "/api/laboratory/fgis/sync") {
        const json::Value body = json::parse(json::text_of(r, "body")).value_or(json::Value());
        line += " " + json::text_of(body, "action") + "/" + json::text_of(body, "type");
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> received_from(std::string_view server) {
    std::vector<std::string> out;
    for (std::string& line : received()) {
      if (line.starts_with(std::string(server) + " ")) out.push_back(std::move(line));
    }
    return out;
  }

  // The simulator's draft `id`, null when FGIS no longer holds it.
  json::Value draft(int64_t id) {
    const json::Value now = state();
    for (const json::Value& d : now.get("drafts").as_array()) {
      if (item(d, "id") == id) return d;
    }
    return json::Value();
  }
  // The lab's protocol `id` as "<status>/<linked draft>".
  std::string protocol(int64_t id) {
    const json::Value now = state();
    for (const json::Value& p : now.get("protocols").as_array()) {
      if (item(p, "id") == id) return json::text_of(p, "status") + "/" + json::text_of(p, "fid");
    }
    return "none";
  }
  std::string receipt(std::string_view key) { return json::write(receipts().get(key)); }

  static int64_t item(const json::Value& v, std::string_view key) {
    return v.get(key).to_int64().value_or(0);
  }

  std::unique_ptr<Page> page_;
};

// Lab protocols already sent as FGIS drafts 310001 and 310002.
constexpr int64_t kFirst = 310001, kSecond = 310002;

TEST_F(LabsimDraftsTest, TwoDraftsPublishedAndTwoRemovedLeaveNoReceipt) {
  auto got = change("publicPro", "[310001,310002]");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::text_of(got.back(), "mess"), "Опубликовано 2 из 2.") << json::write(got.back());
  EXPECT_EQ(json::text_of(got.back(), "color"), "success");
  auto results = sending::results(got);
  ASSERT_EQ(results.size(), 2u);
  for (const json::Value& r : results) {
    EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
    EXPECT_EQ(json::text_of(r, "message"), kPublished);
    EXPECT_EQ(json::text_of(r, "externalId"), json::text_of(r, "id"));
  }
  EXPECT_EQ(json::text_of(results[0], "protocolNumber"), "Б-1");
  for (int64_t fid : {kFirst, kSecond}) {
    EXPECT_FALSE(json::text_of(draft(fid), "sendDate").empty()) << fid;
  }
  EXPECT_EQ(protocol(9101), "21/310001");
  EXPECT_EQ(protocol(9102), "21/310002");
  EXPECT_EQ(json::write(receipts()), "{}");

  const auto fids = sent_drafts("[9001,9002]");
  ASSERT_EQ(fids.size(), 2u);
  got = change("removeProt",
               "[" + std::to_string(fids.at(9001)) + "," + std::to_string(fids.at(9002)) + "]");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::text_of(got.back(), "mess"), "Удалено 2 из 2.") << json::write(got.back());
  results = sending::results(got);
  ASSERT_EQ(results.size(), 2u);
  for (const json::Value& r : results) {
    EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
    EXPECT_EQ(json::text_of(r, "message"), kRemoved);
  }
  for (const auto& [id, fid] : fids) {
    EXPECT_TRUE(draft(fid).is_null()) << fid;
    EXPECT_EQ(protocol(id), "10/0");
  }
  EXPECT_EQ(json::write(receipts()), "{}");
  // The page is told to reload its drafts once each batch is over.
  bool reload = false;
  for (const json::Value& m : drafts::until(
           *page_, [](const json::Value& m) { return json::text_of(m, "cmd") == "getDraft"; })) {
    reload = reload || json::text_of(m, "cmd") == "getDraft";
  }
  EXPECT_TRUE(reload);
}

// Changes that end plainly leave nothing behind: FGIS refused, or the
// record is no draft to delete.
TEST_F(LabsimDraftsTest, ARefusedChangeLeavesNoReceipt) {
  json::Value refused = json::Object{};
  refused.set("server", "fgis");
  refused.set("method", "POST");
  refused.set("path", "/api/v1/rpi/common/protocols/*");
  refused.set("status", 403);
  refused.set("body", R"({"message":"Нет прав на публикацию"})");
  refused.set("times", 1);
  fault(refused);
  json::Value r = change_one("publicPro", kFirst);
  EXPECT_EQ(json::text_of(r, "message"),
            "ФГИС отклонила изменение черновика. HTTP 403. Нет прав на публикацию");
  EXPECT_EQ(r.find("uncertain"), nullptr);
  EXPECT_TRUE(json::text_of(draft(kFirst), "sendDate").empty());
  EXPECT_EQ(json::write(receipts()), "{}");

  ASSERT_EQ(json::text_of(change_one("publicPro", kFirst), "message"), kPublished);
  reset();
  r = change_one("removeProt", kFirst);
  EXPECT_EQ(json::text_of(r, "message"), "Во ФГИС запись 310001 не является черновиком");
  EXPECT_EQ(received_from("fgis"),
            std::vector<std::string>{"fgis GET /api/v1/rpi/common/protocols/310001"});
  EXPECT_EQ(json::write(receipts()), "{}");
}

// A publication FGIS answered without showing it published stays pending
// and uncertain: the next run only looks at the card, since publishing is
// not repeated, until FGIS shows the record published.
TEST_F(LabsimDraftsTest, AnUnconfirmedPublicationIsCheckedNotRepeated) {
  json::Value unpublished = json::Object{};
  unpublished.set("server", "fgis");
  unpublished.set("method", "POST");
  unpublished.set("path", "/api/v1/rpi/common/protocols/*");
  unpublished.set("status", 200);
  unpublished.set("body", "{}");
  unpublished.set("times", 1);
  fault(unpublished);
  json::Value r = change_one("publicPro", kFirst);
  EXPECT_EQ(json::text_of(r, "message").substr(0, kUnconfirmed.size()), kUnconfirmed);
  EXPECT_EQ(r.get("uncertain"), json::Value(true));
  // Nothing has named the protocol's number yet.
  EXPECT_EQ(receipt("publicPro:310001"), R"({"phase":"pending","externalId":310001})");

  reset();
  r = change_one("publicPro", kFirst);
  EXPECT_EQ(json::text_of(r, "message"), "Нужна сверка результата во ФГИС для черновика");
  EXPECT_EQ(r.get("uncertain"), json::Value(true));
  EXPECT_EQ(received(), std::vector<std::string>{"fgis GET /api/v1/rpi/common/protocols/310001"});
  EXPECT_EQ(json::text_of(receipts().get("publicPro:310001"), "phase"), "pending");
  EXPECT_EQ(protocol(9101), "20/310001");

  // FGIS did publish it after all, and the answer was lost: the next run
  // sees it published and goes on with the lab server only.
  json::Value lost = json::Object{};
  lost.set("server", "fgis");
  lost.set("method", "POST");
  lost.set("path", "/api/v1/rpi/common/protocols/*");
  lost.set("dropAfter", true);
  lost.set("times", 1);
  fault(lost);
  r = change_one("publicPro", kSecond);
  EXPECT_EQ(json::text_of(r, "message").substr(0, kUnconfirmed.size()), kUnconfirmed);
  EXPECT_FALSE(json::text_of(draft(kSecond), "sendDate").empty());
  reset();
  r = change_one("publicPro", kSecond);
  EXPECT_EQ(json::text_of(r, "message"), kPublished) << json::write(r);
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "fgis GET /api/v1/rpi/common/protocols/310002",
                            "lab POST /api/laboratory/fgis/sync changeProtocol/public",
                        }));
  EXPECT_EQ(protocol(9102), "21/310002");
  EXPECT_EQ(receipts().find("publicPro:310002"), nullptr);
}

// A deletion FGIS answered but did not carry out is repeated by the next
// run, which finds the record still an unpublished draft.
TEST_F(LabsimDraftsTest, AnUnconfirmedRemovalIsRepeatedWhileTheDraftIsThere) {
  json::Value ignored = json::Object{};
  ignored.set("server", "fgis");
  ignored.set("method", "DELETE");
  ignored.set("path", "/api/v1/rpi/common/protocols/*");
  ignored.set("status", 200);
  ignored.set("body", "");
  ignored.set("times", 1);
  fault(ignored);
  json::Value r = change_one("removeProt", kFirst);
  EXPECT_EQ(json::text_of(r, "message").substr(0, kUnconfirmed.size()), kUnconfirmed);
  EXPECT_EQ(r.get("uncertain"), json::Value(true));
  EXPECT_EQ(receipt("removeProt:310001"),
            R"({"phase":"pending","externalId":310001,"number":"Б-1"})");
  EXPECT_FALSE(draft(kFirst).is_null());

  reset();
  r = change_one("removeProt", kFirst);
  EXPECT_EQ(json::text_of(r, "message"), kRemoved) << json::write(r);
  EXPECT_EQ(received(), (std::vector<std::string>{
                            "fgis GET /api/v1/rpi/common/protocols/310001",
                            "fgis DELETE /api/v1/rpi/common/protocols/310001",
                            "fgis GET /api/v1/rpi/common/protocols/310001",
                            "lab POST /api/laboratory/fgis/sync changeProtocol/remove",
                            "lab POST /api/laboratory/fgis/sync changeProtocol/getInfo",
                        }));
  EXPECT_TRUE(draft(kFirst).is_null());
  EXPECT_EQ(protocol(9101), "10/0");
  EXPECT_EQ(json::write(receipts()), "{}");
}

// FGIS confirmed, the lab server did not: the receipt stays confirmed and
// the next run repeats the lab server's step only, never FGIS's.
TEST_F(LabsimDraftsTest, AConfirmedReceiptRepeatsOnlyTheLabServersStep) {
  const struct {
    const char* action;
    int64_t fid;
    const char* refused;  // what the lab server answers, without acting
    std::string message;
    std::string protocol_after;
    std::vector<std::string> lab_requests;  // on the next run
  } cases[] = {
      {"publicPro",
       kFirst,
       R"({"ok":false,"error":"Сервер занят"})",
       "ФГИС опубликовал запись 310001, но Orvane не подтвердил статус",
       "21/310001",
       {"lab POST /api/laboratory/fgis/sync changeProtocol/public"}},
      {"removeProt",
       kSecond,
       R"({"ok":false,"error":"Сервер занят"})",
       "Orvane не подтвердил снятие связи с черновиком ФГИС 310002",
       "10/0",
       {"lab POST /api/laboratory/fgis/sync changeProtocol/remove",
        "lab POST /api/laboratory/fgis/sync changeProtocol/getInfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    reset();
    const std::string type = std::string_view(c.action) == "publicPro" ? "public" : "remove";
    json::Value busy = json::Object{};
    busy.set("action", "changeProtocol");
    busy.set("type", type);
    busy.set("status", 200);
    busy.set("body", c.refused);
    busy.set("times", 1);
    fault(busy);
    // Nor does the lab server answer the lookup that could settle it.
    json::Value lookup = json::Object{};
    lookup.set("action", "changeProtocol");
    lookup.set("type", "getInfo");
    lookup.set("status", 502);
    lookup.set("body", "");
    lookup.set("times", 1);
    fault(lookup);

    json::Value r = change_one(c.action, c.fid);
    EXPECT_EQ(json::text_of(r, "message"), c.message);
    EXPECT_EQ(r.get("uncertain"), json::Value(true));
    const std::string key = std::string(c.action) + ":" + std::to_string(c.fid);
    EXPECT_EQ(json::text_of(receipts().get(key), "phase"), "confirmed");

    reset();
    r = change_one(c.action, c.fid);
    EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
    EXPECT_EQ(json::text_of(r, "protocolNumber"), c.fid == kFirst ? "Б-1" : "Б-2");
    EXPECT_EQ(received_from("fgis"), std::vector<std::string>{});
    EXPECT_EQ(received_from("lab"), c.lab_requests);
    EXPECT_EQ(protocol(c.fid == kFirst ? 9101 : 9102), c.protocol_after);
    EXPECT_EQ(receipts().find(key), nullptr);
  }
}

// An older lab server unlinks without a body and cannot be asked
// afterwards: the deletion is reported as taken without confirmation and
// its receipt stays, until a later run can settle it with the lab server.
TEST_F(LabsimDraftsTest, AnOlderLabServersAnswerKeepsTheReceipt) {
  const auto fids = sent_drafts("[9001,9002,9003]");
  ASSERT_EQ(fids.size(), 3u);
  const std::pair<int64_t, const char*> answers[] = {{9001, ""}, {9002, "{}"}, {9003, " null "}};
  for (const auto& [id, body] : answers) {
    SCOPED_TRACE(std::string("answer ") + body);
    const int64_t fid = fids.at(id);
    json::Value old = json::Object{};
    old.set("action", "changeProtocol");
    old.set("type", "remove");
    old.set("apply", true);
    old.set("status", 200);
    old.set("body", body);
    old.set("times", 1);
    fault(old);
    json::Value lookup = json::Object{};
    lookup.set("action", "changeProtocol");
    lookup.set("type", "getInfo");
    lookup.set("status", 404);
    lookup.set("body", R"({"error":"Неизвестное действие"})");
    lookup.set("times", 1);
    fault(lookup);

    const auto got = change("removeProt", "[" + std::to_string(fid) + "]");
    const auto results = sending::results(got);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
    EXPECT_EQ(results[0].get("legacyAck"), json::Value(true));
    EXPECT_EQ(json::text_of(results[0], "message"), kLegacy);
    EXPECT_EQ(got.back().get("legacyAck"), json::Value(true)) << json::write(got.back());
    EXPECT_TRUE(draft(fid).is_null());
    EXPECT_EQ(protocol(id), "10/0");
    EXPECT_EQ(json::text_of(receipts().get("removeProt:" + std::to_string(fid)), "phase"),
              "confirmed");
  }

  reset();
  const auto got = change("removeProt", "[" + std::to_string(fids.at(9001)) + "," +
                                            std::to_string(fids.at(9002)) + "," +
                                            std::to_string(fids.at(9003)) + "]");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::text_of(got.back(), "mess"), "Удалено 3 из 3.") << json::write(got.back());
  EXPECT_EQ(received_from("fgis"), std::vector<std::string>{});
  EXPECT_EQ(json::write(receipts()), "{}");
}

// Deleting a draft settles the receipt of the protocol that was sent as it,
// which would otherwise block that protocol from being sent again.
TEST_F(LabsimDraftsTest, RemovalDropsTheReceiptOfTheProtocolSentAsTheDraft) {
  json::Value unlinked = json::Object{};
  unlinked.set("action", "changeProtocol");
  unlinked.set("type", "sent");
  unlinked.set("status", 503);
  unlinked.set("body", "");
  unlinked.set("times", 1);
  fault(unlinked);
  const auto results = sending::results(send(*page_, "[9001]"));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].get("uncertain"), json::Value(true)) << json::write(results[0]);
  const int64_t fid = item(results[0], "externalId");
  ASSERT_GT(fid, 0);
  ASSERT_EQ(json::text_of(receipts().get("sendProt:9001"), "externalId"), std::to_string(fid));

  const json::Value r = change_one("removeProt", fid);
  EXPECT_EQ(json::text_of(r, "message"), kRemoved) << json::write(r);
  EXPECT_EQ(json::write(receipts()), "{}");
  // Free again, the protocol goes out as a new draft.
  EXPECT_EQ(sent_drafts("[9001]").size(), 1u);
}

// The program dies after FGIS published the record, while the lab server
// is being told: the confirmed receipt on disk lets the next run go on with
// the lab server's step alone.
TEST_F(LabsimDraftsTest, AProgramKilledBeforeTheLabServerConfirmsGoesOnFromItsReceipt) {
  json::Value held = json::Object{};
  held.set("action", "changeProtocol");
  held.set("type", "public");
  held.set("delayMs", 20000);
  held.set("times", 1);
  fault(held);
  ASSERT_TRUE(page_->send(R"({"cmd":"publicPro","messID":"d","list":[310001]})"));
  const bool asked = fendix::testing::eventually(
      [&] {
        for (const std::string& line : received()) {
          if (line.ends_with("changeProtocol/public")) return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(asked) << app_->stderr_text();
  EXPECT_FALSE(json::text_of(draft(kFirst), "sendDate").empty());
  EXPECT_EQ(receipt("publicPro:310001"),
            R"({"phase":"confirmed","externalId":310001,"number":"Б-1"})");

  restart();
  page_ = connected();
  ASSERT_TRUE(page_);
  reset();
  const json::Value r = change_one("publicPro", kFirst);
  EXPECT_EQ(json::text_of(r, "message"), kPublished) << json::write(r);
  EXPECT_EQ(received_from("fgis"), std::vector<std::string>{}) << "FGIS is not asked again";
  EXPECT_EQ(protocol(9101), "21/310001");
  EXPECT_EQ(json::write(receipts()), "{}");
}

}  // namespace
}  // namespace orvane::testing
