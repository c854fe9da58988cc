// A lab page of the in-process simulator, connected through the program's
// bridge with its FGIS session set up: the start of most process tests that
// run a command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "fakes/labsim.h"
#include "fendix/bridge/bridge_test_client.h"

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

}  // namespace orvane::testing
