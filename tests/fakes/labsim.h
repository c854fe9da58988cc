// A simulator of the program's two remote peers, FGIS FSA and a lab's own
// server, each on a listener of its own on 127.0.0.1, sharing one state: the
// labs, the FGIS accounts that may act for them, and what the lab server says
// of itself. Tests run it in-process; tools/labsim runs it for people and for
// process-level tests. Any route can be made to fail through the underlying
// fake servers, and every request is logged there.
//
// Control endpoints, on both listeners:
//   GET  /_sim/log     every request received, both listeners, as JSON
//   POST /_sim/fault   {"server": "fgis"|"lab", "method", "path", "status",
//                       "body", "delayMs", "dropBefore", "dropAfter", "times"}
//   POST /_sim/reset   drops every fault and empties the log
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fakes/http_server.h"

namespace orvane::fakes {

struct SimLab {
  std::string organization_id;  // its ID in FGIS personal accounts
  std::string name;
  std::string document_number;  // its register number
  // Its entries in the FGIS register: normally one; none when it is not
  // registered, several to play a register that lists it twice.
  std::vector<std::string> showcase_ids;
};

struct SimAccount {
  std::string key;  // the bearer token
  std::string lk_id;
  std::vector<std::string> organization_ids;  // the labs it may act for
};

// What "system/sync" answers: a status and a body.
struct SimSync {
  int status = 200;
  json::Value body;
};

class LabSim {
 public:
  struct Options {
    uint16_t fgis_port = 0;  // 0: the system's choice
    uint16_t lab_port = 0;
    bool tls = false;
    // Each received request printed as one line to standard error.
    bool log_to_stderr = false;
  };

  // With one lab, "Испытательная лаборатория «Сим»", one account for it and
  // a lab server "10.0.0040" that accepts this program.
  static std::unique_ptr<LabSim> start();
  static std::unique_ptr<LabSim> start(Options options);
  ~LabSim();

  HttpServer& fgis() { return *fgis_; }
  HttpServer& lab() { return *lab_; }
  // "http://127.0.0.1:PORT/": what ORVANE_FENDIX_FGIS_BASE is set to.
  std::string fgis_base() const;
  // "http://127.0.0.1:PORT": the origin the lab server's pages come from.
  std::string lab_origin() const;
  // "http://127.0.0.1:PORT/api/".
  std::string lab_api() const;

  // The lab server's session header that every page of it sends.
  static constexpr std::string_view kLabAuth = "sim-auth";

  // State, safe to change while requests are served.
  void add_lab(SimLab lab);
  void add_account(SimAccount account);
  void clear();  // no labs, no accounts
  void set_sync(SimSync sync);
  std::vector<SimLab> labs() const;
  std::vector<SimAccount> accounts() const;

  // A connection code for `account`, listing `organizations` (objects with
  // "id", "name", "documentNumber"); by default the account's labs.
  std::string connection_code(const SimAccount& account,
                              std::optional<json::Value> organizations = std::nullopt) const;
  // A "connect" a page of the lab server would send for the first account.
  json::Value connect_message() const;
  // The organisation object of a lab, as codes and FGIS list it.
  static json::Value organization(const SimLab& lab);

  // Both listeners' requests as the log endpoint gives them.
  json::Value log() const;
  void reset();  // faults and log

 private:
  LabSim() = default;
  void install_routes();
  void log_line(std::string_view server, HttpExchange& ex) const;

  Options options_;
  std::unique_ptr<HttpServer> fgis_;
  std::unique_ptr<HttpServer> lab_;
  mutable std::mutex mu_;  // guards the state below; never held across I/O
  std::vector<SimLab> labs_;
  std::vector<SimAccount> accounts_;
  SimSync sync_;
};

// A fault from its JSON form (the body of POST /_sim/fault, less "server").
Result<Fault> fault_from_json(const json::Value& value);

}  // namespace orvane::fakes
