// A page's message as the bridge reads it before any work starts: the command
// looked up (with the spelling pages are known to use), the attempt ID that
// every reply echoes, and the item IDs a job journals one by one, all read
// once into the typed command. What must hold: only a command of the table is
// ever carried out; an echoed attempt ID is short and harmless in any page's
// markup; each journalled item is a distinct positive ID that the list really
// holds; the command carries only the arguments its row declares; and the
// bridge's own replies to the message read back as written.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fendix/bridge/command_table.h"
#include "fendix/bridge/internal/page_command.h"
#include "fendix/bridge/internal/replies.h"
#include "fendix/item_ids.h"

namespace fendix = orvane::fendix;
namespace json = orvane::json;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool listed(const json::Value& list, int64_t id) {
  for (const json::Value& element : list.as_array()) {
    if (fendix::item_id(element) == id) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  const json::Value& message = *parsed;

  const std::string asked = json::text_of(message, "cmd");
  const std::string_view name = fendix::canonical_command(asked);
  if (const fendix::CommandInfo* row = fendix::find_command(name)) {
    require(row->name == name);
    require(!name.empty());
    // Only commands that take a list journal their items one by one.
    if (fendix::itemised_command(name)) require(row->items != fendix::ItemKind::none);
  } else {
    require(!fendix::itemised_command(name));
  }

  const std::string attempt = fendix::valid_attempt_id(message);
  require(attempt.size() <= 80);
  for (char c : attempt) require(id_byte(c));
  if (!attempt.empty()) require(attempt == json::text_of(message, "attemptId"));

  if (const json::Value* list = message.find("list")) {
    const auto ids = fendix::item_ids(*list);
    std::set<int64_t> seen;
    for (int64_t id : ids) {
      require(id > 0);
      require(seen.insert(id).second);
      require(listed(*list, id));
    }
    if (!list->is_array()) require(ids.empty());
  }

  // The typed command says the same as the checks above, and no more than
  // its row declares.
  const fendix::PageCommand command = fendix::read_page_command(message);
  require(command.row == fendix::find_command(name));
  require(command.attempt_id == attempt);
  const unsigned args = command.row ? command.row->args : 0;
  if (command.row && command.row->items != fendix::ItemKind::none) {
    require(command.items == fendix::item_ids(message.get("list")));
  } else {
    require(command.items.empty());
  }
  if (command.box) {
    require((args & fendix::arg_box) != 0);
    require(*command.box == message.get("messID") && !command.box->is_null());
  }
  require(command.stop.any != ((args & fendix::arg_operation) != 0 &&
                               !json::text_of(message, "operation").empty()));
  if (command.stop.command) {
    require(fendix::command_info(*command.stop.command).name ==
            json::text_of(message, "operation"));
  }
  if (command.next) {
    require((args & fendix::arg_next) != 0);
    require(fendix::command_info(*command.next).name == json::text_of(message, "next"));
  }
  // The entries read the message with the command in its canonical spelling.
  if (command.row) require(json::text_of(command.message, "cmd") == command.row->name);

  // The refusal of an unknown command names the page's attempt; what the page
  // reads back must be exactly what was meant, whatever the message held.
  const json::Value reply = fendix::error_reply("неизвестная команда Fendix", attempt);
  auto back = json::parse(json::write(reply));
  require(back && *back == reply);
  require(json::text_of(*back, "attemptId") == attempt);
  (void)fendix::held_back_reply(message);
  return 0;
}
