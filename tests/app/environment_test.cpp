/*
 * Checks how environment variables are turned into the desktop's options and the window's
 * settings. Each test sets or unsets its variables through ScopedEnv objects, then calls the
 * reading function and compares plain fields; no program is started. The ScopedEnv objects have to
 * be created before that call and stay in scope until it returns.
 */
#include "app/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace orvane::app {
namespace {

using orvane::testing::ScopedEnv;

TEST(FendixEnvironment, VariablesBecomeTheDesktopsOptions) {
  ScopedEnv address("ORVANE_FENDIX_LOCAL_ADDRESS", "127.0.0.1:0");
  ScopedEnv base("ORVANE_FENDIX_FGIS_BASE", "http://127.0.0.1:8701/");
  ScopedEnv roots("ORVANE_FENDIX_CA_FILE", "/etc/lab/roots.pem");
  ScopedEnv origins("ORVANE_FENDIX_ALLOWED_ORIGINS",
                    "http://localhost:5173,,https://partner.example");
  const fendix::DesktopOptions options = fendix_options_from_environment();
  EXPECT_EQ(options.bridge_address, "127.0.0.1:0");
  EXPECT_EQ(options.fgis_base, "http://127.0.0.1:8701/");
  EXPECT_EQ(options.default_ca_file, "/etc/lab/roots.pem");
  // Each comma ends an entry; an empty one never matches an origin.
  EXPECT_EQ(options.extra_origins,
            (std::vector<std::string>{"http://localhost:5173", "", "https://partner.example"}));
}

TEST(FendixEnvironment, UnsetVariablesLeaveTheDefaults) {
  // A null value removes the variable for the length of the test, so one that happens to be set in
  // the shell running the tests cannot change the result.
  ScopedEnv address("ORVANE_FENDIX_LOCAL_ADDRESS", nullptr);
  ScopedEnv base("ORVANE_FENDIX_FGIS_BASE", nullptr);
  ScopedEnv roots("ORVANE_FENDIX_CA_FILE", nullptr);
  ScopedEnv origins("ORVANE_FENDIX_ALLOWED_ORIGINS", nullptr);
  const fendix::DesktopOptions options = fendix_options_from_environment();
  EXPECT_EQ(options.bridge_address, "");
  EXPECT_EQ(options.fgis_base, "");
  EXPECT_EQ(options.default_ca_file, "");
  EXPECT_TRUE(options.extra_origins.empty());
}

TEST(UiEnvironment, VariablesBecomeTheWindowsSettings) {
  ScopedEnv address("ORVANE_UI_ADDRESS", "127.0.0.1:0");
  ScopedEnv token("ORVANE_UI_TOKEN", "t0k3n");
  ScopedEnv smoke("ORVANE_UI_SMOKE_OUT", "/tmp/shown.txt");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  // Either display variable is enough, and an empty one counts the same as an unset one: {"", ""}
  // gives false, while {":0", unset} gives true.
  const struct {
    const char* display;
    const char* wayland;
    bool expected;
  } displays[] = {
      {nullptr, nullptr, false}, {"", "", false}, {":0", nullptr, true}, {nullptr, "wayland-0", true}};
  for (const auto& d : displays) {
    // These two are created inside the loop, so a row's values are gone before the next row sets
    // its own.
    ScopedEnv display("DISPLAY", d.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", d.wayland);
    const ui::Config config = ui_config_from_environment();
    EXPECT_EQ(config.display, d.expected)
        << (d.display ? d.display : "unset") << " / " << (d.wayland ? d.wayland : "unset");
    EXPECT_EQ(config.page_address, "127.0.0.1:0");
    EXPECT_EQ(config.page_token, "t0k3n");
    EXPECT_EQ(config.smoke_out, "/tmp/shown.txt");
    EXPECT_EQ(config.runtime_dir, "/run/user/1000");
  }
}

}  // namespace
}  // namespace orvane::app
