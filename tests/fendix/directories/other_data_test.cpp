// The other-data entry against the simulator in process: what the page is
// told, what FGIS and the lab server receive, and the receipt each record
// leaves for the next attempt.
#include "fendix/directories/other_data.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/labsim.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

// The simulator's path for saving the form of instrument 4101. A test puts a fault on it to lose
// the save.
constexpr std::string_view kVerificationSave = "/development/equipments/save/4101";

// Each test gets its own simulator, temporary directory and session, so records, receipts and
// request counts start afresh. Tests drive the command through run() and then compare three sides:
// the messages to the page, the simulator's state and the receipts left in the journal.
class OtherData : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.fgis_base = sim_->fgis_base();
    session_.api = sim_->lab_api();
    session_.fgis_headers = {{"Authorization", "Bearer sim-fgis-key"}};
    session_.orvane_headers = {{"Auth", std::string(fakes::LabSim::kLabAuth)}};
    session_.root = temp_.path().string();
    session_.organization = json::Object{{"id", "7701"}};
    // Proxy settings of the machine are ignored, so requests to the in-process simulator go
    // straight to it.
    auto client = net::HttpClient::create({.proxy_from_environment = false});
    ASSERT_TRUE(client) << client.error().message();
    session_.client = *client;
  }

  // Runs the command over `keys`; what the page was sent.
  std::vector<json::Value> run(std::vector<std::string> keys, Result<void>* result = nullptr) {
    // The keys are passed on as given, repeated and malformed ones included, because sorting them
    // out is the command's work.
    json::Value list = json::Array{};
    for (auto& k : keys) list.push(std::move(k));
    std::vector<json::Value> sent;
    // The lock lets the callback be called from more than one thread. `sent` is read only after
    // other() has returned.
    std::mutex mu;
    auto done = other(session_, Context::background(),
                      json::Object{{"cmd", "sendOtherData"}, {"messID", "m"}, {"list", list}},
                      [&](json::Value m) {
                        std::lock_guard lock(mu);
                        sent.push_back(std::move(m));
                      });
    // A caller that passes `result` judges the command's own outcome. For the others a failed
    // command fails the test, while records that fail one by one are only seen in the messages.
    if (result) {
      *result = std::move(done);
    } else {
      EXPECT_TRUE(done) << done.error().message();
    }
    return sent;
  }

  // What the page learnt of `key`: "" when its row was removed, else the
  // text set in its description.
  static std::string outcome(const std::vector<json::Value>& sent, std::string_view key) {
    // The first removeRow or setData for the key decides. A key without either gets a text no test
    // expects, so a missing report can't pass for the "" of success.
    for (const json::Value& m : sent) {
      if (json::text_of(m, "id") != key) continue;
      if (json::text_of(m, "cmd") == "removeRow") return "";
      if (json::text_of(m, "cmd") == "setData") return json::text_of(m, "val");
    }
    return "no word of " + std::string(key);
  }

  // Null for an empty list, since back() on an empty vector is undefined; the comparison then
  // fails in the ordinary way.
  static json::Value last(const std::vector<json::Value>& sent) {
    return sent.empty() ? json::Value() : sent.back();
  }

  // Opens the journal afresh and returns a copy of its entries. The journal is released on return,
  // which matters because a journal still held makes the next run fail.
  std::map<std::string, SyncReceipt> receipts() {
    auto journal = open_receipts(session_);
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? (*journal)->entries() : std::map<std::string, SyncReceipt>{};
  }

  // 0 stands both for an instrument without documents and for an unknown one. Instrument 4101
  // starts with one document, so 2 means that one was added.
  size_t documents_of(int64_t fid) {
    for (const auto& i : sim_->instruments()) {
      if (i.fid == fid) return i.documents.size();
    }
    return 0;
  }

  // False also when there is no such record, so a false answer alone doesn't prove that the record
  // exists.
  bool saved_in_lab(std::string_view kind, int64_t id) {
    for (const auto& r : sim_->records()) {
      if (r.kind == kind && r.id == id) return r.saved;
    }
    return false;
  }

  // Members are destroyed in reverse order: the session goes first, while the directory and the
  // simulator it points to still exist.
  std::unique_ptr<fakes::LabSim> sim_ = fakes::LabSim::start();
  orvane::testing::TempDir temp_{"other-data"};
  Session session_;
};

