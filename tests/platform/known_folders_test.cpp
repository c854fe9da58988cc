/*
 * Checks how the config, data and runtime folders follow from environment variables. The rules are
 * first tested on plain FolderVariables values, which need neither the environment nor the disk.
 * Then the variables are read from the real process, and last the runtime folder is opened on
 * disk, where its existence and permissions matter.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/trust.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The effective user ID keeps users apart in the shared /tmp: user 1000 gets /tmp/ru.orvane-1000.
const fs::path kFallbackRuntime = fs::path("/tmp") / ("ru.orvane-" + std::to_string(::geteuid()));
constexpr const char* kNoConfig = "не заданы ни $XDG_CONFIG_HOME, ни $HOME";
constexpr const char* kNoData = "не найдена папка данных пользователя (XDG_DATA_HOME, HOME)";

// Each case: the variables, then the folders they give (or the error's text).
TEST(KnownFolders, UserFoldersByTheXdgRules) {
  const struct {
    const char* what;
    FolderVariables vars;
    std::string config, data;
    fs::path runtime;
  } cases[] = {
      {"every variable absolute",
       {.home = "/home/u", .xdg_config_home = "/x/config", .xdg_data_home = "/x/data",
        .xdg_runtime_dir = "/run/user/1000"},
       "/x/config", "/x/data", "/run/user/1000"},
      {"only HOME",
       {.home = "/home/u"},
       "/home/u/.config", "/home/u/.local/share", kFallbackRuntime},
      {"relative XDG values are ignored",
       {.home = "/home/u", .xdg_config_home = "config", .xdg_data_home = "./data",
        .xdg_runtime_dir = "run/user"},
       "/home/u/.config", "/home/u/.local/share", kFallbackRuntime},
      {"XDG values without HOME",
       {.xdg_config_home = "/x/config", .xdg_data_home = "/x/data"},
       "/x/config", "/x/data", kFallbackRuntime},
      {"nothing usable",
       {.home = "home/u", .xdg_config_home = "config"},
       kNoConfig, kNoData, kFallbackRuntime},
      {"nothing at all", {}, kNoConfig, kNoData, kFallbackRuntime},
  };
  for (const auto& c : cases) {
    auto config = user_config_dir(c.vars);
    // A path and an error's text are compared the same way, so one table covers success and
    // failure.
    EXPECT_EQ(config ? config->string() : config.error().message(), c.config) << c.what;
    auto data = user_data_dir(c.vars);
    EXPECT_EQ(data ? data->string() : data.error().message(), c.data) << c.what;
    // The runtime folder has no error case, because the fallback needs none of the variables.
    EXPECT_EQ(user_runtime_dir(c.vars), c.runtime) << c.what;
  }
}

TEST(KnownFolders, VariablesComeFromTheProcessEnvironment) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "relative");
  const FolderVariables vars = FolderVariables::from_process();
  EXPECT_EQ(vars.home, "/home/u");
  EXPECT_EQ(vars.xdg_config_home, "/x/config");
  EXPECT_EQ(vars.xdg_data_home, "");
  // The value is taken over as it stands. Relative paths are rejected later, by the functions that
  // derive the folders.
  EXPECT_EQ(vars.xdg_runtime_dir, "relative");
}

// The session's runtime folder is used as it is, never made or repaired; the
// fallback is made when missing. Either must be private.
TEST(KnownFolders, RuntimeFolderMustBePrivate) {
  const testing::TempDir dir("known-folders");
  auto given = open_runtime_dir({.xdg_runtime_dir = dir.path().string()});
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(*given, dir.path());

  const fs::path missing = dir / "missing";
  auto absent = open_runtime_dir({.xdg_runtime_dir = missing.string()});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(errc::not_found)) << absent.error().message();
  // Opening must not have created the folder on the way to the error.
  EXPECT_FALSE(fs::exists(missing));

  // The same folder was accepted above, so only the access now given to group and others can
  // explain the refusal.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto open_to_others = open_runtime_dir({.xdg_runtime_dir = dir.path().string()});
  ASSERT_FALSE(open_to_others);
  EXPECT_TRUE(open_to_others.error().is(untrusted)) << open_to_others.error().message();

  // A relative value counts as unset, so this call uses the real fallback under /tmp and not the
  // temporary folder.
  auto fallback = open_runtime_dir({.xdg_runtime_dir = "relative"});
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, kFallbackRuntime);
  EXPECT_TRUE(check_private_folder(*fallback));
}

}  // namespace
}  // namespace orvane::platform
