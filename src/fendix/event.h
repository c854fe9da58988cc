// A job event: progress or a result of one run of a bridge command, handed to
// the Desktop, which turns it into a running job or a journal entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::fendix {

// The command of the event a failed compatibility check at "connect" leaves
// in the journal; no page sends it.
inline constexpr std::string_view kCompatibilityJob = "compatibility";

struct Event {
  std::string server;        // scheme://host of the session's lab server
  std::string lab;           // the lab's name (empty for "compatibility")
  std::string command;
  std::string operation_id;  // random ID of this run of the command
  std::string text;
  std::string level;         // "progress", "success", "warning" or "danger"
  std::optional<int> progress;
  int64_t protocol_id = 0;
  int64_t equipment_id = 0;
  int64_t external_id = 0;
  std::string protocol_number;
  std::string equipment_name;
  bool uncertain = false;
  bool not_started = false;
  bool legacy_ack = false;
  bool batch_finished = false;
  // Technical data of the last FGIS request, in its JSON record form.
  std::optional<json::Value> technical;
  // Exchanges captured since the previous event of this run, each in its
  // stored JSON record form; never part of any JSON form of the event.
  std::vector<json::Value> exchanges;
};

}  // namespace orvane::fendix