// Four keys with one repeated make three records, so the progress counts to 3 and the percentages
// are rounded down: 100/3 gives 33, 200/3 gives 66.
TEST_F(OtherData, SavesBothKindsCountingRepeatedKeysOnce) {
  const auto sent = run({"verification-1", "vocation-1", "verification-1", "vocation-2"});
  EXPECT_EQ(outcome(sent, "verification-1"), "");
  EXPECT_EQ(outcome(sent, "vocation-1"), "");
  EXPECT_EQ(outcome(sent, "vocation-2"), "");
  EXPECT_EQ(json::write(sent.front()),
            R"({"cmd":"editMessage","messID":"m","mess":"Подготовка сведений","proc":0})");
  // Picks out the messages that count finished records, leaving aside the opening, the closing and
  // the row updates.
  std::vector<std::string> steps;
  for (const json::Value& m : sent) {
    if (json::text_of(m, "mess").starts_with("Обработано")) {
      steps.push_back(json::text_of(m, "mess") + " " + json::text_of(m, "proc"));
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Обработано 1 из 3 33", "Обработано 2 из 3 66",
                                             "Обработано 3 из 3 100"}));
  // Full success is the form that carries "hide"; the warning in RejectedFormRemovesItsReceipt
  // comes without it.
  EXPECT_EQ(json::write(last(sent)), R"({"cmd":"editMessage","messID":"m","proc":100,)"
                                     R"("color":"success","hide":3000,)"
                                     R"("mess":"Подтверждено 3 из 3"})");

  EXPECT_EQ(documents_of(4101), 2u);
  // Both absences belong to employee 5201, so both must be found on the one card.
  for (const auto& e : sim_->employees()) {
    if (e.fid == 5201) {
      EXPECT_EQ(e.absences.size(), 2u);
    }
  }
  EXPECT_TRUE(saved_in_lab("verification", 1));
  EXPECT_TRUE(saved_in_lab("vocation", 1));
  EXPECT_TRUE(saved_in_lab("vocation", 2));
  // A receipt lives only until both FGIS and the lab server have taken the record; after a clean
  // run the journal is empty.
  EXPECT_TRUE(receipts().empty());
}

TEST_F(OtherData, RefusesBadListsBeforeAnyRequest) {
  std::vector<std::string> many;
  // 1001 keys, one above the limit, each well formed, so that only the count can be the cause of
  // refusal.
  for (int i = 1; i <= 1001; ++i) many.push_back("verification-" + std::to_string(i));
  const struct {
    const char* what;
    std::vector<std::string> keys;
    const char* error;
  } cases[] = {
      {"empty", {}, "Выберите от одной до 1000 записей"},
      {"1001 keys", many, "Выберите от одной до 1000 записей"},
      {"unknown kind", {"absence-1"}, "Некорректный идентификатор поверки или отсутствия"},
      {"zero", {"vocation-0"}, "Некорректный идентификатор поверки или отсутствия"},
      {"beyond 32 bits",
       {"verification-2147483648"},
       "Некорректный идентификатор поверки или отсутствия"},
      {"no number", {"verification-"}, "Некорректный идентификатор поверки или отсутствия"},
      {"no dash", {"verification1"}, "Некорректный идентификатор поверки или отсутствия"},
      {"one bad among good",
       {"verification-1", "vocation-x"},
       "Некорректный идентификатор поверки или отсутствия"},
  };
  // A single bad key refuses the whole list: "verification-1" is not sent when "vocation-x" stands
  // beside it. No message reaches the page either, not even the opening one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<void> result;
    const auto sent = run(c.keys, &result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(sent.empty());
  }
  // Counts the requests of all the cases above together, so it has to come before the run below,
  // which does send some.
  EXPECT_EQ(sim_->fgis().requests().size() + sim_->lab().requests().size(), 0u);
  // 1000 is allowed: the lab server is asked for all of them at once.
  many.pop_back();
  // The command succeeds even though 998 records fail: 1000 asked for, 2 known to the simulator.
  // Failures of single records are told in the rows and the closing count, not in the command's
  // result.
  const auto sent = run(many);
  EXPECT_EQ(json::text_of(last(sent), "mess"), "Подтверждено 2 из 1000. Требуют проверки: 998");
  EXPECT_EQ(outcome(sent, "verification-3"), "Orvane не вернул запись к отправке");
}

