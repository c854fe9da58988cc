// The program's exchange store and journal archive, as a lab and its support
// meet them: a protocol sent against the simulator leaves its FGIS exchanges
// beside the journal, sealed so that support's tool opens them and nothing of
// the session's credentials is kept; the journal exported and opened again
// through the page server's scripted dialogs; history pruned at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_fixture.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "fakes/labsim.h"
#include "support/bridge_test_client.h"
#include "support/child_process.h"
#include "support/file_contents.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using fendix::testing::Page;
using fendix::testing::Upgrade;
using namespace std::chrono_literals;

// The one text for every kind of damage to an archive; only an unsupported version is told apart.
constexpr std::string_view kInvalid = "Файл повреждён или не является журналом Orvane Fendix";

// Expects a refused call and returns its error text. A body that isn't JSON is read as a null
// value, so the caller's comparison fails with both texts shown.
std::string error_of(const HttpReply& r) {
  EXPECT_EQ(r.status, 400) << r.body;
  return json::text_of(json::parse(r.body).value_or(json::Value()), "error");
}

// A status of -1 means that the tool could not be started or was ended by a signal, so it can't be
// confused with an exit code.
struct ToolRun {
  int status = -1;
  std::string out;
};

// orvane-support-open with its standard output kept.
ToolRun support_open(const fs::path& key_file, const fs::path& input, const fs::path& out) {
  const std::string tool = std::string(ORVANE_BUILD_DIR) + "/orvane-support-open";
  std::vector<std::string> argv{tool, "--key-file", key_file.string(), input.string()};
  // These pointers lead into the strings of argv, which must therefore stay alive and unchanged
  // until the spawn. posix_spawn finds the end of the list by the null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes straight to a file that is emptied first, so there is no pipe to drain
  // while the tool runs and no text left from an earlier call. The mode keeps the opened content
  // to its owner.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The tool gets an empty environment, so the key file on its command line is all it can work
  // from.
  char* no_env[] = {nullptr};
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), no_env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The exit code is only meaningful after a normal exit. The output is read after waitpid, when
  // the tool has finished writing.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, contents(out)};
}

