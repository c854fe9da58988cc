// Implements wiring.h.
#include "fendix/desktop/wiring.h"

#include <utility>

#include "fendix/directories/directories.h"
#include "fendix/directories/other_data.h"
#include "fendix/exchanges/exchange_capture.h"
#include "fendix/protocols/protocols.h"

namespace orvane::fendix {

CommandSetup fendix_commands(SetupConfig setup) {
  CommandSetup commands;
  commands.operations.protocols = built_in_protocol_operations();
  commands.operations.protocol_commands = built_in_protocol_commands();
  commands.operations.other_data = built_in_other_operations();
  commands.operations.directories = built_in_directory_operations();
  // The lambda owns setup, so it stays valid after this function returns. It isn't mutable, so
  // every session starts from the same unchanged configuration.
  commands.set_up_session = [setup = std::move(setup)](
                                const Context& ctx, const json::Value& message,
                                std::shared_ptr<const net::HttpClient> client) {
    return set_up_session(ctx, message, std::move(client), setup);
  };
  commands.company_details = [](Session& session, const Context& ctx) {
    return company_details(session, ctx);
  };
  // Each call makes a new log, so exchanges recorded in one run don't mix with those of another.
  commands.new_recorder = [] { return std::make_shared<ExchangeLog>(); };
  return commands;
}

std::shared_ptr<Bridge> make_fendix_bridge(BridgeConfig config) {
  // Reads all that sessions need from config before config is given away below. A field added to
  // SetupConfig has to be filled here too, or sessions will get its default.
  SetupConfig setup{.app_version = config.app_version,
                    .root = config.root,
                    .fgis_base = bridge_fgis_base(config),
                    .allowed_origins = config.allowed_origins,
                    .on_event = config.on_event};
  return Bridge::create(std::move(config), fendix_commands(std::move(setup)));
}

}  // namespace orvane::fendix