// FGIS's refusal is final: the receipt goes, and nothing stands in the way
// of sending the corrected record.
TEST_F(OtherData, RejectedFormRemovesItsReceipt) {
  // A record added with a kind and id already present takes the old one's place; the later cases
  // here rely on this too. Reason 9 is one that the simulator's FGIS refuses.
  sim_->add_record({.kind = "vocation",
                    .id = 1,
                    .fid = 5201,
                    .nsvid = "",
                    .v_start = "01.07.2024",
                    .v_end = "14.07.2024",
                    .reason = 9});
  auto sent = run({"vocation-1"});
  EXPECT_EQ(outcome(sent, "vocation-1"),
            "ФГИС отклонила сохранение. Неизвестная причина отсутствия");
  EXPECT_EQ(json::write(last(sent)), R"({"cmd":"editMessage","messID":"m","proc":100,)"
                                     R"("color":"warning",)"
                                     R"("mess":"Подтверждено 0 из 1. Требуют проверки: 1"})");
  EXPECT_TRUE(receipts().empty());
  EXPECT_FALSE(saved_in_lab("vocation", 1));

  // The same key with an accepted reason. Had the first receipt stayed, this run would have been
  // stopped for a check in FGIS instead of sending.
  sim_->add_record({.kind = "vocation",
                    .id = 1,
                    .fid = 5201,
                    .nsvid = "",
                    .v_start = "01.07.2024",
                    .v_end = "14.07.2024",
                    .reason = 3});
  sent = run({"vocation-1"});
  EXPECT_EQ(outcome(sent, "vocation-1"), "");
}

// Each case breaks one thing in an otherwise usable record. The failure must leave the journal
// empty, so that the record can be sent again once it is put right.
TEST_F(OtherData, RecordsThatCannotBeSentLeaveNoReceipt) {
  // The FGIS id and the reason are JSON values so that a case can give null, a number or a string,
  // such as "2147483648", one above the largest signed 32-bit number.
  const auto absent = [](json::Value fid, std::string start, std::string end, json::Value reason) {
    return fakes::SimRecord{.kind = "vocation",
                            .id = 1,
                            .fid = std::move(fid),
                            .nsvid = "",
                            .v_start = std::move(start),
                            .v_end = std::move(end),
                            .reason = std::move(reason)};
  };
  const struct {
    const char* what;
    fakes::SimRecord record;
    const char* error;
  } cases[] = {
      {"no FGIS employee", absent(json::Value(), "01.07.2024", "14.07.2024", 1),
       "Запись не сопоставлена с ФГИС"},
      {"FGIS id beyond 32 bits", absent("2147483648", "01.07.2024", "14.07.2024", 1),
       "Запись не сопоставлена с ФГИС"},
      {"end before start", absent(5201, "14.07.2024", "01.07.2024", 1),
       "У записи некорректный период"},
      {"no reason", absent(5201, "01.07.2024", "14.07.2024", json::Value()),
       "Не указана причина отсутствия"},
      {"unknown employee", absent(5999, "01.07.2024", "14.07.2024", 1), "Сервер вернул HTTP 404"},
      {"no certificate number",
       {.kind = "verification",
        .id = 1,
        .fid = 4101,
        .nsvid = " ",
        .v_start = "01.07.2024",
        .v_end = "14.07.2024",
        .reason = json::Value()},
       "Не указан номер свидетельства о поверке"},
  };
  // The kind gives the key, "vocation-1" or "verification-1", and each case replaces the record
  // the previous one left there. A number of blanks only, " ", is treated as no number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->add_record(c.record);
    const std::string key = c.record.kind + "-1";
    EXPECT_EQ(outcome(run({key}), key), c.error);
    EXPECT_TRUE(receipts().empty());
  }
  // The absence wizard opens empty or with an error flag.
  sim_->add_record(absent(5201, "01.07.2024", "14.07.2024", 1));
  for (const char* wizard : {"", R"({"error":true})"}) {
    SCOPED_TRACE(wizard);
    // The status is 200 in both rounds: a good status is not enough, the body has to hold a usable
    // form.
    fakes::Fault answer;
    answer.status = 200;
    answer.body = wizard;
    sim_->fgis().fault("GET", "/development/employees/wizard/absence/5201", answer);
    EXPECT_EQ(outcome(run({"vocation-1"}), "vocation-1"),
              "Не удалось получить форму отсутствия во ФГИС");
    EXPECT_TRUE(receipts().empty());
  }
  // Covers every run of this test: none of them got as far as saving a form.
  EXPECT_TRUE(sim_->form_saves().empty());
}

