// What the bridge knows of each command a page may send: its name on the
// wire, who carries it out, whether it needs a session, whether it writes to
// FGIS or the lab server (only one such command runs at a time), which items
// its "list" names, which other arguments the bridge reads from its message,
// and whether the Desktop journals its job events. Admission, the job and
// the Desktop all read this one table, so a new command is added in one place.
#pragma once

#include <string_view>

#include "base/json.h"
#include "fendix/command.h"

namespace orvane::fendix {

enum class CarriedBy {
  session_setup,  // "connect"
  status_check,   // "getStatus"
  drop_session,   // "disconnect", "removeKey"
  cancel,         // "stop"
  protocols,      // the protocol operations entry
  directories,    // the directory operations entry
  other_data,     // the other-data operations entry
};

// What the item IDs of a command's "list" name: each gets a result (and a
// journal entry) of its own.
enum class ItemKind { none, protocols, equipment };

// The arguments of a message that the bridge reads itself, besides "cmd",
// "attemptId" and the items of "list" (see ItemKind). A row names those of
// its command; the bridge reads no other, whatever a message holds.
enum CommandArg : unsigned {
  arg_box = 1u << 0,        // "messID": the page's message box a job tells its end in
  arg_operation = 1u << 1,  // "operation": the command whose operation "stop" ends
  arg_next = 1u << 2,       // "next": the command the page follows this one with
};

struct CommandInfo {
  Command id;
  std::string_view name;
  CarriedBy carried_by;
  bool needs_session;
  bool exclusive_writer;
  ItemKind items;
  unsigned args;  // CommandArg values
  bool journalled;
};

// The command a page means: "importSi" is taken for "importSI".
std::string_view canonical_command(std::string_view name);

// The row of a canonical command name; null for a command the bridge does
// not know.
const CommandInfo* find_command(std::string_view name);

// The row of a command.
const CommandInfo& command_info(Command command);

// Whether the Desktop keeps the job events of `command`: a command of the
// table, or the compatibility check of "connect".
bool journalled_command(std::string_view command);

// Whether `command` journals its items one by one while it still runs.
bool itemised_command(std::string_view command);

// Whether a message of a running command is held back until the command is
// over: those describing the end state of the page's view, so that a page
// acting on them (a next step, a new command) finds the bridge free.
bool held_back_reply(const json::Value& message);

}  // namespace orvane::fendix
