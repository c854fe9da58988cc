// The Desktop's exchange store and journal archive through the page's
// methods: exchanges stored with the journal and gone with it, the journal
// exported through the save dialog and opened read-only through the open
// dialog.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "fendix/desktop/desktop.h"
#include "fendix/desktop/internal/proxy_settings.h"
#include "fendix/exchanges/exchange_store.h"
#include "platform/data_protection.h"
#include "platform/secret_store.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using orvane::testing::put_file;

// An exchange with its request body in the clear, as it is before the store seals it.
json::Value plain_exchange(std::string body) {
  json::Value v = json::Object{};
  v.set("method", "POST");
  v.set("path", "/api/v1/rpi/common/protocols");
  v.set("status", 200);
  v.set("requestBody", std::move(body));
  v.set("responseBody", R"({"id":"320001"})");
  return v;
}

// The journal entry made from this event gets an id of operation and protocol joined by a colon:
// "op" and 9001 give "op:9001", the form the tests pass to the methods.
Event item_result(std::string operation, int64_t protocol, std::vector<json::Value> exchanges) {
  Event e;
  e.server = "https://lab.example";
  e.lab = "Лаборатория";
  e.command = "sendProt";
  e.operation_id = std::move(operation);
  e.protocol_id = protocol;
  e.text = "Протокол отправлен";
  e.level = EventLevel::success;
  e.exchanges = std::move(exchanges);
  return e;
}

// Runs a whole Desktop on a temporary profile and calls it through its service methods. A test may
// call close() and then open() to act out a restart: the folder, the key pair and the secret store
// belong to the fixture and carry over.
class DesktopExchangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as in later tests of the same
    // process, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::string pk(crypto_box_PUBLICKEYBYTES, '\0');
    secret_key_.assign(crypto_box_SECRETKEYBYTES, '\0');
    crypto_box_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                       reinterpret_cast<unsigned char*>(secret_key_.data()));
    // The Desktop is given only the public half. The secret half stays with the test, which uses
    // it to open what was sealed.
    support_key_ = base64url_encode(pk);
    open();
  }
  void TearDown() override { close(); }

  void open() {
    DesktopOptions options;
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    options.bridge_address = "127.0.0.1:0";
    options.support_key = support_key_;
    options.secrets = secrets_;
    auto d = Desktop::create(root().string(), "3.0.5", std::move(options));
    ASSERT_TRUE(d) << d.error().message();
    desktop_ = *d;
    // The callbacks read the answers when they are called, so a test sets save_answer_ or
    // open_answer_ just before the method that shows the dialog. They capture the fixture, which
    // therefore has to outlive the Desktop.
    desktop_->set_journal_dialogs({
        .save = [this](const std::string& suggested) -> Result<std::string> {
          suggested_ = suggested;
          return save_answer_;
        },
        .open = [this]() -> Result<std::string> { return open_answer_; },
    });
    // Taken again on each open(), because the methods of the previous service belong to a Desktop
    // that has been closed.
    service_ = desktop_->service();
  }
  void close() {
    if (desktop_) desktop_->close();
    desktop_.reset();
  }

  fs::path root() const { return dir_ / "profile"; }
  fs::path exchanges_folder() const { return root() / "exchanges"; }

  // Looks the method up by name and passes its arguments as one JSON array. An unknown name fails
  // the test but still returns an error, so the caller has a result to handle.
  Result<json::Value> call(std::string_view method, json::Array args = {}) {
    for (const auto& [name, fn] : service_.methods) {
      if (name == method) return fn(Context::background(), json::Value(std::move(args)));
    }
    ADD_FAILURE() << "no method " << method;
    return fail("no method");
  }
  // An empty string means the call succeeded, so comparing with "" is a check for success.
  std::string error_of(std::string_view method, json::Array args = {}) {
    auto r = call(method, std::move(args));
    return r ? "" : r.error().message();
  }
  // The journal lists its newest entry first. An empty journal gives "".
  std::string newest_id() {
    const json::Value journal = call("GetState").value().get("journal");
    return journal.as_array().empty() ? "" : json::text_of(journal.as_array()[0], "id");
  }
  size_t stored_files() {
    size_t n = 0;
    // With an error code the iterator does not throw on a missing folder but is already at its
    // end, so the count is 0.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(exchanges_folder(), ec)) {
      if (is_exchange_name(f.path().filename().string())) ++n;
    }
    return n;
  }

  // Declared first because secrets_ is built from it, and because members are destroyed in reverse
  // order, which removes the folder last.
  const orvane::testing::TempDir dir_{"desktop-exchanges"};
  std::string support_key_, secret_key_;
  std::shared_ptr<platform::SecretStore> secrets_ = std::make_shared<platform::FileSecretStore>(
      dir_ / "store" / "credentials",
      platform::DataProtector(platform::ProtectionScope::user, dir_ / "store" / "user.key"),
      proxy_credential_prefix());
  std::shared_ptr<Desktop> desktop_;
  ui::ServiceObject service_;
  std::string suggested_;
  // An empty answer stands for a dialog the user cancelled.
  Result<std::string> save_answer_ = std::string();
  Result<std::string> open_answer_ = std::string();
};

