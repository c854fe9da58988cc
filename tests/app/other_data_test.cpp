// "sendOtherData" through the real program: a page of the lab server sends
// verification records and absences over the bridge, the simulator plays
// FGIS and the lab server in the test, and the test reads the simulator's
// cards, the receipts the program left in its profile, and its journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/lab_page_connect.h"
#include "app/program_fixture.h"
#include "base/json.h"
#include "fakes/labsim.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fendix::testing::Page;
using namespace std::chrono_literals;

constexpr std::string_view kUnknownAbsence =
    "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС";

// What one run of the command told the page.
struct Replies {
  std::vector<json::Value> messages;
  // "" for a record whose row was removed, else its description.
  std::string outcome(std::string_view key) const {
    for (const json::Value& m : messages) {
      if (json::text_of(m, "id") != key || json::text_of(m, "tab") != "FGISOtherList") continue;
      if (json::text_of(m, "cmd") == "removeRow") return "";
      if (json::text_of(m, "cmd") == "setData") return json::text_of(m, "val");
    }
    return "no word of " + std::string(key);
  }
  std::string summary() const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (json::text_of(*it, "proc") == "100" && it->find("color"))
        return json::text_of(*it, "mess");
    }
    return {};
  }
};

class OtherDataProcessTest : public ConnectedLabPageTest {
 protected:
  std::unique_ptr<Page> connected() {
    return connect_lab_page(bridge_, *sim_);
  }

  // Sends the command and collects what comes back until its summary or
  // an error reply, then waits for the job to end.
  Replies send(const std::vector<std::string>& keys) {
    json::Value list = json::Array{};
    for (const auto& k : keys) list.push(k);
    json::Value cmd = json::Object{{"cmd", "sendOtherData"}, {"messID", "other"}, {"list", list}};
    EXPECT_TRUE(page_->send(json::write(cmd)));
    Replies run;
    for (int i = 0; i < 4 * static_cast<int>(keys.size()) + 10; ++i) {
      json::Value m = page_->receive_json(60s);
      if (m.is_null()) break;
      const std::string c = json::text_of(m, "cmd");
      run.messages.push_back(m);
      if (c == "error" ||
          (c == "editMessage" && json::text_of(m, "proc") == "100" && m.find("color"))) {
        break;
      }
    }
    // The summary goes out before the job ends; a page's next command, and
    // the journal's last word on this one, come after it.
    const bool over = fendix::testing::eventually(
        [&] {
          const json::Value now = state();
          return json::text_of(now.get("bridge"), "activeJobs") == "0" &&
                 now.get("jobs").size() == 0;
        },
        30s);
    EXPECT_TRUE(over) << json::write(state());
    return run;
  }

  // The profile's receipts, as the next run reads them.
  json::Value receipts() {
    const fs::path dir = root_ / "profile" / "OrvaneFendix" / "receipts";
    json::Value all = json::Object{};
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
      if (f.path().extension() != ".json") continue;
      std::ifstream in(f.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const json::Value kept = json::parse(text).value_or(json::Value("unreadable: " + text));
      if (!kept.is_object()) return kept;
      for (const auto& m : kept.as_object()) all.set(m.key, m.value);
    }
    return all;
  }

