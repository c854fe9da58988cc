#include "fendix/bridge/bridge.h"

#include "base/format.h"
#include "fendix/bridge/internal/bridge_admission.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "fendix/bridge/internal/dispatch.h"
#include "net/http_client.h"
#include "net/url.h"

namespace orvane::fendix {
namespace {

// The public address of FGIS FSA.
constexpr std::string_view kDefaultFgisBase = "https://fsa.gov.ru/";

// A page sends a short upgrade request at once; a peer that dawdles or sends
// a wall of headers is not a browser page. Commands are small JSON objects,
// so a megabyte is far beyond any honest one. Two threads serve every page:
// pages mostly sit idle, and commands run on tasks of their own.
net::HttpClientOptions client_options(const BridgeConfig& config) {
  net::HttpClientOptions options;
  options.proxy = config.proxy;
  options.proxy_from_environment = !config.disable_proxy_from_environment;
  options.ca_file = config.ca_file;
  return options;
}

net::WebSocketServerOptions listener_options() {
  net::WebSocketServerOptions options;
  options.request_timeout = std::chrono::seconds(5);
  options.header_limit = 16384;
  options.message_limit = 1048576;
  options.threads = 2;
  return options;
}

}  // namespace

std::string bridge_fgis_base(const BridgeConfig& config) {
  return config.fgis_base.empty() ? std::string(kDefaultFgisBase) : config.fgis_base;
}

std::shared_ptr<Bridge> Bridge::create(BridgeConfig config, CommandSetup commands) {
  if (config.address.empty()) config.address = kDefaultBridgeAddress;
  config.fgis_base = bridge_fgis_base(config);
  return std::make_shared<BridgeImpl>(std::move(config), std::move(commands));
}

BridgeImpl::BridgeImpl(BridgeConfig c, CommandSetup setup)
    : config(std::move(c)), commands(std::move(setup)), handler_(handle_command) {}

BridgeImpl::~BridgeImpl() {
  (void)close();
  std::vector<std::thread> stoppers;
  {
    BridgeLock lock(*this);
    stoppers = std::move(stoppers_);
  }
  for (auto& t : stoppers) t.join();
}

Result<void> BridgeImpl::start() {
  {
    BridgeLock lock(*this);
    if (run) {
      if (run->closing) return fail("дождитесь остановки локального моста");
      return ok();
    }
    const auto host_port = net::split_host_port(config.address);
    if (!host_port || !net::is_loopback_host(host_port->first)) {
      return fail("локальный мост должен слушать только петлевой адрес");
    }
    if (!net::resolve_endpoint(config.fgis_base, "lk/api/account")) {
      return fail("некорректный адрес сервера ФГИС");
    }
    auto client = ORVANE_TRY(net::HttpClient::create(client_options(config)));
    auto server = ORVANE_TRY(net::WebSocketServer::listen(config.address, listener_options()));

    auto next = std::make_shared<BridgeRun>();
    next->address = server->address();
    next->port = server->port();
    next->client = std::move(client);
    next->server = std::move(server);
    run = next;

    // The run outlives its server and its server's callbacks: stopping it
    // waits for them. The bridge outlives its runs: its destructor stops them.
    std::weak_ptr<BridgeRun> weak = next;
    next->server->serve(
        [this, port = next->port](const net::HttpRequestHead& request)
            -> std::optional<net::HttpRefusal> {
          if (admitted(request, port, config.allowed_origins)) return std::nullopt;
          return net::HttpRefusal{.status = 403, .body = std::string(kAdmissionRefused)};
        },
        [this, weak](std::shared_ptr<net::WebSocketConnection> conn, const net::HttpRequestHead&) {
          if (auto r = weak.lock()) {
            accept_peer(r, std::move(conn));
          } else {
            conn->drop();
          }
        },
        [this, weak](const Error&) {
          auto r = weak.lock();
          if (!r) return;
          BridgeLock lock(*this);
          stoppers_.emplace_back([this, r] { (void)stop_run(r); });
        });
  }
  report_change();
  return ok();
}

Result<void> BridgeImpl::close() {
  std::shared_ptr<BridgeRun> current;
  {
    BridgeLock lock(*this);
    current = run;
  }
  if (!current) return ok();
  return stop_run(current);
}

Result<void> BridgeImpl::stop_run(const std::shared_ptr<BridgeRun>& stopping) {
  std::vector<std::shared_ptr<BridgePeer>> peers;
  std::shared_ptr<const net::HttpClient> client;
  {
    BridgeLock lock(*this);
    if (stopping->closing) {
      lock.unlock();
      stopping->done.wait();
      return ok();
    }
    stopping->closing = true;
    client = stopping->client;
    for (const auto& [id, peer] : stopping->peers) peers.push_back(peer);
  }

  stopping->server->close();
  for (const auto& peer : peers) {
    peer->cancel();
    peer->conn->drop();
  }
  stopping->workers.wait();
  // Joins the listener's threads; every connection has ended by now.
  stopping->server.reset();
  if (client) client->close_idle_connections();

  {
    BridgeLock lock(*this);
    if (run == stopping) run.reset();
  }
  stopping->done.count_down();
  report_change();
  return ok();
}

Result<void> BridgeImpl::set_proxy(const std::string& proxy_url,
                                   const std::function<Result<void>()>& persist) {
  std::shared_ptr<const net::HttpClient> replaced;
  {
    BridgeLock lock(*this);
    if (proxy_url == config.proxy) return persist ? persist() : ok();

    // The running client keeps its roots and settings; without one, the
    // proxy is checked on the program's default client, as a new run will.
    const std::shared_ptr<const net::HttpClient> base =
        run && !run->closing && run->client ? run->client : net::HttpClient::system_default();
    auto next = ORVANE_TRY(base->with_proxy(proxy_url));
    if (persist) ORVANE_TRY(persist());

    config.proxy = proxy_url;
    if (run && run->client) replaced = std::exchange(run->client, std::move(next));
  }
  // Sessions made before keep the client they were given until they
  // reconnect; only its idle connections go.
  if (replaced) replaced->close_idle_connections();
  return ok();
}

void BridgeImpl::report_change() {
  if (config.on_change) config.on_change(status());
}

void BridgeImpl::start_task(std::shared_ptr<BridgeRun> task_run, std::function<void()> task) {
  std::thread([task_run = std::move(task_run), task = std::move(task)]() mutable {
    task();
    task = nullptr;
    // Leaving the workers is the last touch of the run: the stop that waits
    // for it may destroy everything the task could still reach.
    auto keep = std::move(task_run);
    keep->workers.done();
  }).detach();
}

bool BridgeImpl::reserve_restart() {
  BridgeLock lock(*this);
  if (run) {
    const auto now = commands.timing.clock->now();
    if (run->jobs > 0 || run->delivering > 0 ||
        now - run->last_delivery < commands.timing.quiet_after_delivery) {
      return false;
    }
    for (const auto& [id, peer] : run->peers) {
      if (peer->checking || peer->await_send_until > now) return false;
    }
  }
  updating = true;
  return true;
}

void BridgeImpl::release_restart() {
  BridgeLock lock(*this);
  updating = false;
}

}  // namespace orvane::fendix
