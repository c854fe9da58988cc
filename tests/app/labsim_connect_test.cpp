// The program against the simulator of FGIS and the lab server, both as
// processes: a lab page connects through the program's bridge, and what each
// peer received, and each way the connection is refused, is seen from outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "app/labsim_fixture.h"
#include "app/program_fixture.h"
#include "base/encoding.h"
#include "base/json.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fendix::testing::Page;
using fendix::testing::Upgrade;
using namespace std::chrono_literals;

// A connect is sent with an attempt mark of its own, and its outcome is read from two sides: the
// status the page gets, and the simulator's request log, whose headers show what the program sent
// to each peer.
TEST_F(LabsimConnectTest, ConnectEndsInTheLabsStatusAndEachPeerSawItsHeaders) {
  auto page = open_page();
  ASSERT_TRUE(page);
  json::Value message = connect_;
  message.set("attemptId", "first-try");
  ASSERT_TRUE(page->send(json::write(message)));
  auto got = until_status(*page);
  ASSERT_FALSE(got.empty());
  const json::Value& status = got.back();
  // A refused connect sends an error ahead of its status, so a single message also shows that no
  // error came first.
  ASSERT_EQ(got.size(), 1u) << "nothing before the status: " << json::write(got.front());
  EXPECT_EQ(status.get("connect"), json::Value(true)) << json::write(status);
  EXPECT_EQ(json::text_of(status, "attemptId"), "first-try");
  EXPECT_EQ(json::text_of(status.get("info"), "id"), "7701");
  EXPECT_EQ(json::text_of(status.get("info"), "name"), "Испытательная лаборатория «Сим»");
  EXPECT_EQ(json::text_of(status.get("info"), "number"), "RA.RU.21СМ01");

  // One log, fetched from the FGIS address, holds the requests to both servers; the "server" field
  // of an entry tells them apart.
  const json::Value log = sim_call(fgis_base_, Method::get, "/_sim/log");
  ASSERT_TRUE(log.is_array());
  int fgis = 0, lab = 0;
  for (const json::Value& r : log.as_array()) {
    SCOPED_TRACE(json::write(r));
    // Indexing this map inserts an empty value for a missing name, so an expected header that was
    // not sent fails as "" against its value. A header that must be absent is therefore tested
    // with count, which inserts nothing. Names are matched with their exact letter case.
    std::map<std::string, std::string> sent;
    for (const json::Value& h : r.get("headers").as_array()) {
      sent[json::text_of(h, "name")] = h.get("value").as_string();
    }
    EXPECT_EQ(sent["Accept"], "application/json, text/plain, */*");
    if (json::text_of(r, "server") == "fgis") {
      ++fgis;
      EXPECT_EQ(sent["Authorization"], "Bearer sim-fgis-key");
      EXPECT_EQ(sent["Lkid"], "5001");
      EXPECT_EQ(sent["Orgid"], "7701");
      // Each peer has credentials of its own: the lab's Auth must not reach FGIS, and below, the
      // FGIS bearer key must not reach the lab.
      EXPECT_EQ(sent.count("Auth"), 0u);
    } else {
      ++lab;
      EXPECT_EQ(sent["Auth"], "sim-auth");
      EXPECT_EQ(sent["X-Orvane-Fendix-Version"], "3.0.5");
      EXPECT_EQ(sent.count("Authorization"), 0u);
    }
  }
  // The counts are exact, so a request that connecting repeats or adds fails here just as a
  // missing one does.
  EXPECT_EQ(fgis, 3);
  EXPECT_EQ(lab, 1);
}

