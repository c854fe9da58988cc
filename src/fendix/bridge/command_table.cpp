// Implements command_table.h.
#include "fendix/bridge/command_table.h"

#include <array>
#include <string>

#include "fendix/event.h"

namespace orvane::fendix {
namespace {

using enum CarriedBy;
constexpr bool yes = true, no = false;

// clang-format off
constexpr std::array kCommands = {
    //           name            carried by     session exclusive items               journalled
    CommandInfo{"connect",          session_setup, no,  no,  ItemKind::none,      no},
    CommandInfo{"getStatus",        status_check,  no,  no,  ItemKind::none,      no},
    CommandInfo{"disconnect",       drop_session,  no,  no,  ItemKind::none,      no},
    CommandInfo{"removeKey",        drop_session,  no,  no,  ItemKind::none,      no},
    CommandInfo{"stop",             cancel,        no,  no,  ItemKind::none,      no},
    CommandInfo{"getDrafts",        protocols,     yes, no,  ItemKind::none,      yes},
    CommandInfo{"sendProt",         protocols,     yes, yes, ItemKind::protocols, yes},
    CommandInfo{"publicPro",        protocols,     yes, yes, ItemKind::protocols, yes},
    CommandInfo{"removeProt",       protocols,     yes, yes, ItemKind::protocols, yes},
    CommandInfo{"getStaff",         directories,   yes, no,  ItemKind::none,      yes},
    CommandInfo{"getEquipments",    directories,   yes, no,  ItemKind::none,      yes},
    CommandInfo{"importEquipments", directories,   yes, no,  ItemKind::none,      yes},
    CommandInfo{"importSI",         directories,   yes, yes, ItemKind::equipment, yes},
    CommandInfo{"updateAddress",    directories,   yes, yes, ItemKind::none,      yes},
    CommandInfo{"sendOtherData",    other_data,    yes, yes, ItemKind::none,      yes},
};
// clang-format on

// Replies, by their "cmd", that describe where the page's view ends up.
constexpr std::array<std::string_view, 6> kHeldBackReplies = {
    "changeStatus", "getDraft", "StaffListFSA", "SIListFSA", "SIImportFSA", "SIImportDoneFSA"};

}  // namespace

std::string_view canonical_command(std::string_view name) {
  return name == "importSi" ? std::string_view("importSI") : name;
}

const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool journalled_command(std::string_view command) {
  if (command == kCompatibilityJob) return true;
  const CommandInfo* row = find_command(command);
  return row && row->journalled;
}

bool itemised_command(std::string_view command) {
  const CommandInfo* row = find_command(command);
  return row && row->items != ItemKind::none;
}

bool held_back_reply(const json::Value& message) {
  const std::string cmd = json::text_of(message, "cmd");
  for (std::string_view held : kHeldBackReplies) {
    if (cmd == held) return true;
  }
  // The draft listing's last message, once the list is complete.
  if (cmd == "getDrafts" && json::text_of(message, "status") == "loaded") return true;
  // A next step the page is to take.
  const json::Value* next = message.find("nextFunc");
  return next && !next->is_null();
}

}  // namespace orvane::fendix
