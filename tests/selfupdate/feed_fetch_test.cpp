// The feed and its packages over real HTTPS from the fake update host: what
// is offered, every refusal's text, and that a failed download leaves nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "fakes/update_feed.h"
#include "selfupdate/feed.h"
#include "support/temp_dir.h"

namespace orvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using Fault = fakes::UpdateFeed::Fault;

// The platform most checks here run as; the feed answers it with OrvaneFendix-x86_64.deb.
const Platform kDeb{"linux-deb", "amd64"};
// 100003 bytes, with a tail that differs from the filler, so a body that loses its last bytes
// shows up in a comparison and not just in a count.
const std::string kContent = std::string(100000, 'p') + "end";

// Members are destroyed in reverse order of declaration, so the feed, which is built on *server_,
// goes before the server does. Keep feed_ declared after server_.
class FeedFetch : public ::testing::Test {
 protected:
  // The order matters: the feed needs a running server, and the client needs the certificate file
  // on disk. The unnamed ofstream is destroyed at the end of its statement, which flushes ca.pem
  // before the client is created from it.
  void SetUp() override {
    server_ = fakes::HttpServer::start({.tls = true});
    feed_.emplace(*server_, std::string(32, '\x33'));
    feed_->publish("3.1.0", "Новые справочники", kContent);
    const fs::path ca = dir_ / "ca.pem";
    std::ofstream(ca) << server_->ca_pem();
    // Proxy variables set on the machine that runs the tests are ignored, so they can't change the
    // route to the fake host.
    client_ = net::HttpClient::create({.proxy_from_environment = false, .ca_file = ca}).value();
  }

  // Runs the real check against the fake feed. The defaults give an update: 3.0.5 is older than
  // the published 3.1.0.
  Result<std::optional<Release>> check(std::string_view current = "3.0.5",
                                       const Platform& platform = kDeb) {
    // The key goes in with a space before it and a newline after it, so each test that uses this
    // helper also shows that white space around a configured key is tolerated.
    return selfupdate::check(Context::background(), client_, feed_->feed_url(),
                             " " + feed_->public_key() + "\n", current, platform);
  }
  // Gives the offered release for tests that are about the download. It uses EXPECT because ASSERT
  // returns from the function without a value, which a function returning Release can't do; on
  // failure the caller goes on with an empty Release.
  Release release() {
    auto r = check();
    EXPECT_TRUE(r && *r) << (r ? "none" : r.error().message());
    return r && *r ? **r : Release{};
  }
  // Nothing is left in the download folder.
  void expect_empty() {
    // The message names the first leftover entry. It is evaluated only when the expectation fails,
    // so the iterator is dereferenced only when the folder has something in it.
    EXPECT_TRUE(fs::is_empty(downloads_.path())) << fs::begin(fs::directory_iterator(downloads_.path()))->path();
  }

  testing::TempDir dir_{"feed-fetch"};
  // Kept apart from dir_, which holds ca.pem and so would not count as empty.
  testing::TempDir downloads_{"feed-downloads"};
  std::unique_ptr<fakes::HttpServer> server_;
  std::optional<fakes::UpdateFeed> feed_;
  std::shared_ptr<const net::HttpClient> client_;
};

TEST_F(FeedFetch, OffersANewerVersionWithThePackageOfThePlatform) {
  // The result has two layers: a false r is an error, while a true r with an empty *r means there
  // is nothing newer. Both are asserted before **r is read.
  auto r = check();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  const Release& rel = **r;
  EXPECT_EQ(rel.version, "3.1.0");
  EXPECT_EQ(rel.notes, "Новые справочники");
  EXPECT_EQ(rel.package.file, "OrvaneFendix-x86_64.deb");
  EXPECT_EQ(rel.url, server_->base_url() + "/distr/fendix/OrvaneFendix-x86_64.deb");
  EXPECT_EQ(rel.sha256(), crypto::sha256(kContent));
  auto logged = server_->requests();
  ASSERT_FALSE(logged.empty());
  // Identity asks the server to send the body without compression, so the bytes that arrive are
  // the bytes that were stored.
  EXPECT_EQ(logged.back().header("Accept-Encoding"), "identity");

  struct Case {
    Platform platform;
    std::string_view file;
  };
  // Both darwin architectures lead to the same universal file, while Windows and Linux have a file
  // for each architecture.
  const Case cases[] = {
      {{"windows", "amd64"}, "OrvaneFendix.exe"},
      {{"darwin", "arm64"}, "OrvaneFendix-macOS-Universal.zip"},
      {{"darwin", "amd64"}, "OrvaneFendix-macOS-Universal.zip"},
      {{"windows", "arm64"}, "OrvaneFendix-arm64.exe"},
      {{"linux-rpm", "arm64"}, "OrvaneFendix-aarch64.rpm"},
  };
  for (const auto& c : cases) {
    auto got = check("3.0.5", c.platform);
    ASSERT_TRUE(got && *got) << c.platform.os << "-" << c.platform.arch;
    EXPECT_EQ((*got)->package.file, c.file);
  }
  // A known system with an unknown architecture and an unknown system with a known architecture
  // are both errors, not an empty "no update". The universal macOS file does not stretch to "386".
  for (const Platform& p : {Platform{"darwin", "386"}, Platform{"linux-snap", "amd64"}}) {
    auto got = check("3.0.5", p);
    ASSERT_FALSE(got) << p.os << "-" << p.arch;
    EXPECT_EQ(got.error().message(), "Обновление Fendix для этой платформы недоступно");
  }
}

