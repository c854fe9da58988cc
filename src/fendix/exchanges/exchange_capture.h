// What support staff read when FGIS rejects or loses a request: each FGIS
// request of a command recorded, redacted, with the identifiers FGIS gave it,
// and the technical metadata of the last protocol request. Both follow the
// transport through its observer hooks and never change what it does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "fendix/exchange_recorder.h"

namespace orvane::fendix {

class Session;

// A command keeps at most this many exchanges, and this many bytes of their
// JSON records.
inline constexpr size_t kExchangeSlots = 16;
inline constexpr uint64_t kExchangeBytes = 2096896;
// Response bodies are looked at up to this size, never beyond.
inline constexpr size_t kResponsePrefixLimit = 524288;

struct RequestTechnical {
  std::string method;
  std::string path;
  int status = 0;
  std::string request_id;
  std::string trace_id;
  std::string content_type;

  bool empty() const;
};
// Members in order, each left out when empty or zero.
json::Value to_json(const RequestTechnical& technical);

struct FgisExchange {
  RequestTechnical technical;
  std::string request_body;
  std::string sealed_request;
  std::string response_body;
  int64_t omitted = 0;
};
// One flat object: the technical members, then the bodies; "responseBody"
// always present.
json::Value to_json(const FgisExchange& exchange);

// The per-command record list. Trims itself to the newest exchanges within
// the limits, counting what it dropped; a reset starts a new generation, so
// a request that finishes after its command ended adds nothing.
class ExchangeLog final : public JobRecorder, public std::enable_shared_from_this<ExchangeLog> {
 public:
  std::unique_ptr<ExchangeObserver> begin(const ExchangeStart& request) override;
  std::vector<json::Value> take() override;

  // Returns the slot's id and the generation it belongs to.
  std::pair<uint64_t, uint64_t> append(const FgisExchange& entry);
  // Replaces the slot's entry when the slot is still there.
  void update(uint64_t generation, uint64_t id, const FgisExchange& entry);
  // A marker of what was dropped first, then the entries oldest first.
  std::vector<FgisExchange> snapshot() const;
  void reset();

 private:
  struct Slot {
    uint64_t id = 0;
    FgisExchange entry;
    uint64_t size = 0;
  };
  void trim_locked();

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t generation_ = 0;
  uint64_t next_id_ = 0;
  uint64_t size_ = 0;
  int64_t omitted_ = 0;
};

// The technical metadata of the last FGIS protocol request of the current
// protocol. The batch runner puts one into the command's Context and clears
// it before each protocol; the transport fills it.
class ProtocolTechnical final : public ProtocolRequestTracker {
 public:
  // Clears the slot and, for a protocol request, starts filling it; null for
  // any other request. Identifiers holding a credential are not taken.
  std::unique_ptr<ExchangeObserver> start(std::string_view method, std::string_view route,
                                          std::vector<std::string> credentials) override;
  std::string answer_content_type() const override { return last().content_type; }
  void clear();
  RequestTechnical last() const;

 private:
  class Observer;
  mutable std::mutex mu_;
  RequestTechnical last_;
};

// The first value that may stand as a request or trace identifier: a short
// plain token that holds none of the credentials.
std::string first_technical_id(const std::vector<std::string>& values,
                               const std::vector<std::string>& credentials);
// Every credential in `message` replaced by the hidden mark.
std::string redact_protocol_error(const Session& session, std::string_view message);

}  // namespace orvane::fendix
