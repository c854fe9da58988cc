// What the process-level tests against orvane-labsim share: the simulator
// and the program each as a process of their own, a lab page connected
// through the program's bridge, the simulator's control endpoints, and the
// receipts the program keeps on disk.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program_fixture.h"
#include "base/json.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"
#include "support/result_matchers.h"
#include "support/sim_request.h"

namespace orvane::testing {
namespace labsim_fixture_detail {

namespace fs = std::filesystem;
using fendix::testing::Page;
using fendix::testing::Upgrade;
using namespace std::chrono_literals;

// Runs the simulator and the program as child processes and drives them only from outside, through
// the bridge, HTTP calls and files on disk. The simulator starts first, because the addresses it
// prints become the program's environment; the program is then asked for its bridge address, where
// pages connect. A command goes out on a page, and its messages are collected until a predicate
// recognises the last one. The derived fixture adds the connect handshake, the wait between
// commands, the reading of receipts and a hard restart. A test has to connect a page before it
// sends, and again after a restart.
class LabsimConnectTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    const std::string labsim = std::string(ORVANE_BUILD_DIR) + "/orvane-labsim";
    ASSERT_EQ(::access(labsim.c_str(), X_OK), 0) << labsim << " is not built";
    sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{labsim, "--quiet"}, Env{});
    // The simulator prints the whole connect message as JSON on stderr; the captured text is kept
    // parsed, and pages later send it as it is.
    auto message = sim_->wait_for_stderr("labsim connect: (.*)", kStartTimeout);
    ASSERT_TRUE(message) << sim_->stderr_text();
    auto parsed = json::parse(*message);
    ASSERT_THAT(parsed, IsOk()) << *message;
    connect_ = *parsed;
    fgis_base_ = sim_->wait_for_stderr("labsim FGIS: (\\S+)", 1s).value_or("");
    const std::string api = json::text_of(connect_, "api");
    // Cuts the five characters of "/api/" off the end, so an address of 30 characters keeps its
    // first 25 and has no trailing slash. This relies on the address ending in exactly that text.
    lab_origin_ = api.substr(0, api.size() - std::string_view("/api/").size());

    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_FGIS_BASE"] = fgis_base_;
    e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = lab_origin_;
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    pages_ = page_address(*app_);
    ASSERT_FALSE(pages_.empty());
    HttpReply state = post_call(pages_, "/call/Desktop/GetState", "[]");
    ASSERT_EQ(state.status, 200) << state.body;
    bridge_ =
        json::text_of(json::parse(state.body).value_or(json::Value()).get("bridge"), "address");
    ASSERT_FALSE(bridge_.empty()) << state.body;
  }

  void TearDown() override {
    // The pointer is null when SetUp stopped early. Otherwise the program must still be running
    // here and end with code 0 on SIGTERM, so a test that kills it has to start another.
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
    // The program goes before the simulator, so it never outlives the server it talks to.
    app_.reset();
    sim_.reset();
    ProgramTest::TearDown();
  }

  // A page of the lab server, the way the user's browser opens it.
  std::unique_ptr<Page> open_page() {
    Upgrade upgrade;
    // The same origin was given to the program as its allowed one.
    upgrade.origins = {lab_origin_};
    auto page = Page::open(bridge_, upgrade);
    EXPECT_NE(page, nullptr);
    return page;
  }

  // Messages until a status reply; what came before it too.
  std::vector<json::Value> until_status(Page& page) {
    std::vector<json::Value> got;
    // At most ten messages, each waited for up to 30 seconds; a null message ends the loop early,
    // so the last element need not be a status reply.
    for (int i = 0; i < 10; ++i) {
      json::Value m = page.receive_json(30s);
      if (m.is_null()) break;
      got.push_back(m);
      if (json::text_of(m, "cmd") == "changeStatus") break;
    }
    return got;
  }

  void fault(std::string_view server, std::string_view method, std::string_view path, int status,
             const json::Value& body) {
    json::Value f = json::Object{};
    f.set("server", server);
    f.set("method", method);
    f.set("path", path);
    f.set("status", status);
    // The body travels as a string inside the request: an object {"a":1} is sent as the text
    // "{\"a\":1}".
    f.set("body", json::write(body));
    sim_call(fgis_base_, Method::post, "/_sim/fault", json::write(f));
  }

  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> app_;
  json::Value connect_;
  std::string fgis_base_, lab_origin_, bridge_, pages_;
};

