// The programs as a user, a browser and a second launch meet them: started
// with their own profile folders, loopback addresses and port 0, and talked
// to only from outside.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "app/program_fixture.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/file_contents.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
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

// Counts the connections made to a loopback port; nothing is answered, so an
// HTTPS client gives up after its handshake.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++count_;
        ::close(c);
      }
    });
  }
  ~ConnectionCounter() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::thread thread_;
};

// A user at the real window: keys typed into it through the X server reach
// the page, which opens the about dialog and asks the bound Desktop (no page
// server runs) to check for updates; the feed's address sees the check
// arrive. A picture of the window is left in the build folder.
TEST_F(StartupTest, WindowChecksUpdatesAskedByKeyboardUnderXvfb) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }
  ConnectionCounter feed;
  ASSERT_NE(feed.port(), 0);
  Env e = env((root_ / "profile").string());
  e.erase("ORVANE_UI_ADDRESS");
  e["ORVANE_FENDIX_UPDATE_FEED"] = "https://127.0.0.1:" + std::to_string(feed.port()) + "/desktop.json";
  const fs::path out = root_ / "window.txt";
  e["ORVANE_UI_SMOKE_OUT"] = out.string();
  e["ASAN_OPTIONS"] = "detect_leaks=0";
  ChildProcess xvfb({"xvfb-run", "-a", program("fendix")}, e, true);

  auto shown = [&] { return fs::exists(out) ? orvane::testing::contents(out) : std::string(); };
  auto eventually = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done() && xvfb.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    return done();
  };
  ASSERT_TRUE(eventually([&] { return shown().find("Подключение через Orvane") != std::string::npos; }))
      << shown() << xvfb.stderr_text();
  // The page's first look at the updates makes the program check once.
  ASSERT_TRUE(eventually([&] { return feed.count() >= 1; }));
  const int before = feed.count();

  auto app = child_named(xvfb.pid(), "orvane-fendix");
  ASSERT_TRUE(app);
  Env display{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (std::string name : {"DISPLAY", "XAUTHORITY"}) {
    auto value = environment_of(*app, name);
    ASSERT_TRUE(value) << name;
    display[name] = *value;
  }
  // With no window manager the keyboard follows the pointer into the window.
  // From the top of the page the fourth stop is "О программе"; the dialog
  // opens with "Проверить обновления" focused.
  ChildProcess keys({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orvane Fendix$",
                     "mousemove", "--window", "%1", "30", "200", "sleep", "0.5",
                     "key", "--delay", "200", "Tab", "Tab", "Tab", "Tab", "Return",
                     "sleep", "1", "key", "Return"},
                    display);
  ASSERT_EQ(keys.wait_exit(60s), 0) << keys.stderr_text();

  EXPECT_TRUE(eventually([&] { return feed.count() > before; })) << shown();
  EXPECT_TRUE(eventually([&] { return shown().find("Проверить обновления") != std::string::npos; }))
      << shown();

  // The picture goes where the build keeps what tests leave for people.
  const fs::path artifacts = fs::path(ORVANE_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const fs::path picture = artifacts / "fendix-window-update-check.png";
  std::error_code ec;
  fs::copy_file(out.string() + ".png", picture, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  RecordProperty("screenshot", picture.string());

  ::kill(*app, SIGTERM);
  EXPECT_EQ(xvfb.wait_exit(60s), 0) << xvfb.stderr_text();
}

}  // namespace
}  // namespace orvane::testing
