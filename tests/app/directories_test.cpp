// The directory commands through the real program: a page of the lab server
// lists the FGIS directories, imports instruments and updates addresses over
// the bridge, the simulator plays FGIS and the lab server, and the test reads
// what the page was told, what the simulator holds, and the journal.
#include <gtest/gtest.h>
#include <signal.h>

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

using fendix::testing::Page;
using namespace std::chrono_literals;

// Works from a lab page that the base fixture has already connected. Tests drive it in one
// pattern: run() sends a command and waits until its job is over, then journal() and the simulator
// are read, when nothing is still changing them.
class DirectoriesProcessTest : public ConnectedLabPageTest {
 protected:
  // Sends `cmd` and collects what the page is told until a message `last`
  // says the command is over, then waits for the job to end.
  std::vector<json::Value> run(const json::Value& cmd,
                               const std::function<bool(const json::Value&)>& last) {
    EXPECT_TRUE(page_->send(json::write(cmd)));
    std::vector<json::Value> got;
    // The loop has four ways out: 200 messages, a null when nothing more can be received, the
    // awaited message, or an error reply. Callers must therefore check got.back() and not assume
    // it is the one they waited for.
    for (int i = 0; i < 200; ++i) {
      json::Value m = page_->receive_json(60s);
      if (m.is_null()) break;
      got.push_back(m);
      if (last(m) || json::text_of(m, "cmd") == "error") break;
    }
    // The last message can reach the page before the job is finished. Waiting for both the
    // bridge's counter and the job list to empty lets the caller read the journal without a race.
    const bool over = fendix::testing::eventually(
        [&] {
          const json::Value now = state();
          return json::text_of(now.get("bridge"), "activeJobs") == "0" &&
                 now.get("jobs").size() == 0;
        },
        30s);
    EXPECT_TRUE(over) << json::write(state());
    return got;
  }

  static std::function<bool(const json::Value&)> command_is(std::string cmd) {
    // The lambda holds its own copy of the name, so it may outlive this call and be handed on to
    // run().
    return [cmd](const json::Value& m) { return json::text_of(m, "cmd") == cmd; };
  }

  // The journal's entries of `command`, newest first.
  std::vector<json::Value> journal(std::string_view command) {
    // Filtering keeps the journal's order, so entries[0] is the latest run of the command. Tests
    // that repeat a command rely on this.
    std::vector<json::Value> out;
    const json::Value now = state();
    for (const json::Value& entry : now.get("journal").as_array()) {
      if (json::text_of(entry, "command") == command) out.push_back(entry);
    }
    return out;
  }

};

TEST_F(DirectoriesProcessTest, ListingsDeliverTheirReplies) {
  // The sizes differ so that a mixed-up directory shows: 2 rows can only be employees and 4 only
  // instruments.
  sim_->set_directories({.instruments = 4, .employees = 2, .rejected = {}});
  struct Case {
    std::string command, reply;
    size_t rows;
  };
  const Case cases[] = {{"getStaff", "StaffListFSA", 2},
                        {"getEquipments", "SIListFSA", 4},
                        {"importEquipments", "SIImportFSA", 4}};
  for (const Case& c : cases) {
    const auto got = run(json::Object{{"cmd", c.command}, {"requestId", "request-" + c.command}},
                         command_is(c.reply));
    // back() on an empty vector is undefined, so this has to stop the test and not just record a
    // failure. The next assertion catches a run that ended with an error reply instead.
    ASSERT_FALSE(got.empty()) << c.command;
    const json::Value& reply = got.back();
    ASSERT_EQ(json::text_of(reply, "cmd"), c.reply) << json::write(reply);
    EXPECT_EQ(json::text_of(reply, "requestId"), "request-" + c.command);
    EXPECT_EQ(reply.get("ok"), json::Value(true)) << json::write(reply);
    EXPECT_EQ(reply.get("list").size(), c.rows) << c.command;
    const auto entries = journal(c.command);
    // Each command has run once so far, so it owns exactly one entry. The refused getStaff below
    // raises its count to two.
    ASSERT_EQ(entries.size(), 1u) << c.command;
    EXPECT_EQ(json::text_of(entries[0], "level"), "success") << json::write(entries[0]);
  }

  // A directory FGIS refuses reaches the page and the journal as a warning.
  sim_->fgis().fault("GET", "/development/api/employees/protocol/get*",
                     {.status = 200, .body = R"({"error":"Нет доступа"})"});
  const auto refused = run(json::Object{{"cmd", "getStaff"}}, command_is("StaffListFSA"));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(json::text_of(refused.back(), "mess"), "Не удалось получить справочник ФГИС");
  const auto entries = journal("getStaff");
  // One entry is left from the successful listing in the loop and one comes from the refusal,
  // which is the newer and so stands at index 0.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::text_of(entries[0], "level"), "warning");
  EXPECT_EQ(json::text_of(entries[0], "text"), "Не удалось получить справочник ФГИС");
}