// Every refusal reaches the page as an error reply followed by a status
// reply without a session.
TEST_F(LabsimConnectTest, EachRefusalReachesThePage) {
  // Builds a connection code around one organisation: base64 over a JSON document with "key" and
  // "lk", where "lk" has id 5001 and an "orgs" array of one. A case passes in a spoiled
  // organisation and leaves the rest of the code well formed, so that the refusal can be put down
  // to that organisation.
  auto code_for = [](json::Value org) {
    json::Value lk = json::Object{};
    lk.set("id", 5001);
    lk.set("orgs", json::Array{std::move(org)});
    json::Value doc = json::Object{};
    doc.set("key", "sim-fgis-key");
    doc.set("lk", lk);
    return base64_encode(json::write(doc));
  };
  auto org = [](std::string_view id, std::string_view name, std::string_view number) {
    json::Value o = json::Object{};
    o.set("id", id);
    o.set("name", name);
    o.set("documentNumber", number);
    return o;
  };
  // Builds a registry search answer in which each id carries the same regNumber. With {104501,
  // 104502} it lists two laboratories under one number, which is the ambiguity its case needs.
  auto items = [](std::vector<int> ids) {
    json::Value list = json::Array{};
    for (int id : ids) {
      json::Value item = json::Object{};
      item.set("id", id);
      item.set("regNumber", "RA.RU.21СМ01");
      list.push(item);
    }
    json::Value answer = json::Object{};
    answer.set("items", list);
    return answer;
  };
  // A case spoils either the connect message or, through fault, an answer of the simulated FGIS.
  // The error is the whole text the page must get, not a part of it.
  const struct {
    const char* error;
    std::function<void(json::Value&)> change;
  } cases[] = {
      {"необходимо обновить клиент Orvane", [](json::Value& m) { m.set("version", "9.0.0"); }},
      {"некорректный адрес сервера Orvane",
       [](json::Value& m) { m.set("api", "http://127.0.0.1:1/api/"); }},
      {"не подтверждена сессия Orvane", [](json::Value& m) { m.set("head", json::Object{}); }},
      {"некорректный код подключения ФГИС", [](json::Value& m) { m.set("code", "%%%"); }},
      {"в коде подключения повреждены данные выбранной лаборатории",
       [&](json::Value& m) { m.set("code", code_for(org("7701", "<script>", "RA.RU.21СМ01"))); }},
      {"организация во ФГИС определена неоднозначно",
       [&](json::Value& m) {
         // Both organisations have id 7701 but differ in name and number, so choosing 7701 through
         // organizationId still leaves two candidates. The code is put together here because
         // code_for takes a single organisation.
         json::Value lk = json::Object{};
         lk.set("id", 5001);
         lk.set("orgs", json::Array{org("7701", "А", "1"), org("7701", "Б", "2")});
         json::Value doc = json::Object{};
         doc.set("key", "sim-fgis-key");
         doc.set("lk", lk);
         m.set("code", base64_encode(json::write(doc)));
         m.set("organizationId", "7701");
       }},
      {"выбранная лаборатория отсутствует в сессии ФГИС",
       [&](json::Value& m) { m.set("code", code_for(org("7702", "Другая", "RA.RU.21СМ01"))); }},
      {"лаборатория не найдена в реестре ФГИС",
       [&](json::Value& m) { m.set("code", code_for(org("7701", "Сим", "RA.RU.00НЕТ"))); }},
      {"ФГИС вернула несколько лабораторий с этим реестровым номером",
       [&](json::Value&) {
         fault("fgis", "POST", "/api/v1/ral/common/showcases/get", 200, items({104501, 104502}));
       }},
      {"ФГИС не подтвердила карточку выбранной лаборатории",
       [&](json::Value&) {
         // The card comes with status 200 and holds nothing but an id, so the refusal has to come
         // from reading the card and not from a failed request.
         json::Value card = json::Object{};
         card.set("id", 104502);
         fault("fgis", "GET", "/api/v1/ral/common/companies/*", 200, card);
       }},
  };
  // All cases share this page, so a refusal must also leave the connection usable for the next
  // connect message.
  auto page = open_page();
  ASSERT_TRUE(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The reset stands before c.change because the last two cases register their fault inside it.
    sim_call(fgis_base_, Method::post, "/_sim/reset");
    // A fresh copy for each case keeps one case's damage out of the next.
    json::Value message = connect_;
    c.change(message);
    ASSERT_TRUE(page->send(json::write(message)));
    auto got = until_status(*page);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json::text_of(got[0], "cmd"), "error");
    EXPECT_EQ(json::text_of(got[0], "mess"), c.error);
    EXPECT_EQ(got[1].get("connect"), json::Value(false));
  }
}

