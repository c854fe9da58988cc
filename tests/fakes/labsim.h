// A simulator of the program's two remote peers, FGIS FSA and a lab's own
// server, each on a listener of its own on 127.0.0.1, sharing one state: the
// labs, the FGIS accounts that may act for them, and what the lab server says
// of itself. Tests run it in-process; tools/labsim runs it for people and for
// process-level tests. Any route can be made to fail through the underlying
// fake servers, and every request is logged there.
//
// Control endpoints, on both listeners:
//   GET  /_sim/log     every request received, both listeners, as JSON
//   GET  /_sim/state   protocols, drafts, uploads and links (see state())
//   GET  /_sim/records verification records, absences and their FGIS cards
//                      (see records_state())
//   GET  /_sim/connect the "connect" message of connect_message()
//   POST /_sim/fault   {"server": "fgis"|"lab", "method", "path", "status",
//                       "body", "apply", "delayMs", "dropBefore", "dropAfter",
//                       "times"} ("apply": the route acts, and "status" and
//                      "body" replace its answer; see Fault)
//                      With "action" (and optionally "type") the fault hits
//                      only that action of the lab server's
//                      "laboratory/fgis/sync", which serves several steps on
//                      one path; "server" and "path" may then be left out.
//   POST /_sim/reset   drops every fault and empties the log
//
// Protocols. The lab server keeps protocols (SimProtocol) and FGIS keeps
// drafts (SimDraft) and uploaded files (SimUpload); both sides share them, as
// the real peers would through the program. Shapes the peers leave open and
// this simulator chooses:
//   - scan archive ("getScan"/"download"): a ZIP of stored entries named
//     "<id>.pdf", a further scan of the same protocol "<id>.<n>.pdf"; the
//     archive of protocols without scans is an empty ZIP; with generated
//     scans it is written as it is sent, with its Content-Length;
//   - "getScan"/"one": {"skip": true} when the protocol may go without a
//     scan, else its first scan as application/pdf, else {"skip": false};
//   - "getProtocol": {"ok": true, "res": {"<id>": package or refusal text}};
//     the package is the seed's, with "ALUserInfo"."address" set to
//     {"id": labId, "fullAddress": labAdr} of the request; an unknown
//     protocol, or one already linked to a draft, gets a refusal text;
//     without labId and labAdr the reply is {"ok": false, "error"};
//   - "changeProtocol"/"getInfo": {"ok": true, "rows": [...]}, each row as
//     sent with "pid", the protocol linked to the draft or null, and for a
//     linked draft also "protocolId", "labNumber" and "labStatus";
//   - "changeProtocol"/"sent": {"ok": true, "finish": true}; the protocol's
//     status becomes 20;
//   - "changeProtocol"/"public": {"ok": true}; the protocol linked to the
//     draft "id", if any, gets status 21;
//   - "changeProtocol"/"remove": {"ok": true}; the protocol linked to the
//     draft "id", if any, loses the link and is back at status 10 (an older
//     lab server that answers without a body is an "apply" fault with status
//     200 and an empty body, "{}" or "null");
//   - "laboratory/protocols/info": {"ok": true, "res": {"id", "status",
//     "fgisid"}};
//   - "laboratory/fgis/protocols": {"rows": [{"id", "prnum", "prdate"}],
//     "lastRow": count}, honouring filterModel.id.values, startRow, endRow;
//   - FGIS file storage: {"id": "<text>"}, the form read as it arrives and
//     only the file's name, type, size and SHA-256 kept, so uploads of any
//     size pass with flat memory; the create request: {"id": N};
//     a draft card is the package as created with "id" first and
//     "requisites"."dataStatus" {"id": 20, "name": "Черновик"};
//   - publishing ("protocols/<id>/send"): the card, now with "sendDate";
//     a published record is no longer listed as a draft and can be neither
//     published again nor deleted (422); deleting (DELETE "protocols/<id>"):
//     200 with an empty body, and the card answers 404 from then on;
//     record identifiers are 2 or more, as the lab server's lookup wants;
//   - draft list: {"items": [{"id", "protocolNumber", "protocolDate",
//     "customerName"}], "total": N}, drafts in creation order, "protocolNumber"
//     an exact filter; the customer is the package's
//     "requisites"."customerName".
//
// Verification records and absences. The lab server keeps records
// (SimRecord) and FGIS keeps instrument cards with their documents
// (SimInstrument) and employee cards with their absences (SimEmployee):
//   - "get_verifications"/"get_vocations" {"list": ids}: {"ok": true,
//     "res": ...}, verifications as a list of records, absences as an
//     object keyed by their id; unknown ids are left out;
//   - "save_verifications"/"save_vocations" {"id"}: {"ok": true}, and the
//     record is marked saved; {"ok": false, "error"} for an unknown one;
//   - FGIS GET "development/equipments/edit/equipment/<fid>": {"equipment":
//     {"data": [card]}}, every card field an object with "value", the
//     documents in "checkDocuments"."data";
//   - FGIS POST "development/equipments/save/<fid>" (multipart, one field
//     "json"): the form's documents replace the card's, an id of -1 being a
//     new one; refused (status "fail" with a caption) when a card field is
//     missing, a document is malformed, or two documents share a number;
//   - FGIS GET "development/employees/details/<fid>" and
//     "development/employees/wizard/absence/<fid>" (the wizard answers
//     {"error": true} for an unknown employee);
//   - FGIS POST "development/employees/save/<fid>": adds the absence;
//     refused for a reason outside 1-5 or a period that overlaps another.
//   Every save form received is kept (form_saves()).
//
// Directories and addresses (SimDirectories, configurable through
// set_directories() or POST /_sim/directories {"instruments", "employees",
// "rejected"}; GET /_sim/directories gives directories_state()):
//   - FGIS GET "development/api/equipments/protocol/<showcase>": a list of
//     generated instruments, written as it is sent; an unknown lab gets
//     {"error": ...}; "development/api/employees/protocol/get?id=<showcase>"
//     the staff likewise;
//   - FGIS GET "development/equipments/details/<fid>": the instrument card
//     {"error": false, "data": {"details": {"head", "tabs"}}}, 404 unknown;
//   - lab POST "laboratory/fgis/importsi": {"ok": true, "id": its own id,
//     "existing": whether it had the instrument already}; a rejected one
//     422 {"code": "FSA_IMPORT_REJECTED", "notCreated": true, "mess"};
//   - "get_address" {"list": {key: id}}: {"ok": true, "res": {key: source}}
//     for the addresses it has (501 a Moscow house FGIS knows, 502 a hand-
//     written address, 503 a settlement FGIS does not know); "save_address"
//     {"data": {key: result}}: {"ok": true, "res": {key: {"id",
//     "fullAddress", "actual"}}} and the results kept;
//   - FGIS POST "nsi/api/oksm/643/get", "nsi/api/fiasAddrobj/get" (by
//     "aolevel" and "parentId"), "nsi/api/fiasHouse/get" (by "parentId"):
//     a small register that resolves those addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fakes/http_server.h"
#include "fakes/labsim_directories.h"
#include "fakes/labsim_records.h"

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

