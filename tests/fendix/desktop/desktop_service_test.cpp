#include "fendix/desktop/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/faulty_dir.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "platform/data_protection.h"
#include "platform/secret_store.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using orvane::testing::contents;
using orvane::testing::put_file;

// Leaves the protocol and external IDs unset, which makes the event a job's; tests that need an
// item set one of them afterwards. Progress and exchanges are left unset as well.
Event event(std::string command, std::string operation, std::string text, EventLevel level) {
  Event e;
  e.server = "https://lab.example";
  e.lab = "Лаборатория";
  e.command = std::move(command);
  e.operation_id = std::move(operation);
  e.text = std::move(text);
  e.level = level;
  return e;
}

// The text is empty, so the batch_finished flag alone gives this event its effect: it ends the job
// without leaving an entry.
Event batch_end(std::string command, std::string operation) {
  Event e = event(std::move(command), std::move(operation), "", EventLevel::success);
  e.batch_finished = true;
  return e;
}

// Keeps the order of the array, so a comparison also checks that the journal runs from newest to
// oldest.
std::vector<std::string> ids(const json::Value& entries) {
  std::vector<std::string> out;
  for (const json::Value& e : entries.as_array()) out.push_back(e.get("id").as_string());
  return out;
}

// Every file under a folder whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& dir, std::string_view needle) {
  // Searches raw bytes, so it finds a password stored in plain form whatever the file's name or
  // format.
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && contents(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "profile";
    store_dir_ = dir_ / "store";
    // The store lies beside the profile folder, not in it, and belongs to the fixture. It
    // therefore outlives a closed Desktop, and a test can search the two folders separately.
    secrets_ = std::make_shared<platform::FileSecretStore>(
        store_dir_ / "credentials",
        platform::DataProtector(platform::ProtectionScope::user, store_dir_ / "keys" / "user.key"),
        proxy_credential_prefix());
  }
  void TearDown() override {
    // Tests that reset desktop_ themselves leave it null. Those that have already closed it get a
    // second close() here, so closing twice has to work.
    if (desktop_) desktop_->close();
    desktop_.reset();
  }

  Result<std::shared_ptr<Desktop>> create(DesktopOptions options = {}) {
    if (!options.secrets) options.secrets = secrets_;
    // Port 0 lets the system pick a free port, so tests running at the same time do not compete
    // for one.
    if (options.bridge_address.empty()) options.bridge_address = "127.0.0.1:0";
    return Desktop::create(root_.string(), "3.0.5", std::move(options));
  }
  // ASSERT_TRUE needs a function that returns void, so the Desktop is handed over through members.
  // Tests that expect creation to fail use create() instead.
  void open(DesktopOptions options = {}) {
    auto d = create(std::move(options));
    ASSERT_TRUE(d) << d.error().message();
    desktop_ = *d;
    // Fetched anew on each open, so that calls go to the current Desktop and not to one that was
    // closed before.
    service_ = desktop_->service();
  }

  // Looks the method up by name and passes the arguments as one JSON array. An unknown name is
  // recorded as a test failure and also returned as an error, so the caller can carry on.
  Result<json::Value> call(std::string_view method, json::Array args = {}) {
    EXPECT_EQ(service_.type, "Desktop");
    for (const auto& [name, fn] : service_.methods) {
      if (name == method) return fn(Context::background(), json::Value(std::move(args)));
    }
    ADD_FAILURE() << "no method " << method;
    return fail("no method");
  }
  // Asks without a journal version, so the answer includes the whole journal.
  json::Value state() {
    auto s = call("GetState");
    EXPECT_TRUE(s);
    return s ? *s : json::Value();
  }
  // Turns the result into a string: empty means saved, anything else is the message the page would
  // get. One comparison then checks both the outcome and the wording.
  std::string save(const json::Value& settings) {
    auto r = call("SaveSettings", {settings});
    return r ? "" : r.error().message();
  }

  // Declared first and so destroyed last: the folder outlasts the Desktop and the secret store
  // that work in it.
  const orvane::testing::TempDir dir_{"desktop"};
  fs::path root_, store_dir_;
  std::shared_ptr<platform::SecretStore> secrets_;
  std::shared_ptr<Desktop> desktop_;
  ui::ServiceObject service_;
};