  size_t requests_to(fakes::HttpServer& server, std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  std::vector<fakes::SimDocument> documents_of(int64_t fid) {
    for (const auto& i : sim_->instruments()) {
      if (i.fid == fid) return i.documents;
    }
    return {};
  }

  size_t absences_of(int64_t fid) {
    for (const auto& e : sim_->employees()) {
      if (e.fid == fid) return e.absences.size();
    }
    return 0;
  }

  bool saved_in_lab(std::string_view kind, int64_t id) {
    for (const auto& r : sim_->records()) {
      if (r.kind == kind && r.id == id) return r.saved;
    }
    return false;
  }

};

TEST_F(OtherDataProcessTest, SavesAVerificationAndAnAbsenceAndConfirmsThem) {
  const Replies run = send({"verification-1", "vocation-1"});
  EXPECT_EQ(run.outcome("verification-1"), "");
  EXPECT_EQ(run.outcome("vocation-1"), "");
  EXPECT_EQ(run.summary(), "Подтверждено 2 из 2");

  const auto docs = documents_of(4101);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].id, 7001);  // the earlier certificate kept
  EXPECT_EQ(docs[1].number, "С-ВЯ/15-01-2024/2002");
  EXPECT_EQ(docs[1].date, "15.01.2024");
  EXPECT_EQ(docs[1].end_date, "14.01.2025");
  EXPECT_EQ(absences_of(5201), 1u);
  EXPECT_TRUE(saved_in_lab("verification", 1));
  EXPECT_TRUE(saved_in_lab("vocation", 1));
  EXPECT_EQ(json::write(receipts()), "{}");
  // Each form went as the one field "json".
  for (const auto& save : sim_->form_saves()) EXPECT_TRUE(json::parse(save.json)) << save.json;
  EXPECT_EQ(sim_->form_saves().size(), 2u);

  bool journalled = false;
  const json::Value now = state();
  for (const json::Value& entry : now.get("journal").as_array()) {
    if (json::text_of(entry, "command") != "sendOtherData") continue;
    journalled = true;
    EXPECT_EQ(json::text_of(entry, "text"), "Подтверждено 2 из 2");
  }
  EXPECT_TRUE(journalled) << json::write(now.get("journal"));
}

// FGIS stores the certificate and the connection drops before its answer:
// reading the card again finds it in the same run, and nothing is saved
// twice.
TEST_F(OtherDataProcessTest, LostVerificationAnswerIsFoundByItsCertificate) {
  fakes::Fault drop;
  drop.drop_after = true;
  drop.times = 1;
  sim_->fgis().fault("POST", "/development/equipments/save/4101", drop);
  const Replies run = send({"verification-1"});
  EXPECT_EQ(run.outcome("verification-1"), "");
  EXPECT_EQ(requests_to(sim_->fgis(), "POST", "/development/equipments/save/4101"), 1u);
  EXPECT_EQ(documents_of(4101).size(), 2u);
  EXPECT_TRUE(saved_in_lab("verification", 1));
  EXPECT_EQ(json::write(receipts()), "{}");
}

// The answer is lost and so is the card read after it: the record stays
// pending, and the next run finds the certificate instead of saving again.
TEST_F(OtherDataProcessTest, LostVerificationIsFoundOnTheNextRun) {
  fakes::Fault drop;
  drop.drop_after = true;
  drop.times = 1;
  sim_->fgis().fault("POST", "/development/equipments/save/4101", drop);
  // The latest fault that still applies is used: the card read before the
  // save passes, the one after it fails.
  fakes::Fault no_card;
  no_card.status = 503;
  no_card.times = 1;
  sim_->fgis().fault("GET", "/development/equipments/edit/equipment/4101", no_card);
  fakes::Fault first_read;
  first_read.times = 1;
  sim_->fgis().fault("GET", "/development/equipments/edit/equipment/4101", first_read);
  Replies run = send({"verification-1"});
  EXPECT_TRUE(run.outcome("verification-1")
                  .starts_with("Сохранение поверки во ФГИС не подтверждено повторным чтением"))
      << run.outcome("verification-1");
  EXPECT_EQ(json::text_of(receipts().get("verification:1"), "phase"), "pending");
  EXPECT_EQ(documents_of(4101).size(), 2u);

  run = send({"verification-1"});
  EXPECT_EQ(run.outcome("verification-1"), "");
  EXPECT_EQ(requests_to(sim_->fgis(), "POST", "/development/equipments/save/4101"), 1u);
  EXPECT_EQ(documents_of(4101).size(), 2u);
  EXPECT_TRUE(saved_in_lab("verification", 1));
  EXPECT_EQ(json::write(receipts()), "{}");
}

