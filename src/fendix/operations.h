// What the bridge's commands are carried out by: the FGIS operation entries,
// the session set-up behind "connect" and the lab's card behind "getStatus".
// The bridge owns admission, cancellation, replies and journal events; an
// entry only does the work and says what happened through `emit` (and, for
// equipment imports, `record_import`). Entries are plugged in by the parts
// of the program that implement them; a command without one is unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/bridge.h"
#include "fendix/transport.h"
#include "net/http_client.h"

namespace orvane::fendix {

class Session;

// Hands one message for the page to the bridge. Safe to call from any thread
// of the entry while the entry runs.
using Emit = std::function<void(json::Value message)>;

// The outcome of importing one piece of equipment into the lab server.
struct EquipmentImport {
  int64_t external_id = 0;
  int64_t equipment_id = 0;
  std::string name;
  std::optional<Error> error;  // none: imported or confirmed
  bool already_existed = false;
  bool uncertain = false;
  bool not_started = false;
};
using RecordImport = std::function<void(const EquipmentImport& result)>;

// Each entry gets the session, the operation's token (which carries the
// run's exchange recorder), the received message with "cmd" normalised, and
// returns once its work is done, cancelled or failed.
using ProtocolOperations = std::function<Result<void>(
    Session& session, const Context& ctx, const json::Value& message, const Emit& emit)>;
using DirectoryOperations =
    std::function<Result<void>(Session& session, const Context& ctx, const json::Value& message,
                               const Emit& emit, const RecordImport& record_import)>;
using OtherDataOperations = std::function<Result<void>(
    Session& session, const Context& ctx, const json::Value& message, const Emit& emit)>;

struct Operations {
  ProtocolOperations protocols;     // "getDrafts", "sendProt", "publicPro", "removeProt"
  // Those of the four that `protocols` carries out; empty: all of them.
  std::vector<std::string> protocol_commands;
  DirectoryOperations directories;  // "getStaff", "getEquipments", "importEquipments",
                                    // "importSI", "updateAddress"
  OtherDataOperations other_data;   // "sendOtherData"
};

// Sets the given (non-empty) entries for every bridge created afterwards.
void register_operations(const Operations& entries);
// The entries registered so far, starting with those built into the program.
Operations registered_operations();

// A session for a "connect" message, with the run's outbound client.
using SessionSetup = std::function<Result<std::shared_ptr<Session>>(
    const Context& ctx, const json::Value& message, std::shared_ptr<const net::HttpClient> client,
    const BridgeConfig& config)>;

// The lab's FGIS card, which proves to the status check that FGIS still
// knows the session.
using CompanyDetails = std::function<Result<json::Value>(Session& session, const Context& ctx)>;

// Keeps the FGIS exchanges of one run of a command; the run takes what was
// captured since the last item it reported, so that each journal entry
// stores the exchanges that led to it.
class JobRecorder : public ExchangeRecorder {
 public:
  // Each exchange in its stored JSON record form; what is taken is gone.
  virtual std::vector<json::Value> take() = 0;
};
// A fresh recorder for each run of a command.
using RecorderFactory = std::function<std::shared_ptr<JobRecorder>()>;

// The durations of the command protocol. Fixed by the protocol; tests
// shorten them.
struct CommandTiming {
  Clock::duration status_check_limit = std::chrono::seconds(20);
  // How long after the last delivery an update may not begin, so that a
  // page reacting to its final messages is not cut off.
  Clock::duration quiet_after_delivery = std::chrono::seconds(2);
  // How long a page that was told "sendProt" follows is waited for.
  Clock::duration await_send = std::chrono::seconds(60);
  Clock::duration compatibility_limit = std::chrono::seconds(20);
};

struct CommandSetup {
  Operations operations = registered_operations();
  SessionSetup set_up_session;
  CompanyDetails company_details;
  RecorderFactory new_recorder;  // none: exchanges are not kept
  CommandTiming timing;
};

}  // namespace orvane::fendix
