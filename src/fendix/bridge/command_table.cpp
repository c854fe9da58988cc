// Implements command_table.h.
#include "fendix/bridge/command_table.h"

#include <array>
#include <string>

#include "fendix/event.h"

namespace orvane::fendix {
namespace {

using enum CarriedBy;
using enum Command;
// Short names that keep the boolean columns of the table readable.
constexpr bool yes = true, no = false;

// clang-format off
constexpr std::array kCommands = {
    //          id                 name                carried by     session excl. items            arguments           journalled
    CommandInfo{connect,           "connect",          session_setup, no,  no,  ItemKind::none,      0,                  no},
    CommandInfo{get_status,        "getStatus",        status_check,  no,  no,  ItemKind::none,      0,                  no},
    CommandInfo{disconnect,        "disconnect",       drop_session,  no,  no,  ItemKind::none,      0,                  no},
    CommandInfo{remove_key,        "removeKey",        drop_session,  no,  no,  ItemKind::none,      0,                  no},
    CommandInfo{stop,              "stop",             cancel,        no,  no,  ItemKind::none,      arg_operation,      no},
    CommandInfo{get_drafts,        "getDrafts",        protocols,     yes, no,  ItemKind::none,      arg_box,            yes},
    CommandInfo{send_prot,         "sendProt",         protocols,     yes, yes, ItemKind::protocols, arg_box,            yes},
    CommandInfo{public_pro,        "publicPro",        protocols,     yes, yes, ItemKind::protocols, arg_box,            yes},
    CommandInfo{remove_prot,       "removeProt",       protocols,     yes, yes, ItemKind::protocols, arg_box,            yes},
    CommandInfo{get_staff,         "getStaff",         directories,   yes, no,  ItemKind::none,      arg_box,            yes},
    CommandInfo{get_equipments,    "getEquipments",    directories,   yes, no,  ItemKind::none,      arg_box,            yes},
    CommandInfo{import_equipments, "importEquipments", directories,   yes, no,  ItemKind::none,      arg_box,            yes},
    CommandInfo{import_si,         "importSI",         directories,   yes, yes, ItemKind::equipment, arg_box,            yes},
    CommandInfo{update_address,    "updateAddress",    directories,   yes, yes, ItemKind::none,      arg_box | arg_next, yes},
    CommandInfo{send_other_data,   "sendOtherData",    other_data,    yes, yes, ItemKind::none,      arg_box,            yes},
};
// clang-format on

// Replies, by their "cmd", that describe where the page's view ends up.
constexpr std::array<std::string_view, 6> kHeldBackReplies = {
    "changeStatus", "getDraft", "StaffListFSA", "SIListFSA", "SIImportFSA", "SIImportDoneFSA"};

// command_info() finds a row by its place.
constexpr bool rows_in_command_order() {
  // Compares each row's id with its index, so the row at index 0 must be the command whose enum
  // value is 0, and so on.
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<size_t>(kCommands[i].id) != i) return false;
  }
  return true;
}
// Stops the build when a row is out of place; otherwise command_info() would hand out another
// command's session and writer rules.
static_assert(rows_in_command_order(), "the rows follow the order of enum Command");

}  // namespace

// Names other than that one spelling pass through unchanged, known or not. The result may view the
// caller's text, so it must not outlive it.
std::string_view canonical_command(std::string_view name) {
  return name == "importSi" ? std::string_view("importSI") : name;
}

// Matches the exact spelling, case included, so "importSi" gives null unless canonical_command()
// has turned it into "importSI" first. The pointer refers to the constant table and stays valid.
const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Indexes without a bounds check: a new enumerator needs its own row before it is passed here.
const CommandInfo& command_info(Command command) { return kCommands[static_cast<size_t>(command)]; }

bool journalled_command(std::string_view command) {
  // The compatibility check has no row of its own, so it is answered before the lookup.
  if (command == kCompatibilityJob) return true;
  const CommandInfo* row = find_command(command);
  return row && row->journalled;
}

// True for "sendProt" and "importSI", whose rows name an item kind; false for "updateAddress",
// which writes but has no items, and for unknown names.
bool itemised_command(std::string_view command) {
  const CommandInfo* row = find_command(command);
  return row && row->items != ItemKind::none;
}

// Tests the reply's "cmd" first, then the end of a draft listing, then a next step; one match is
// enough. A "getDrafts" message with status "loaded" is held, while one with another status and no
// "nextFunc" is not.
bool held_back_reply(const json::Value& message) {
  const std::string cmd = json::text_of(message, "cmd");
  for (std::string_view held : kHeldBackReplies) {
    if (cmd == held) return true;
  }
  // The draft listing's last message, once the list is complete.
  if (cmd == "getDrafts" && json::text_of(message, "status") == "loaded") return true;
  // A next step the page is to take.
  const json::Value* next = message.find("nextFunc");
  // Applies whatever "cmd" says. An explicit null counts as no next step, just like a missing key.
  return next && !next->is_null();
}

}  // namespace orvane::fendix