TEST_F(DirectoriesProcessTest, ImportJournalsEachInstrument) {
  // One ID is a number and the other a string, and both must be taken as instrument IDs.
  const json::Value cmd = json::Object{
      {"cmd", "importSI"}, {"messID", "import-0001"}, {"list", json::Array{700001, "700002"}}};
  const auto got = run(cmd, command_is("SIImportDoneFSA"));
  std::vector<std::string> order;
  for (const json::Value& m : got) order.push_back(json::text_of(m, "cmd"));
  // Progress is told before the first instrument, after each one, and then the batch is closed.
  // Two instruments give edit, success, edit, success, edit, done.
  EXPECT_EQ(order, (std::vector<std::string>{"editMessage", "SISuccessImportFSA", "editMessage",
                                             "SISuccessImportFSA", "editMessage",
                                             "SIImportDoneFSA"}));
  EXPECT_EQ(got.back().get("ok"), json::Value(true));
  // The page's own messID returns as operationId, which lets it match the end of a batch to the
  // command that began it.
  EXPECT_EQ(json::text_of(got.back(), "operationId"), "import-0001");

  const auto imported = sim_->imported();
  ASSERT_EQ(imported.size(), 2u);
  auto entries = journal("importSI");
  ASSERT_EQ(entries.size(), 2u);
  for (const json::Value& e : entries) {
    // A missing ID turns into 0, which was not imported, so the assertion below stops the test
    // before at() could throw.
    const int64_t fid = e.get("externalId").to_int64().value_or(0);
    ASSERT_TRUE(imported.contains(fid)) << json::write(e);
    EXPECT_EQ(e.get("equipmentId").to_int64(), imported.at(fid).local_id);
    EXPECT_EQ(json::text_of(e, "equipmentName"), imported.at(fid).title);
    EXPECT_EQ(json::text_of(e, "level"), "success");
    EXPECT_EQ(json::text_of(e, "text"), "СИ импортировано в Orvane");
  }

  // Imported again: each instrument is said to exist already.
  const json::Value again = json::Object{
      {"cmd", "importSI"}, {"messID", "import-0002"}, {"list", json::Array{700001, 700002}}};
  // What the page is told is not looked at this time. The call is needed for its waiting, so that
  // the journal is complete when read.
  run(again, command_is("SIImportDoneFSA"));
  entries = journal("importSI");
  // Two entries come from each import. The first two are from the repeat, and they alone carry the
  // text about an existing card.
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json::text_of(entries[i], "text"), "Orvane подтвердил существующую карточку СИ")
        << json::write(entries[i]);
  }
}

TEST_F(DirectoriesProcessTest, ImportWhoseAnswerIsLostIsUncertain) {
  // With drop_after the request is carried out and the connection is dropped before the answer, so
  // the program cannot tell whether the import took place.
  sim_->lab().fault("POST", "/api/laboratory/fgis/importsi", {.drop_after = true});
  const json::Value cmd = json::Object{
      {"cmd", "importSI"}, {"messID", "import-0003"}, {"list", json::Array{700003}}};
  const auto got = run(cmd, command_is("SIImportDoneFSA"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().get("ok"), json::Value(false));
  bool error_told = false;
  // The error message may stand anywhere before the closing one, so the flag gathers over the
  // whole list.
  for (const json::Value& m : got) error_told |= json::text_of(m, "cmd") == "SIErrorImportFSA";
  EXPECT_TRUE(error_told);
  // The lab server did import it; only its answer went missing.
  EXPECT_TRUE(sim_->imported().contains(700003));
  const auto entries = journal("importSI");
  ASSERT_EQ(entries.size(), 1u);
  // The outcome is unknown, not failed: the entry is marked uncertain and stays a warning, because
  // reporting a plain error would contradict the import the simulator holds.
  EXPECT_EQ(entries[0].get("uncertain"), json::Value(true)) << json::write(entries[0]);
  EXPECT_EQ(json::text_of(entries[0], "level"), "warning");
}

TEST_F(DirectoriesProcessTest, AddressUpdateThenSending) {
  // The list mixes an address that gets updated, 501, with one the lab server doesn't return, 999.
  // The batch must finish all the same and name the second in its closing text.
  const json::Value cmd = json::Object{{"cmd", "updateAddress"},
                                       {"messID", "addr-1"},
                                       {"next", "sendProt"},
                                       {"list", json::Array{501, 999}}};
  // The end is recognised by the presence of nextFunc and not by a command name.
  const auto got = run(cmd, [](const json::Value& m) { return m.find("nextFunc") != nullptr; });
  // The message before the last is read below. With fewer than two, size() - 2 would wrap around
  // and index out of bounds.
  ASSERT_GE(got.size(), 2u);
  const json::Value& last = got.back();
  EXPECT_EQ(json::text_of(last, "nextFunc"), "sendProt");
  EXPECT_EQ(json::text_of(last, "mess"), "Завершено. Orvane не вернул адреса: 999");
  EXPECT_EQ(json::text_of(got[got.size() - 2], "cmd"), "updAddress");
  // Saved addresses are keyed by text although the command sent a number; at() throws if 501 was
  // never saved.
  EXPECT_EQ(json::text_of(sim_->saved_addresses().at("501"), "actual"), "1");
  const auto entries = journal("updateAddress");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::text_of(entries[0], "text"), "Завершено. Orvane не вернул адреса: 999");

  // The page goes on with sending, as the last message asked.
  const json::Value send =
      json::Object{{"cmd", "sendProt"}, {"messID", "send-1"}, {"list", json::Array{9001}}};
  const auto sent = run(send, command_is("protocolResult"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().get("ok"), json::Value(true)) << json::write(sent.back());
}

}  // namespace
}  // namespace orvane::testing