TEST_F(LabsimConnectTest, CardRefusedWithA401EndsTheFgisSession) {
  auto page = open_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send(json::write(connect_)));
  auto got = until_status(*page);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().get("connect"), json::Value(true)) << json::write(got.back());

  // The fault is set after the connect has succeeded, since connecting reads the card too and
  // would otherwise be refused itself. The getStatus that follows makes the program ask for the
  // card again and meet the 401.
  fault("fgis", "GET", "/api/v1/ral/common/companies/*", 401, json::Object{});
  ASSERT_TRUE(page->send(R"({"cmd":"getStatus"})"));
  got = until_status(*page);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::text_of(got[0], "cmd"), "error");
  EXPECT_EQ(json::text_of(got[0], "mess"),
            "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение");
  EXPECT_EQ(got[1].get("connect"), json::Value(false));
  // Besides connect being false, the status says outright that the session is over, so the page
  // can tell this from a status that is merely not connected.
  EXPECT_EQ(got[1].get("session_is_over"), json::Value(true));
}

// Three listings are run in turn: a slowed one watched while it works, one with too large a limit,
// and one that FGIS fails. The journal is then expected to hold them all.
TEST_F(LabsimConnectTest, DraftsAreListedThroughTheBridgeAndJournalled) {
  auto page = open_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send(json::write(connect_)));
  ASSERT_EQ(until_status(*page).back().get("connect"), json::Value(true));
  sim_call(fgis_base_, Method::post, "/_sim/reset");

  // Slowed down, so that the job is seen while it runs.
  json::Value slow = json::Object{};
  slow.set("server", "fgis");
  slow.set("method", "POST");
  slow.set("path", "/api/v1/rpi/common/showcases/get");
  slow.set("delayMs", 1500);
  slow.set("times", 1);
  sim_call(fgis_base_, Method::post, "/_sim/fault", json::write(slow));

  ASSERT_TRUE(page->send(R"({"cmd":"getDrafts","messID":"d1"})"));
  const std::string& pages = pages_;
  bool seen_running = false;
  json::Value state;
  // The polls sleep 20 times 50 ms, about one second, which fits inside the 1500 ms delay of the
  // answer.
  for (int i = 0; i < 20 && !seen_running; ++i) {
    state =
        json::parse(post_call(pages, "/call/Desktop/GetState", "[]").body).value_or(json::Value());
    // A listing tells no progress, so it is counted by the bridge rather
    // than shown as a running job with a text.
    seen_running = json::text_of(state.get("bridge"), "activeJobs") == "1";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen_running) << json::write(state);
  auto got = drafts::until(*page, drafts::loaded);
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(drafts::loaded(got.back())) << json::write(got.back());
  const json::Value& rows = got.back().get("rows");
  ASSERT_EQ(rows.size(), 2u) << json::write(rows);
  EXPECT_EQ(json::text_of(rows.as_array()[0], "id"), "310001");

  ASSERT_TRUE(page->send(R"({"cmd":"getDrafts","limit":5000})"));
  // Waiting for this listing to load ensures that its request is in the log before the log is
  // read.
  ASSERT_FALSE(drafts::until(*page, drafts::loaded).empty());
  std::vector<std::string> limits;
  const json::Value log = sim_call(fgis_base_, Method::get, "/_sim/log");
  for (const json::Value& r : log.as_array()) {
    if (json::text_of(r, "target") != "/api/v1/rpi/common/showcases/get") continue;
    limits.push_back(
        json::text_of(json::parse(json::text_of(r, "body")).value_or(json::Value()), "limit"));
  }
  // The first listing named no limit and asked FGIS for 10 rows; the second named 5000 and was cut
  // to 1000.
  EXPECT_EQ(limits, (std::vector<std::string>{"10", "1000"})) << json::write(log).substr(0, 2000);

  // A failing FGIS still ends the listing, and the page hears why.
  fault("fgis", "POST", "/api/v1/rpi/common/showcases/get", 500, json::Object{});
  ASSERT_TRUE(page->send(R"({"cmd":"getDrafts","messID":"d2"})"));
  // The predicate keeps its two flags between messages, because the error and the "loaded" status
  // come in separate messages or in either order. Stopping at the first of them could leave the
  // other unread.
  got =
      drafts::until(*page, [seen_loaded = false, seen_error = false](const json::Value& m) mutable {
        seen_loaded = seen_loaded || drafts::loaded(m);
        seen_error = seen_error ||
                     json::write(m).find("Не удалось получить черновики ФГИС") != std::string::npos;
        return seen_loaded && seen_error;
      });
  const std::string all = json::write(json::Value(json::Array(got)));
  EXPECT_NE(all.find("Не удалось получить черновики ФГИС"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("status":"loaded")"), std::string::npos) << all;

  // Both runs are in the journal, the failed one with its text.
  bool journalled = false;
  // The journal is polled for about two seconds, so an entry written a little after the page's
  // reply is still found.
  for (int i = 0; i < 40 && !journalled; ++i) {
    const json::Value state =
        json::parse(post_call(pages, "/call/Desktop/GetState", "[]").body).value_or(json::Value());
    int listed = 0;
    for (const json::Value& entry : state.get("journal").as_array()) {
      if (json::text_of(entry, "command") != "getDrafts") continue;
      ++listed;
      if (json::text_of(entry, "text") == "Не удалось получить черновики ФГИС") {
        journalled = json::text_of(entry, "level") == "error" &&
                     entry.get("fgisRequested") == json::Value(true);
      }
    }
    // The failed run's entry must be an error marked as having reached FGIS, and at least three
    // getDrafts entries must be listed, one for each listing sent above.
    journalled = journalled && listed >= 3;
    if (!journalled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(journalled) << post_call(pages, "/call/Desktop/GetState", "[]").body;
}

TEST_F(LabsimSendTest, ABatchOfThreeIsSentLinkedAndJournalled) {
  auto page = connected();
  ASSERT_TRUE(page);
  const auto got = send(*page, "[9001,9002,9003]");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::text_of(got.back(), "mess"), "Отправлено 3 из 3.") << json::write(got.back());
  const auto results = sending::results(got);
  ASSERT_EQ(results.size(), 3u);
  // Maps each protocol id to the FGIS draft id reported to the page. The links and the journal are
  // compared with it below, so all three must name the same draft.
  std::map<std::string, std::string> fids;
  for (const json::Value& r : results) {
    EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
    fids[json::text_of(r, "id")] = json::text_of(r, "externalId");
  }

  const json::Value st = state();
  for (const json::Value& link : st.get("links").as_array()) {
    const std::string id = json::text_of(link, "protocolId");
    if (fids.contains(id)) {
      EXPECT_EQ(json::text_of(link, "fid"), fids[id]) << id;
    }
  }
  for (const json::Value& d : st.get("drafts").as_array()) {
    if (json::text_of(d, "protocolNumber") != "А-1") continue;
    const std::string body = json::text_of(d, "body");
    // Numbers must reach FGIS digit for digit. Passed through a double, 1.50 would lose its zero,
    // and 12345678901234567890 would become 12345678901234567168; it is also too large for a
    // signed 64-bit integer.
    EXPECT_NE(body.find("1.50"), std::string::npos) << body;
    EXPECT_NE(body.find("12345678901234567890"), std::string::npos) << body;
  }
  // A receipt stays behind while the outcome of a send is unknown, as the lost answer test shows,
  // so a batch that ended well must leave none.
  EXPECT_EQ(receipts().size(), 0u) << json::write(receipts());

  // One journal entry per protocol, with its FGIS draft.
  int items = 0;
  for (int i = 0; i < 40 && items < 3; ++i) {
    // The count starts again on each poll; otherwise one entry seen in three polls would pass for
    // three entries.
    items = 0;
    const json::Value s =
        json::parse(post_call(pages_, "/call/Desktop/GetState", "[]").body).value_or(json::Value());
    for (const json::Value& entry : s.get("journal").as_array()) {
      const std::string id = json::text_of(entry, "protocolId");
      if (fids.contains(id) && json::text_of(entry, "externalId") == fids[id]) ++items;
    }
    if (items < 3) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(items, 3);
}

TEST_F(LabsimSendTest, ALostCreateAnswerIsReconciledNotCreatedAgain) {
  auto page = connected();
  ASSERT_TRUE(page);
  json::Value lost = json::Object{};
  lost.set("server", "fgis");
  lost.set("method", "POST");
  lost.set("path", "/api/v1/rpi/common/protocols");
  lost.set("dropAfter", true);
  // The fault applies once, so the second send below is answered normally.
  lost.set("times", 1);
  sim_call(fgis_base_, Method::post, "/_sim/fault", json::write(lost));

  auto results = sending::results(send(*page, "[9002]"));
  ASSERT_EQ(results.size(), 1u);
  const std::string text = json::text_of(results[0], "message");
  EXPECT_TRUE(text.starts_with("ФГИС не подтвердила создание черновика")) << text;
  EXPECT_TRUE(text.ends_with("Повторный запуск начнётся со сверки")) << text;
  // The program cannot know whether the draft exists, so the result is marked uncertain and a
  // pending receipt is kept under the command and the protocol id.
  EXPECT_EQ(results[0].get("uncertain"), json::Value(true));
  EXPECT_EQ(json::text_of(receipts().get("sendProt:9002"), "phase"), "pending")
      << json::write(receipts());
  // The draft was created although its answer was lost. This is what makes the next send a real
  // trial: creating again would bring the count to 2.
  EXPECT_EQ(sending::drafts_numbered(state(), "А-2"), 1);

  results = sending::results(send(*page, "[9002]"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
  EXPECT_EQ(sending::drafts_numbered(state(), "А-2"), 1);
  // Once the draft is found and the send completed, the receipt has done its work and must be
  // gone.
  EXPECT_EQ(receipts().size(), 0u);
}

TEST_F(LabsimSendTest, RefusalsAndBadArchivesFailPlainly) {
  auto page = connected();
  ASSERT_TRUE(page);
  fault("fgis", "POST", "/api/v1/rpi/common/protocols", 422,
        json::parse(R"({"violations":[{"field":"protocolNumber","message":"Обязательное поле"}]})")
            .value_or(json::Value()));
  auto results = sending::results(send(*page, "[9003]"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get("ok"), json::Value(false));
  // A 422 is a definite answer, so the key must be absent altogether, not merely false, and no
  // receipt is left to reconcile.
  EXPECT_EQ(results[0].find("uncertain"), nullptr);
  const std::string refused = json::text_of(results[0], "message");
  EXPECT_NE(refused.find("Обязательное поле (поле protocolNumber)"), std::string::npos) << refused;
  // An archive holding two scans of one protocol fails every protocol that
  // needed a scan from it.
  results = sending::results(send(*page, "[9001,9004]"));
  ASSERT_EQ(results.size(), 2u);
  // Protocols 9001 and 9004 were sent together, and both must fail with the archive's error.
  for (const json::Value& r : results) {
    EXPECT_EQ(json::text_of(r, "message"), "Архив содержит несколько сканов одного протокола");
  }
  EXPECT_EQ(receipts().size(), 0u) << json::write(receipts());
  // Neither the refused protocol nor the one with the bad archive may leave a draft behind in
  // FGIS.
  EXPECT_EQ(sending::drafts_numbered(state(), "А-3"), 0);
  EXPECT_EQ(sending::drafts_numbered(state(), "А-1"), 0);
}

TEST_F(LabsimSendTest, AProgramKilledMidBatchReconcilesOnItsNextRun) {
  auto page = connected();
  ASSERT_TRUE(page);
  // The link back is slow, so the program dies after FGIS created the draft.
  json::Value slow = json::Object{};
  slow.set("action", "changeProtocol");
  slow.set("type", "sent");
  slow.set("delayMs", 20000);
  sim_call(fgis_base_, Method::post, "/_sim/fault", json::write(slow));
  // The command is written to the page directly because the send helper collects the results, and
  // here the program has to be stopped before there are any.
  ASSERT_TRUE(page->send(R"({"cmd":"sendProt","messID":"s","list":[9001]})"));
  bool created = false;
  // Waits up to about ten seconds for the draft to appear, well under the 20 seconds by which the
  // link back is delayed, so the restart falls between the two steps.
  for (int i = 0; i < 200 && !created; ++i) {
    created = sending::drafts_numbered(state(), "А-1") == 1;
    if (!created) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(created);
  restart();
  sim_call(fgis_base_, Method::post, "/_sim/reset");

  // The old page's connection went with the old process, so a new one has to be connected before
  // sending again.
  page = connected();
  ASSERT_TRUE(page);
  const auto results = sending::results(send(*page, "[9001]"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
  // One draft after both runs means that the second run did not add another to the one created
  // before the kill.
  EXPECT_EQ(sending::drafts_numbered(state(), "А-1"), 1);
  EXPECT_EQ(receipts().size(), 0u);
}
}  // namespace
}  // namespace orvane::testing
