/*
 * Feeds JSON commands to protocol_commands and checks the messages it emits, with one fake HTTP
 * server standing in for both FGIS and the lab server. The batch tests hand over preparers whose
 * work is a small lambda, so identifier parsing, journal opening, cancellation and counting are
 * tested apart from the real protocol work. The listing tests depend on the HTTP answers instead,
 * which the fake gives for FGIS first and the lab server second. Emitted messages collect in a
 * list under a mutex; tests pick them out by their "cmd" and take the last "editMessage" as the
 * summary.
 */
#include "fendix/protocols/protocols.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "fakes/http_server.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using fakes::HttpExchange;

using orvane::testing::parse_or_die;

// A session whose journal lives in a fresh folder, against a fake of both
// peers.
class Protocols : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    SessionOverFakeServer::SetUp();
    session_.root = root_.path().string();
    session_.organization = json::Object{{"id", "7701"}};
    // The bearer value matters later: a test copies it into an error text and expects the emitted
    // message to show [скрыто] in its place.
    session_.fgis_headers = {{"Authorization", "Bearer fgisKey123"}};
  }

  // Runs one command with `work` as every protocol's outcome.
  Result<void> run(const json::Value& cmd, std::function<ProtocolOutcome(int64_t)> work,
                   const Context& ctx = Context::background()) {
    BatchPreparers preparers;
    // The three batch actions share one stub, so a test chooses the action through "cmd" alone.
    // "other" is left without a preparer on purpose of the unknown-operation case.
    for (const char* action : {"sendProt", "publicPro", "removeProt"}) {
      preparers[action] = [this, work](Session&, const Context& c, std::string_view,
                                       const std::vector<int64_t>& ids, SyncReceipts&,
                                       const Progress&) {
        prepared_ids_ = ids;
        // `work` is captured by value because the runner calls `run` after this preparer has
        // returned.
        return PreparedBatch{.run =
                                 [this, work, c](int64_t id) {
                                   // Recorded before the work runs, so a protocol whose work fails
                                   // or cancels the context still counts as started.
                                   ran_.push_back(id);
                                   return work(id);
                                 },
                             .close_files = [this] { closed_ = true; }};
      };
    }
    return protocol_commands(session_, ctx, cmd, emit_, preparers);
  }

  // Returns copies in the order of emission, so a caller can index them without holding the lock.
  std::vector<json::Value> of(std::string_view cmd) {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& m : messages_) {
      if (json::text_of(m, "cmd") == cmd) out.push_back(m);
    }
    return out;
  }
  // A batch may emit "editMessage" more than once, and the last one holds the final counts. back()
  // on an empty vector is undefined, so call this after a run that got as far as reporting.
  json::Value summary() { return of("editMessage").back(); }

  const orvane::testing::TempDir root_{"protocols"};
  // Guards messages_. The recorders ran_ and closed_ are written without it, and tests read them
  // after the command has returned.
  std::mutex mu_;
  std::vector<json::Value> messages_;
  Emit emit_ = [this](json::Value m) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(m));
  };
  std::vector<int64_t> prepared_ids_;
  std::vector<int64_t> ran_;
  bool closed_ = false;
};

// A default outcome, with no error and no uncertainty, is what the runner reports as "ok": true.
ProtocolOutcome succeeded(int64_t) { return {}; }

// Eight entries must come down to a single 12. "x", 0 and -5 are not identifiers, and the repeated
// or oddly written twelves, whether accepted or rejected, must not start the protocol a second
// time.
TEST_F(Protocols, IdentifiersAreReadOnceEachInTheirCanonicalForm) {
  auto r =
      run(parse_or_die(
              R"({"cmd":"sendProt","list":["12",12,"012","x",0,-5,12.0," 12 "],"messID":"m1"})"),
          succeeded);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ran_, std::vector<int64_t>{12});
  EXPECT_TRUE(closed_);
  // Compared as written text, so the order of the members is checked along with their values.
  EXPECT_EQ(json::write(of("changeIco").at(0)),
            R"({"cmd":"changeIco","tab":"FGISProList","col":"status","id":12,"val":20})");
  EXPECT_EQ(json::write(of("protocolResult").at(0)),
            R"({"cmd":"protocolResult","operation":"sendProt","id":12,"ok":true,)"
            R"("message":"Черновик подтверждён во ФГИС и связан с протоколом в Orvane"})");
  const json::Value s = summary();
  // The total counts the identifiers that were kept, not the entries of the list: 1 of 1, not 1 of
  // 8.
  EXPECT_EQ(json::text_of(s, "mess"), "Отправлено 1 из 1.");
  EXPECT_EQ(json::text_of(s, "messID"), "m1");
  EXPECT_EQ(json::text_of(s, "proc"), "100");
  EXPECT_EQ(json::text_of(s, "color"), "success");
  EXPECT_EQ(json::text_of(s, "hide"), "3000");
}

