// Requests to the simulator: one to a listener of the in-process simulator,
// signed in to both peers the way the program is, and one to the control
// endpoints of a simulator running as a process of its own.
#pragma once

#include <string>

#include "base/json.h"
#include "support/http_calls.h"

namespace orvane::fakes {

class HttpServer;

struct SimReply {
  bool answered = false;
  int status = 0;
  std::string body;
  json::Value json() const { return json::parse(body).value_or(json::Value()); }
};

SimReply sim_request(HttpServer& server, testing::Method method, const std::string& target,
                     const std::string& body = "",
                     const std::string& content_type = "application/json");

}  // namespace orvane::fakes

namespace orvane::testing {

// One request to the control endpoints of the simulator whose FGIS address
// is `base`; a test failure unless it answered 200, and its body as JSON.
json::Value sim_call(const std::string& base, Method method, const std::string& target,
                     const std::string& body = "");

}  // namespace orvane::testing