// A certificate FGIS already holds with the same details is not saved
// again; the lab server is only told.
TEST_F(OtherData, CertificateAlreadyInFgisIsOnlyConfirmed) {
  auto instruments = sim_->instruments();
  // A copy of the card, so the document added below reaches the simulator only through
  // add_instrument().
  fakes::SimInstrument card = instruments.at(1);  // 4102, no documents
  card.documents.push_back({.id = 7100,
                            .type = "1",
                            .number = "С-ВЯ/20-02-2024/3003",
                            .date = "20.02.2024",
                            .end_date = "19.02.2025"});
  sim_->add_instrument(card);
  EXPECT_EQ(outcome(run({"verification-2"}), "verification-2"), "");
  // The two checks belong together: nothing was saved in FGIS, and yet the record was marked as
  // saved in the lab.
  EXPECT_TRUE(sim_->form_saves().empty());
  EXPECT_TRUE(saved_in_lab("verification", 2));
}

// After FGIS confirmed, the lab server's step is what is left: it is
// repeated alone, unless the lab server's data has changed meanwhile.
TEST_F(OtherData, ConfirmedReceiptRepeatsOnlyTheLabServerStep) {
  // The fault is spent after one call, so the first run fails at the lab server and the second one
  // gets through.
  fakes::Fault refuse;
  refuse.status = 500;
  refuse.times = 1;
  sim_->fault_action("save_verifications", "", refuse);
  auto sent = run({"verification-1"});
  EXPECT_EQ(outcome(sent, "verification-1"),
            "ФГИС подтвердила запись. Orvane не подтвердил сохранение, повторите сверку");
  // The journal writes its keys with a colon, "verification:1", where the page uses a dash. The
  // phase "confirmed" is what lets the next run skip FGIS.
  ASSERT_EQ(receipts().count("verification:1"), 1u);
  EXPECT_EQ(receipts().at("verification:1").phase, "confirmed");
  EXPECT_EQ(receipts().at("verification:1").external_id, 4101);
  EXPECT_EQ(sim_->form_saves().size(), 1u);

  sent = run({"verification-1"});
  EXPECT_EQ(outcome(sent, "verification-1"), "");
  // Still the one save of the first run, and the card still has two documents: the one it started
  // with and the one added then.
  EXPECT_EQ(sim_->form_saves().size(), 1u);
  EXPECT_EQ(documents_of(4101), 2u);
  EXPECT_TRUE(saved_in_lab("verification", 1));
  EXPECT_TRUE(receipts().empty());
}

TEST_F(OtherData, ChangedRecordWaitsForAPerson) {
  fakes::Fault refuse;
  refuse.status = 500;
  refuse.times = 1;
  sim_->fault_action("save_verifications", "", refuse);
  run({"verification-1"});
  // The receipt of the half-finished attempt, kept to show later that the refused attempts leave
  // it as it was.
  const SyncReceipt before = receipts().at("verification:1");

  // records.at(0) must be verification 1, or the changed end date would not meet the receipt made
  // above.
  auto records = sim_->records();
  fakes::SimRecord changed = records.at(0);
  changed.v_end = "13.01.2025";
  sim_->add_record(changed);
  // Two attempts, because the first refusal must not write the new data into the receipt; if it
  // did, the second would take the change for the old record and go on. The lab server's fault is
  // already spent, so the change alone stops them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(outcome(run({"verification-1"}), "verification-1"),
              "Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС");
  }
  EXPECT_EQ(receipts().at("verification:1"), before);
  EXPECT_EQ(sim_->form_saves().size(), 1u);
  EXPECT_FALSE(saved_in_lab("verification", 1));
}