// One signed scan of a protocol, as the scan archive holds it.
struct SimScan {
  std::string name;  // the entry name: "<id>.pdf", "<id>.<n>.pdf"
  std::string data;
  // When above 0, `data` is unused and the scan is this many bytes made up
  // as they are sent (generated_scan()), so that benchmarks can send large
  // scans that the simulator never holds.
  uint64_t generated_size = 0;
};

// The bytes of a generated scan from `offset` on, as many as `out` holds: a
// PDF header naming the scan (so content sniffing takes it for a PDF and
// every scan differs), then filler text.
void generated_scan(std::string_view name, uint64_t offset, std::span<char> out);

// A protocol on the lab server.
struct SimProtocol {
  int64_t id = 0;
  std::string number;  // "А-1"
  std::string date;    // YYYY-MM-DD
  std::string customer;
  // What "getProtocol" hands out: a package object, or a JSON string that is
  // the server's refusal. Its numbers keep their decimal text.
  json::Value package;
  std::vector<SimScan> scans;
  bool scan_may_skip = false;  // "getScan"/"one" answers {"skip": true}
  int status = 10;             // 20 once linked to an FGIS draft
  int64_t fid = 0;             // the linked FGIS draft
};

// A protocol draft in FGIS.
struct SimDraft {
  int64_t id = 0;
  std::string body;  // the create request's body, byte for byte
  json::Value card;  // what the draft card answers
};

// A file stored in FGIS file storage.
struct SimUpload {
  std::string id;
  std::string name;  // the form's file name
  std::string content_type;
  uint64_t size = 0;
  std::string sha256;  // of the file's bytes, lower-case hex
};

// One "changeProtocol"/"sent" that the lab server accepted.
struct SimLink {
  int64_t protocol_id = 0;
  int64_t fid = 0;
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

  // With one lab, "Испытательная лаборатория «Сим»", one account for it, a
  // lab server "10.0.0040" that accepts this program, and these protocols:
  //   9001 "А-1", 9002 "А-2", 9003 "А-3": one scan each; the package of 9001
  //     carries the numbers 1.50 and 12345678901234567890;
  //   9004 "А-4": two scans, so the archive holds two for one protocol;
  //   9005 "А-5": no scan, and the server lets it go without one;
  //   9006 "А-6": refused by "getProtocol" with a text;
  //   9101 "Б-1", 9102 "Б-2": already sent, linked to the FGIS drafts
  //     310001 and 310002, which FGIS lists.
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

