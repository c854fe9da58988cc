#include "net/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

namespace orvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Step = ListenFailure::Step;

struct Case {
  ListenHosts hosts;
  std::string address;
  // The start of the bound address ("127.0.0.1:"), or empty for a failure.
  std::string bound_prefix;
  Step step = Step::address;
};

std::string name(ListenHosts hosts) { return hosts == ListenHosts::any ? "any" : "loopback"; }

// What each rule takes, including the corners where the two rules part:
// letter case of "localhost", an IPv6 literal without brackets, a port
// written with more than five digits, and names, which only `any` looks up.
TEST(Listener, AddressRules) {
  const Case cases[] = {
      {ListenHosts::any, "127.0.0.1:0", "127.0.0.1:"},
      {ListenHosts::any, "localhost:0", "127.0.0.1:"},
      {ListenHosts::any, "LocalHost:0", "127.0.0.1:"},
      {ListenHosts::any, "[::1]:0", "[::1]:"},
      {ListenHosts::any, ":0", "0.0.0.0:"},
      {ListenHosts::any, "127.0.0.1", "", Step::address},
      {ListenHosts::any, "::1:0", "", Step::address},
      {ListenHosts::any, "[::1]0", "", Step::address},
      {ListenHosts::any, "127.0.0.1:", "", Step::port},
      {ListenHosts::any, "127.0.0.1:65536", "", Step::port},
      {ListenHosts::any, "127.0.0.1:000000", "", Step::port},
      {ListenHosts::any, "127.0.0.1:+80", "", Step::port},
      {ListenHosts::any, "127.0.0.1:8o", "", Step::port},
      // Not an address of this machine: the system refuses the bind.
      {ListenHosts::any, "192.0.2.1:0", "", Step::bind},

      {ListenHosts::loopback, "127.0.0.1:0", "127.0.0.1:"},
      {ListenHosts::loopback, "127.0.0.2:0", "127.0.0.2:"},
      {ListenHosts::loopback, "localhost:0", "127.0.0.1:"},
      {ListenHosts::loopback, "[::1]:0", "[::1]:"},
      {ListenHosts::loopback, "::1:0", "[::1]:"},
      {ListenHosts::loopback, "127.0.0.1:000000", "127.0.0.1:"},
      {ListenHosts::loopback, "LocalHost:0", "", Step::address},
      {ListenHosts::loopback, "0.0.0.0:0", "", Step::address},
      {ListenHosts::loopback, "[::]:0", "", Step::address},
      {ListenHosts::loopback, ":0", "", Step::address},
      {ListenHosts::loopback, "192.0.2.1:0", "", Step::address},
      {ListenHosts::loopback, "example.com:0", "", Step::address},
      {ListenHosts::loopback, "127.0.0.1", "", Step::address},
      {ListenHosts::loopback, "[::1]0", "", Step::address},
      {ListenHosts::loopback, "127.0.0.1:", "", Step::port},
      {ListenHosts::loopback, "127.0.0.1:65536", "", Step::port},
      {ListenHosts::loopback, "127.0.0.1:-1", "", Step::port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.hosts) + " " + c.address);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    auto bound = listen_tcp(acceptor, c.address, c.hosts);
    if (c.bound_prefix.empty()) {
      EXPECT_FALSE(bound) << bound->address;
      if (bound) continue;
      EXPECT_EQ(bound.error().step, c.step);
      // Only the system's steps have a reason of the system's to tell.
      EXPECT_EQ(bound.error().reason.empty(), c.step == Step::address || c.step == Step::port)
          << bound.error().reason;
      continue;
    }
    EXPECT_TRUE(bound) << static_cast<int>(bound.error().step) << " " << bound.error().reason;
    if (!bound) continue;
    EXPECT_TRUE(bound->address.starts_with(c.bound_prefix)) << bound->address;
    EXPECT_EQ(bound->address.substr(c.bound_prefix.size()), bound->port);
    EXPECT_NE(bound->port, "0");
    // Listening for real: a client gets through.
    tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(acceptor.local_endpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(Listener, APortInUseFailsToBindUnderEitherRule) {
  asio::io_context io;
  tcp::acceptor first(io);
  auto taken = listen_tcp(first, "127.0.0.1:0", ListenHosts::loopback);
  ASSERT_TRUE(taken);
  for (auto hosts : {ListenHosts::any, ListenHosts::loopback}) {
    SCOPED_TRACE(name(hosts));
    tcp::acceptor second(io);
    auto bound = listen_tcp(second, taken->address, hosts);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().step, Step::bind);
    EXPECT_EQ(bound.error().reason, "Address already in use");
  }
}

}  // namespace
}  // namespace orvane::net
