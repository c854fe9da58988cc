// The program killed while sending a protocol, at the two moments its
// receipt guards: after the pending receipt, while FGIS creates the draft,
// and after the confirmed receipt, while the lab server links it. The
// receipt on disk at the kill is checked, and the next run of the same
// profile must settle the protocol from it, without creating a second
// draft. The simulator runs in the test, so that the test holds the answer
// at the very request it wants the program to die in.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

constexpr int64_t kProtocol = 9001;  // "А-1", one scan

// Holds FGIS's answer to a request until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  int reached = 0;
  bool open = false;

  void arrive_and_wait() {
    std::unique_lock lock(mu);
    ++reached;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return open; });
  }
  bool wait_reached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return reached > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

class SendKillTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(sim_);
    start();
  }

  void TearDown() override {
    gate_->release();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
  }

  void start() {
    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_FGIS_BASE"] = sim_->fgis_base();
    e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = sim_->lab_origin();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    const std::string pages = page_address(*app_);
    ASSERT_FALSE(pages.empty());
    const HttpReply state = post_call(pages, "/call/Desktop/GetState", "[]");
    ASSERT_EQ(state.status, 200) << state.body;
    bridge_ =
        json::text_of(json::parse(state.body).value_or(json::Value()).get("bridge"), "address");
    ASSERT_FALSE(bridge_.empty()) << state.body;
  }

  void kill_and_restart() {
    app_->signal(SIGKILL);
    ASSERT_EQ(app_->wait_exit(30s), 128 + SIGKILL);
    gate_->release();
    start();
  }

  // The same protocol sent once more from a new page of the restarted
  // program, with the simulator's request log cleared; its result.
  json::Value send_again() {
    auto page = connected();
    EXPECT_TRUE(page);
    if (!page) return json::Value();
    sim_->reset();
    start_sending(*page);
    return result(*page);
  }

  // A page of the lab server with its FGIS session set up.
  std::unique_ptr<Page> connected() {
    return connect_lab_page(bridge_, *sim_);
  }

  void start_sending(Page& page) {
    ASSERT_TRUE(
        page.send(R"({"cmd":"sendProt","messID":"s","list":[)" + std::to_string(kProtocol) + "]}"));
  }

  // The protocol's result, once the batch has ended.
  json::Value result(Page& page) {
    json::Value found;
    for (int i = 0; i < 30; ++i) {
      const json::Value m = page.receive_json(60s);
      if (m.is_null()) break;
      if (json::text_of(m, "cmd") == "protocolResult") found = m;
      if (json::text_of(m, "cmd") == "editMessage" && m.find("title")) break;
    }
    return found;
  }

  // The receipts file of the profile, as the next run will read it.
  json::Value receipts() {
    const fs::path dir = root_ / "profile" / "OrvaneFendix" / "receipts";
    json::Value all = json::Object{};
    bool found = false;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
      if (f.path().extension() != ".json") continue;
      found = true;
      std::ifstream in(f.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const json::Value kept = json::parse(text).value_or(json::Value("unreadable: " + text));
      if (!kept.is_object()) return kept;
      for (const auto& m : kept.as_object()) all.set(m.key, m.value);
    }
    // Each batch writes the file before its first request to FGIS.
    if (!found) ADD_FAILURE() << "no receipts file in " << dir;
    return all;
  }

  // What the simulator received since its log was last emptied, each as
  // "<server> <method> <path>" and the action of the lab server's sync.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (auto* server : {&sim_->fgis(), &sim_->lab()}) {
      for (const auto& r : server->requests()) {
        std::string line = (server == &sim_->fgis() ? "fgis " : "lab ") + r.method + " " + r.path;
        if (r.path == "/api/laboratory/fgis/sync") {
          const json::Value body = json::parse(r.body).value_or(json::Value());
          line += " " + json::text_of(body, "action") + "/" + json::text_of(body, "type");
        }
        out.push_back(line);
      }
    }
    return out;
  }

  int drafts_numbered(std::string_view number) {
    int n = 0;
    for (const auto& d : sim_->drafts()) {
      if (json::text_of(d.card.get("requisites"), "protocolNumber") == number) ++n;
    }
    return n;
  }

  int64_t linked_draft() {
    for (const auto& p : sim_->protocols()) {
      if (p.id == kProtocol) return p.status == 20 ? p.fid : 0;
    }
    return 0;
  }

  std::unique_ptr<fakes::LabSim> sim_ = fakes::LabSim::start();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<ChildProcess> app_;
  std::string bridge_;
};

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// FGIS has created the draft, its answer has not reached the program, and
// the program dies: the pending receipt, with the number, date and scan, is
// all the next run has to find the draft by.
TEST_F(SendKillTest, KilledWhileFgisCreatesTheDraft) {
  auto gate = gate_;
  fakes::LabSim* sim = sim_.get();
  sim_->fgis().route("POST", "/api/v1/rpi/common/protocols", [gate, sim](fakes::HttpExchange& ex) {
    const int64_t fid = sim->add_draft({.id = 0, .body = ex.body(16 << 20), .card = json::Value()});
    gate->arrive_and_wait();
    ex.respond_json(200, json::Object{{"id", fid}});
  });
  auto page = connected();
  ASSERT_TRUE(page);
  start_sending(*page);
  ASSERT_TRUE(gate_->wait_reached(60s)) << app_->stderr_text();

  ASSERT_EQ(sim_->uploads().size(), 1u);
  const json::Value at_kill = receipts();
  EXPECT_EQ(json::write(at_kill), R"({"sendProt:9001":{"phase":"pending","scanId":")" +
                                      sim_->uploads()[0].id +
                                      R"(","number":"А-1","date":"2024-03-05"}})");
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  const json::Value r = send_again();
  EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
  ASSERT_EQ(sim_->drafts().size(), 3u);  // the two the lab had sent before, and this one
  const int64_t fid = sim_->drafts().back().id;
  EXPECT_EQ(json::text_of(r, "externalId"), std::to_string(fid));
  EXPECT_EQ(drafts_numbered("А-1"), 1);
  EXPECT_EQ(linked_draft(), fid);
  EXPECT_EQ(json::write(receipts()), "{}");

  const auto got = received();
  EXPECT_TRUE(contains(got, "fgis POST /api/v1/rpi/common/showcases/get"))
      << ::testing::PrintToString(got);
  for (const char* never : {"fgis POST /api/v1/rpi/common/protocols", "fgis POST /api/v1/storage",
                            "getProtocol/", "getScan/"}) {
    EXPECT_FALSE(contains(got, never)) << never << " in " << ::testing::PrintToString(got);
  }
}

