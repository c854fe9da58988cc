// A lab page of the in-process simulator, connected through the program's
// bridge with its FGIS session set up: the start of most process tests that
// run a command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/program_fixture.h"
#include "base/json.h"
#include "fakes/labsim.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"

namespace orvane::testing {

inline std::unique_ptr<fendix::testing::Page> connect_lab_page(const std::string& bridge,
                                                               fakes::LabSim& sim) {
  using namespace std::chrono_literals;
  fendix::testing::Upgrade upgrade;
  upgrade.origins = {sim.lab_origin()};
  auto page = fendix::testing::Page::open(bridge, upgrade);
  if (!page) return nullptr;
  EXPECT_TRUE(page->send(json::write(sim.connect_message())));
  for (int i = 0; i < 10; ++i) {
    const json::Value m = page->receive_json(30s);
    if (json::text_of(m, "cmd") != "changeStatus") continue;
    EXPECT_EQ(m.get("connect"), json::Value(true)) << json::write(m);
    return page;
  }
  ADD_FAILURE() << "no status after connect";
  return nullptr;
}

// The program against the in-process simulator, with one lab page connected
// and the simulator's log cleared of the connection.
class ConnectedLabPageTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(sim_);
    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_FGIS_BASE"] = sim_->fgis_base();
    e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = sim_->lab_origin();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    pages_ = page_address(*app_);
    ASSERT_FALSE(pages_.empty());
    bridge_ = json::text_of(state().get("bridge"), "address");
    ASSERT_FALSE(bridge_.empty());
    page_ = connect_lab_page(bridge_, *sim_);
    ASSERT_TRUE(page_);
    sim_->reset();
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    page_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
  }

  json::Value state() {
    const HttpReply reply = post_call(pages_, "/call/Desktop/GetState", "[]");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).value_or(json::Value());
  }

  std::unique_ptr<fakes::LabSim> sim_ = fakes::LabSim::start();
  std::unique_ptr<ChildProcess> app_;
  std::string pages_;
  std::string bridge_;
  std::unique_ptr<fendix::testing::Page> page_;
};

}  // namespace orvane::testing