// A list that is empty, missing or without a usable identifier gives the same error, and an
// unknown operation is refused even with a valid identifier. These errors come back from the
// command itself, unlike journal trouble, which is reported per protocol.
TEST_F(Protocols, CommandsThatCannotStartFailBeforeAnythingIsSent) {
  const struct {
    const char* cmd;
    const char* error;
  } cases[] = {
      {R"({"cmd":"sendProt","list":[]})", "Выберите протоколы для обработки"},
      {R"({"cmd":"sendProt","list":["x",0]})", "Выберите протоколы для обработки"},
      {R"({"cmd":"sendProt"})", "Выберите протоколы для обработки"},
      {R"({"cmd":"other","list":[1]})", "Неизвестная операция с протоколами"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = run(parse_or_die(c.cmd), succeeded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The recorders are not cleared between cases, so checking them once after the loop covers all
  // four.
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(server_->requests().empty());
}

// Neither command can open the journal, yet both return success: the failure is told in one
// "protocolResult" per protocol. Protocols 5 and 6 meet a held lock, and 7 meets a file that
// cannot be read.
TEST_F(Protocols, AJournalThatCannotBeOpenedLeavesEveryProtocolNotStarted) {
  const std::string busy = "Для этого подключения уже выполняется операция";
  const std::string unreadable =
      "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
  {
    auto held = open_receipts(session_);  // another batch on the same connection
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(run(parse_or_die(R"({"cmd":"publicPro","list":[5,6]})"), succeeded));
    // The path is copied before reset(), which lets go of the receipts object that knows it. The
    // reset also frees the connection, so the next command gets past the busy check and reaches
    // the damaged file.
    fs::path journal = (*held)->path();
    held->reset();
    // "null" parses as JSON but is no journal. It has to be an error: taken for an empty journal,
    // it would hide operations left unfinished.
    orvane::testing::put_file(journal, "null");
  }
  ASSERT_TRUE(run(parse_or_die(R"({"cmd":"removeProt","list":[7]})"), succeeded));

  EXPECT_TRUE(ran_.empty());
  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    // The first two results belong to the "publicPro" run and the third to "removeProt".
    EXPECT_EQ(json::text_of(results[i], "message"), i < 2 ? busy : unreadable);
    EXPECT_EQ(results[i].get("notStarted"), json::Value(true));
    EXPECT_EQ(results[i].get("ok"), json::Value(false));
  }
  const json::Value s = summary();
  // The summary is that of the second command, so it counts 1, although three protocols were left
  // unstarted in all.
  EXPECT_EQ(json::text_of(s, "notStarted"), "1");
  EXPECT_EQ(json::text_of(s, "color"), "danger");
  EXPECT_EQ(json::text_of(s, "proc"), "0");
  // The unreadable journal's lock was let go.
  EXPECT_TRUE(open_receipts(session_).error().message() == unreadable);
}

TEST_F(Protocols, CancellationStopsBeforeTheNextProtocol) {
  auto [ctx, cancel] = Context::background().with_cancel();
  auto r = run(
      parse_or_die(R"({"cmd":"sendProt","list":[1,2,3]})"),
      [cancel = cancel](int64_t) {
        // The context is cancelled while protocol 1 is at work. Its outcome is still kept as a
        // success, and the runner stops before starting 2.
        cancel();
        return ProtocolOutcome{};
      },
      ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(ran_, std::vector<int64_t>{1});
  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].get("ok"), json::Value(true));
  // Indexes 1 and 2 are protocols 2 and 3: they never ran, yet each gets its own result, so the
  // page can settle every row.
  for (int i : {1, 2}) {
    EXPECT_EQ(json::text_of(results[i], "message"),
              "Обработка остановлена до начала работы с этим протоколом");
    EXPECT_EQ(results[i].get("notStarted"), json::Value(true));
  }
  const json::Value s = summary();
  EXPECT_EQ(json::text_of(s, "notStarted"), "2");
  EXPECT_EQ(json::text_of(s, "color"), "danger");
  EXPECT_EQ(
      json::text_of(s, "mess"),
      "Отправлено 1 из 3. Пропущено: 2. Результаты по каждому протоколу в журнале Orvane Fendix.");
  // sendProt never asks the page to reload its drafts.
  EXPECT_TRUE(of("getDraft").empty());
}

// Four outcomes in one batch: 1 succeeds, 2 fails, 3 is uncertain and 4 succeeds with an external
// identifier. The summary text therefore reads 2 confirmed, 1 error and 1 unconfirmed out of 4.
TEST_F(Protocols, OutcomesAreCountedAndReportedWithTheirRequest) {
  server_->answer("POST", "/fgis/api/v1/rpi/common/protocols", 500, R"({"message":"сбой"})",
                  {{"Content-Type", "application/json"}, {"X-Request-ID", "rq-1"}});
  auto r = run(parse_or_die(R"({"cmd":"sendProt","list":[1,2,3,4]})"), [this](int64_t id) {
    ProtocolOutcome o;
    o.number = "А-" + std::to_string(id);
    if (id == 2) {
      json::Value body = json::Object{};
      auto sent =
          session_.fgis(Context::background(), "POST", "api/v1/rpi/common/protocols", &body);
      // Reading sent.error() relies on the 500 answer set above. The session's key is put into the
      // text to prove that the runner masks it before emitting.
      o.err = Error("ключ fgisKey123 отклонён: " + sent.error().message());
    }
    if (id == 3) {
      o.uncertain = true;
      o.err = Error("не подтверждено");
    }
    if (id == 4) o.external_id = 44;
    return o;
  });
  ASSERT_TRUE(r);
  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 4u);
  // The request went out under a context of its own, without the runner's
  // technical slot, so no request is named.
  EXPECT_EQ(json::text_of(results[1], "message"), "ключ [скрыто] отклонён: Сервер вернул HTTP 500");
  EXPECT_EQ(results[1].find("_technical"), nullptr);
  EXPECT_EQ(results[2].get("uncertain"), json::Value(true));
  EXPECT_EQ(json::text_of(results[3], "externalId"), "44");
  EXPECT_EQ(json::text_of(results[3], "protocolNumber"), "А-4");
  // Two matches the protocols that were confirmed, 1 and 4.
  EXPECT_EQ(of("setData").size(), 2u);
  const json::Value s = summary();
  EXPECT_EQ(json::text_of(s, "mess"),
            "Подтверждено 2 из 4. Ошибок: 1. Не подтверждено: 1. Результаты по каждому протоколу в "
            "журнале Orvane Fendix.");
  // "failed" adds the uncertain protocol to the failed one, 1 + 1 = 2, while the summary text
  // lists them apart.
  EXPECT_EQ(json::text_of(s, "failed"), "2");
  EXPECT_EQ(s.get("uncertain"), json::Value(true));
}