// An absence leaves nothing that tells it from one added by hand: once its
// save's answer is lost, every later run says so and saves nothing.
TEST_F(OtherDataProcessTest, LostAbsenceSaveNeedsAPersonOnEveryLaterRun) {
  fakes::Fault drop;
  drop.drop_after = true;
  drop.times = 1;
  sim_->fgis().fault("POST", "/development/employees/save/5201", drop);
  Replies run = send({"vocation-1"});
  EXPECT_TRUE(run.outcome("vocation-1")
                  .starts_with("ФГИС не подтвердила сохранение. Проверьте запись перед повтором"))
      << run.outcome("vocation-1");
  EXPECT_EQ(absences_of(5201), 1u);
  const json::Value pending = receipts().get("vocation:1");
  EXPECT_EQ(json::text_of(pending, "phase"), "pending");
  EXPECT_EQ(json::text_of(pending, "externalId"), "5201");

  for (int later = 0; later < 2; ++later) {
    run = send({"vocation-1"});
    EXPECT_EQ(run.outcome("vocation-1"), kUnknownAbsence);
    EXPECT_EQ(run.summary(), "Подтверждено 0 из 1. Требуют проверки: 1");
  }
  EXPECT_EQ(requests_to(sim_->fgis(), "POST", "/development/employees/save/5201"), 1u);
  EXPECT_EQ(absences_of(5201), 1u);
  EXPECT_FALSE(saved_in_lab("vocation", 1));
  EXPECT_EQ(receipts().get("vocation:1"), pending);

  // The journal's entries of the later runs carry the summary and the
  // record's own text.
  int later_entries = 0;
  const json::Value now = state();
  for (const json::Value& entry : now.get("journal").as_array()) {
    later_entries += json::text_of(entry, "command") == "sendOtherData" &&
                     json::text_of(entry, "text") == "Подтверждено 0 из 1. Требуют проверки: 1. " +
                                                         std::string(kUnknownAbsence);
  }
  EXPECT_EQ(later_entries, 2) << json::write(now.get("journal"));
}

TEST_F(OtherDataProcessTest, CertificateConflictingWithTheCardIsRefused) {
  auto card = sim_->instruments().at(0);  // 4101
  card.documents.push_back({.id = 7002,
                            .type = "1",
                            .number = "С-ВЯ/15-01-2024/2002",
                            .date = "15.01.2024",
                            .end_date = "15.01.2025"});
  sim_->add_instrument(card);
  const Replies run = send({"verification-1"});
  EXPECT_EQ(run.outcome("verification-1"),
            "Во ФГИС уже есть запись с этим номером и другими реквизитами либо несколько "
            "совпадений");
  EXPECT_EQ(requests_to(sim_->fgis(), "POST", "/development/equipments/save/4101"), 0u);
  EXPECT_EQ(documents_of(4101).size(), 2u);
  EXPECT_FALSE(saved_in_lab("verification", 1));
  EXPECT_EQ(json::write(receipts()), "{}");
}

TEST_F(OtherDataProcessTest, ListOf1001KeysIsRefusedBeforeAnyRequest) {
  std::vector<std::string> keys;
  for (int i = 1; i <= 1001; ++i) keys.push_back("verification-" + std::to_string(i));
  const Replies run = send(keys);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(json::text_of(run.messages.back(), "cmd"), "error");
  EXPECT_EQ(json::text_of(run.messages.back(), "mess"), "Выберите от одной до 1000 записей");
  // The bridge may check the lab server's version first; the command itself
  // asks neither peer anything.
  EXPECT_TRUE(sim_->fgis().requests().empty());
  EXPECT_EQ(requests_to(sim_->lab(), "POST", "/api/laboratory/fgis/sync"), 0u);
}

}  // namespace
}  // namespace orvane::testing