// Problems are reported by the presence of a key, so the checks ask for a missing key with find(),
// not for an empty or false value.
TEST_F(DesktopTest, StartsListeningWithEmptySettingsAndJournal) {
  open();
  json::Value s = state();
  EXPECT_EQ(s.get("bridge").get("running"), json::Value(true));
  EXPECT_EQ(s.find("error"), nullptr);
  EXPECT_EQ(s.find("journalError"), nullptr);
  EXPECT_EQ(s.find("proxyBlocked"), nullptr);
  EXPECT_EQ(s.get("restartRequired"), json::Value(false));
  EXPECT_EQ(s.get("jobs"), json::Value(json::Array{}));
  EXPECT_EQ(s.get("journal"), json::Value(json::Array{}));
  EXPECT_EQ(s.get("settings"), DesktopSettings{}.to_json());
  // The mask drops the special mode bits; what is left must be exactly read, write and search for
  // the owner, with nothing for group or others.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Follows one operation ID through its life: progress events keep a single job under it, and the
// first event with a final level moves it from the jobs to the journal.
TEST_F(DesktopTest, JobsRunUntilTheirResultEntersTheJournal) {
  open();
  Event progress = event("getDrafts", "OP1", "Загрузка черновиков", EventLevel::progress);
  progress.progress = 30;
  desktop_->record_bridge_event(progress);
  json::Value s = state();
  ASSERT_EQ(s.get("jobs").size(), 1u);
  EXPECT_EQ(s.get("jobs").as_array()[0].get("level"), json::Value("running"));
  EXPECT_EQ(s.get("jobs").as_array()[0].get("progress"), json::Value(30));
  EXPECT_EQ(s.get("journal").size(), 0u);

  // A later state replaces the earlier one.
  desktop_->record_bridge_event(event("getDrafts", "OP1", "Почти готово", EventLevel::progress));
  s = state();
  ASSERT_EQ(s.get("jobs").size(), 1u);
  EXPECT_EQ(s.get("jobs").as_array()[0].get("text"), json::Value("Почти готово"));
  EXPECT_TRUE(s.get("jobs").as_array()[0].get("progress").is_null());

  Event done = event("getDrafts", "OP1", "Сбой ФГИС", EventLevel::danger);
  // One recorded exchange, even an empty object, is enough for fgisRequested to be true. The item
  // in the next test has none and gets false.
  done.exchanges.push_back(json::Value(json::Object{}));
  desktop_->record_bridge_event(done);
  s = state();
  EXPECT_EQ(s.get("jobs").size(), 0u);
  ASSERT_EQ(s.get("journal").size(), 1u);
  const json::Value& entry = s.get("journal").as_array()[0];
  EXPECT_EQ(entry.get("id"), json::Value("OP1"));
  EXPECT_EQ(entry.get("level"), json::Value("error"));
  EXPECT_EQ(entry.get("fgisRequested"), json::Value(true));
  EXPECT_EQ(entry.get("lab"), json::Value("Лаборатория"));
  EXPECT_THAT(entry.get("updatedAt").as_string(), ::testing::MatchesRegex(
                                                      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));

  // The journal file holds what the page is shown.
  auto file = json::parse(contents(root_ / "journal.json"));
  ASSERT_TRUE(file);
  // Holds because no entry here has staff issues, which are added for the page but not written to
  // the file.
  EXPECT_EQ(*file, s.get("journal"));
}

// Items skip the job list even while they are in progress, so a running item already stands in the
// journal with the level "running".
TEST_F(DesktopTest, ItemsGoStraightToTheJournalAndOutliveTheirBatch) {
  open();
  desktop_->record_bridge_event(
      event("sendProt", "BATCH", "Отправка протоколов", EventLevel::progress));
  Event item = event("sendProt", "BATCH", "Отправляется", EventLevel::progress);
  item.protocol_id = 42;
  item.protocol_number = "П-42";
  item.external_id = 900;
  item.technical = *json::parse(R"({"status":200})");
  desktop_->record_bridge_event(item);
  Event equipment = event("sendProt", "BATCH", "Готово", EventLevel::success);
  // There is no protocol ID here, so the entry is keyed by the external ID: "BATCH:77". The item
  // above has both and is keyed by its protocol, 42.
  equipment.external_id = 77;
  desktop_->record_bridge_event(equipment);

  json::Value s = state();
  EXPECT_EQ(ids(s.get("jobs")), std::vector<std::string>{"BATCH"});
  // The equipment was recorded last and therefore comes first.
  EXPECT_EQ(ids(s.get("journal")), (std::vector<std::string>{"BATCH:77", "BATCH:42"}));
  const json::Value& running_item = s.get("journal").as_array()[1];
  EXPECT_EQ(running_item.get("level"), json::Value("running"));
  EXPECT_EQ(running_item.get("batchId"), json::Value("BATCH"));
  EXPECT_EQ(running_item.get("protocolId"), json::Value(42));
  EXPECT_EQ(running_item.get("externalId"), json::Value(900));
  EXPECT_EQ(running_item.get("protocolNumber"), json::Value("П-42"));
  EXPECT_EQ(running_item.get("technical"), *json::parse(R"({"status":200})"));
  EXPECT_EQ(running_item.get("fgisRequested"), json::Value(false));

  // Ending the batch removes the job but adds no entry of its own, and its items stay in the
  // journal unchanged.
  desktop_->record_bridge_event(batch_end("sendProt", "BATCH"));
  s = state();
  EXPECT_EQ(s.get("jobs").size(), 0u);
  EXPECT_EQ(ids(s.get("journal")), (std::vector<std::string>{"BATCH:77", "BATCH:42"}));
}

TEST_F(DesktopTest, EventsOfOneBurstLandInTheJournalInTheirOrder) {
  open();
  desktop_->record_bridge_event(
      event("sendProt", "BATCH", "Отправка протоколов", EventLevel::progress));
  std::vector<Event> burst;
  // The IDs are neither ascending nor descending, so the expected order can come from arrival
  // alone and not from sorting.
  for (int64_t id : {7, 3, 5}) {
    Event item = event("sendProt", "BATCH", "Не отправлен", EventLevel::warning);
    item.protocol_id = id;
    item.not_started = true;
    burst.push_back(item);
  }
  // An event of another operation in the middle of the burst must take its place by arrival as
  // well.
  burst.push_back(event("getStaff", "OTHER", "Готово", EventLevel::success));
  // The job was started before the burst; its end has to take effect although it arrives in the
  // same call as the items.
  burst.push_back(batch_end("sendProt", "BATCH"));
  desktop_->record_bridge_events(burst);

  json::Value s = state();
  EXPECT_EQ(s.get("jobs").size(), 0u);
  EXPECT_EQ(ids(s.get("journal")),
            (std::vector<std::string>{"OTHER", "BATCH:5", "BATCH:3", "BATCH:7"}));
  auto file = json::parse(contents(root_ / "journal.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, s.get("journal"));

  // What comes next goes in front of the whole burst.
  desktop_->record_bridge_event(event("getStaff", "LATER", "Готово", EventLevel::success));
  EXPECT_EQ(ids(state().get("journal")).front(), "LATER");
}

// The page hands back the journalVersion it last saw. If it still matches, GetState leaves out the
// journal key and sends everything else as usual.
TEST_F(DesktopTest, AnUnchangedJournalIsLeftOutForAPageThatShowsIt) {
  open();
  desktop_->record_bridge_event(event("getStaff", "FIRST", "Готово", EventLevel::success));
  const json::Value whole = state();
  ASSERT_EQ(whole.get("journal").size(), 1u);
  const json::Value version = whole.get("journalVersion");
  ASSERT_TRUE(version.is_string());

  auto same = call("GetState", {version});
  ASSERT_TRUE(same);
  // A missing key means "keep what you have", which the page must tell apart from an empty array
  // meaning "nothing there".
  EXPECT_EQ(same->find("journal"), nullptr);
  EXPECT_EQ(same->get("journalVersion"), version);
  EXPECT_EQ(same->get("settings"), whole.get("settings"));

  // A running job changes no journal; a finished one does.
  desktop_->record_bridge_event(event("getDrafts", "RUN", "Идёт", EventLevel::progress));
  auto running = call("GetState", {version});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->find("journal"), nullptr);
  EXPECT_EQ(ids(running->get("jobs")), std::vector<std::string>{"RUN"});

  // The final event moves the job into the journal, so the old version no longer matches and the
  // full list comes back with a new one.
  desktop_->record_bridge_event(event("getDrafts", "RUN", "Готово", EventLevel::success));
  auto changed = call("GetState", {version});
  ASSERT_TRUE(changed);
  EXPECT_EQ(ids(changed->get("journal")), (std::vector<std::string>{"RUN", "FIRST"}));
  EXPECT_NE(changed->get("journalVersion"), version);

  // RUN is the newest entry, and that is the ID the page has to name to confirm a clearing.
  ASSERT_TRUE(call("ClearJournal", {json::Value("RUN")}));
  auto cleared = call("GetState", {changed->get("journalVersion")});
  ASSERT_TRUE(cleared);
  // An emptied journal must still be sent. Were the key left out, the page would go on showing the
  // cleared entries.
  ASSERT_NE(cleared->find("journal"), nullptr);
  EXPECT_EQ(cleared->get("journal").size(), 0u);

  // A page that outlived its Desktop never keeps a journal of another run.
  desktop_->close();
  desktop_.reset();
  open();
  // The journal is empty before and after the restart, yet the old version must not match. A
  // version is therefore valid just for the run that issued it.
  auto reopened = call("GetState", {cleared->get("journalVersion")});
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->find("journal"), nullptr);
}

TEST_F(DesktopTest, IgnoresEventsThatAreNotJobs) {
  open();
  // The running job shares its ID with two of the ignored events, so wrongly accepting one of them
  // would end it and be noticed.
  desktop_->record_bridge_event(event("getDrafts", "KEEP", "Загрузка", EventLevel::progress));
  const Event ignored[] = {
      event("getStatus", "OP", "Статус", EventLevel::success),      // not a journalled command
      event("getDrafts", "", "Без операции", EventLevel::success),  // no operation
      event("getDrafts", "KEEP", "", EventLevel::success),          // no text and no batch end
      batch_end("getStatus", "KEEP"),                               // a batch end of another kind
  };
  for (const Event& e : ignored) desktop_->record_bridge_event(e);
  json::Value s = state();
  EXPECT_EQ(ids(s.get("jobs")), std::vector<std::string>{"KEEP"});
  EXPECT_EQ(s.get("journal").size(), 0u);
  // A running job is not written to disk either, so nothing so far has created the journal file.
  EXPECT_FALSE(fs::exists(root_ / "journal.json"));
}

// Clearing requires the ID of the newest entry. If one arrived after the page was drawn, the IDs
// differ and the user is asked to look again.
TEST_F(DesktopTest, ClearJournalOnlyClearsWhatThePageHasSeen) {
  open();
  desktop_->record_bridge_event(event("getDrafts", "RUNNING", "Идёт", EventLevel::progress));
  desktop_->record_bridge_event(event("getStaff", "OLD", "Готово", EventLevel::success));
  desktop_->record_bridge_event(event("getStaff", "NEW", "Готово", EventLevel::success));
  std::string before = contents(root_ / "journal.json");

  // OLD is a real entry but no longer the newest. The empty ID stands for an empty journal, so it
  // is refused while there are entries.
  for (std::string stale : {"OLD", ""}) {
    auto r = call("ClearJournal", {json::Value(stale)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз");
  }
  // A refused clearing leaves the file byte for byte as it was.
  EXPECT_EQ(contents(root_ / "journal.json"), before);
  EXPECT_EQ(state().get("journal").size(), 2u);

  ASSERT_TRUE(call("ClearJournal", {json::Value("NEW")}));
  json::Value s = state();
  EXPECT_EQ(s.get("journal").size(), 0u);
  // Clearing concerns finished entries; a job still running stays in the list.
  EXPECT_EQ(ids(s.get("jobs")), std::vector<std::string>{"RUNNING"});
  EXPECT_EQ(contents(root_ / "journal.json"), "[]\n");
  EXPECT_TRUE(call("ClearJournal", {json::Value("")})) << "an empty journal has the empty ID";
  // Leaving the argument out is an error, even though the journal is empty and an empty ID would
  // be accepted.
  EXPECT_FALSE(call("ClearJournal", {}));
}

// The damaged file may still hold something worth saving, so the first write, whether an append or
// a clearing, puts it under another name before a new journal takes its place.
TEST_F(DesktopTest, AnUnreadableJournalIsKeptAsideBeforeTheFirstWrite) {
  for (bool by_clearing : {false, true}) {
    SCOPED_TRACE(by_clearing ? "cleared" : "appended");
    // The second round starts from a new profile; otherwise the copy kept aside in the first would
    // be counted again.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The array breaks off in the middle of an entry, so the text cannot be parsed as JSON.
    const std::string damaged = "[{\"id\":\"lost?\",";
    put_file(root_ / "journal.json", damaged);
    open();
    EXPECT_EQ(state().get("journalError"), json::Value("Не удалось прочитать локальный журнал"));
    EXPECT_EQ(contents(root_ / "journal.json"), damaged) << "reading alone changes nothing";

    if (by_clearing) {
      // An unreadable journal has no entries to show, so the empty ID is the right confirmation.
      ASSERT_TRUE(call("ClearJournal", {json::Value("")}));
    } else {
      desktop_->record_bridge_event(event("getStaff", "OP", "Готово", EventLevel::success));
    }
    json::Value s = state();
    // Once the new journal has been written, the error is gone from the state.
    EXPECT_EQ(s.find("journalError"), nullptr);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with("journal.json.unreadable-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(contents(kept[0]), damaged);
    auto journal = json::parse(contents(root_ / "journal.json"));
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->size(), by_clearing ? 0u : 1u);

    // Later writes replace the journal as usual and keep nothing more aside.
    desktop_->record_bridge_event(event("getStaff", "OP2", "Готово", EventLevel::success));
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      // Adds 1 for each matching name. The total must still be 1 after the second write, since by
      // then the journal on disk is readable.
      aside += entry.path().filename().string().starts_with("journal.json.unreadable-");
    }
    EXPECT_EQ(aside, 1u);
    desktop_->close();
    desktop_.reset();
  }
}

// Compares complete entries, so level, time and laboratory must also survive the restart, not just
// the IDs.
TEST_F(DesktopTest, JournalOfEarlierRunIsReadBack) {
  open();
  desktop_->record_bridge_event(event("getStaff", "OP", "Готово", EventLevel::warning));
  json::Value journal = state().get("journal");
  desktop_->close();
  desktop_.reset();
  open();
  EXPECT_EQ(state().get("journal"), journal);
}

TEST_F(DesktopTest, StaffReportsAreShownWithTheirIssuesButNotStored) {
  // The second line is the one that matters: name, missing role and purpose are taken from it. The
  // heading before it and the advice after it yield no issues.
  const std::string report =
      "Не все сотрудники синхронизированы со ФГИС ФСА\n"
      " - Иванов Иван - отсутствует роль Стажер для проведения испытания\n\n"
      "Обновите роли сотрудников во ФГИС ФСА, затем в Orvane: Лаборатория → Синхронизация → "
      "Настройки → Сотрудники → \"Связать по СНИЛС\".";
  open();
  desktop_->record_bridge_event(event("getStaff", "PLAIN", "Готово", EventLevel::success));
  desktop_->record_bridge_event(event("getStaff", "ROLES", report, EventLevel::danger));
  json::Value journal = state().get("journal");
  ASSERT_EQ(ids(journal), (std::vector<std::string>{"ROLES", "PLAIN"}));
  const json::Value issues = *json::parse(
      R"([{"name":"Иванов Иван","role":"Стажер","action":"проведения испытания"}])");
  EXPECT_EQ(journal.as_array()[0].get("staffIssues"), issues);
  // An ordinary entry gets no key at all, not an empty list.
  EXPECT_EQ(journal.as_array()[1].find("staffIssues"), nullptr);
  // The issues are worked out from the text when the state is built, so the file need not hold
  // them and they cannot drift from the text.
  EXPECT_EQ(contents(root_ / "journal.json").find("staffIssues"), std::string::npos);

  // Read back in a later run, the entry is shown with its issues again.
  desktop_->close();
  desktop_.reset();
  open();
  EXPECT_EQ(state().get("journal"), journal);
}

TEST_F(DesktopTest, OriginChangesNeedARestartEvenWhenUndone) {
  open();
  json::Value settings = DesktopSettings{}.to_json();
  settings.set("allowedOrigins", json::Array{json::Value(" https://Lab.Example/ ")});
  EXPECT_EQ(save(settings), "");
  json::Value s = state();
  EXPECT_EQ(s.get("restartRequired"), json::Value(true));
  EXPECT_EQ(s.get("settings").get("allowedOrigins"), json::Value(json::Array{json::Value("https://lab.example")}));

  // Going back to the starting value does not withdraw the notice: restartRequired stays true once
  // an origin change has been saved.
  EXPECT_EQ(save(DesktopSettings{}.to_json()), "");
  EXPECT_EQ(state().get("restartRequired"), json::Value(true));
  EXPECT_THAT(contents(root_ / "settings.json"), HasSubstr(R"("allowedOrigins":[])"));
}

TEST_F(DesktopTest, AnInvalidSaveChangesNothing) {
  open();
  // Saving needs no real certificate in the file: these three letters are accepted.
  put_file(dir_ / "ca.pem", "pem");
  json::Value good = DesktopSettings{}.to_json();
  good.set("caFile", (dir_ / "ca.pem").string());
  ASSERT_EQ(save(good), "");
  EXPECT_EQ(state().get("restartRequired"), json::Value(true)) << "the CA file changed";
  std::string file = contents(root_ / "settings.json");

  struct Case {
    const char* key;
    json::Value value;
    std::string error;
  };
  // Each case breaks one setting of an otherwise good set, so the message can be traced to that
  // key. The last has the wrong JSON type and is refused with the name of the field.
  const Case cases[] = {
      {"caFile", "ca.pem", "Укажите полный путь к файлу сертификатов PEM"},
      {"allowedOrigins", json::Array{json::Value("http://lab.example")},
       "В списке источников укажите HTTPS-адреса без пути и параметров"},
      {"proxyEnabled", true, "Выберите протокол прокси HTTP, HTTPS или SOCKS5"},
      {"proxyAuth", 1, "настройки: поле \"proxyAuth\" имеет неверный тип"},
  };
  for (const Case& c : cases) {
    // Starts from the good settings each time, so that an earlier bad value cannot cause the next
    // error.
    json::Value next = good;
    next.set(c.key, c.value);
    EXPECT_EQ(save(next), c.error);
  }
  // Both the file and the settings in force must be untouched, because a save that fails halfway
  // could change one and not the other.
  EXPECT_EQ(contents(root_ / "settings.json"), file);
  EXPECT_EQ(state().get("settings"), good);
}

// The single address is split into the newer fields. It names no port, so the usual one for http
// is filled in: "80".
TEST_F(DesktopTest, OlderSingleUrlSettingsAreRead) {
  fs::create_directories(root_);
  put_file(root_ / "settings.json", R"({"proxy":"http://127.0.0.1"})");
  open();
  json::Value settings = state().get("settings");
  EXPECT_EQ(settings.get("proxyEnabled"), json::Value(true));
  EXPECT_EQ(settings.get("proxyProtocol"), json::Value("http"));
  EXPECT_EQ(settings.get("proxyHost"), json::Value("127.0.0.1"));
  EXPECT_EQ(settings.get("proxyPort"), json::Value("80"));
}

TEST_F(DesktopTest, CreationFailsOnlyOnTheRootAndTheSettings) {
  fs::create_directories(root_);
  // The old address has a path, which a proxy address may not have. Creation fails here, whereas a
  // damaged journal is merely reported in the state.
  put_file(root_ / "settings.json", R"({"proxy":"http://127.0.0.1/proxy"})");
  auto d = create();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "чтение настроек Fendix: Некорректный адрес прокси в прежних настройках");

  fs::remove_all(root_);
  // With a plain file in its place, the profile folder can be neither created nor used.
  put_file(root_, "a file where the profile folder should be");
  EXPECT_FALSE(create());
}

// Gives a complete proxy with a login. An empty password leaves the key out, which is how the page
// says that the password was not typed again.
json::Value proxy_settings(std::string port, std::string password, bool enabled = true) {
  json::Value s = DesktopSettings{}.to_json();
  s.set("proxyEnabled", enabled);
  s.set("proxyProtocol", "http");
  s.set("proxyHost", "127.0.0.1");
  s.set("proxyPort", std::move(port));
  s.set("proxyAuth", true);
  s.set("proxyUsername", "user");
  if (!password.empty()) s.set("proxyPassword", std::move(password));
  return s;
}

// The settings file holds a reference to the password and not the password itself; comparing
// references shows whether a stored one was kept or replaced.
std::string secret_ref_in(const fs::path& settings_file) {
  auto v = json::parse(contents(settings_file));
  return v ? json::text_of(*v, "proxySecretRef") : "<unreadable>";
}

size_t stored_credentials(const fs::path& store_dir) {
  // The folder may not exist before the first password is saved, and a directory_iterator on a
  // missing folder would throw.
  if (!fs::exists(store_dir / "credentials")) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(store_dir / "credentials"),
                                           fs::directory_iterator()));
}

// A stored password is tied to the proxy it was typed for. The steps build on each other, each
// starting from the settings that the one before left behind.
TEST_F(DesktopTest, ProxyPasswordIsStoredOnceAndFollowsTheProxy) {
  const std::string first = "First-Proxy-Secret-4711";
  const std::string second = "Second-Proxy-Secret-0815";
  open();
  const fs::path settings_file = root_ / "settings.json";

  ASSERT_EQ(save(proxy_settings("3128", first)), "");
  std::string ref = secret_ref_in(settings_file);
  EXPECT_EQ(ref.size(), 26u);
  json::Value shown = state().get("settings");
  EXPECT_EQ(shown.get("proxyPasswordSaved"), json::Value(true));
  // The page learns that a password is saved, but does not get the password itself back.
  EXPECT_EQ(shown.find("proxyPassword"), nullptr);
  EXPECT_EQ(stored_credentials(store_dir_), 1u);

  // Saving again without retyping keeps the stored password.
  ASSERT_EQ(save(proxy_settings("3128", "")), "");
  EXPECT_EQ(secret_ref_in(settings_file), ref);

  // The stored password belongs to the old address.
  std::string before = contents(settings_file);
  // Only the port differs, 3129 instead of 3128, and that is enough to ask for the password again.
  // It would otherwise be sent to a different proxy.
  EXPECT_EQ(save(proxy_settings("3129", "")), "Введите пароль прокси");
  EXPECT_EQ(contents(settings_file), before);
  EXPECT_EQ(state().get("settings").get("proxyPort"), json::Value("3128"));

  // Off and on again: the password stays usable without retyping.
  ASSERT_EQ(save(proxy_settings("3128", "", false)), "");
  EXPECT_EQ(secret_ref_in(settings_file), ref);
  EXPECT_EQ(state().get("settings").get("proxyEnabled"), json::Value(false));
  ASSERT_EQ(save(proxy_settings("3128", "")), "");
  EXPECT_EQ(secret_ref_in(settings_file), ref);
  EXPECT_EQ(state().get("settings").get("proxyPasswordSaved"), json::Value(true));

  // A new password replaces the old one in the store, not beside it.
  ASSERT_EQ(save(proxy_settings("3128", second)), "");
  // The new password gets a new reference, and the count of one below shows that the old
  // credential was removed.
  EXPECT_NE(secret_ref_in(settings_file), ref);
  EXPECT_EQ(stored_credentials(store_dir_), 1u);

  // A later run finds the password and starts with it.
  desktop_->close();
  desktop_.reset();
  open();
  json::Value s = state();
  EXPECT_EQ(s.find("proxyBlocked"), nullptr);
  EXPECT_EQ(s.get("settings").get("proxyPasswordSaved"), json::Value(true));
  EXPECT_EQ(s.get("bridge").get("running"), json::Value(true));

  // Looks for both passwords, including the replaced one, in the profile and in the store: neither
  // may be readable in any file.
  for (const std::string& password : {first, second}) {
    EXPECT_THAT(files_containing(root_, password), ::testing::IsEmpty());
    EXPECT_THAT(files_containing(store_dir_, password), ::testing::IsEmpty());
  }
}

TEST_F(DesktopTest, AFailedSettingsWriteTakesTheNewPasswordBack) {
  open();
  // Made after opening, because a folder with this name would already get in the way when the
  // settings are read at the start.
  fs::create_directories(root_ / "settings.json");  // nothing can replace a folder
  std::string error = save(proxy_settings("3128", "secret"));
  EXPECT_THAT(error, HasSubstr("settings.json"));
  // No settings file refers to the new password, so leaving it in the store would strand it there.
  EXPECT_EQ(stored_credentials(store_dir_), 0u);
  EXPECT_EQ(state().get("settings"), DesktopSettings{}.to_json());
}

// settings.json renamed into place but its folder not flushed: the save is
// reported as failed, yet the Desktop runs on what the file now says, keeps
// the new password it names and the previous one a file brought back by a
// crash would name, and the next start finds the proxy usable.
TEST_F(DesktopTest, ASettingsFileInPlaceButNotFlushedIsTheOneInForce) {
  fs::create_directories(root_);
  // Wraps the real folder, so files do land on disk and just the chosen step fails.
  auto folder = orvane::testing::FaultyDir::over(root_);
  ASSERT_TRUE(folder);
  DesktopOptions options;
  options.settings_folder = folder;
  open(options);
  const fs::path settings_file = root_ / "settings.json";
  ASSERT_EQ(save(proxy_settings("3128", "First-Proxy-Secret-4711")), "");
  const std::string first_ref = secret_ref_in(settings_file);

  folder->reset();
  // Armed after the first save, so that one succeeds in full and leaves a reference to compare
  // with.
  folder->fail_at(orvane::testing::Step::folder_sync, 1);
  // The message names the folder, since the file itself was replaced and it was the folder's flush
  // that failed.
  EXPECT_THAT(save(proxy_settings("3129", "Second-Proxy-Secret-0815")), HasSubstr(root_.string()));
  const std::string second_ref = secret_ref_in(settings_file);
  EXPECT_NE(second_ref, first_ref);
  json::Value s = state();
  EXPECT_EQ(s.get("settings").get("proxyPort"), json::Value("3129"));
  EXPECT_EQ(s.get("settings").get("proxyPasswordSaved"), json::Value(true));
  EXPECT_EQ(s.find("proxyBlocked"), nullptr);
  // Both are needed: the file now names the second, but after a crash the folder might still show
  // the older file, which names the first.
  EXPECT_EQ(stored_credentials(store_dir_), 2u);

  desktop_->close();
  desktop_.reset();
  // Opened with default options, so this run reads the folder without the injected fault.
  open();
  s = state();
  EXPECT_EQ(s.find("proxyBlocked"), nullptr);
  EXPECT_EQ(s.get("settings").get("proxyPort"), json::Value("3129"));
  EXPECT_EQ(s.get("settings").get("proxyPasswordSaved"), json::Value(true));
  EXPECT_EQ(s.get("bridge").get("running"), json::Value(true));
}

// The settings name a password that the store does not have. Starting anyway would mean using the
// proxy without its login, so the listener stays off and the page is told why.
TEST_F(DesktopTest, AMissingStoredPasswordBlocksTheListenerUntilSaved) {
  fs::create_directories(root_);
  put_file(root_ / "settings.json",
           R"({"proxyAuth":true,"proxyUsername":"user","proxyEnabled":true,"proxyProtocol":"http",)"
           R"("proxyHost":"127.0.0.1","proxyPort":"3128","proxySecretRef":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})");
  open();
  const std::string unreadable =
      "Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните";
  json::Value s = state();
  EXPECT_EQ(s.get("proxyBlocked"), json::Value(true));
  EXPECT_EQ(s.get("error"), json::Value(unreadable));
  EXPECT_EQ(s.get("bridge").get("running"), json::Value(false));
  EXPECT_EQ(s.get("settings").find("proxyPasswordSaved"), nullptr);
  // Trying again cannot bring the password back, so the call gives the same message instead of
  // starting the listener.
  auto retried = call("RetryListener");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), unreadable);

  // Typing the password again is the way out: the save clears the block and starts the listener
  // without a restart.
  ASSERT_EQ(save(proxy_settings("3128", "typed again")), "");
  s = state();
  EXPECT_EQ(s.find("proxyBlocked"), nullptr);
  EXPECT_EQ(s.find("error"), nullptr);
  EXPECT_EQ(s.get("bridge").get("running"), json::Value(true));
}