TEST_F(Protocols, AFailedProtocolNamesItsLastFgisRequest) {
  server_->answer("DELETE", "/fgis/api/v1/rpi/common/protocols/9", 500, "{}",
                  {{"Content-Type", "application/json"}, {"X-Request-ID", "rq-9"}});
  BatchPreparers preparers;
  // Built here instead of through run(), because the work must send its request under the context
  // the runner passes in. That context is how the runner learns which request was the last.
  preparers["removeProt"] = [](Session& session, const Context& ctx, std::string_view,
                               const std::vector<int64_t>&, SyncReceipts&, const Progress&) {
    return PreparedBatch{.run =
                             [&session, ctx](int64_t id) {
                               ProtocolOutcome o;
                               auto sent = session.fgis_discard(
                                   ctx, "DELETE",
                                   "api/v1/rpi/common/protocols/" + std::to_string(id));
                               if (!sent) o.err = sent.error();
                               return o;
                             },
                         .close_files = {}};
  };
  ASSERT_TRUE(protocol_commands(session_, Context::background(),
                                parse_or_die(R"({"cmd":"removeProt","list":[9]})"), emit_,
                                preparers));
  const auto results = of("protocolResult");
  ASSERT_EQ(results.size(), 1u);
  // The request identifier is taken from the X-Request-ID answer header, and the path leaves out
  // the fake server's /fgis prefix.
  EXPECT_EQ(json::write(results[0].get("_technical")),
            R"({"method":"DELETE","path":"/api/v1/rpi/common/protocols/9","status":500,)"
            R"("requestId":"rq-9","contentType":"application/json"})");
  // The work set no external_id. For "removeProt" the listed identifier is itself the one used in
  // the FGIS path, so the result can still name it.
  EXPECT_EQ(json::text_of(results[0], "externalId"), "9");
  // A batch of one shows that protocol's reason.
  EXPECT_EQ(json::text_of(summary(), "mess"),
            "Удалено 0 из 1. Запись ФГИС ID 9. Сервер вернул HTTP 500");
  // Nothing was left uncertain, so the page reloads its drafts.
  EXPECT_EQ(of("getDraft").size(), 1u);
}

