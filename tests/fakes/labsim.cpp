/*
 * Runs two local HTTP servers, fgis_ and lab_, that answer from one set of labs, accounts and a
 * sync answer held in memory. start() brings the servers up, seeds the data and then installs the
 * routes, whose handlers run on connection threads while a test changes the same data. So mu_
 * guards that data, and handlers work on copies taken under it. A request is first matched to an
 * account or a lab session, then answered with JSON built from those copies. Both servers also
 * carry the /_sim/ routes, through which another process reads the log or sets faults.
 */
#include "fakes/labsim.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/encoding.h"
#include "fakes/labsim_json.h"

namespace orvane::fakes {
namespace {

// The companies prefix serves twice: with "*" added it is the route pattern, and its length is
// what the handler cuts off the path to get the ID.
constexpr std::string_view kShowcasesPath = "/api/v1/ral/common/showcases/get";
constexpr std::string_view kCompaniesPrefix = "/api/v1/ral/common/companies/";

json::Value id_value(const std::string& id) {
  // FGIS writes its IDs as numbers; a test may use any text.
  if (auto n = json::Value::number(id)) return *n;
  // Text that is no JSON number stays a string: "7701" goes out as 7701, "lab-a" as "lab-a".
  // Inside the simulator IDs remain text and are compared as text.
  return json::Value(id);
}

using sim::error_body;
using sim::object_of;

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of UTF-8 Cyrillic are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An array of pairs, not one object keyed by name, so repeated headers and their order survive.
json::Value headers_json(const Headers& headers) {
  json::Value out = json::Array{};
  for (const auto& h : headers) out.push(object_of({{"name", h.name}, {"value", h.value}}));
  return out;
}

}  // namespace

// Members left out keep Fault's defaults, so {} is a fault that changes nothing. Unknown members
// are passed over: the /_sim/fault handler hands in its whole request, with "server" and "path"
// still in it.
Result<Fault> fault_from_json(const json::Value& value) {
  if (!value.is_object()) return fail("a fault is a JSON object");
  Fault fault;
  if (const json::Value* v = value.find("delayMs")) {
    auto ms = v->to_int64();
    if (!ms || *ms < 0) return fail("delayMs: a number of milliseconds");
    fault.delay = std::chrono::milliseconds(*ms);
  }
  if (const json::Value* v = value.find("status")) {
    auto s = v->to_int64();
    // Zero is refused here because in Fault it means "no status"; leave the member out to keep the
    // handler's own answer.
    if (!s || *s < 100 || *s > 999) return fail("status: an HTTP status");
    fault.status = static_cast<int>(*s);
  }
  if (const json::Value* v = value.find("body")) {
    // A string is sent as it is, without quotes; any other JSON is written out as text, so a test
    // can give an object directly.
    fault.body = v->is_string() ? v->as_string() : json::write(*v);
  }
  if (const json::Value* v = value.find("times")) {
    auto t = v->to_int64();
    if (!t) return fail("times: a number");
    fault.times = static_cast<int>(*t);
  }
  // Only a JSON true switches these flags on; 1 or "true" leaves them off.
  fault.drop_before = value.get("dropBefore") == json::Value(true);
  fault.apply = value.get("apply") == json::Value(true);
  fault.drop_after = value.get("dropAfter") == json::Value(true);
  return fault;
}

std::unique_ptr<LabSim> LabSim::start() { return start(Options{}); }

std::unique_ptr<LabSim> LabSim::start(Options options) {
  std::unique_ptr<LabSim> sim(new LabSim());
  sim->options_ = options;
  // Both servers must exist before the install calls below, which register handlers on them.
  // Seeding comes before those calls, so no handler runs against unseeded data.
  sim->fgis_ = HttpServer::start({.tls = options.tls, .port = options.fgis_port});
  sim->lab_ = HttpServer::start({.tls = options.tls, .port = options.lab_port});
  sim->add_lab({.organization_id = "7701",
                .name = "Испытательная лаборатория «Сим»",
                .document_number = "RA.RU.21СМ01",
                .showcase_ids = {"104501"}});
  // Organisation "7701" ties this account to the lab above; the key is what a client sends as its
  // bearer token.
  sim->add_account({.key = "sim-fgis-key", .lk_id = "5001", .organization_ids = {"7701"}});
  sim->set_sync({.status = 200,
                 .body = object_of({{"ok", true},
                                    {"deltaV", 3},
                                    {"version", "10.0.0040"},
                                    {"fendix", object_of({{"minimumVersion", "3.0.0"},
                                                          {"compatible", true}})}})});
  sim->seed_protocols();
  sim->seed_records();
  sim->seed_addresses();
  sim->install_routes();
  sim->install_draft_routes();
  sim->install_protocol_routes();
  sim->install_record_routes();
  sim->install_directory_routes();
  return sim;
}

LabSim::~LabSim() {
  // The servers' handlers use this object: stop them before it goes.
  fgis_.reset();
  lab_.reset();
}

// Mind the slashes: with port 8080 and no TLS, fgis_base() ends in "8080/", lab_origin() in "8080"
// and lab_api() in "8080/api/".
std::string LabSim::fgis_base() const { return fgis_->base_url() + "/"; }
std::string LabSim::lab_origin() const { return lab_->base_url(); }
std::string LabSim::lab_api() const { return lab_->base_url() + "/api/"; }

void LabSim::add_lab(SimLab lab) {
  std::lock_guard lock(mu_);
  labs_.push_back(std::move(lab));
}

// Keys are not checked for duplicates; with two accounts of one key, fgis_account() finds the one
// added first.
void LabSim::add_account(SimAccount account) {
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(account));
}