// Plays both ends of the sealing: SetUp makes a key pair, start() gives the program the public
// half through the environment, and support_open() gets the secret half as a file. Tests that need
// older data put it under data() before start(), since the program reads it as it starts.
class ExchangeStoreProcessTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(sim_);
    // sodium_init returns 0 the first time and 1 when the library is already initialised, so a
    // later test in the same process gets 1. Only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::string pk(crypto_box_PUBLICKEYBYTES, '\0'), sk(crypto_box_SECRETKEYBYTES, '\0');
    crypto_box_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                       reinterpret_cast<unsigned char*>(sk.data()));
    public_key_ = base64url_encode(pk);
    // The key is stored as a line of text, so the tool has to cope with the newline at its end.
    put_file(key_file(), base64url_encode(sk) + "\n");
  }

  void TearDown() override {
    // app_ is also null after a test that stopped the program itself and reset the pointer.
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }
  }

  fs::path profile() const { return root_ / "profile"; }
  fs::path data() const { return profile() / "OrvaneFendix"; }
  fs::path key_file() const { return root_ / "support.key"; }
  fs::path dialog_path() const { return root_ / "lab journal.orvj"; }

  // Without a dialog answer set, the page server has no file dialogs.
  void start(std::optional<std::string> dialog = std::nullopt, bool scripted = true) {
    Env e = env(profile().string());
    e["ORVANE_FENDIX_FGIS_BASE"] = sim_->fgis_base();
    e["ORVANE_FENDIX_ALLOWED_ORIGINS"] = sim_->lab_origin();
    e["ORVANE_FENDIX_SUPPORT_KEY"] = public_key_;
    // Three cases meet here. With `scripted` false the variable is left out; with no `dialog` it
    // names the default path; an empty `dialog` is passed on as it is and stands for a cancelled
    // dialog.
    if (scripted) e["ORVANE_UI_DIALOG_PATH"] = dialog.value_or(dialog_path().string());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program("fendix")}, e);
    pages_ = page_address(*app_);
    ASSERT_FALSE(pages_.empty());
  }

  // Returns the raw reply, for tests that expect a refusal or compare the exact body. call_json()
  // is for calls that must succeed.
  HttpReply call(std::string_view method, const std::string& args = "[]") {
    return post_call(pages_, "/call/Desktop/" + std::string(method), args);
  }
  json::Value call_json(std::string_view method, const std::string& args = "[]") {
    const HttpReply r = call(method, args);
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    return json::parse(r.body).value_or(json::Value());
  }

  // Sends one protocol from a page of the lab server and waits for the end
  // of its batch.
  void send_protocol(int64_t id) {
    // The bridge's address is asked for each time, because it belongs to the running process.
    const std::string bridge = json::text_of(call_json("GetState").get("bridge"), "address");
    ASSERT_FALSE(bridge.empty());
    Upgrade upgrade;
    upgrade.origins = {sim_->lab_origin()};
    auto page = Page::open(bridge, upgrade);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->send(json::write(sim_->connect_message())));
    bool connected = false;
    // Other messages may come before the one that reports the connection, so up to ten are read.
    // Sending earlier would test a page that is not connected yet.
    for (int i = 0; i < 10 && !connected; ++i) {
      const json::Value m = page->receive_json(30s);
      connected = json::text_of(m, "cmd") == "changeStatus" && m.get("connect") == json::Value(true);
    }
    ASSERT_TRUE(connected);
    ASSERT_TRUE(page->send(R"({"cmd":"sendProt","messID":"s","list":[)" + std::to_string(id) + "]}"));
    bool result = false;
    // The result is not the end. Reading goes on until an editMessage with a title closes the
    // batch, and only then may the test look at what was stored.
    for (int i = 0; i < 30; ++i) {
      const json::Value m = page->receive_json(60s);
      if (m.is_null()) break;
      if (json::text_of(m, "cmd") == "protocolResult") result = true;
      if (json::text_of(m, "cmd") == "editMessage" && m.find("title")) break;
    }
    ASSERT_TRUE(result);
  }

  // The journal entry whose ID ends as given, once it is recorded.
  std::string entry_ending(std::string_view tail) {
    // The entry may be recorded after the page has had its last message, so the state is polled:
    // 100 tries with pauses of 100 ms, at least ten seconds before giving up.
    for (int i = 0; i < 100; ++i) {
      const json::Value journal = call_json("GetState").get("journal");
      if (journal.is_array()) {
        for (const json::Value& e : journal.as_array()) {
          if (json::text_of(e, "id").ends_with(tail)) return json::text_of(e, "id");
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    // This marks the test as failed but returns normally, so callers have to assert that the ID is
    // not empty before using it.
    ADD_FAILURE() << "no journal entry ending in " << tail;
    return "";
  }

  std::vector<fs::path> exchange_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code the iterator gives an empty range for a folder that doesn't exist, so a
    // missing folder and one without exchanges both read as an empty list.
    for (const auto& f : fs::directory_iterator(data() / "exchanges", ec)) {
      if (f.path().extension() == ".json") out.push_back(f.path());
    }
    return out;
  }

  // Started with the fixture object, before SetUp checks it. It is declared ahead of app_, so it
  // is destroyed after the program that talks to it.
  std::unique_ptr<fakes::LabSim> sim_ = fakes::LabSim::start();
  std::string public_key_;
  std::unique_ptr<ChildProcess> app_;
  std::string pages_;
};

TEST_F(ExchangeStoreProcessTest, SentProtocolLeavesSealedExchangesThatSupportOpens) {
  start();
  send_protocol(9001);
  const std::string id = entry_ending(":9001");
  ASSERT_FALSE(id.empty());

  const json::Value exchanges = call_json("GetExchanges", json::write(json::Array{json::Value(id)}));
  ASSERT_TRUE(exchanges.is_array() && exchanges.size() > 0) << json::write(exchanges);
  bool created_draft = false;
  for (const json::Value& e : exchanges.as_array()) {
    // A stored request must exist in sealed form only, while the response stays readable.
    EXPECT_EQ(e.find("requestBody"), nullptr) << json::write(e);
    EXPECT_TRUE(json::text_of(e, "sealedRequest").starts_with("ORVANECLIENT1.")) << json::write(e);
    EXPECT_NE(e.find("responseBody"), nullptr);
    if (json::text_of(e, "method") == "POST" && json::text_of(e, "path") == "/api/v1/rpi/common/protocols") {
      created_draft = true;
    }
  }
  EXPECT_TRUE(created_draft) << json::write(exchanges);

  // Support's tool opens the whole file, and one request on its own, back to
  // what was sent.
  const fs::path file = data() / "exchanges" / (crypto::sha256_hex(id) + ".json");
  // The file is named after the SHA-256 of the entry's ID in hex, so an ID with a colon such as
  // one ending in ":9001" never has to be a file name.
  ASSERT_TRUE(fs::exists(file));
  ToolRun whole = support_open(key_file(), file, root_ / "opened.json");
  ASSERT_EQ(whole.status, 0) << whole.out;
  const json::Value opened = json::parse(whole.out).value_or(json::Value());
  ASSERT_EQ(opened.size(), exchanges.size()) << whole.out;
  bool saw_protocol_body = false;
  // Method and path are held both in the clear and inside the seal. Comparing them shows that each
  // sealed request sits beside its own exchange.
  for (const json::Value& e : opened.as_array()) {
    const json::Value& request = e.get("openedRequest");
    EXPECT_EQ(request.get("schema"), json::Value(3));
    EXPECT_EQ(json::text_of(request, "source"), "Orvane Fendix");
    EXPECT_EQ(json::text_of(request, "method"), json::text_of(e, "method"));
    EXPECT_EQ(json::text_of(request, "path"), json::text_of(e, "path"));
    if (json::text_of(request, "path") == "/api/v1/rpi/common/protocols") {
      saw_protocol_body = json::text_of(request, "requestBody").find("requisites") != std::string::npos;
    }
  }
  EXPECT_TRUE(saw_protocol_body) << whole.out;
  // The sealed text also works alone, without the JSON file around it, so a single request can be
  // passed to support.
  put_file(root_ / "one.txt", json::text_of(exchanges.as_array()[0], "sealedRequest"));
  ToolRun one = support_open(key_file(), root_ / "one.txt", root_ / "one.out");
  ASSERT_EQ(one.status, 0);
  EXPECT_TRUE(one.out.starts_with(R"({"schema":3,"source":"Orvane Fendix",)")) << one.out;

  // Nothing the session signed in with is kept anywhere in the profile.
  const auto accounts = sim_->accounts();
  ASSERT_FALSE(accounts.empty());
  for (const std::string& credential : {accounts.front().key, std::string(fakes::LabSim::kLabAuth),
                                        sim_->connection_code(accounts.front())}) {
    // An empty credential would be found in every file, and a very short one could turn up by
    // chance, so the length is checked before the search means anything.
    ASSERT_GE(credential.size(), 6u);
    for (const auto& f : fs::recursive_directory_iterator(profile())) {
      if (!f.is_regular_file()) continue;
      EXPECT_EQ(contents(f.path()).find(credential), std::string::npos)
          << credential << " in " << f.path();
    }
  }

  // Exported and opened again: the same entries and exchanges.
  const HttpReply exported = call("ExportJournal");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // The reply is a JSON string with its quotes, and it holds the file's name without the folder.
  EXPECT_EQ(exported.body, R"("lab journal.orvj")");
  const json::Value view = call_json("ImportJournal");
  EXPECT_EQ(json::text_of(view, "name"), "lab journal.orvj");
  // The running journal must still be what it was at the export, so nothing that adds an entry may
  // be put between the two calls.
  EXPECT_EQ(view.get("journal"), call_json("GetState").get("journal"));
  EXPECT_EQ(call_json("GetArchiveExchanges", json::write(json::Array{json::Value(id)})), exchanges);
  // While an archive is open, clearing is refused. It has to be closed before the ClearJournal at
  // the end of this test can succeed.
  EXPECT_EQ(error_of(call("ClearJournal", json::write(json::Array{json::Value(id)}))),
            "Сначала закройте архив журнала");
  call_json("CloseArchive");

  // A byte changed anywhere but in the version is refused whole; another
  // version has its own text.
  const std::string archive = contents(dialog_path());
  // Offset 5 is missing from the list because it holds the version, which is tried separately
  // below. The other offsets run from the first byte to the last.
  for (size_t at : {size_t{0}, size_t{4}, size_t{20}, size_t{40}, size_t{60}, archive.size() - 1}) {
    std::string changed = archive;
    // Flipping one bit always gives a different byte. Each turn starts from a fresh copy, so a
    // single change is tested at a time.
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    put_file(dialog_path(), changed);
    const HttpReply refused = call("ImportJournal");
    EXPECT_EQ(refused.status, 400) << at;
    EXPECT_EQ(error_of(refused), kInvalid) << at;
  }
  std::string newer = archive;
  newer[5] = '\x02';
  put_file(dialog_path(), newer);
  EXPECT_EQ(error_of(call("ImportJournal")), "Версия файла .orvj не поддерживается. Проверьте обновления Fendix");

  // Clearing the journal takes the stored exchanges with it.
  const std::string newest =
      json::text_of(call_json("GetState").get("journal").as_array().front(), "id");
  // Success here also shows that none of the refused imports left an archive open, since that
  // would block clearing.
  ASSERT_EQ(call("ClearJournal", json::write(json::Array{json::Value(newest)})).status, 200);
  EXPECT_TRUE(exchange_files().empty());
}

TEST_F(ExchangeStoreProcessTest, PageServerDialogsAnswerFromTheEnvironment) {
  // Written before the first start and used by both runs, so that there is a journal to export in
  // each.
  put_file(data() / "journal.json",
           R"([{"id":"a","command":"sendProt","text":"t","level":"success","updatedAt":""}])");
  const struct {
    const char* name;
    bool scripted;
    std::string value;
    int status;
    std::string body;
  } cases[] = {
      {"not set", false, "", 400, R"({"error":"Выбор файла недоступен"})"},
      {"empty: cancelled", true, "", 200, R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.value, c.scripted);
    const HttpReply exported = call("ExportJournal");
    EXPECT_EQ(exported.status, c.status);
    EXPECT_EQ(exported.body, c.body);
    const HttpReply imported = call("ImportJournal");
    EXPECT_EQ(imported.status, c.status);
    EXPECT_EQ(imported.body, c.scripted ? "null" : c.body);
    // Both runs share one profile, so the first program must have ended before the next starts.
    // Resetting the pointer leaves TearDown nothing to stop.
    app_->signal(SIGTERM);
    ASSERT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    app_.reset();
  }
}

TEST_F(ExchangeStoreProcessTest, StartKeepsTheNewestHistoryWithin32MiB) {
  constexpr uint64_t MiB = 1024 * 1024;
  fs::create_directories(data() / "exchanges");
  json::Array journal;
  // Listed newest first. 20 MiB fits within 32, adding 15 makes 35 and goes over, and the last 5
  // would fit beside the first (25) but is dropped as well.
  for (const auto& [id, size] : {std::pair{"c", 20 * MiB}, {"b", 15 * MiB}, {"a", 5 * MiB}}) {
    json::Value entry = json::Object{};
    entry.set("fgisRequested", true);
    entry.set("id", id);
    entry.set("command", "sendProt");
    entry.set("text", "Протокол отправлен");
    entry.set("level", "success");
    // All three entries have the same time, so their place in the array is the only thing that
    // says which is newer.
    entry.set("updatedAt", "2024-03-05T14:07:09+03:00");
    journal.push_back(entry);
    // Written by a version before sealing: the request in the clear.
    const std::string head = R"([{"method":"POST","path":"/p","requestBody":"plain","responseBody":")";
    put_file(data() / "exchanges" / (crypto::sha256_hex(id) + ".json"),
             head + std::string(size - head.size() - 3, 'x') + "\"}]");
  }
  put_file(data() / "journal.json", json::write(json::Value(std::move(journal))));

  start();
  const json::Value state = call_json("GetState");
  // Dropping old history is ordinary upkeep and must not be reported to the user as a journal
  // error.
  EXPECT_EQ(state.find("journalError"), nullptr) << json::write(state.get("journalError"));
  // The walk stops at the second file: the third goes too, though it fits.
  const std::vector<fs::path> kept = exchange_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string(), crypto::sha256_hex("c") + ".json");
  // Sealed in place: its 20 MiB are more than the page's test client reads
  // back in one answer, so the file itself is looked at.
  const json::Value newest = json::parse(contents(kept[0])).value_or(json::Value());
  ASSERT_EQ(newest.size(), 1u);
  // The old file held the request as plain text. After the start that field must be gone and the
  // sealed one in its place, so keeping a file also means rewriting it.
  EXPECT_EQ(newest.as_array()[0].find("requestBody"), nullptr);
  EXPECT_TRUE(json::text_of(newest.as_array()[0], "sealedRequest").starts_with("ORVANECLIENT1."));
  for (const char* older : {"b", "a"}) {
    // Entries whose files were dropped answer with an empty list and status 200, not with an
    // error.
    EXPECT_EQ(call_json("GetExchanges", json::write(json::Array{json::Value(older)})), json::Value(json::Array{}));
  }
}

}  // namespace
}  // namespace orvane::testing