namespace drafts {

// Messages until `last` says so; what came before it too.
inline std::vector<json::Value> until(Page& page,
                                      const std::function<bool(const json::Value&)>& last) {
  std::vector<json::Value> got;
  // The limit of 20 counts the closing message too, so a batch with more messages comes back cut
  // short, without its summary.
  for (int i = 0; i < 20; ++i) {
    json::Value m = page.receive_json(30s);
    if (m.is_null()) break;
    got.push_back(m);
    if (last(m)) break;
  }
  return got;
}

inline bool loaded(const json::Value& m) {
  return json::text_of(m, "cmd") == "getDrafts" && json::text_of(m, "status") == "loaded";
}

}  // namespace drafts

namespace sending {

inline bool summary(const json::Value& m) {
  // An "editMessage" without a title does not end the wait.
  return json::text_of(m, "cmd") == "editMessage" && m.find("title");
}

inline std::vector<json::Value> results(const std::vector<json::Value>& got) {
  std::vector<json::Value> out;
  for (const json::Value& m : got) {
    if (json::text_of(m, "cmd") == "protocolResult") out.push_back(m);
  }
  return out;
}

// The drafts FGIS holds for a protocol number.
inline int drafts_numbered(const json::Value& state, std::string_view number) {
  // A count rather than a yes or no, so a protocol sent twice shows up as 2.
  int n = 0;
  for (const json::Value& d : state.get("drafts").as_array()) {
    if (json::text_of(d, "protocolNumber") == number) ++n;
  }
  return n;
}

}  // namespace sending

class LabsimSendTest : public LabsimConnectTest {
 protected:
  std::unique_ptr<Page> connected() {
    auto page = open_page();
    if (!page) return nullptr;
    EXPECT_TRUE(page->send(json::write(connect_)));
    // A refused connection is recorded as a failure, but the page is still returned; null means
    // only that it could not be opened.
    EXPECT_EQ(until_status(*page).back().get("connect"), json::Value(true));
    return page;
  }

  // The previous command has delivered everything and let go of the bridge:
  // a page that sends sooner is told to wait.
  void wait_idle() {
    // 200 polls 50 ms apart give the bridge about ten seconds, plus the time of the calls. Running
    // out fails the test without stopping it.
    for (int i = 0; i < 200; ++i) {
      const json::Value s = json::parse(post_call(pages_, "/call/Desktop/GetState", "[]").body)
                                .value_or(json::Value());
      if (json::text_of(s.get("bridge"), "activeJobs") == "0") return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the bridge stayed busy";
  }

  std::vector<json::Value> send(Page& page, std::string_view ids) {
    wait_idle();
    // The ids are pasted in as JSON, so "[9001,9002]" has to bring its own brackets.
    EXPECT_TRUE(page.send(std::string(R"({"cmd":"sendProt","messID":"s","list":)") +
                          std::string(ids) + "}"));
    return drafts::until(page, sending::summary);
  }

  json::Value state() { return sim_call(fgis_base_, Method::get, "/_sim/state"); }

  // Every receipt kept for the connection, as the receipts file holds them.
  json::Value receipts() {
    json::Value all = json::Object{};
    bool found = false;
    for (const auto& f : fs::recursive_directory_iterator(root_)) {
      if (f.path().parent_path().filename() != "receipts" || f.path().extension() != ".json") {
        continue;
      }
      found = true;
      std::ifstream in(f.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const json::Value kept = json::parse(text).value_or(json::Value());
      // Files are merged into one object; a key found in two files keeps the value read last.
      for (const auto& m : kept.as_object()) all.set(m.key, m.value);
    }
    // Every batch writes the journal at least once.
    EXPECT_TRUE(found) << "no receipts file under " << root_;
    return all;
  }

  void restart() {
    // SIGKILL leaves the program no chance to save or tidy up, so the next process has only what
    // was already on disk. Waiting for the exit keeps two processes from sharing the profile.
    app_->signal(SIGKILL);
    app_->wait_exit(30s);
    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_FGIS_BASE"] = fgis_base_;
    e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = lab_origin_;
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    // The new process is asked for its addresses again. The simulator keeps running with its state
    // and faults.
    pages_ = page_address(*app_);
    const json::Value s =
        json::parse(post_call(pages_, "/call/Desktop/GetState", "[]").body).value_or(json::Value());
    bridge_ = json::text_of(s.get("bridge"), "address");
  }
};

}  // namespace labsim_fixture_detail

namespace drafts = labsim_fixture_detail::drafts;
namespace sending = labsim_fixture_detail::sending;
using labsim_fixture_detail::LabsimConnectTest;
using labsim_fixture_detail::LabsimSendTest;

}  // namespace orvane::testing