  // Protocols and drafts. add_protocol replaces one with the same id.
  void add_protocol(SimProtocol protocol);
  // With id 0 the draft takes the next free id; returns the draft's id.
  int64_t add_draft(SimDraft draft);
  std::vector<SimProtocol> protocols() const;
  std::vector<SimDraft> drafts() const;
  std::vector<SimUpload> uploads() const;
  std::vector<SimLink> links() const;
  // All of the above as GET /_sim/state gives it: {"protocols": [{"id",
  // "number", "date", "customer", "status", "fid", "scans", "scanMaySkip"}],
  // "drafts": [{"id", "protocolNumber", "protocolDate", "customerName",
  // "sendDate", "body", "linkedProtocol"}], "uploads": [{"id", "name", "contentType",
  // "size", "sha256"}], "links": [{"protocolId", "fid"}]}.
  json::Value state() const;

  // Verification records and absences. Each add_* replaces one with the
  // same identity (fid; kind and id).
  void add_instrument(SimInstrument instrument);
  void add_employee(SimEmployee employee);
  void add_record(SimRecord record);
  std::vector<SimInstrument> instruments() const;
  std::vector<SimEmployee> employees() const;
  std::vector<SimRecord> records() const;
  std::vector<SimFormSave> form_saves() const;
  // As GET /_sim/records gives it: {"records": [{"kind", "id", "key",
  // "fid", "nsvid", "vStart", "vEnd", "reason", "saved"}], "instruments":
  // [{"fid", "name", "documents": [{"id", "type", "number", "date",
  // "endDate"}]}], "employees": [{"fid", "name", "absences": [{"id",
  // "from", "to", "reason"}]}]}.
  json::Value records_state() const;

  // Directories, imports and addresses.
  void set_directories(SimDirectories directories);
  SimDirectories directories() const;
  std::map<int64_t, SimImported> imported() const;  // by FGIS id
  void add_address(std::string key, json::Value source);
  std::map<std::string, json::Value> saved_addresses() const;
  // As GET /_sim/directories gives it: {"instruments", "employees",
  // "imported": [{"fid", "localId", "title", "operationId"}], "addresses":
  // {key: saved result}}.
  json::Value directories_state() const;

  // Both listeners' requests as the log endpoint gives them.
  json::Value log() const;
  void reset();  // faults and log

  // Makes one action of "laboratory/fgis/sync" fail; `type` empty: any type.
  void fault_action(std::string action, std::string type, Fault fault);

 private:
  struct ActionFault {
    std::string action, type;
    Fault fault;
  };
  // What a lab server action decided to answer, sent unless a fault drops it.
  struct Answer {
    int status = 200;
    std::string body;
    Headers headers;
    // Set for an answer too large to hold: it writes itself instead.
    std::function<void(HttpExchange&)> send = {};
  };

  LabSim() = default;
  void install_routes();
  void install_draft_routes();
  void install_protocol_routes();
  void seed_protocols();
  void install_record_routes();
  void seed_records();
  Answer record_action(const json::Value& request);
  void install_directory_routes();
  void seed_addresses();
  Answer address_action(const json::Value& request);
  void log_line(std::string_view server, HttpExchange& ex) const;
  std::optional<SimAccount> fgis_account(const HttpExchange& ex) const;
  bool lab_signed_in(const HttpExchange& ex) const;
  std::optional<Fault> take_action_fault(std::string_view action, std::string_view type);
  Answer sync_action(const json::Value& request);
  Answer scan_archive(const json::Value& request);
  Answer scan_one(const json::Value& request);
  Answer protocol_packages(const json::Value& request);
  Answer draft_info(const json::Value& request);
  Answer protocol_sent(const json::Value& request);
  Answer protocol_published(const json::Value& request);
  Answer protocol_unlinked(const json::Value& request);

  Options options_;
  std::unique_ptr<HttpServer> fgis_;
  std::unique_ptr<HttpServer> lab_;
  mutable std::mutex mu_;  // guards the state below; never held across I/O
  std::vector<SimLab> labs_;
  std::vector<SimAccount> accounts_;
  SimSync sync_;
  std::vector<SimProtocol> protocols_;
  std::vector<SimDraft> drafts_;
  std::vector<SimUpload> uploads_;
  std::vector<SimLink> links_;
  std::vector<ActionFault> action_faults_;
  std::vector<SimInstrument> instruments_;
  std::vector<SimEmployee> employees_;
  std::vector<SimRecord> records_;
  std::vector<SimFormSave> form_saves_;
  SimDirectories directories_;
  std::map<int64_t, SimImported> imported_;
  std::map<std::string, json::Value> addresses_;
  std::map<std::string, json::Value> saved_addresses_;
  int64_t next_equipment_id_ = 4001;
  int64_t next_draft_id_ = 320001;
  uint64_t next_upload_ = 1;
};

// A fault from its JSON form (the body of POST /_sim/fault, less "server").
Result<Fault> fault_from_json(const json::Value& value);

}  // namespace orvane::fakes
