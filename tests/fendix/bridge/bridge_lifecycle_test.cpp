/*
 * Runs a bridge through creation, start, use, close and restart, and compares what it reports with
 * exact texts and counts. Most tests build a config on a loopback address with port 0, pass it to
 * Bridge::create, call start and then read the real address back from status, since the port is
 * known only then. Page clients connect to that address over real sockets, so counts that depend
 * on another thread are polled with eventually, while results promised by a returning call are
 * checked directly. Expected error texts are compared word for word, so rewording a message in the
 * bridge means changing it here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/ids.h"
#include "fendix/bridge/bridge.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "support/bridge_test_client.h"
#include "support/result_matchers.h"

namespace orvane::fendix {
namespace {

using testing::eventually;
using ::orvane::testing::IsOk;
using testing::loopback_config;
using testing::Page;
using testing::Received;

// Start is only asked to accept this as an extra root; no test here opens a connection that
// depends on it.
constexpr char kTestRoot[] = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASWgAwIBAgIUWiau56DG3FGTmHuMOTP6DcugGowwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJdGVzdCByb290MCAXDTI2MTIxNTAyNTIzOVoYDzIxMjYxMTIx
MDI1MjM5WjAUMRIwEAYDVQQDDAl0ZXN0IHJvb3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASzY/hv8ajhxOpNQrRo6eGoqwmOcsVNu/UjcLTxOhHe+ANmaW8ZiEVs
EahBPKg4EQQ7dLXi4tOmdiOvAG8VAR4Fo1MwUTAdBgNVHQ4EFgQUP30Zg+hI+Vxb
EQoQf+f22gwmJ0kwHwYDVR0jBBgwFoAUP30Zg+hI+VxbEQoQf+f22gwmJ0kwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiB2rt/RPnWB48HcIwcgA4Mz
cmoIGWNEaHvfyLxHnyR8XgIgCh0KTgOFE74aRbXMPwtwlZKJELjqLHnfMuWP6v1v
ijg=
-----END CERTIFICATE-----
)";

// Success becomes an empty string, so one EXPECT_EQ covers both outcomes and a failure prints the
// actual message.
std::string error_text(const Result<void>& r) { return r ? "" : r.error().message(); }

// A file under a fresh folder of the test's own.
std::filesystem::path scratch_file(const std::string& name, std::string_view content) {
  // The random id keeps repeated or parallel runs from sharing a folder, even when they use the
  // same file name.
  const auto dir = std::filesystem::temp_directory_path() / ("bridge-test-" + random_id());
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  // Binary mode writes the bytes without newline translation. The stream is a temporary that
  // closes at the end of this statement, so the content is on disk before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Comparing the serialized text pins the key order as well as the values. The bridge is never
// started, so the address shown is the configured default, and the app version set here does not
// appear in the output.
TEST(BridgeStatus, WithoutARunNothingIsCountedAndConnectionsIsAnEmptyList) {
  BridgeConfig config;
  config.app_version = "3.0.5";
  auto bridge = Bridge::create(config);
  const BridgeStatus status = bridge->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.browsers, 0);
  EXPECT_EQ(json::write(status.to_json()),
            R"({"minimumServer9":"9.0.1033","minimumServer10":"10.0.0033","running":false,)"
            R"("address":"127.0.0.1:1980","browsers":0,"activeJobs":0,"authorizing":false,)"
            R"("connections":[]})");
}

TEST(BridgeStatus, OptionalKeysAppearOnlyWhenSet) {
  // Designated initializers must follow the order in which the fields are declared. The empty
  // minimum version has no key in the first comparison; once it is set below, the key appears.
  ConnectionStatus connection{.server_version = "10.0.0040",
                              .minimum_fendix_version = "",
                              .session_id = "S",
                              .server = "https://lab.example",
                              .id = "7",
                              .name = "Лаборатория",
                              .number = "RA.RU.1"};
  EXPECT_EQ(json::write(connection.to_json()),
            R"({"serverVersion":"10.0.0040","sessionId":"S","server":"https://lab.example",)"
            R"("id":"7","name":"Лаборатория","number":"RA.RU.1"})");
  connection.minimum_fendix_version = "3.0.1";
  EXPECT_EQ(connection.to_json().get("minimumFendixVersion"), json::Value("3.0.1"));

  BridgeStatus status;
  status.authorization_error = "нет доступа";
  status.connections = {connection};
  const json::Value v = status.to_json();
  EXPECT_EQ(v.get("authorizationError"), json::Value("нет доступа"));
  EXPECT_EQ(v.get("connections").size(), 1u);
}

TEST(BridgeStart, RefusesWhatItCannotServeSafely) {
  // This file exists and can be read but holds no PEM block, which separates the "no certificates"
  // error from the "cannot read" error of the path with ".missing" added.
  const std::string no_pem = scratch_file("roots.pem", "no certificates here\n").string();
  // Each row spoils one setting and leaves the others usable, so the message shows which check
  // refused it. An empty string means the setting is not used, and port 0 asks the system for a
  // free port.
  const struct {
    const char* name;
    std::string address;
    std::string fgis_base;
    std::string ca_file;
    std::string proxy;
    const char* error;
  } cases[] = {
      {"all interfaces", "0.0.0.0:0", "", "", "", "локальный мост должен слушать только петлевой адрес"},
      {"a LAN address", "192.168.1.10:0", "", "", "", "локальный мост должен слушать только петлевой адрес"},
      {"a host name", "bridge.example:0", "", "", "", "локальный мост должен слушать только петлевой адрес"},
      {"no host", ":0", "", "", "", "локальный мост должен слушать только петлевой адрес"},
      {"no port", "127.0.0.1", "", "", "", "локальный мост должен слушать только петлевой адрес"},
      {"FGIS over plain http", "127.0.0.1:0", "http://fgis.example/", "", "", "некорректный адрес сервера ФГИС"},
      {"FGIS with a query", "127.0.0.1:0", "https://fgis.example/?a=1", "", "", "некорректный адрес сервера ФГИС"},
      {"FGIS with a user", "127.0.0.1:0", "https://u@fgis.example/", "", "", "некорректный адрес сервера ФГИС"},
      {"missing CA file", "127.0.0.1:0", "", no_pem + ".missing", "", "не удалось прочитать файл доверенных сертификатов"},
      {"CA file without certificates", "127.0.0.1:0", "", no_pem, "", "файл доверенных сертификатов не содержит сертификатов PEM"},
      {"proxy with a path", "127.0.0.1:0", "", "", "http://proxy.example:3128/x", "некорректный адрес прокси"},
      {"proxy of another kind", "127.0.0.1:0", "", "", "ftp://proxy.example:21", "укажите HTTP, HTTPS или SOCKS5 прокси"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeConfig config = loopback_config();
    config.address = c.address;
    config.fgis_base = c.fgis_base;
    config.ca_file = c.ca_file;
    config.proxy = c.proxy;
    // Creation accepts even a bad config; the refusal comes from start, and the bridge must still
    // report that it is not running.
    auto bridge = Bridge::create(config);
    EXPECT_EQ(error_text(bridge->start()), c.error);
    EXPECT_FALSE(bridge->status().running);
  }
}

TEST(BridgeStart, ServesLoopbackNamesAndUsableSettings) {
  const std::string roots = scratch_file("roots.pem", kTestRoot).string();
  // These rows mark the accepted side of the same checks. Plain http is allowed for an FGIS
  // address on loopback, for instance, while the refusal table rejects it for fgis.example.
  const struct {
    const char* name;
    std::string address;
    std::string fgis_base;
    std::string ca_file;
    std::string proxy;
  } cases[] = {
      {"localhost in any case", "LocalHost:0", "", "", ""},
      {"another loopback address", "127.0.0.2:0", "", "", ""},
      {"FGIS over http on loopback", "127.0.0.1:0", "http://127.0.0.1:8080/fgis", "", ""},
      {"FGIS under a folder", "127.0.0.1:0", "https://fgis.example/base/", "", ""},
      {"extra roots", "127.0.0.1:0", "", roots, ""},
      {"SOCKS proxy with credentials", "127.0.0.1:0", "", "", "socks5://u:p@proxy.example:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeConfig config = loopback_config();
    config.address = c.address;
    config.fgis_base = c.fgis_base;
    config.ca_file = c.ca_file;
    config.proxy = c.proxy;
    auto bridge = Bridge::create(config);
    ASSERT_EQ(error_text(bridge->start()), "");
    const BridgeStatus status = bridge->status();
    EXPECT_TRUE(status.running);
    // The status gives the numeric address even when the config named a host, so "LocalHost:0"
    // must also come back starting with "127.0.0.".
    EXPECT_TRUE(status.address.starts_with("127.0.0.")) << status.address;
    EXPECT_FALSE(status.address.ends_with(":0")) << status.address;
    EXPECT_NE(Page::open(status.address), nullptr);
  }
}

TEST(BridgeStart, TheFgisAddressAndTrustedRootsAreCheckedAtStart) {
  const std::string missing = scratch_file("roots.pem", kTestRoot).string() + ".missing";
  BridgeConfig plain_base = loopback_config();
  plain_base.fgis_base = "http://fgis.example/";
  // All three bridges are created before any is started, so a bad setting has to survive creation
  // and surface in start, and one bridge's failure must not affect the next.
  auto bad_base = Bridge::create(plain_base);
  BridgeConfig own_base = loopback_config();
  own_base.fgis_base = "https://fgis.example/";
  auto kept_base = Bridge::create(own_base);
  BridgeConfig missing_roots = loopback_config();
  missing_roots.ca_file = missing;
  auto bad_roots = Bridge::create(missing_roots);

  EXPECT_EQ(error_text(bad_base->start()), "некорректный адрес сервера ФГИС");
  EXPECT_EQ(error_text(kept_base->start()), "");
  EXPECT_EQ(error_text(bad_roots->start()), "не удалось прочитать файл доверенных сертификатов");
}

TEST(BridgeStart, PortInUseIsTheSystemsError) {
  auto first = Bridge::create(loopback_config());
  ASSERT_THAT(first->start(), IsOk());
  BridgeConfig config = loopback_config();
  // The first bridge's status holds the port it really got, so the second asks for one that is
  // certainly taken. The first must stay alive until the end of the test to keep it.
  config.address = first->status().address;
  auto second = Bridge::create(config);
  const auto started = second->start();
  ASSERT_FALSE(started);
  // The rest of the text comes from the system and varies by platform, so only the address is
  // looked for.
  EXPECT_NE(started.error().message().find(config.address), std::string::npos)
      << started.error().message();
}

// Records every reported status.
struct ChangeLog {
  // Guards seen, because reports can arrive on a bridge thread while the test thread is reading.
  std::mutex mu;
  std::vector<BridgeStatus> seen;
  // The returned function keeps a pointer to this log, so the log must outlive the bridge. The
  // test declares it first, which makes it the last to be destroyed.
  std::function<void(const BridgeStatus&)> callback() {
    return [this](const BridgeStatus& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
    };
  }
  // Returns a copy, so the caller can inspect it without the lock while further reports come in.
  std::vector<BridgeStatus> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(BridgeLifecycle, BrowsersAreCountedWhileConnectedAndEveryChangeIsReported) {
  ChangeLog log;
  BridgeConfig config = loopback_config();
  config.on_change = log.callback();
  auto bridge = Bridge::create(config);
  ASSERT_THAT(bridge->start(), IsOk());
  const std::string address = bridge->status().address;
  // Checked without polling: the report of the start must have been delivered by the time start
  // returns.
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_TRUE(log.snapshot().back().running);

  auto a = Page::open(address);
  auto b = Page::open(address);
  auto c = Page::open(address);
  ASSERT_TRUE(a && b && c);
  // The count in the status and the report carrying it are awaited separately, since one may
  // become visible before the other.
  EXPECT_TRUE(eventually([&] { return bridge->status().browsers == 3; }));
  EXPECT_TRUE(eventually([&] { return log.snapshot().back().browsers == 3; }));

  // One page leaves by drop and the other two by destruction; each departure must lower the count.
  b->drop();
  EXPECT_TRUE(eventually([&] { return bridge->status().browsers == 2; }));
  a.reset();
  c.reset();
  EXPECT_TRUE(eventually([&] { return bridge->status().browsers == 0; }));
  EXPECT_TRUE(eventually([&] { return log.snapshot().back().browsers == 0; }));

  ASSERT_THAT(bridge->close(), IsOk());
  const auto seen = log.snapshot();
  EXPECT_FALSE(seen.back().running);
  // After the stop the address is the configured one again, with port 0 instead of the port that
  // was bound.
  EXPECT_EQ(seen.back().address, "127.0.0.1:0");
  // One report for the start, one per arrival and departure, one for the stop.
  EXPECT_EQ(seen.size(), 1u + 3u + 3u + 1u);
}

TEST(BridgeLifecycle, CloseDropsEveryPageAndTheBridgeCanStartAgain) {
  auto bridge = Bridge::create(loopback_config());
  ASSERT_THAT(bridge->start(), IsOk());
  const std::string address = bridge->status().address;
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(Page::open(address));
  ASSERT_TRUE(eventually([&] { return bridge->status().browsers == 3; }));

  ASSERT_THAT(bridge->close(), IsOk());
  const BridgeStatus closed = bridge->status();
  EXPECT_FALSE(closed.running);
  EXPECT_EQ(closed.browsers, 0);
  // The pages did nothing to disconnect, so the end they receive comes from the bridge closing.
  for (auto& page : pages) EXPECT_EQ(page->receive().kind, Received::Kind::ended);
  EXPECT_FALSE(testing::accepts_connections(address));
  // Closing a stopped bridge succeeds and has no effect that the following start would notice.
  EXPECT_THAT(bridge->close(), IsOk());

  ASSERT_THAT(bridge->start(), IsOk());
  // The address is read again because port 0 may yield a different port on the second start.
  auto again = Page::open(bridge->status().address);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->send(R"({"cmd":"getStatus"})"));
  EXPECT_EQ(again->receive_json().get("cmd"), json::Value("changeStatus"));
  EXPECT_THAT(bridge->start(), IsOk()) << "a second start of a running bridge changes nothing";
}

TEST(BridgeLifecycle, FiftyPagesAtOnceAreServedAndCounted) {
  auto bridge = Bridge::create(loopback_config());
  ASSERT_THAT(bridge->start(), IsOk());
  const std::string address = bridge->status().address;
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < 50; ++i) {
    pages.push_back(Page::open(address));
    ASSERT_NE(pages.back(), nullptr);
  }
  EXPECT_TRUE(eventually([&] { return bridge->status().browsers == 50; }));
  // All fifty requests are sent before any answer is read, so the bridge has to handle many open
  // pages without waiting for one to read its reply.
  for (auto& page : pages) ASSERT_TRUE(page->send(R"({"cmd":"getStatus"})"));
  for (auto& page : pages) EXPECT_EQ(page->receive_json().get("cmd"), json::Value("changeStatus"));
}

// A command that waits, as one waiting for FGIS does, until its token ends,
// and then takes a while to wind down.
class BridgeWithWaitingCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cast is unchecked and relies on Bridge::create returning a BridgeImpl; it is needed to
    // reach set_command_handler, which has to be called before the page sends its command.
    impl_ = std::static_pointer_cast<BridgeImpl>(Bridge::create(loopback_config()));
    impl_->set_command_handler([this](BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                                      const std::shared_ptr<BridgePeer>& peer, json::Value) {
      {
        // The closing check and the worker count share one hold of the bridge lock, so no other
        // holder of the lock can act between them. The inner block releases it before the task
        // starts.
        BridgeLock lock(bridge);
        if (run->closing) return;
        run->workers.add();
      }
      // The task holds its own reference to the peer but only a plain pointer to the fixture, so
      // it must end before the fixture is destroyed. Both tests ensure this by calling close.
      BridgeImpl::start_task(run, [this, peer] {
        started_ = true;
        peer->ctx.wait();
        // The delay keeps the run in its stopping state long enough to be observed. It also
        // exposes a close that returns early, because finished_ would still be false.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished_ = true;
      });
    });
    ASSERT_THAT(impl_->start(), IsOk());
    page_ = Page::open(impl_->status().address);
    ASSERT_NE(page_, nullptr);
    ASSERT_TRUE(page_->send(R"({"cmd":"sendProt"})"));
    // Without this wait a test could close the bridge before the command had begun, and nothing
    // would be left to cancel.
    ASSERT_TRUE(eventually([&] { return started_.load(); }));
  }

  std::shared_ptr<BridgeImpl> impl_;
  std::unique_ptr<Page> page_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
};

TEST_F(BridgeWithWaitingCommand, CloseCancelsTheCommandAndReturnsOnlyAfterItEnded) {
  ASSERT_THAT(impl_->close(), IsOk());
  // Read at once rather than polled, since polling would also pass if close returned before the
  // task ended.
  EXPECT_TRUE(finished_);
}

TEST_F(BridgeWithWaitingCommand, StartIsRefusedWhileTheRunIsStopping) {
  // Close blocks until the command has wound down, so it runs on its own thread while this one
  // tries to start.
  std::thread closing([&] { EXPECT_THAT(impl_->close(), IsOk()); });
  // The status stops saying running while the worker is still inside its 300 ms delay; the start
  // below has to fall within that window.
  ASSERT_TRUE(eventually([&] { return !impl_->status().running; }));
  EXPECT_EQ(error_text(impl_->start()), "дождитесь остановки локального моста");
  closing.join();
  EXPECT_TRUE(finished_);
  // Once close has returned, the same object can be started again.
  EXPECT_EQ(error_text(impl_->start()), "");
}

TEST(BridgeProxy, SwitchesOnlyToAUsableProxyThatWasPersisted) {
  // A URL that fails the checks must be refused before persist is called, so persist_runs is false
  // there. When persisting itself fails, it has run once and its error is the result.
  const struct {
    const char* name;
    std::string url;
    bool persist_fails;
    bool persist_runs;
    const char* error;
  } cases[] = {
      {"http proxy", "http://u:p@proxy.example:3128", false, true, ""},
      {"direct connection", "", false, true, ""},
      {"unusable URL", "http://proxy.example:3128/path?x", false, false, "некорректный адрес прокси"},
      {"unsupported scheme", "ftp://proxy.example", false, false, "укажите HTTP, HTTPS или SOCKS5 прокси"},
      {"persisting fails", "https://proxy.example", true, true, "настройки не сохранены"},
  };
  // Five rows in two states make ten bridges, each fresh, so no switch affects the next case.
  for (bool running : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (running ? " while running" : " while stopped"));
      BridgeConfig config = loopback_config();
      // Differs from every URL in the table, so no row counts as setting the proxy already in use.
      config.proxy = "socks5://old.example:1080";
      auto bridge = Bridge::create(config);
      if (running) {
        ASSERT_THAT(bridge->start(), IsOk());
      }
      int persisted = 0;
      // The explicit return type lets both fail and ok convert to the one result that set_proxy
      // expects.
      auto persist = [&]() -> Result<void> {
        ++persisted;
        if (c.persist_fails) return fail("настройки не сохранены");
        return ok();
      };
      EXPECT_EQ(error_text(bridge->set_proxy(c.url, persist)), c.error);
      EXPECT_EQ(persisted, c.persist_runs ? 1 : 0);
    }
  }
}

TEST(BridgeProxy, TheConfiguredProxyIsPersistedAgainWithoutChecks) {
  BridgeConfig config = loopback_config();
  auto bridge = Bridge::create(config);
  // Switched to successfully, then set again: only the persist step runs,
  // and its outcome is the result.
  ASSERT_THAT(bridge->set_proxy("http://proxy.example:3128", [] { return ok(); }), IsOk());
  // Counts only the second call, as the first used a persist step of its own.
  int persisted = 0;
  EXPECT_EQ(error_text(bridge->set_proxy("http://proxy.example:3128", [&]() -> Result<void> {
              ++persisted;
              return fail("диск заполнен");
            })),
            "диск заполнен");
  EXPECT_EQ(persisted, 1);
}

}  // namespace
}  // namespace orvane::fendix
