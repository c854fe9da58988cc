// Installing an update into a copy of the program that a plain user owns,
// with the real programs: the running copy stages the new build and a helper,
// quits, and the helper swaps the files and starts the new build, which must
// confirm before it listens. Two builds of the program that differ only in
// their version stand for the old and the new release; the update host is a
// fake serving a real Debian package built from the new one.
//
// The helper and the new version outlive the program the test started, so
// the test process takes over whatever they leave orphaned, to reap it.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/program_fixture.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/json.h"
#include "fakes/update_feed.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fakes::UpdateFeed;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr std::string_view kOld = ORVANE_VERSION;
constexpr std::string_view kNext = ORVANE_TEST_NEXT_VERSION;
const std::regex kPagesLine(R"(страницы: http://([0-9.]+:[0-9]+)/)");

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

platform::ProcessResult run(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.argv = argv;
  auto r = platform::run_process(Context::background().with_timeout(120s).first, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(platform::ProcessResult{});
}

// A Debian package holding `program` where the release puts the program,
// built by dpkg-deb as a release is.
std::string make_deb(const fs::path& work, const fs::path& program) {
  const fs::path root = work / "deb-root";
  fs::remove_all(root);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr" / "bin");
  std::ofstream(root / "DEBIAN" / "control")
      << "Package: orvane-fendix\nVersion: " << kNext
      << "\nArchitecture: amd64\nMaintainer: Orvane <support@orvane.ru>\n"
         "Description: test\n test package\n";
  fs::copy_file(program, root / "usr" / "bin" / "orvane-fendix");
  fs::permissions(root / "usr" / "bin" / "orvane-fendix", fs::perms(0755));
  const fs::path deb = work / "package.deb";
  fs::remove(deb);
  auto r = run({"dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", root.string(),
                deb.string()});
  EXPECT_TRUE(r.succeeded()) << r.err;
  return read_all(deb);
}

// The processes whose program file lies in `folder`.
std::vector<pid_t> running_from(const fs::path& folder) {
  std::vector<pid_t> found;
  const std::string prefix = folder.string() + "/";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
    if (!ec && exe.starts_with(prefix)) {
      // A zombie has no program any more; only the living count.
      if (read_all(e.path() / "stat").find(") Z ") == std::string::npos) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
  }
  return found;
}

class InstallProcessTest : public ProgramTest {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir("orvane-install-debs", "/tmp");
    next_deb_ = new std::string(make_deb(work_->path(), program("fendix-next")));
  }
  static void TearDownTestSuite() {
    delete next_deb_;
    delete work_;
  }

  void SetUp() override {
    ProgramTest::SetUp();
    // The helper and the version it starts become ours once their parents
    // end, so that they are reaped and cannot outlive the test.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    server_ = fakes::HttpServer::start({.tls = true});
    feed_.emplace(*server_, std::string(32, '\x45'));
    std::ofstream(root_ / "ca.pem") << server_->ca_pem();
    fs::create_directory(root_ / "tmp");
    fs::create_directory(app_dir_);
    fs::copy_file(program("fendix"), installed_);
    fs::permissions(installed_, fs::perms(0755));
    ASSERT_EQ(::chown(app_dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(installed_.c_str(), kNobody, kNobody), 0);
    original_ = stat_of(installed_);
  }

  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait_exit(30s);
    }
    for (pid_t pid : running_from(app_dir_)) ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !running_from(app_dir_).empty(); ++i) std::this_thread::sleep_for(100ms);
    for (pid_t pid : running_from(app_dir_)) ::kill(pid, SIGKILL);
    // Everything orphaned that ended is ours to reap.
    for (int i = 0; i < 100; ++i) {
      const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;
      if (r == 0) std::this_thread::sleep_for(50ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    app_.reset();
    ProgramTest::TearDown();
  }

  void start_app() {
    Env e = env((root_ / "profile").string());
    e["ORVANE_FENDIX_UPDATE_FEED"] = feed_->feed_url();
    e["ORVANE_FENDIX_UPDATE_KEY"] = feed_->public_key();
    e["ORVANE_FENDIX_CA_FILE"] = (root_ / "ca.pem").string();
    e["TMPDIR"] = (root_ / "tmp").string();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{installed_.string()}, e);
    pages_ = page_address(*app_);
    ASSERT_FALSE(pages_.empty());
  }

  // The page address the `n`th program to start on the test's standard
  // error announced (the first is the one the test started; the helper's
  // starts write to the same stream).
  std::string nth_pages(size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      const std::string text = app_->stderr_text();
      size_t seen = 0;
      for (std::sregex_iterator it(text.begin(), text.end(), kPagesLine), end; it != end; ++it) {
        if (++seen == n) return (*it)[1].str();
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "no start number " << n << " in:\n" << app_->stderr_text();
    return "";
  }

  json::Value call(const std::string& pages, const std::string& method,
                   const std::string& args = "[]") {
    HttpReply r = post_call(pages, "/call/Desktop/" + method, args);
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    return json::parse(r.body).value_or(json::Value());
  }

  // The update state once its phase has left `passing`.
  json::Value settled(const std::string& pages, std::set<std::string> passing) {
    json::Value s;
    for (int i = 0; i < 600; ++i) {
      s = call(pages, "GetUpdates");
      if (!passing.contains(json::text_of(s, "phase"))) break;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  // Checks, finds `version` on offer and installs it.
  void install(const std::string& version) {
    json::Value s = settled(pages_, {"idle", "checking"});
    ASSERT_EQ(json::text_of(s, "phase"), "available") << json::write(s);
    ASSERT_EQ(s.get("systemPackage"), json::Value(false));
    EXPECT_EQ(json::text_of(call(pages_, "InstallUpdate", "[\"" + version + "\"]"), "phase"),
              "downloading");
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(app_dir_)) {
      if (e.path().filename().string().starts_with(".orvane-fendix-update-")) {
        found.push_back(e.path().filename().string());
      }
    }
    return found;
  }

  bool stages_gone(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stages().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    return stages().empty();
  }

  // Whether the program at the installed path runs: as the helper with a
  // stray argument it starts, refuses and ends at once.
  void expect_runnable(const std::string& context) {
    auto r = run({installed_.string(), "--orvane-install-update", "stray"});
    EXPECT_EQ(r.exit_code, 1) << context;
    EXPECT_NE(r.err.find("Некорректный запуск помощника обновления"), std::string::npos)
        << context << ": " << r.err;
  }

  static inline TempDir* work_ = nullptr;
  static inline std::string* next_deb_ = nullptr;

  const fs::path app_dir_ = root_ / "app";
  const fs::path installed_ = app_dir_ / "orvane-fendix";
  struct stat original_ {};
  std::unique_ptr<fakes::HttpServer> server_;
  std::optional<UpdateFeed> feed_;
  std::unique_ptr<ChildProcess> app_;
  std::string pages_;
};

TEST_F(InstallProcessTest, ReplacesTheProgramAndTheNewVersionConfirmsAndListens) {
  feed_->publish(std::string(kNext), "", *next_deb_);
  start_app();
  install(std::string(kNext));
  // The program hands over and quits.
  ASSERT_EQ(app_->wait_exit(120s), 0) << app_->stderr_text();

  const std::string next_pages = nth_pages(2, 90s);
  ASSERT_FALSE(next_pages.empty());
  // The new build came up, confirmed, and checks for updates: the feed
  // offers nothing newer than itself.
  json::Value s = settled(next_pages, {"idle", "checking"});
  EXPECT_EQ(json::text_of(s, "phase"), "current") << json::write(s);
  const json::Value bridge = call(next_pages, "GetState").get("bridge");
  EXPECT_EQ(bridge.get("running"), json::Value(true)) << json::write(bridge);
  EXPECT_FALSE(json::text_of(bridge, "address").empty());

  // The installed path holds the new build, with the old file's owner and
  // mode; the stage goes once the helper has finished it.
  EXPECT_EQ(read_all(installed_), read_all(program("fendix-next")));
  const struct stat now = stat_of(installed_);
  EXPECT_FALSE(same_file(now, original_));
  EXPECT_EQ(now.st_mode & 07777, 0755u);
  EXPECT_EQ(now.st_uid, kNobody);
  EXPECT_TRUE(stages_gone(30s)) << stages().front();
  // The helper ends once it has marked the stage finished.
  for (int i = 0; i < 100 && running_from(app_dir_).size() > 1; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running_from(app_dir_).size(), 1u) << "the helper should have ended";
}

TEST_F(InstallProcessTest, ANewVersionThatDoesNotConfirmInTimeIsRolledBack) {
  // Offered as the next version, the package holds the old build: it comes
  // up announcing another version than it is, so it never confirms.
  feed_->publish(std::string(kNext), "", make_deb(root_, program("fendix")));
  start_app();
  install(std::string(kNext));
  ASSERT_EQ(app_->wait_exit(120s), 0) << app_->stderr_text();

  // Started to be confirmed, it keeps its bridge closed.
  const std::string tried = nth_pages(2, 60s);
  ASSERT_FALSE(tried.empty());
  json::Value s = settled(tried, {"idle", "checking"});
  EXPECT_EQ(json::text_of(s, "message"),
            "Запуск обновления не соответствует версии или задаче установки")
      << json::write(s);
  EXPECT_EQ(call(tried, "GetState").get("bridge").get("running"), json::Value(false));

  // After the helper's wait, the previous file is back and started with
  // "rollback", which it reports; its bridge listens.
  const std::string back = nth_pages(3, 90s);
  ASSERT_FALSE(back.empty());
  EXPECT_TRUE(same_file(stat_of(installed_), original_));
  s = settled(back, {"idle", "checking"});
  EXPECT_EQ(json::text_of(s, "phase"), "failed") << json::write(s);
  EXPECT_EQ(json::text_of(s, "message"), "Новая версия не запустилась. Предыдущая версия восстановлена");
  EXPECT_EQ(call(back, "GetState").get("bridge").get("running"), json::Value(true));
  EXPECT_TRUE(stages_gone(30s));
  expect_runnable("after the rollback");
}


TEST_F(InstallProcessTest, ANewVersionThatEndsBeforeConfirmingIsRolledBackAtOnce) {
  // A program that runs and ends at once, without a word to the helper.
  feed_->publish(std::string(kNext), "", make_deb(root_, "/bin/true"));
  start_app();
  install(std::string(kNext));
  ASSERT_EQ(app_->wait_exit(120s), 0) << app_->stderr_text();

  const auto started = std::chrono::steady_clock::now();
  const std::string back = nth_pages(2, 60s);
  ASSERT_FALSE(back.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the helper waited for nothing";
  EXPECT_TRUE(same_file(stat_of(installed_), original_));
  const json::Value s = settled(back, {"idle", "checking"});
  EXPECT_EQ(json::text_of(s, "phase"), "failed") << json::write(s);
  EXPECT_EQ(json::text_of(s, "message"), "Новая версия не запустилась. Предыдущая версия восстановлена");
  EXPECT_TRUE(stages_gone(30s));
}

TEST_F(InstallProcessTest, KillingTheHelperAtAnyStepLeavesARunnableProgram) {
  feed_->publish(std::string(kNext), "", *next_deb_);
  const std::string old_content = read_all(installed_);
  const std::string next_content = read_all(program("fendix-next"));
  enum class Holds { old_build, next_build, either };
  struct Step {
    std::string name;
    // Whether the moment to kill the helper has come, given the stage.
    std::function<bool(const fs::path& stage)> reached;
    Holds holds;
  };
  const Step steps[] = {
      {"as soon as it runs", [](const fs::path&) { return true; }, Holds::old_build},
      // The swap follows the program's end within moments: the kill may
      // come before or after it.
      {"once the program has quit", [&](const fs::path&) { return !app_->running(); },
       Holds::either},
      {"once the old file is linked into the stage",
       [](const fs::path& stage) { return fs::exists(stage / "previous"); }, Holds::either},
      {"once the new file is in place",
       [&](const fs::path&) { return !same_file(stat_of(installed_), original_); },
       Holds::next_build},
      {"once the new version has confirmed",
       [](const fs::path& stage) { return fs::exists(stage / "confirmed"); }, Holds::next_build},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    start_app();
    install(std::string(kNext));
    bool killed = false;
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (!killed && std::chrono::steady_clock::now() < until) {
      const auto names = stages();
      if (!names.empty()) {
        const fs::path stage = app_dir_ / names.front();
        const auto helpers = running_from(stage);
        if (!helpers.empty() && step.reached(stage)) {
          ::kill(helpers.front(), SIGKILL);
          killed = true;
          break;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(killed) << app_->stderr_text();
    std::this_thread::sleep_for(500ms);

    // Whatever the moment, the installed path holds one of the two builds
    // whole, and it runs.
    const std::string content = read_all(installed_);
    if (step.holds != Holds::next_build) {
      EXPECT_TRUE(content == old_content || step.holds == Holds::either) << "not the old build";
    }
    if (step.holds != Holds::old_build) {
      EXPECT_TRUE(content == next_content || step.holds == Holds::either) << "not the new build";
    }
    EXPECT_TRUE(content == old_content || content == next_content);
    expect_runnable(step.name);
    if (step.holds == Holds::old_build) {
      // Killed before its reply, the helper never took the job: the
      // program says so, stays, and takes the stage away.
      const json::Value s = settled(pages_, {"installing"});
      EXPECT_EQ(json::text_of(s, "phase"), "failed") << json::write(s);
      // Which of the two failures it is depends on whether the job reached
      // the pipe before the helper died; a busy machine can stall the
      // program between spawning the helper and writing to it.
      EXPECT_THAT(json::text_of(s, "message"),
                  ::testing::AnyOf("Помощник обновления не подтвердил готовность",
                                   "Помощник обновления не принял пакет"));
      EXPECT_TRUE(app_->running());
      EXPECT_TRUE(stages_gone(10s));
    }

    // A fresh installation of the old build for the next step.
    app_->signal(SIGKILL);
    app_->wait_exit(30s);
    for (pid_t pid : running_from(app_dir_)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !running_from(app_dir_).empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(app_dir_);
    fs::create_directory(app_dir_);
    fs::copy_file(program("fendix"), installed_);
    fs::permissions(installed_, fs::perms(0755));
    ASSERT_EQ(::chown(app_dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(installed_.c_str(), kNobody, kNobody), 0);
    original_ = stat_of(installed_);
    fs::remove_all(root_ / "run");
    fs::create_directory(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
  }
}

// The helper on its own, given a job by a stand-in for the application: a
// shell whose program file is the "installed program", so that the helper's
// look at its parent's program sees the file it is to replace. Every row
// spoils one thing the helper must check, and the helper must refuse with
// its text before it touches anything.
class HelperRefusalTest : public ::testing::Test {
 protected:
  struct Setup {
    fs::path app_dir, installed, stage, helper, download;
    std::string job;  // "PARENT" stands for the stand-in's process ID
    std::vector<std::string> args{"--orvane-install-update"};
  };

  static std::string job_text(const std::string& digest_of, const std::string& parent = "PARENT") {
    const auto d = crypto::sha256(digest_of);
    std::string sha;
    for (uint8_t b : d) sha += (sha.empty() ? "" : ",") + std::to_string(b);
    return "{\"Target\":\"orvane-fendix\",\"Version\":\"" + std::string(kNext) + "\",\"SHA256\":[" +
           sha + "],\"Parent\":" + parent + "}";
  }

  Setup prepare() {
    Setup s;
    s.app_dir = temp_.path() / "app";
    fs::create_directory(s.app_dir);
    s.installed = s.app_dir / "orvane-fendix";
    fs::copy_file("/bin/dash", s.installed);
    s.stage = s.app_dir / (".orvane-fendix-update-" + random_id());
    fs::create_directory(s.stage);
    fs::permissions(s.stage, fs::perms(0700));
    s.helper = s.stage / "orvane-install-helper.exe";
    fs::copy_file(program("fendix"), s.helper);
    fs::permissions(s.helper, fs::perms(0700));
    s.download = s.stage / "download";
    fs::copy_file("/bin/true", s.download);
    fs::permissions(s.download, fs::perms(0600));
    s.job = job_text(read_all(s.download));
    return s;
  }

  // Runs the helper under the stand-in; its reply and exit status.
  platform::ProcessResult run_helper(const Setup& s) {
    std::ofstream(temp_.path() / "job") << s.job;
    std::string helper_args;
    for (const auto& a : s.args) helper_args += " '" + a + "'";
    return run({s.installed.string(), "-c",
                "sed \"s/PARENT/$$/\" \"$1\" | \"$2\"" + helper_args, "sh",
                (temp_.path() / "job").string(), s.helper.string()});
  }

  const TempDir temp_{"orvane-helper", "/tmp"};
};

TEST_F(HelperRefusalTest, RefusesBeforeTouchingTheInstallation) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string name;
    std::function<void(Setup&)> spoil;
    std::string text;
  };
  std::optional<platform::FileLock> held;
  const Case cases[] = {
      {"outside a stage",
       [](Setup& s) {
         const fs::path other = s.app_dir / "elsewhere";
         fs::create_directory(other);
         fs::permissions(other, fs::perms(0700));
         fs::copy_file(s.helper, other / "orvane-install-helper.exe");
         s.helper = other / "orvane-install-helper.exe";
       },
       "Помощник обновления запущен вне каталога подготовки"},
      {"under another name",
       [](Setup& s) {
         fs::rename(s.helper, s.stage / "helper");
         s.helper = s.stage / "helper";
       },
       "Помощник обновления запущен вне каталога подготовки"},
      {"group-writable stage", [](Setup& s) { fs::permissions(s.stage, fs::perms(0770)); },
       "Каталог подготовки использует небезопасные разрешения"},
      {"the package is a symbolic link",
       [](Setup& s) {
         fs::rename(s.download, s.app_dir / "elsewhere-true");
         fs::create_symlink(s.app_dir / "elsewhere-true", s.download);
       },
       "Контрольная сумма подготовленного пакета обновления не совпадает"},
      {"a package that is no ELF file",
       [&](Setup& s) {
         fs::remove(s.download);
         std::ofstream(s.download) << script;
         s.job = job_text(script);
       },
       "Пакет обновления не является исполняемым файлом ELF"},
      {"a shared library",
       [](Setup& s) {
         fs::remove(s.download);
         fs::copy_file(fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1"), s.download);
         s.job = job_text(read_all(s.download));
       },
       "Для обновления Linux ожидается исполняемый файл x86-64"},
      {"a digest that differs", [](Setup& s) { s.job = job_text("something else"); },
       "Контрольная сумма подготовленного пакета обновления не совпадает"},
      {"another helper holds the lock",
       [&](Setup& s) {
         held.emplace(platform::open_file_lock(s.app_dir / ".orvane-fendix-update.lock", false).value());
       },
       "Не удалось получить исключительный доступ для обновления"},
      {"the lock's path is a folder",
       [](Setup& s) { fs::create_directory(s.app_dir / ".orvane-fendix-update.lock"); },
       "Путь блокировки обновления занят"},
      {"a parent that is not the helper's",
       [](Setup& s) { s.job = job_text(read_all(s.download), "12345"); },
       "Некорректные данные для помощника обновления"},
      {"a job with an unknown key",
       [](Setup& s) { s.job.insert(1, "\"Extra\":1,"); },
       "Некорректные данные для помощника обновления"},
      {"a target with a folder",
       [](Setup& s) {
         const std::string from = "\"orvane-fendix\"";
         s.job.replace(s.job.find(from), from.size(), "\"../app/orvane-fendix\"");
       },
       "Некорректные данные для помощника обновления"},
      {"the parent runs another program",
       [](Setup& s) {
         // The stand-in runs from another file than the target names.
         const fs::path shell = s.app_dir / "shell";
         fs::rename(s.installed, shell);
         fs::copy_file("/bin/true", s.installed);
         s.installed = shell;
       },
       "Помощник получил путь к другому приложению"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "app");
    held.reset();
    Setup s = prepare();
    c.spoil(s);
    const fs::path target = s.app_dir / "orvane-fendix";
    const std::string before = read_all(target);
    const struct stat before_st = stat_of(target);

    const auto r = run_helper(s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto reply = json::parse(r.out);
    ASSERT_TRUE(reply.has_value()) << r.out << r.err;
    EXPECT_EQ(reply->size(), 1u);
    EXPECT_EQ(json::text_of(*reply, "Error"), c.text) << r.err;
    EXPECT_TRUE(same_file(stat_of(target), before_st));
    EXPECT_EQ(read_all(target), before);
    EXPECT_FALSE(fs::exists(s.stage / "previous"));
  }
}

TEST_F(HelperRefusalTest, AStrayArgumentEndsAtOnce) {
  Setup s = prepare();
  s.args.push_back("--worker");
  const auto r = run_helper(s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Некорректный запуск помощника обновления"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvane::testing