TEST_F(FeedFetch, EqualOrOlderIsNoUpdate) {
  // Equal, higher patch, higher major and higher minor. 3.10.0 counts as newer than the published
  // 3.1.0 because its second part is 10, not 1.
  for (std::string_view current : {"3.1.0", "3.1.1", "4.0.0", "3.10.0"}) {
    auto r = check(current);
    ASSERT_TRUE(r) << current << ": " << r.error().message();
    EXPECT_FALSE(*r) << current;
  }
  // Parts compare as numbers: 10 is above 9, so 1.10.0 is offered to 1.9.9. Compared as text,
  // "1.10.0" would sort before "1.9.9" and the update would be missed.
  feed_->publish("1.10.0", "", kContent);
  auto r = check("1.9.9");
  ASSERT_TRUE(r && *r);
}

TEST_F(FeedFetch, RefusalsOfTheCheck) {
  struct Case {
    Fault fault;
    std::string current;
    std::string key;
    std::string text;
  };
  const std::string good_key = feed_->public_key();
  // The first four rows break the server's answer and keep the arguments good; the last four keep
  // the answer good and break one argument. 03.0.5 has a leading zero and 3.0 has two parts, so
  // neither is a version. A damaged key has a text of its own here, while verify_feed reports it
  // as an unconfirmed signature.
  const Case cases[] = {
      {Fault::redirect, "3.0.5", good_key,
       "Сервер обновлений Fendix вернул перенаправление. Требуется прямой HTTPS-адрес"},
      {Fault::not_found, "3.0.5", good_key, "Описание обновления Fendix пока недоступно (HTTP 404)"},
      {Fault::oversized, "3.0.5", good_key, "Описание обновления Fendix превышает допустимый размер"},
      {Fault::wrong_signature, "3.0.5", good_key, "Подпись описания обновления Fendix не подтверждена"},
      {Fault::none, "03.0.5", good_key, "Некорректная текущая версия Fendix"},
      {Fault::none, "3.0", good_key, "Некорректная текущая версия Fendix"},
      {Fault::none, "3.0.5", good_key.substr(4), "Некорректный публичный ключ обновлений Fendix"},
      {Fault::none, "3.0.5", "", "Некорректный публичный ключ обновлений Fendix"},
  };
  for (const auto& c : cases) {
    feed_->set_fault(c.fault);
    // Calls the function directly, since the fixture's helper would put the good key in place of
    // the one from the row.
    auto r = selfupdate::check(Context::background(), client_, feed_->feed_url(), c.key, c.current,
                               kDeb);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The last row already leaves no fault, but the 503 below must be the only thing wrong whatever
  // the order of the rows.
  feed_->set_fault(Fault::none);
  server_->fault("GET", std::string(fakes::UpdateFeed::kFeedPath), {.status = 503, .times = 1});
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Не удалось получить описание обновления Fendix (HTTP 503)");
  // The status is also kept as data, so a caller can tell a 503 from other failures without
  // parsing the text.
  ASSERT_TRUE(r.error().http());
  EXPECT_EQ(r.error().http()->status, 503);

  // A host nobody trusts is a transport failure.
  auto untrusting = net::HttpClient::create({.proxy_from_environment = false}).value();
  auto t = selfupdate::check(Context::background(), untrusting, feed_->feed_url(),
                             feed_->public_key(), "3.0.5", kDeb);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "Не удалось загрузить описание обновления Fendix по HTTPS");
}

