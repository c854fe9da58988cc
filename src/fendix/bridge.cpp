/*
 * Turns bridge status into JSON and supplies a bridge that holds a listening TCP socket on a
 * loopback IPv4 address. Bridge::create fills in empty settings and returns it stopped; start
 * opens the socket, close releases it, and either may be called again. One mutex guards the
 * socket, the configuration and the actual address, so status sees them in step.
 */
#include "fendix/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace orvane::fendix {

json::Value ConnectionStatus::to_json() const {
  json::Value v = json::Object{};
  v.set("serverVersion", server_version);
  if (!minimum_fendix_version.empty()) v.set("minimumFendixVersion", minimum_fendix_version);
  v.set("sessionId", session_id);
  v.set("server", server);
  v.set("id", id);
  v.set("name", name);
  v.set("number", number);
  return v;
}

json::Value BridgeStatus::to_json() const {
  json::Value v = json::Object{};
  v.set("minimumServer9", "9.0.1033");
  v.set("minimumServer10", "10.0.0033");
  v.set("running", running);
  v.set("address", address);
  v.set("browsers", browsers);
  v.set("activeJobs", active_jobs);
  v.set("authorizing", authorizing);
  if (!authorization_error.empty()) v.set("authorizationError", authorization_error);
  // The key is set even with no connections, so readers find an empty list.
  json::Array list;
  for (const auto& c : connections) list.push_back(c.to_json());
  v.set("connections", std::move(list));
  return v;
}

namespace {

// A stand-in run until the listener lands: it only holds the bound socket.
class SimpleBridge final : public Bridge {
 public:
  explicit SimpleBridge(BridgeConfig config) : config_(std::move(config)) {}
  ~SimpleBridge() override { (void)close(); }

  Result<void> start() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) return ok();
    const auto colon = config_.address.rfind(':');
    if (colon == std::string::npos) {
      return fail("локальный мост должен слушать только петлевой адрес");
    }
    std::string host = config_.address.substr(0, colon);
    // inet_pton accepts numeric addresses only, so the name is replaced first.
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(config_.address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
      return fail("локальный мост должен слушать только петлевой адрес");
    }
    // Close-on-exec keeps programs started by this process from inheriting the socket and holding
    // the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      return fail("listen tcp " + config_.address + ": bind: address already in use");
    }
    // With port 0 the system picks a free port, so the real one is read back for status.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    actual_ = host + ":" + std::to_string(ntohs(sa.sin_port));
    // Set last, so a failed start leaves the bridge stopped.
    fd_ = fd;
    return ok();
  }

  Result<void> close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 keeps a second close from closing a descriptor number that may since have
    // been reused.
    fd_ = -1;
    return ok();
  }

  BridgeStatus status() override {
    std::lock_guard lock(mu_);
    BridgeStatus s;
    s.running = fd_ >= 0;
    s.address = s.running ? actual_ : config_.address;
    return s;
  }

  Result<void> set_proxy(const std::string& proxy_url,
                         const std::function<Result<void>()>& persist) override {
    std::lock_guard lock(mu_);
    // The mutex is not recursive, so persist must not call back into this bridge.
    if (persist) ORVANE_TRY(persist());
    config_.proxy = proxy_url;
    return ok();
  }

 private:
  std::mutex mu_;
  BridgeConfig config_;
  int fd_ = -1;
  std::string actual_;
};

}  // namespace

std::shared_ptr<Bridge> Bridge::create(BridgeConfig config) {
  if (config.address.empty()) config.address = std::string(kDefaultBridgeAddress);
  if (config.fgis_base.empty()) {
    const char* env = std::getenv("ORVANE_FENDIX_FGIS_BASE");
    // A variable that is set but empty counts as unset.
    config.fgis_base = env && *env ? env : "https://fsa.gov.ru/";
  }
  if (config.ca_file.empty()) {
    if (const char* env = std::getenv("ORVANE_FENDIX_CA_FILE")) config.ca_file = env;
  }
  return std::make_shared<SimpleBridge>(std::move(config));
}

}  // namespace orvane::fendix
