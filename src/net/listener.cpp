/*
 * Turns a "host:port" text into an endpoint and sets a TCP acceptor listening on it. One of two
 * parsers runs first, chosen by the caller's host rule: the wide one may look a name up, the
 * loopback one works from the text alone. The socket is then opened, bound and set listening in
 * that order, and the first step that fails ends the call with its name. The address returned is
 * read back from the socket, not taken from the text.
 */
#include "net/listener.h"

#include <algorithm>
#include <charconv>

#include "net/url.h"

namespace orvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Failed = std::unexpected<ListenFailure>;

Failed failed(ListenFailure::Step step, std::string reason = {}) {
  return Failed(ListenFailure{.step = step, .host = {}, .reason = std::move(reason)});
}

std::expected<tcp::endpoint, ListenFailure> any_host_endpoint(tcp::acceptor& acceptor,
                                                              std::string_view address) {
  auto hp = split_host_port(address);
  if (!hp) return failed(ListenFailure::Step::address);
  const auto& [host, port_text] = *hp;
  unsigned long port = 0;
  // The length and digit tests run before std::stoul, which throws on text without a number; five
  // digits reach 99999 at most, so only the range is left to test.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoul(port_text)) > 65535) {
    return failed(ListenFailure::Step::port);
  }
  const auto port_number = static_cast<unsigned short>(port);
  if (host.empty()) return tcp::endpoint(asio::ip::address_v4::any(), port_number);
  if (equal_fold(host, "localhost")) {
    return tcp::endpoint(asio::ip::address_v4::loopback(), port_number);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port_number);

  // This resolve() is synchronous and holds the calling thread until the lookup ends.
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve(host, port_text, ec);
  if (ec || results.empty()) {
    return Failed(ListenFailure{.step = ListenFailure::Step::lookup,
                                .host = host,
                                .reason = ec ? ec.message() : std::string("no such host")});
  }
  ip = results.begin()->endpoint().address();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ip = r.endpoint().address();
      break;
    }
  }
  return tcp::endpoint(ip, port_number);
}

std::expected<tcp::endpoint, ListenFailure> loopback_endpoint(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return failed(ListenFailure::Step::address);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return failed(ListenFailure::Step::address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character it can't use, so an `end` short of the text's end
  // means trailing text: "80x" stops at "x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return failed(ListenFailure::Step::port);
  }
  asio::ip::address ip;
  if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code parse_ec;
    ip = asio::ip::make_address(std::string(host), parse_ec);
    if (parse_ec || !ip.is_loopback()) return failed(ListenFailure::Step::address);
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(number));
}

}  // namespace

std::expected<BoundAddress, ListenFailure> listen_tcp(tcp::acceptor& acceptor,
                                                      std::string_view address, ListenHosts hosts) {
  auto endpoint =
      hosts == ListenHosts::any ? any_host_endpoint(acceptor, address) : loopback_endpoint(address);
  if (!endpoint) return Failed(std::move(endpoint).error());

  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Has to come before bind(), which is where the option takes effect.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed(ListenFailure::Step::socket, ec.message());
  if (acceptor.bind(*endpoint, ec); ec) return failed(ListenFailure::Step::bind, ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return failed(ListenFailure::Step::listen, ec.message());
  }
  // For port 0 `endpoint` still says 0; only the bound socket knows the number the system chose.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return failed(ListenFailure::Step::local_address, ec.message());
  std::string port = std::to_string(local.port());
  // Members are initialised in order, so `port` is read for the address before it is moved from.
  return BoundAddress{.address = join_host_port(local.address().to_string(), port),
                      .port = std::move(port)};
}

}  // namespace orvane::net
