/*
 * Checks who may open a connection to the bridge. The fixture starts a bridge with two extra
 * origins, and one test sends it upgrade requests that vary the path, Host and Origin, expecting
 * either a page or a uniform 403. The other test calls admitted() directly with made-up peer
 * addresses, which needs no listener. The port is known only after the start, so Host values are
 * completed from the bridge's reported address.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fendix/bridge/bridge.h"
#include "fendix/bridge/internal/bridge_admission.h"
#include "support/bridge_test_client.h"

namespace orvane::fendix {
namespace {

using testing::Page;
using testing::Refusal;
using testing::Upgrade;

// Each element of `origins` is sent as an Origin line of its own, so an empty list means no Origin
// and two equal entries mean a repeated one.
struct Case {
  const char* name;
  std::string target;
  std::string host;  // "%p" stands for the listener's port; empty: the dialled address
  std::vector<std::string> origins;
  bool admitted;
};

// Only the first "%p" is replaced and text without one is returned unchanged: "localhost:%p" with
// port "1980" gives "localhost:1980".
std::string with_port(std::string text, const std::string& port) {
  if (const size_t at = text.find("%p"); at != std::string::npos) text.replace(at, 2, port);
  return text;
}

class BridgeAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    // Origins added for development.
    BridgeConfig config = testing::loopback_config();
    // One origin has a port and one has none, so the cases can show that scheme, name and port
    // must all match an added origin.
    config.allowed_origins = {"http://localhost:5173", "https://partner.example"};
    bridge_ = Bridge::create(std::move(config));
    ASSERT_TRUE(bridge_->start());
    address_ = bridge_->status().address;
    // The port follows the last colon, which also holds for an address that has colons in its host
    // part.
    port_ = address_.substr(address_.rfind(':') + 1);
  }

  std::shared_ptr<Bridge> bridge_;
  std::string address_;
  std::string port_;
};

TEST_F(BridgeAdmission, OriginHostAndPathDecideWhoMayConnect) {
  // Used where the Host or the path is under test, so that the Origin cannot be the cause of a
  // refusal.
  const std::vector<std::string> vendor{"https://orvane.ru"};
  const Case cases[] = {
      {"vendor origin", "/", "", vendor, true},
      {"vendor subdomain with a port", "/", "", {"https://lab.orvane.ru:8443"}, true},
      {"vendor origin in other letter case", "/", "", {"HTTPS://Lab.ORVANE.RU"}, true},
      {"vendor origin with root path and spaces", "/", "", {"  https://orvane.ru/ "}, true},
      {"vendor domain over http", "/", "", {"http://orvane.ru"}, false},
      {"vendor domain over http with a port", "/", "", {"http://lab.orvane.ru:8080"}, false},
      {"name merely ending like the domain", "/", "", {"https://evilorvane.ru"}, false},
      {"domain as a prefix of another", "/", "", {"https://orvane.ru.evil.example"}, false},
      {"origin with a path", "/", "", {"https://orvane.ru/page"}, false},
      {"origin with an empty query", "/", "", {"https://orvane.ru?"}, false},
      {"origin with user information", "/", "", {"https://user@orvane.ru"}, false},
      {"opaque null origin", "/", "", {"null"}, false},
      {"two Origin lines", "/", "", {"https://orvane.ru", "https://orvane.ru"}, false},
      {"no Origin", "/", "", {}, false},
      {"extra http origin from the environment", "/", "", {"http://localhost:5173"}, true},
      {"extra origin in other letter case", "/", "", {"HTTP://LOCALHOST:5173"}, true},
      {"extra origin on another port", "/", "", {"http://localhost:5174"}, false},
      {"extra origin without its port", "/", "", {"http://localhost"}, false},
      {"extra origin on another loopback name", "/", "", {"http://127.0.0.1:5173"}, false},
      {"extra origin over https instead", "/", "", {"https://localhost:5173"}, false},
      {"extra https origin", "/", "", {"https://partner.example"}, true},
      {"Host localhost with the right port", "/", "localhost:%p", vendor, true},
      {"Host as IPv6 loopback", "/", "[::1]:%p", vendor, true},
      {"Host naming another host", "/", "attacker.example:%p", vendor, false},
      {"Host with the wrong port", "/", "127.0.0.1:1", vendor, false},
      {"Host without a port", "/", "127.0.0.1", vendor, false},
      {"path other than the root", "/x", "", vendor, false},
      {"root path with a query", "/?a", "", vendor, false},
      {"root path with an empty query", "/?", "", vendor, false},
      {"double slash path", "//", "", vendor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a value the client sends the dialled address as Host, which is the accepted form; a
    // case overrides it only when it names one.
    Upgrade upgrade{.target = c.target, .host = std::nullopt, .origins = c.origins};
    if (!c.host.empty()) upgrade.host = with_port(c.host, port_);
    Refusal refusal;
    auto page = Page::open(address_, upgrade, &refusal);
    if (c.admitted) {
      EXPECT_NE(page, nullptr) << refusal.status << " " << refusal.body;
    } else {
      EXPECT_EQ(page, nullptr);
      // The answer is the same whichever rule was broken, so a refused caller does not learn which
      // one it was.
      EXPECT_EQ(refusal.status, 403);
      EXPECT_EQ(refusal.body, "локальное подключение запрещено");
    }
  }
}

TEST(BridgeAdmissionRule, OnlyLoopbackPeersAreHeard) {
  // Every other part of the request is right, so the peer address decides.
  const struct {
    const char* remote_ip;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true},          {"127.8.9.10", true},      {"::1", true},
      {"::ffff:127.0.0.1", true},   {"10.0.0.7", false},       {"192.168.1.20", false},
      {"::ffff:10.0.0.7", false},   {"fe80::1", false},        {"", false},
  };
  // An IPv4 address mapped into IPv6 is judged by the address inside it, and an empty peer address
  // is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_ip);
    net::HttpRequestHead request;
    request.method = "GET";
    request.target = "/";
    request.remote_ip = c.remote_ip;
    // The Host port equals the port passed to admitted(), and the vendor origin needs no entry in
    // the empty list of extra origins.
    request.fields = {{"Host", "127.0.0.1:1980"}, {"Origin", "https://orvane.ru"}};
    EXPECT_EQ(admitted(request, "1980", {}), c.admitted);
  }
}

}  // namespace
}  // namespace orvane::fendix