TEST_F(DesktopExchangesTest, ExchangesAreStoredSealedWithTheirEntryAndGoWithTheJournal) {
  desktop_->record_bridge_event(item_result("op", 9001, {plain_exchange(R"({"n":"А-1"})")}));
  desktop_->record_bridge_event(item_result("op", 9002, {}));

  auto stored = call("GetExchanges", {"op:9001"});
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  const json::Value& e = stored->as_array()[0];
  EXPECT_EQ(e.find("requestBody"), nullptr);
  EXPECT_EQ(json::text_of(e, "responseBody"), R"({"id":"320001"})");
  auto opened = open_support_request(json::text_of(e, "sealedRequest"), secret_key_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::text_of(json::parse(*opened).value(), "requestBody"), R"({"n":"А-1"})");
  // Two entries but one file: an entry without exchanges stores nothing.
  EXPECT_EQ(stored_files(), 1u);

  // An entry without exchanges gives an empty list, whereas an id the journal does not hold is an
  // error.
  EXPECT_EQ(call("GetExchanges", {"op:9002"}).value(), json::Value(json::Array{}));
  for (const char* unknown : {"", "op:9003"}) {
    EXPECT_EQ(error_of("GetExchanges", {unknown}), "Запись больше не доступна в журнале");
  }

  // A stale confirmation deletes nothing; the current one deletes every
  // stored file, and the journal starts afresh.
  EXPECT_EQ(error_of("ClearJournal", {"op:9001"}),
            "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз");
  EXPECT_EQ(stored_files(), 1u);
  // No journal entry refers to this file, so clearing has to go by the folder and not only by the
  // entries.
  put_file(exchanges_folder() / exchange_name("from an earlier run"), "[]");
  ASSERT_EQ(error_of("ClearJournal", {"op:9002"}), "");
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_EQ(newest_id(), "");
}

TEST_F(DesktopExchangesTest, StartSealsFilesOfEarlierVersions) {
  desktop_->record_bridge_event(item_result("op", 9001, {plain_exchange("{}")}));
  // The file is replaced while no Desktop is running, so sealing it is left to the next start.
  close();
  const fs::path file = exchanges_folder() / exchange_name("op:9001");
  put_file(file, "[" + json::write(plain_exchange("earlier")) + "]\n");
  open();
  // The file itself is read before GetExchanges is called, so sealing only on the way to the page
  // would not pass.
  EXPECT_EQ(contents(file).find("requestBody"), std::string::npos) << contents(file);
  const json::Value stored = call("GetExchanges", {"op:9001"}).value();
  EXPECT_EQ(json::text_of(json::parse(open_support_request(json::text_of(stored.as_array()[0],
                                                                          "sealedRequest"),
                                                           secret_key_)
                                          .value())
                              .value(),
                          "requestBody"),
            "earlier");
  EXPECT_EQ(call("GetState").value().find("journalError"), nullptr);
}

TEST_F(DesktopExchangesTest, ExportedJournalOpensReadOnlyWithItsExchanges) {
  // The name lacks .orvj, so the export below has to add it. It is set before the empty journal is
  // tried, so a cancelled dialog cannot explain that result.
  save_answer_ = (dir_ / "report.txt").string();
  EXPECT_EQ(error_of("ExportJournal"), "Журнал пока пуст");

  desktop_->record_bridge_event(item_result("op", 9001, {plain_exchange("{}"), plain_exchange("{}")}));
  desktop_->record_bridge_event(item_result("op", 9002, {}));
  // The name offered is the date and time of the export.
  auto exported = call("ExportJournal");
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_TRUE(fs::path(suggested_).filename().string().starts_with("Orvane-Fendix-")) << suggested_;
  // The prefix takes 14 characters and the extension 5, which leaves 19 of the 38 for the date and
  // time.
  EXPECT_TRUE(suggested_.ends_with(".orvj") && suggested_.size() == 38) << suggested_;
  EXPECT_EQ(exported->as_string(), "report.txt.orvj");
  EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
  // The owner alone may read and write the archive; group and others get no access.
  EXPECT_EQ(fs::status(dir_ / "report.txt.orvj").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& f : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(f.path().filename().string().ends_with(".tmp")) << f.path();
  }

  // The added extension must not replace what the dialog never asked about;
  // a name the user typed with it is the user's choice.
  EXPECT_EQ(error_of("ExportJournal"),
            "Файл с расширением .orvj уже существует или недоступен. Выберите другое имя");
  // The extension is recognised in any case: .ORVJ is kept, no second extension is added, and the
  // existing file is replaced.
  save_answer_ = (dir_ / "report.txt.ORVJ").string();
  put_file(*save_answer_, "old");
  EXPECT_EQ(call("ExportJournal").value(), json::Value("report.txt.ORVJ"));
  EXPECT_NE(contents(*save_answer_), "old");

  open_answer_ = (dir_ / "report.txt.orvj").string();
  auto view = call("ImportJournal");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(json::text_of(*view, "name"), "report.txt.orvj");
  EXPECT_EQ(view->get("journal"), call("GetState").value().get("journal"));
  EXPECT_EQ(call("GetArchiveExchanges", {"op:9001"}).value(),
            call("GetExchanges", {"op:9001"}).value());
  EXPECT_EQ(call("GetArchiveExchanges", {"op:9002"}).value(), json::Value(json::Array{}));
  EXPECT_EQ(error_of("GetArchiveExchanges", {"op:9003"}), "Запись недоступна в открытом архиве");

  // The live journal goes on apart from the open archive, and cannot be
  // cleared under it.
  desktop_->record_bridge_event(item_result("op2", 1, {}));
  // The current newest id is passed, so the refusal comes from the open archive and not from a
  // stale confirmation.
  EXPECT_EQ(error_of("ClearJournal", {newest_id()}), "Сначала закройте архив журнала");
  ASSERT_TRUE(call("CloseArchive"));
  EXPECT_EQ(error_of("GetArchiveExchanges", {"op:9001"}), "Запись недоступна в открытом архиве");
  EXPECT_EQ(error_of("ClearJournal", {newest_id()}), "");
}