// FGIS confirmed the draft and the program dies while the lab server is
// being told: the confirmed receipt names the draft, so the next run checks
// that draft and links it, without searching or creating.
TEST_F(SendKillTest, KilledWhileTheLabServerLinksTheDraft) {
  fakes::Fault held;
  held.delay = 10min;  // ended by the simulator stopping, never by time
  held.times = 1;
  sim_->fault_action("changeProtocol", "sent", held);
  auto page = connected();
  ASSERT_TRUE(page);
  start_sending(*page);
  const bool linking = fendix::testing::eventually(
      [&] {
        return contains(received(), "lab POST /api/laboratory/fgis/sync changeProtocol/sent");
      },
      60s);
  ASSERT_TRUE(linking) << app_->stderr_text();

  ASSERT_EQ(drafts_numbered("А-1"), 1);
  const int64_t fid = sim_->drafts().back().id;
  ASSERT_EQ(sim_->uploads().size(), 1u);
  EXPECT_EQ(json::write(receipts()), R"({"sendProt:9001":{"phase":"confirmed","externalId":)" +
                                         std::to_string(fid) + R"(,"scanId":")" +
                                         sim_->uploads()[0].id +
                                         R"(","number":"А-1","date":"2024-03-05"}})");
  EXPECT_EQ(linked_draft(), 0);
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  const json::Value r = send_again();
  EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
  EXPECT_EQ(json::text_of(r, "externalId"), std::to_string(fid));
  EXPECT_EQ(drafts_numbered("А-1"), 1);
  EXPECT_EQ(linked_draft(), fid);
  EXPECT_EQ(json::write(receipts()), "{}");

  const auto got = received();
  for (const std::string& expected :
       std::vector<std::string>{"lab POST /api/laboratory/protocols/info",
                                "fgis GET /api/v1/rpi/common/protocols/" + std::to_string(fid),
                                "lab POST /api/laboratory/fgis/sync changeProtocol/sent"}) {
    EXPECT_TRUE(contains(got, expected)) << expected << " not in " << ::testing::PrintToString(got);
  }
  for (const char* never : {"fgis POST /api/v1/rpi/common/protocols", "showcases/get",
                            "fgis POST /api/v1/storage", "getProtocol/", "getScan/"}) {
    EXPECT_FALSE(contains(got, never)) << never << " in " << ::testing::PrintToString(got);
  }
}

}  // namespace
}  // namespace orvane::testing
