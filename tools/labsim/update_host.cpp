// Implements update_host.h.
#include "update_host.h"

#include <cstdio>
#include <map>
#include <string>

#include "base/json.h"

using orvane::fakes::UpdateFeed;

namespace {

// Puts an update feed on a given server, together with a route that changes the feed while it
// runs. A first release is published at once; later POST requests to /_sim/update may publish
// another and set the fault, whose names are looked up in this table.
const std::map<std::string, UpdateFeed::Fault, std::less<>> kFaults = {
    {"none", UpdateFeed::Fault::none},
    {"redirect", UpdateFeed::Fault::redirect},
    {"not-found", UpdateFeed::Fault::not_found},
    {"oversized", UpdateFeed::Fault::oversized},
    {"wrong-signature", UpdateFeed::Fault::wrong_signature},
    {"longer-package", UpdateFeed::Fault::longer_package},
    {"wrong-digest", UpdateFeed::Fault::wrong_digest},
    {"slow-package", UpdateFeed::Fault::slow_package},
};

constexpr uint64_t kDefaultSize = 4096;

}  // namespace

std::unique_ptr<UpdateFeed> serve_update_feed(orvane::fakes::HttpServer& server) {
  auto feed = std::make_unique<UpdateFeed>(server, UpdateFeed::demo_seed());
  feed->publish("3.1.0", "Версия симулятора", std::string(kDefaultSize, 'u'));
  // The handler keeps a plain pointer while the caller gets ownership; returning the unique_ptr
  // does not move the feed itself, so the address stays right.
  UpdateFeed* f = feed.get();
  server.route("POST", "/_sim/update", [f](orvane::fakes::HttpExchange& ex) {
    auto body = orvane::json::parse(ex.body(1 << 16));
    if (!body || !body->is_object()) {
      ex.respond(400, "a JSON object is expected");
      return;
    }
    // A request without a fault name therefore clears the one set before.
    UpdateFeed::Fault fault = UpdateFeed::Fault::none;
    if (const auto* name = body->get("fault").if_string()) {
      auto it = kFaults.find(*name);
      if (it == kFaults.end()) {
        // Refused before anything is published, so a misspelt name leaves the feed unchanged.
        ex.respond(400, "unknown fault");
        return;
      }
      fault = it->second;
    }
    const std::string version = orvane::json::text_of(*body, "version");
    const uint64_t size = body->get("size").to_uint64().value_or(kDefaultSize);
    // Without a version only the fault changes. The package is at most 64 MiB: a size of 100000000
    // gives 67108864 bytes.
    if (!version.empty()) {
      f->publish(version, orvane::json::text_of(*body, "notes"),
                 std::string(std::min<uint64_t>(size, 64 << 20), 'u'));
    }
    f->set_fault(fault);
    ex.respond_json(200, orvane::json::Value(orvane::json::Object{}));
  });
  std::fprintf(stderr, "labsim update feed: ORVANE_FENDIX_UPDATE_FEED=%s ORVANE_FENDIX_UPDATE_KEY=%s\n",
               feed->feed_url().c_str(), feed->public_key().c_str());
  return feed;
}