TEST_F(DesktopExchangesTest, DialogsThatAreCancelledOrMissingChangeNothing) {
  desktop_->record_bridge_event(item_result("op", 9001, {}));
  // Cancelling is not an error: export answers with an empty string and import with null.
  EXPECT_EQ(call("ExportJournal").value(), json::Value(""));
  EXPECT_EQ(call("ImportJournal").value(), json::Value());

  const fs::path bad = dir_ / "bad.orvj";
  // The length 6 is given because the literal contains a zero byte, where a plain string
  // constructor would stop. The second case is an empty file.
  for (const std::string& data : {std::string("ORVJ\0\x01", 6) + std::string(100, 'x'), std::string()}) {
    put_file(bad, data);
    open_answer_ = bad.string();
    EXPECT_EQ(error_of("ImportJournal"), "Файл повреждён или не является журналом Orvane Fendix");
  }
  open_answer_ = dir_.path().string();  // a folder
  EXPECT_EQ(error_of("ImportJournal"), "Файл повреждён или не является журналом Orvane Fendix");
  open_answer_ = (dir_ / "missing.orvj").string();
  EXPECT_EQ(error_of("ImportJournal"), "Файл повреждён или не является журналом Orvane Fendix");

  // Without callbacks both methods report an error, unlike a cancelled dialog.
  desktop_->set_journal_dialogs({});
  EXPECT_EQ(error_of("ExportJournal"), "Выбор файла недоступен");
  EXPECT_EQ(error_of("ImportJournal"), "Выбор файла недоступен");
  // The failed imports opened nothing.
  EXPECT_EQ(error_of("ClearJournal", {"op:9001"}), "");
}

TEST_F(DesktopExchangesTest, AnInstallationGivenItsOwnArchiveKeyReadsOnlyItsOwnArchives) {
  desktop_->record_bridge_event(item_result("op", 9001, {plain_exchange("{}")}));
  save_answer_ = (dir_ / "common.orvj").string();
  ASSERT_TRUE(call("ExportJournal"));
  close();

  constexpr std::string_view kRef = "ARCHIVEKEYREF23456ABCDEFGH";
  ASSERT_TRUE(secrets_->put(kRef, std::string(64, '7')));
  // The settings hold only the reference; the key itself is in the secret store. Both are put in
  // place while the Desktop is closed, so the next start finds them.
  put_file(root() / "settings.json", R"({"archiveKeyRef":")" + std::string(kRef) + R"("})");
  open();
  open_answer_ = (dir_ / "common.orvj").string();
  EXPECT_EQ(error_of("ImportJournal"), "Файл повреждён или не является журналом Orvane Fendix");
  // One path serves both dialogs, so the import reads back the archive just exported with the
  // installation's own key.
  save_answer_ = open_answer_ = (dir_ / "own.orvj").string();
  ASSERT_TRUE(call("ExportJournal"));
  EXPECT_TRUE(call("ImportJournal"));
  // Saving what the page edits keeps the reference, and the key never
  // reaches the page or the file.
  ASSERT_TRUE(call("SaveSettings", {call("GetState").value().get("settings")}));
  EXPECT_NE(contents(root() / "settings.json").find(kRef), std::string::npos);
  EXPECT_EQ(contents(root() / "settings.json").find(std::string(64, '7')), std::string::npos);
  EXPECT_EQ(json::write(call("GetState").value()).find(kRef), std::string::npos);

  // Its key gone from the store, it opens nothing rather than falling back.
  ASSERT_TRUE(secrets_->remove(kRef));
  // open_answer_ still names own.orvj, which opened a moment ago, so the missing key is what makes
  // this import fail.
  EXPECT_FALSE(call("ImportJournal"));
}

}  // namespace
}  // namespace orvane::fendix