TEST_F(FeedFetch, DownloadsIntoAPrivateFolder) {
  const Release rel = release();
  auto path = download(Context::background(), client_, rel, downloads_.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->filename(), "OrvaneFendix-x86_64.deb");
  // The file lies one level down, in a folder made for this download, and not directly in the
  // folder the caller gave.
  EXPECT_EQ(path->parent_path().parent_path(), downloads_.path());
  EXPECT_TRUE(path->parent_path().filename().string().starts_with("fendix-update-"));
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kContent);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may read and write
  // the package, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FeedFetch, AFailedDownloadLeavesNothing) {
  // Taken before a fault is set, so the signed size and digest describe kContent throughout and
  // the failures below belong to the download, not to the check.
  const Release rel = release();
  const std::string size_text = "Размер пакета обновления Fendix не совпадает с подписанным описанием";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::string pkg = "/distr/fendix/OrvaneFendix-x86_64.deb";
  // The rows that use the feed's own package faults stand before the first one that routes the
  // same path to a handler of its own.
  const Case cases[] = {
      {"one byte longer", [&] { feed_->set_fault(Fault::longer_package); }, size_text},
      {"wrong digest", [&] { feed_->set_fault(Fault::wrong_digest); },
       "Контрольная сумма пакета обновления Fendix не совпадает с подписанным описанием"},
      {"one byte longer, unannounced",
       [&] {
         // With no length given to begin(), nothing in the headers warns the client, which has to
         // count what arrives: 100004 bytes against the signed 100003. The digest would be wrong
         // as well, yet the size is what gets reported.
         server_->route("GET", pkg, [&](fakes::HttpExchange& ex) {
           ex.begin(200, {}, std::nullopt);
           ex.write(kContent + "x");
           ex.end();
         });
       },
       size_text},
      {"shorter, unannounced",
       [&] {
         server_->route("GET", pkg, [&](fakes::HttpExchange& ex) {
           ex.begin(200, {}, std::nullopt);
           // Drops the first byte and ends the body normally, so 100002 bytes arrive. A clean but
           // short end is a wrong size, not a broken transfer.
           ex.write(kContent.substr(1));
           ex.end();
         });
       },
       size_text},
      {"dropped half way",
       [&] {
         server_->route("GET", pkg, [&](fakes::HttpExchange& ex) {
           // Announces 100003 bytes, sends 5000 and cuts the connection. This gets the text for an
           // interrupted transfer and not the one for a wrong size.
           ex.begin(200, {}, kContent.size());
           ex.write(kContent.substr(0, 5000));
           ex.drop();
         });
       },
       "Загрузка обновления Fendix прервалась до получения полного файла"},
      {"gone", [&] { server_->fault("GET", pkg, {.status = 404}); },
       "Не удалось получить пакет обновления Fendix (HTTP 404)"},
      {"redirected", [&] { server_->fault("GET", pkg, {.status = 301}); },
       "Сервер обновлений Fendix вернул перенаправление. Требуется прямой HTTPS-адрес"},
  };
  for (const auto& c : cases) {
    // Faults are reset before each row arranges its own, so one row's fault does not answer for
    // the next.
    feed_->set_fault(Fault::none);
    server_->clear_faults();
    c.arrange();
    auto path = download(Context::background(), client_, rel, downloads_.path());
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().message(), c.text) << c.name;
    // Checked inside the loop, so a leftover is found right after the row that caused it. The
    // temporary folder of the download must be gone too, not just the file.
    expect_empty();
  }

  Release unsigned_release = rel;
  // The version, package and digest stay filled in; a missing url alone makes the release count as
  // unconfirmed.
  unsigned_release.url.clear();
  auto r = download(Context::background(), client_, unsigned_release, downloads_.path());
  EXPECT_EQ(r.error().message(), "Пакет обновления Fendix не подтверждён");
  // An empty folder name is refused with its own text and does not fall back to some default
  // place.
  r = download(Context::background(), client_, rel, "");
  EXPECT_EQ(r.error().message(), "Не указан каталог для пакета обновления Fendix");
}

TEST_F(FeedFetch, CancellingASlowDownloadEndsAtOnceAndStaysRecognisable) {
  const Release rel = release();
  feed_->set_fault(Fault::slow_package);
  auto [ctx, cancel] = Context::background().with_cancel();
  // The download blocks this thread, so the cancel has to come from another. The jthread joins
  // when the test ends, and it holds its own copy of cancel.
  std::jthread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel();
  });
  auto path = download(ctx, client_, rel, downloads_.path());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "Загрузка обновления Fendix отменена");
  // The code is checked beside the text because callers need it to tell a cancelled download from
  // a failed one.
  EXPECT_TRUE(path.error().is(errc::cancelled));
  expect_empty();

  // The same slow package, now ended by the clock. Running out of time has its own text and code,
  // so it is not mistaken for a cancel.
  auto [short_ctx, cancel_short] = Context::background().with_timeout(std::chrono::milliseconds(1500));
  path = download(short_ctx, client_, rel, downloads_.path());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "Истекло время ожидания обновления Fendix");
  EXPECT_TRUE(path.error().is(errc::deadline));
  expect_empty();
}

}  // namespace
}  // namespace orvane::selfupdate
