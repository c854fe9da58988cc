// The programs as a user, a browser and a second launch meet them: started
// with their own profile folders, loopback addresses and port 0, and talked
// to only from outside.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/child_process.h"
#include "app/program_fixture.h"
#include "base/json.h"
#include "support/file_contents.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using StartupTest = ProgramTest;

TEST_F(StartupTest, PageServerAnswersGetStateOfTheProfile) {
  fs::path profile = root_ / "profile";
  ChildProcess app({program("fendix")}, env(profile.string()));
  std::string address = page_address(app);
  ASSERT_FALSE(address.empty());

  // The log is no terminal: it names the file with the link, never the token.
  const std::string log = app.stderr_text();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  const fs::path link_file = root_ / "run" / ("orvane-pages-" + std::to_string(app.pid()) + ".url");
  EXPECT_NE(log.find("orvane-fendix: info: страницы: http://" + address +
                     "/ (ссылка с ключом доступа в файле " + link_file.string() + ")\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(orvane::testing::contents(link_file),
            "http://" + address + "/#token=" + std::string(kToken) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(link_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HttpReply reply = post_call(address, "/call/Desktop/GetState", "[]");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto state = json::parse(reply.body);
  ASSERT_TRUE(state) << reply.body;
  EXPECT_TRUE(state->get("bridge").get("running").is_bool());
  EXPECT_TRUE(state->get("journal").is_array()) << reply.body;
  // The profile replaces the configuration folder; nothing goes to the latter.
  EXPECT_TRUE(fs::is_directory(profile / "OrvaneFendix"));
  EXPECT_FALSE(fs::exists(root_ / "config" / "OrvaneFendix"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
  EXPECT_FALSE(fs::exists(link_file));
}

TEST_F(StartupTest, WithoutProfileTheConfigurationFolderHoldsTheData) {
  ChildProcess app({program("fendix")}, env(""));
  ASSERT_FALSE(page_address(app).empty());
  EXPECT_TRUE(fs::is_directory(root_ / "config" / "OrvaneFendix"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
}

TEST_F(StartupTest, OneInstancePerProfileFolder) {
  fs::path profile = root_ / "one";
  ChildProcess first({program("fendix")}, env(profile.string()));
  std::string address = page_address(first);
  ASSERT_FALSE(address.empty());

  // Other texts for the same folder: the later process only knocks and ends.
  for (std::string text : {profile.string() + "/", profile.string() + "//./",
                           (root_ / "x" / ".." / "one").string()}) {
    SCOPED_TRACE(text);
    ChildProcess second({program("fendix")}, env(text));
    EXPECT_EQ(second.wait_exit(kStartTimeout), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text().find("страницы:"), std::string::npos);
  }
  EXPECT_TRUE(first.running());
  EXPECT_EQ(post_call(address, "/call/Desktop/GetState", "[]").status, 200);

  // Another folder is another instance, side by side with the first.
  ChildProcess other({program("fendix")}, env((root_ / "two").string()));
  std::string other_address = page_address(other);
  ASSERT_FALSE(other_address.empty());
  EXPECT_NE(other_address, address);
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(fs::is_directory(root_ / "two" / "OrvaneFendix"));

  first.signal(SIGTERM);
  other.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(30s), 0) << first.stderr_text();
  EXPECT_EQ(other.wait_exit(30s), 0) << other.stderr_text();
}

TEST_F(StartupTest, RefusedStartsEndWithAMessage) {
  struct Case {
    std::string edition;
    std::vector<std::string> args;
    Env changes;  // an empty value removes the variable
    std::string message;
  };
  std::vector<Case> cases = {
      {"fendix", {}, {{"ORVANE_FENDIX_PROFILE", "relative/profile"}},
       "ORVANE_FENDIX_PROFILE должен содержать абсолютный путь"},
      {"archive", {}, {{"ORVANE_STORAGE_PROFILE", "./profile"}},
       "ORVANE_STORAGE_PROFILE должен содержать абсолютный путь"},
      {"fendix", {}, {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "определение каталога данных: "},
      {"archive", {}, {}, "Orvane Архив: служба хранения в этой сборке пока недоступна"},
      {"backup", {}, {}, "Orvane Резервное копирование: служба хранения в этой сборке пока недоступна"},
      {"fendix", {"--worker", "archive", "--profile", "/tmp"}, {},
       "режим --worker: служба хранения в этой сборке пока недоступна"},
      {"backup", {"--worker", "backup"}, {},
       "режим --worker: служба хранения в этой сборке пока недоступна"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition + " " + c.message);
    Env e = env((root_ / "profile").string());
    for (const auto& [k, v] : c.changes) {
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    std::vector<std::string> argv{program(c.edition)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, e);
    EXPECT_EQ(p.wait_exit(kStartTimeout), 1);
    // The process log's line: the program, the level, the message.
    std::string err = p.stderr_text();
    EXPECT_NE(err.find("orvane-" + c.edition + ": error: " + c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("страницы:"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root_ / "profile" / "OrvaneFendix"));
  }
}

// The pid of the program that xvfb-run started, found among its children.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name.substr(0, 15)) {
      return std::stoi(pid);
    }
  }
  return std::nullopt;
}

std::optional<std::string> environment_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST_F(StartupTest, WindowShowsTheStateUnderXvfb) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  Env e = env((root_ / "profile").string());
  e.erase("ORVANE_UI_ADDRESS");
  fs::path out = root_ / "smoke.txt";
  e["ORVANE_UI_SMOKE_OUT"] = out.string();
  // WebKit's own processes are not built with the sanitizer and its caches
  // are never freed before exit; leak reports there are not ours.
  e["ASAN_OPTIONS"] = "detect_leaks=0";
  ChildProcess xvfb({"xvfb-run", "-a", program("fendix")}, e, true);

  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(out) && xvfb.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(fs::exists(out)) << xvfb.stderr_text();
  std::ifstream in(out);
  std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // What the bridge's status says with no browser connected, as GetState gave
  // it to the page.
  EXPECT_NE(shown.find("Подключение через Orvane"), std::string::npos) << shown;
  EXPECT_NE(shown.find("9.0.1033"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Журнал"), std::string::npos) << shown;

  auto app = child_named(xvfb.pid(), "orvane-fendix");
  ASSERT_TRUE(app);

  // A second launch on the same display brings the first window forward and
  // ends; the first keeps running.
  Env on_display = e;
  on_display.erase("ORVANE_UI_SMOKE_OUT");
  for (std::string name : {"DISPLAY", "XAUTHORITY"}) {
    auto value = environment_of(*app, name);
    ASSERT_TRUE(value) << name;
    on_display[name] = *value;
  }
  ChildProcess second({program("fendix")}, on_display);
  EXPECT_EQ(second.wait_exit(kStartTimeout), 0) << second.stderr_text();
  EXPECT_TRUE(xvfb.running());

  // SIGTERM closes the window in order: xvfb-run passes on a status of 0.
  ::kill(*app, SIGTERM);
  EXPECT_EQ(xvfb.wait_exit(60s), 0) << xvfb.stderr_text();
}

// A user at the real window: keys typed into it through the X server reach
// the page, which saves the settings through the bound Desktop (no page
// server runs). A picture of the window is left in the build folder.
TEST_F(StartupTest, WindowSavesSettingsTypedByKeyboardUnderXvfb) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }
  const fs::path profile = root_ / "profile";
  Env e = env(profile.string());
  e.erase("ORVANE_UI_ADDRESS");
  const fs::path out = root_ / "window.txt";
  e["ORVANE_UI_SMOKE_OUT"] = out.string();
  e["ASAN_OPTIONS"] = "detect_leaks=0";
  ChildProcess xvfb({"xvfb-run", "-a", program("fendix")}, e, true);

  auto shown = [&] { return fs::exists(out) ? orvane::testing::contents(out) : std::string(); };
  auto wait_shown = [&](std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (shown().find(text) == std::string::npos && xvfb.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    return shown().find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_shown("Подключение через Orvane")) << shown() << xvfb.stderr_text();

  auto app = child_named(xvfb.pid(), "orvane-fendix");
  ASSERT_TRUE(app);
  Env display{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (std::string name : {"DISPLAY", "XAUTHORITY"}) {
    auto value = environment_of(*app, name);
    ASSERT_TRUE(value) << name;
    display[name] = *value;
  }
  // With no window manager the keyboard follows the pointer: it goes into the
  // window first. Then, from the top of the page: the tabs (the second opens
  // the settings), the theme and about buttons, the proxy switch and the
  // certificate file (the proxy's own fields are disabled while it is off),
  // the connection sources, and the save button.
  ChildProcess keys({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orvane Fendix$",
                     "mousemove", "--window", "%1", "30", "200", "sleep", "0.5",
                     "key", "--delay", "150", "Tab", "Tab", "Return",
                     "Tab", "Tab", "Tab", "Tab", "Tab",
                     "type", "--delay", "30", "https://lab.example.ru",
                     "key", "--delay", "150", "Tab", "Return"},
                    display);
  ASSERT_EQ(keys.wait_exit(60s), 0) << keys.stderr_text();

  EXPECT_TRUE(wait_shown("Настройки сохранены.")) << shown();
  const std::string settings = orvane::testing::contents(profile / "OrvaneFendix" / "settings.json");
  EXPECT_NE(settings.find("https://lab.example.ru"), std::string::npos) << settings;

  // The picture goes where the build keeps what tests leave for people.
  const fs::path artifacts = fs::path(ORVANE_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  std::error_code ec;
  fs::copy_file(out.string() + ".png", artifacts / "fendix-window-settings-saved.png",
                fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  RecordProperty("screenshot", (artifacts / "fendix-window-settings-saved.png").string());

  ::kill(*app, SIGTERM);
  EXPECT_EQ(xvfb.wait_exit(60s), 0) << xvfb.stderr_text();
}

}  // namespace
}  // namespace orvane::testing