TEST_F(Protocols, DraftsAreListedWithTheLabServersRows) {
  std::vector<json::Value> asked;
  // The route handler runs on the server's side while the test thread waits, so its writes to
  // `asked` are locked.
  std::mutex asked_mu;
  server_->route("POST", "/fgis/api/v1/rpi/common/showcases/get", [&](HttpExchange& ex) {
    {
      std::lock_guard lock(asked_mu);
      asked.push_back(parse_or_die(ex.body()));
    }
    // Three items test the merge: "31" is an identifier written as text, "x" is none and must be
    // dropped, and 32 is a number.
    ex.respond(200, R"({"items":[{"id":"31","protocolNumber":"А-1","protocolDate":"2026-01-02",)"
                    R"("customerName":"ООО"},{"id":"x"},{"id":32,"protocolNumber":"А-2"}]})");
  });
  server_->route("POST", "/lab/api/laboratory/fgis/sync", [](HttpExchange& ex) {
    const json::Value body = parse_or_die(ex.body());
    EXPECT_EQ(json::text_of(body, "type"), "getInfo");
    // Two, because the item with "x" is not passed on to the lab server.
    EXPECT_EQ(body.get("list").size(), 2u);
    ex.respond(200, R"({"rows":[{"id":32,"prnum":"А-2","lab":"есть"},"junk"]})");
  });

  // A missing limit becomes 10, 5000 is cut to 1000, and "25" is accepted although it is text.
  for (const char* cmd : {R"({"cmd":"getDrafts"})", R"({"cmd":"getDrafts","limit":5000})",
                          R"({"cmd":"getDrafts","limit":"25"})"}) {
    ASSERT_TRUE(run(parse_or_die(cmd), succeeded));
  }
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(json::text_of(asked[0], "limit"), "10");
  EXPECT_EQ(json::text_of(asked[1], "limit"), "1000");
  EXPECT_EQ(json::text_of(asked[2], "limit"), "25");
  EXPECT_EQ(asked[0].get("protocolNumber"), json::Value(nullptr));
  EXPECT_EQ(json::text_of(asked[0].get("dataStatus"), "displayName"), "Черновик");

  const auto lists = of("getDrafts");
  // Three commands, each with a "loading" and a closing message, so index 1 holds the first
  // command's rows.
  ASSERT_EQ(lists.size(), 6u);
  EXPECT_EQ(json::text_of(lists[0], "status"), "loading");
  // Draft 31 has no lab row, so it keeps its FGIS members and gains prnum, pdate and cname copied
  // from them. Draft 32 is replaced by its lab row, and "junk" is ignored.
  EXPECT_EQ(
      json::write(lists[1].get("rows")),
      R"([{"id":"31","protocolNumber":"А-1","protocolDate":"2026-01-02","customerName":"ООО",)"
      R"("prnum":"А-1","pdate":"2026-01-02","cname":"ООО"},{"id":32,"prnum":"А-2","lab":"есть"}])");
}

TEST_F(Protocols, DraftListingFailuresStillEndTheListing) {
  const struct {
    int fgis_status;
    const char* fgis_body;
    int lab_status;
    const char* lab_body;
    const char* error;
    // Rows expected in the closing message: none when FGIS fails, but the one FGIS draft when just
    // the lab server's step fails.
    size_t rows;
  } cases[] = {
      {500, "{}", 200, "{}", "Не удалось получить черновики ФГИС", 0},
      {200, R"({"items":null})", 200, "{}", "ФГИС не подтвердил список черновиков", 0},
      {200, R"({"items":[{"id":1}]})", 500, "{}",
       "Не удалось дополнить черновики сведениями Orvane", 1},
      {200, R"({"items":[{"id":1}]})", 200, R"({"rows":[],"ok":false})",
       "Orvane не подтвердил сведения о черновиках", 1},
      {200, R"({"items":[{"id":1}]})", 200, R"({"list":[]})",
       "Orvane не подтвердил сведения о черновиках", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_->answer("POST", "/fgis/api/v1/rpi/common/showcases/get", c.fgis_status, c.fgis_body);
    server_->answer("POST", "/lab/api/laboratory/fgis/sync", c.lab_status, c.lab_body);
    {
      std::lock_guard lock(mu_);
      // Without this, index 1 below would still be the first case's message.
      messages_.clear();
    }
    auto r = run(parse_or_die(R"({"cmd":"getDrafts"})"), succeeded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    const auto lists = of("getDrafts");
    ASSERT_EQ(lists.size(), 2u);
    // "loaded" is sent even on failure, next to the returned error, so the page does not stay in
    // its loading state.
    EXPECT_EQ(json::text_of(lists[1], "status"), "loaded");
    EXPECT_EQ(lists[1].get("rows").size(), c.rows);
  }
}

}  // namespace
}  // namespace orvane::fendix