// Leaves the sync answer, request logs and faults alone; reset() handles the latter two. Until an
// account is added again, every bearer token gets 401.
void LabSim::clear() {
  std::lock_guard lock(mu_);
  labs_.clear();
  accounts_.clear();
}

void LabSim::set_sync(SimSync sync) {
  std::lock_guard lock(mu_);
  sync_ = std::move(sync);
}

// Returns a copy, so callers can loop over it and write to a slow client without holding mu_.
std::vector<SimLab> LabSim::labs() const {
  std::lock_guard lock(mu_);
  return labs_;
}

std::vector<SimAccount> LabSim::accounts() const {
  std::lock_guard lock(mu_);
  return accounts_;
}

json::Value LabSim::organization(const SimLab& lab) {
  return object_of({{"id", id_value(lab.organization_id)},
                    {"name", lab.name},
                    {"documentNumber", lab.document_number}});
}

// A given `organizations` goes in unchanged, even an empty array. Without it the list is built
// from the labs the account names, in the order they were added; an ID with no lab is skipped.
// labs() takes mu_, so call this without holding it.
std::string LabSim::connection_code(const SimAccount& account,
                                    std::optional<json::Value> organizations) const {
  if (!organizations) {
    organizations = json::Array{};
    for (const SimLab& lab : labs()) {
      if (std::ranges::find(account.organization_ids, lab.organization_id) !=
          account.organization_ids.end()) {
        organizations->push(organization(lab));
      }
    }
  }
  const json::Value code =
      object_of({{"key", account.key},
                 {"lk", object_of({{"id", id_value(account.lk_id)}, {"orgs", *organizations}})}});
  return base64_encode(json::write(code));
}

json::Value LabSim::connect_message() const {
  // Only the first account is offered; with none the message still goes out, with an empty code.
  const auto all = accounts();
  const std::string code = all.empty() ? std::string() : connection_code(all.front());
  return object_of({{"cmd", "connect"},
                    {"version", "10.0.0100"},
                    {"api", lab_api()},
                    {"head", object_of({{"auth", kLabAuth}})},
                    {"code", code}});
}

// Lists all fgis requests and then all lab ones, so the order says nothing about timing between
// the two servers.
json::Value LabSim::log() const {
  json::Value out = json::Array{};
  for (const auto& [name, server] :
       {std::pair{"fgis", fgis_.get()}, std::pair{"lab", lab_.get()}}) {
    for (const LoggedRequest& r : server->requests()) {
      // Control calls are left out, so reading the log does not add to what it shows.
      if (r.path.starts_with("/_sim/")) continue;
      // bodySize counts the whole body, but `body` is cut at the log limit: with the default of 64
      // << 10, a body of 100000 bytes shows bodySize 100000 and 65536 bytes of text.
      out.push(object_of({{"server", name},
                          {"method", r.method},
                          {"target", r.target},
                          {"headers", headers_json(r.headers)},
                          {"bodySize", r.body_size},
                          {"body", r.body}}));
    }
  }
  return out;
}

// Clears faults and logs but keeps labs, accounts, the sync answer and routes, so a test can start
// its next step with the same data.
void LabSim::reset() {
  for (HttpServer* s : {fgis_.get(), lab_.get()}) {
    s->clear_faults();
    s->clear_requests();
  }
  std::lock_guard lock(mu_);
  action_faults_.clear();
}

