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

// How a job or one of its items stands. The page's message boxes name the
// last three by their names as colours ("success", "warning", "danger").
enum class EventLevel { progress, success, warning, danger };

// The level a page's colour names; none for any other text.
std::optional<EventLevel> event_level_named(std::string_view name);

// What an event and the journal entry made of it both say about the job.
// Kept in one place so that the entry takes all of it at once, and a field
// added here cannot be left behind on the way to the journal.
struct JobReport {
  std::string command;
  std::string server;  // scheme://host of the session's lab server
  std::string lab;     // the lab's name (empty for "compatibility")
  std::string text;
  std::optional<int> progress;

  friend bool operator==(const JobReport&, const JobReport&) = default;
};

// What they both say about one item of a batch: a protocol, an FGIS record
// or a piece of equipment. Only an item's entry takes this part.
struct ItemReport {
  int64_t protocol_id = 0;
  int64_t equipment_id = 0;
  int64_t external_id = 0;
  std::string protocol_number;
  std::string equipment_name;
  bool uncertain = false;
  bool not_started = false;
  bool legacy_ack = false;
  // Technical data of the last FGIS request, in its JSON record form.
  std::optional<json::Value> technical;

  friend bool operator==(const ItemReport&, const ItemReport&) = default;
};

struct Event : JobReport, ItemReport {
  std::string operation_id;  // random ID of this run of the command
  // A job's first event, which says only that it began, is in progress too.
  EventLevel level = EventLevel::progress;
  bool batch_finished = false;
  // Exchanges captured since the previous event of this run, each in its
  // stored JSON record form; never part of any JSON form of the event.
  std::vector<json::Value> exchanges;
};

}  // namespace orvane::fendix
