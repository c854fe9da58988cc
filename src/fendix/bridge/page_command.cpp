// Implements page_command.h.
#include "fendix/bridge/internal/page_command.h"

#include "fendix/bridge/internal/replies.h"
#include "fendix/item_ids.h"

namespace orvane::fendix {
namespace {

// The command named exactly `name`, as "stop" and "next" name one.
std::optional<Command> named_command(const std::string& name) {
  const CommandInfo* row = find_command(name);
  return row ? std::optional(row->id) : std::nullopt;
}

}  // namespace

// An unknown "cmd" leaves row null: the argument fields keep their defaults and the message keeps
// its original "cmd" text, with just the attempt ID read.
PageCommand read_page_command(json::Value message) {
  PageCommand command;
  command.attempt_id = valid_attempt_id(message);
  command.row = find_command(canonical_command(json::text_of(message, "cmd")));
  if (command.row) {
    const CommandInfo& row = *command.row;
    if (row.items != ItemKind::none) command.items = item_ids(message.get("list"));
    if (row.args & arg_box) {
      if (const json::Value* box = message.find("messID"); box && !box->is_null()) {
        command.box = *box;
      }
    }
    if (row.args & arg_operation) {
      const std::string name = json::text_of(message, "operation");
      // An absent operation gives any = true. An unrecognised name gives any = false with no
      // command, so a misspelt stop is kept apart from one that names nothing.
      command.stop = StopTarget{.any = name.empty(), .command = named_command(name)};
    }
    if (row.args & arg_next) command.next = named_command(json::text_of(message, "next"));
    message.set("cmd", row.name);
  }
  // Moved last: the reads above, and the box pointer, look into this message.
  command.message = std::move(message);
  return command;
}

}  // namespace orvane::fendix