// FGIS stored nothing and its answer was lost: the card read again shows
// no certificate, so the record fails with its receipt pending, and the
// next attempt will not save blindly.
TEST_F(OtherData, SaveNeitherAnsweredNorStoredStaysPending) {
  // The connection is dropped before the simulator handles the request, so nothing is stored and
  // the document count stays at 1.
  fakes::Fault drop;
  drop.drop_before = true;
  drop.times = 1;
  sim_->fgis().fault("POST", std::string(kVerificationSave), drop);
  auto sent = run({"verification-1"});
  const std::string text = outcome(sent, "verification-1");
  // Only the beginning of the text is compared; on failure the whole of it is printed.
  EXPECT_TRUE(
      text.starts_with("Сохранение поверки во ФГИС не подтверждено повторным чтением. "
                       "ФГИС не подтвердила сохранение. Проверьте запись перед повтором"))
      << text;
  ASSERT_EQ(receipts().count("verification:1"), 1u);
  // "pending" means that the outcome in FGIS is unknown, unlike "confirmed", after which the lab
  // server's step can be repeated.
  EXPECT_EQ(receipts().at("verification:1").phase, "pending");
  EXPECT_EQ(documents_of(4101), 1u);

  // The fault is spent, so a save would succeed now. The unchanged document count and the empty
  // list of saves show that none was tried.
  sent = run({"verification-1"});
  EXPECT_EQ(outcome(sent, "verification-1"),
            "Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС");
  EXPECT_EQ(documents_of(4101), 1u);
  EXPECT_TRUE(sim_->form_saves().empty());
}

// Stopped after the first record: the command ends with the cancellation and
// the next record is not touched.
TEST_F(OtherData, StopEndsTheCommandBetweenRecords) {
  // Calls other() directly, because run() always passes a context that can't be cancelled.
  auto [ctx, cancel] = Context::background().with_cancel();
  std::vector<std::string> seen;
  auto done = other(
      session_, ctx,
      json::Object{{"cmd", "sendOtherData"}, {"list", json::Array{"vocation-1", "vocation-2"}}},
      [&](json::Value m) {
        seen.push_back(json::text_of(m, "cmd") + " " + json::text_of(m, "id"));
        // removeRow is sent when a record has succeeded, so the stop falls after the first record
        // is complete and before the second begins.
        if (json::text_of(m, "cmd") == "removeRow") cancel();
      });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(errc::cancelled)) << done.error().message();
  // Entries are the command, a space and the id; editMessage has no id, which leaves the space at
  // the end.
  EXPECT_EQ(seen.back(), "editMessage ");  // the count of the first record, then nothing
  EXPECT_TRUE(saved_in_lab("vocation", 1));
  EXPECT_FALSE(saved_in_lab("vocation", 2));
  EXPECT_EQ(sim_->form_saves().size(), 1u);
  // The first record ran to its end and dropped its receipt, and the second never got one, so the
  // stop leaves nothing to check by hand.
  EXPECT_TRUE(receipts().empty());
}

// Another run of the same lab holds the journal: nothing is sent.
TEST_F(OtherData, JournalHeldElsewhereFailsTheCommand) {
  // Stays in scope to the end of the test, so the journal is held during the whole run below.
  auto held = open_receipts(session_);
  ASSERT_TRUE(held);
  Result<void> result;
  const auto sent = run({"verification-1"}, &result);
  ASSERT_FALSE(result);
  // rfind() from position 0 can match only at the start, so this compares the beginning of the
  // message.
  EXPECT_EQ(result.error().message().rfind("Для этого подключения уже выполняется операция", 0), 0u)
      << result.error().message();
  // Not even the records were asked for: the journal is taken before the first request to the lab
  // server.
  EXPECT_EQ(sim_->lab().requests().size(), 0u);
}

}  // namespace
}  // namespace orvane::fendix
