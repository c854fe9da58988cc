// The simulator as the vendor's update host: a signed feed and its packages
// on the lab server (HTTPS with --tls), and a control endpoint that publishes
// another version or makes the host misbehave.
#pragma once

#include <memory>

#include "fakes/http_server.h"
#include "fakes/update_feed.h"

// Serves the feed on `server` and prints where it is and which key signs it.
//   POST /_sim/update {"version": "3.1.0", "notes": "...", "size": 4096,
//                      "fault": "none" | "redirect" | "not-found" | "oversized" |
//                               "wrong-signature" | "longer-package" |
//                               "wrong-digest" | "slow-package"}
// Every key is optional; an unknown fault answers 400.
std::unique_ptr<orvane::fakes::UpdateFeed> serve_update_feed(orvane::fakes::HttpServer& server);
