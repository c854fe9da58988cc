// The commands a page may send, as the code names them. What each one is (its
// name on the wire, who carries it out, what it may change) is its row of
// the bridge's command table (fendix/bridge/command_table.cpp); the code
// compares commands by this name, never by their text.
#pragma once

#include <cstdint>

namespace orvane::fendix {

enum class Command : uint8_t {
  connect,
  get_status,
  disconnect,
  remove_key,
  stop,
  get_drafts,
  send_prot,
  public_pro,
  remove_prot,
  get_staff,
  get_equipments,
  import_equipments,
  import_si,
  update_address,
  send_other_data,
};

}  // namespace orvane::fendix
