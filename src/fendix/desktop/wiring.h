// Where the Fendix edition is put together: the bridge with what carries out
// its commands (the session set-up, the lab's card for the status check, the
// protocol operations, the verification records and absences, the exchange
// log of each run). Nothing below this folder knows the others' concrete
// parts; only this file joins them.
#pragma once

#include <memory>

#include "fendix/bridge/bridge.h"
#include "fendix/session/session_setup.h"

namespace orvane::fendix {

// The commands of the program, for sessions set up with `setup`.
CommandSetup fendix_commands(SetupConfig setup);

// A bridge made from `config` that carries out the program's commands; its
// sessions share the bridge's version, data folder, FGIS address, origins
// and event sink.
std::shared_ptr<Bridge> make_fendix_bridge(BridgeConfig config);

}  // namespace orvane::fendix