void LabSim::log_line(std::string_view server, HttpExchange& ex) const {
  if (!options_.log_to_stderr) return;
  // The precision argument is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "labsim %.*s: %s %s\n", static_cast<int>(server.size()), server.data(),
               ex.method().c_str(), ex.target().c_str());
  std::fflush(stderr);
}

// FGIS knows a caller by the bearer token, and acts only for the
// organisations of that account.
std::optional<SimAccount> LabSim::fgis_account(const HttpExchange& ex) const {
  const std::string auth = ex.header("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  // 7 is the length of "Bearer " with its space.
  const std::string key = auth.substr(7);
  std::lock_guard lock(mu_);
  for (const SimAccount& a : accounts_) {
    // An empty key matches no account, even one stored with an empty key. The account is returned
    // as a copy, so it outlives a clear() during the request.
    if (a.key == key && !key.empty()) return a;
  }
  return std::nullopt;
}

// The lab server's own session: a page's Auth header, or its three token
// headers together.
bool LabSim::lab_signed_in(const HttpExchange& ex) const {
  // The three token headers count by being present together; their values are not compared with
  // anything.
  return ex.header("Auth") == kLabAuth ||
         (!ex.header("Tokenid").empty() && !ex.header("Uid").empty() &&
          !ex.header("Token").empty());
}

void LabSim::install_routes() {
  auto account_of = [this](HttpExchange& ex) { return fgis_account(ex); };
  // Wraps a handler in the common steps: log, read off the body, check the account, then call
  // `fn`. The body is used up by then, so a handler that needs it registers with route() directly.
  // Captures are by value because the handlers outlive this function's locals.
  auto fgis_route = [this, account_of](std::string method, std::string path, auto fn) {
    fgis_->route(std::move(method), std::move(path), [this, account_of, fn](HttpExchange& ex) {
      log_line("fgis", ex);
      ex.discard();
      auto account = account_of(ex);
      if (!account) return ex.respond_json(401, error_body("unauthorized"));
      fn(ex, *account);
    });
  };

  fgis_route("GET", "/lk/api/account", [this](HttpExchange& ex, const SimAccount& account) {
    json::Value orgs = json::Array{};
    for (const SimLab& lab : labs()) {
      if (std::ranges::find(account.organization_ids, lab.organization_id) !=
          account.organization_ids.end()) {
        orgs.push(organization(lab));
      }
    }
    ex.respond_json(200, object_of({{"id", id_value(account.lk_id)}, {"orgs", orgs}}));
  });

  // What the settings page's proxy check asks for: a login-protected address
  // answers without a body, 401 without the account's key.
  fgis_->route("HEAD", "/lk/api/account", [this, account_of](HttpExchange& ex) {
    // Does not go through fgis_route, whose 401 carries a JSON body.
    log_line("fgis", ex);
    ex.discard();
    ex.respond(account_of(ex) ? 200 : 401, "");
  });

  fgis_->route("POST", std::string(kShowcasesPath), [this, account_of](HttpExchange& ex) {
    log_line("fgis", ex);
    // The body is parsed before the account check but judged after it, so a bad query without a
    // valid key gets 401, not 400. At most 1 MiB is read.
    auto query = json::parse(ex.body(1 << 20));
    if (!account_of(ex)) return ex.respond_json(401, error_body("unauthorized"));
    if (!query) return ex.respond_json(400, error_body("bad query"));
    // Stays empty when no column is named regNumber, and an empty search is found in every number,
    // so all labs are listed. If several columns have that name, the last one wins.
    std::string search;
    for (const json::Value& column :
         query->get("columns").if_array() ? query->get("columns").as_array() : json::Array{}) {
      if (json::text_of(column, "name") == "regNumber") search = json::text_of(column, "search");
    }
    // Like the register's own search: a part of the number, any letter case.
    json::Value items = json::Array{};
    for (const SimLab& lab : labs()) {
      if (lower_ascii(lab.document_number).find(lower_ascii(search)) == std::string::npos) continue;
      // One item per showcase: a lab with two IDs gives two rows, one with none gives no row.
      // `total` is therefore a count of rows, not labs.
      for (const std::string& id : lab.showcase_ids) {
        items.push(object_of(
            {{"id", id_value(id)}, {"regNumber", lab.document_number}, {"fullName", lab.name}}));
      }
    }
    const size_t total = items.size();
    ex.respond_json(200, object_of({{"items", items}, {"total", total}}));
  });

  fgis_route("GET", std::string(kCompaniesPrefix) + "*",
             [this](HttpExchange& ex, const SimAccount&) {
               // For a path ending in companies/104501 this leaves "104501", compared as text. The
               // account is not used further: any valid key may look up any lab.
               const std::string id = ex.path().substr(kCompaniesPrefix.size());
               for (const SimLab& lab : labs()) {
                 if (std::ranges::find(lab.showcase_ids, id) == lab.showcase_ids.end()) continue;
                 // The lab's place of work, which protocols sent to FGIS carry.
                 json::Value addresses = json::Array{};
                 addresses.push(object_of({{"id", 880001},
                                           {"fullAddress", "г. Москва, ул. Симуляторная, д. 1"}}));
                 return ex.respond_json(200, object_of({{"id", id_value(id)},
                                                        {"fullName", lab.name},
                                                        {"regNumber", lab.document_number},
                                                        {"addresses", addresses}}));
               }
               ex.respond_json(404, error_body("not found"));
             });

  lab_->route("POST", "/api/system/sync", [this](HttpExchange& ex) {
    log_line("lab", ex);
    ex.discard();
    if (!lab_signed_in(ex)) return ex.respond_json(401, error_body("session expired"));
    SimSync sync;
    {
      // Copies the answer under the lock and sends it after, so a slow client does not hold up
      // set_sync(). The sign-in check comes first, so a 401 can precede whatever status is set.
      std::lock_guard lock(mu_);
      sync = sync_;
    }
    ex.respond_json(sync.status, sync.body);
  });

  // The same control routes go on both servers and act on the whole simulator, so a caller needs
  // only one address. They ask for no sign-in.
  for (HttpServer* server : {fgis_.get(), lab_.get()}) {
    server->route("GET", "/_sim/log", [this](HttpExchange& ex) { ex.respond_json(200, log()); });
    server->route("GET", "/_sim/state",
                  [this](HttpExchange& ex) { ex.respond_json(200, state()); });
    server->route("GET", "/_sim/connect",
                  [this](HttpExchange& ex) { ex.respond_json(200, connect_message()); });
    server->route("POST", "/_sim/reset", [this](HttpExchange& ex) {
      ex.discard();
      reset();
      ex.respond_json(200, object_of({{"ok", true}}));
    });
    server->route("POST", "/_sim/fault", [this](HttpExchange& ex) {
      auto body = json::parse(ex.body(1 << 20));
      if (!body) return ex.respond_json(400, error_body(body.error().message()));
      const std::string target = json::text_of(*body, "server");
      const std::string path = json::text_of(*body, "path");
      // A non-empty "action" selects a fault on one sync action rather than on a route. "server"
      // and "path" may then be left out, but if given must name the lab server and its sync path;
      // "method" is ignored.
      if (const std::string action = json::text_of(*body, "action"); !action.empty()) {
        if ((!target.empty() && target != "lab") ||
            (!path.empty() && path != "/api/laboratory/fgis/sync")) {
          return ex.respond_json(400, error_body("an action fault is for the lab server's sync"));
        }
        auto fault = fault_from_json(*body);
        if (!fault) return ex.respond_json(400, error_body(fault.error().message()));
        fault_action(action, json::text_of(*body, "type"), std::move(*fault));
        return ex.respond_json(200, object_of({{"ok", true}}));
      }
      std::string method = json::text_of(*body, "method");
      // Not `method = "*"`: g++ 12 takes that assignment for an overlapping
      // copy at -O2 (a false -Wrestrict).
      if (method.empty()) method.assign(1, '*');
      // Any other server name, or none, gives a null pointer and so the 400 below.
      HttpServer* server = target == "fgis" ? fgis_.get() : target == "lab" ? lab_.get() : nullptr;
      if (!server || !path.starts_with('/') || path.starts_with("/_sim/")) {
        return ex.respond_json(400, error_body("server must be fgis or lab, path a route path"));
      }
      auto fault = fault_from_json(*body);
      if (!fault) return ex.respond_json(400, error_body(fault.error().message()));
      // For example, server "fgis", path "/lk/api/account", status 503 and times 2 makes the next
      // two requests there, of any method, answer 503 without running the handler. A later fault
      // on the same path takes precedence.
      server->fault(method, path, std::move(*fault));
      ex.respond_json(200, object_of({{"ok", true}}));
    });
  }
}

}  // namespace orvane::fakes
