// A page's message read once, where it arrives: the command it names, with
// what dispatch, admission, a refusal and the job go by. Nothing on the way
// looks the same fields up in the message again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fendix/bridge/command_table.h"
#include "fendix/command.h"

namespace orvane::fendix {

// Which operation "stop" ends: any, when the page named none; else those of
// the command it named, none when the name is no command's.
struct StopTarget {
  bool any = true;
  std::optional<Command> command;
};

struct PageCommand {
  // Its row of the command table; null for a command the bridge does not
  // know ("importSi" is taken for "importSI").
  const CommandInfo* row = nullptr;
  // "attemptId" when valid (see valid_attempt_id), else empty and never echoed.
  std::string attempt_id;

  // The arguments its row declares; the others stay empty, whatever the
  // message holds.
  std::vector<int64_t> items;      // "list" as item IDs, when the row's items are not none
  std::optional<json::Value> box;  // arg_box: "messID" as sent; none when absent or null
  StopTarget stop;                 // arg_operation
  std::optional<Command> next;     // arg_next: "next", when it names a command exactly

  // As received, with "cmd" in its canonical spelling: what the set-up of a
  // session and the operation entries read their own arguments from.
  json::Value message;
};

PageCommand read_page_command(json::Value message);

}  // namespace orvane::fendix