// Close refuses calls that would change the settings or start the listener, while events and
// GetState go on working, so late results are not lost.
TEST_F(DesktopTest, AfterCloseOnlyEventsAreStillRecorded) {
  open();
  desktop_->close();
  for (const char* method : {"SaveSettings", "RetryListener"}) {
    // SaveSettings gets valid settings, so the refusal comes from the shutdown and not from
    // checking the values.
    auto r = std::string(method) == "SaveSettings" ? call(method, {DesktopSettings{}.to_json()}) : call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "Приложение завершает работу");
  }
  desktop_->record_bridge_event(event("getStaff", "LATE", "Остановлено", EventLevel::warning));
  EXPECT_EQ(ids(state().get("journal")), std::vector<std::string>{"LATE"});
}

// Stands in for a bridge whose commands are still shutting down when it is
// closed: their last events arrive, on their own threads, while close()
// waits for those commands to end.
class ClosingBridge final : public Bridge {
 public:
  explicit ClosingBridge(BridgeConfig config) : config_(std::move(config)) {}
  Result<void> start() override { return ok(); }
  Result<void> close() override {
    // Shared with the thread, which may still be running after the wait below has given up. A
    // promise on this stack frame would then be gone when set_value is called.
    auto delivered = std::make_shared<std::promise<void>>();
    std::future<void> done = delivered->get_future();
    // The callback is copied for the same reason: the detached thread must not reach into this
    // object.
    std::thread([on_event = config_.on_event, delivered] {
      on_event(event("sendProt", "SHUTDOWN", "Остановлено", EventLevel::warning));
      // Reached once the Desktop has taken the event. If close() held a lock that recording needs,
      // this line would wait for close() and the five seconds would run out.
      delivered->set_value();
    }).detach();
    // A real bridge would wait for ever; giving up keeps a failing test
    // from hanging.
    delivered_in_time = done.wait_for(5s) == std::future_status::ready;
    return ok();
  }
  BridgeStatus status() override { return {}; }
  // Runs the given step and passes on its result, so a failure to persist would still reach the
  // caller.
  Result<void> set_proxy(const std::string&, const std::function<Result<void>()>& persist) override {
    return persist ? persist() : ok();
  }
  bool reserve_restart() override { return true; }
  void release_restart() override {}

  // Starts as false, so a close() that is not called at all also fails the test.
  std::atomic<bool> delivered_in_time = false;

 private:
  BridgeConfig config_;
};

TEST_F(DesktopTest, CloseLetsShuttingDownCommandsRecordTheirEvents) {
  std::shared_ptr<ClosingBridge> bridge;
  DesktopOptions options;
  options.make_bridge = [&bridge](BridgeConfig config) {
    bridge = std::make_shared<ClosingBridge>(std::move(config));
    return bridge;
  };
  open(std::move(options));
  desktop_->close();
  EXPECT_TRUE(bridge->delivered_in_time) << "close() kept the Desktop locked while the bridge stopped";
  // In time is not enough: the event must also have been entered in the journal, although it
  // arrived during the shutdown.
  EXPECT_EQ(ids(state().get("journal")), std::vector<std::string>{"SHUTDOWN"});
}

}  // namespace
}  // namespace orvane::fendix
