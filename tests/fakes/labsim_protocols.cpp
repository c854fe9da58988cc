// The lab server's side of protocols: packages, scans, the draft enrichment,
// the link to an FGIS draft and reading it back, and the protocol list.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "fakes/labsim.h"
#include "fakes/labsim_json.h"
#include "fakes/labsim_zip.h"

namespace orvane::fakes {
namespace {

using sim::error_body;
using sim::id_of;
using sim::object_of;

using sim::kJson;

// Plays the lab server for protocols, working on protocols_ under mu_. A sync request first picks
// up a planned fault, then sync_action chooses by "action" and "type" the method that builds an
// Answer, and the route sends it or lets its send callback stream it. A protocol's status and fid
// carry its link to an FGIS draft: sending sets 20 and the fid, publishing sets 21, unlinking goes
// back to 10 and clears the fid. Id lists in requests are read by ids_of, which drops invalid ids
// and repeats and keeps the order of first appearance.
std::vector<int64_t> ids_of(const json::Value& list) {
  std::vector<int64_t> out;
  if (const json::Array* items = list.if_array()) {
    for (const json::Value& v : *items) {
      if (const int64_t id = id_of(v); id > 0 && std::ranges::find(out, id) == out.end()) {
        out.push_back(id);
      }
    }
  }
  return out;
}

// A scan as the archive writer takes it; a kept scan's bytes are copied, so
// the entry stays valid after the lock is gone.
ZipStreamEntry streamed_scan(const SimScan& scan) {
  // A generated scan has no stored bytes: they are produced on demand from its name and the
  // offset. The callback owns a copy of the name, so it does not refer to the scan.
  if (scan.generated_size > 0) {
    return {scan.name, scan.generated_size, [name = scan.name](uint64_t at, std::span<char> out) {
              generated_scan(name, at, out);
            }};
  }
  // The shared pointer lets copies of the entry use one buffer and keeps it alive as long as any
  // of them.
  auto data = std::make_shared<const std::string>(scan.data);
  return {scan.name, data->size(), [data](uint64_t at, std::span<char> out) {
            // There is no range check here; the reader has to keep at + out.size() within the
            // entry's size.
            std::memcpy(out.data(), data->data() + at, out.size());
          }};
}

}  // namespace

// Plans a fault for later sync requests with this action; an empty type stands for every type.
void LabSim::fault_action(std::string action, std::string type, Fault fault) {
  std::lock_guard lock(mu_);
  action_faults_.push_back({std::move(action), std::move(type), std::move(fault)});
}

std::optional<Fault> LabSim::take_action_fault(std::string_view action, std::string_view type) {
  std::lock_guard lock(mu_);
  // Searched from the newest, so a fault added later wins over an earlier one that also matches.
  for (auto it = action_faults_.rbegin(); it != action_faults_.rend(); ++it) {
    if (it->fault.times == 0 || it->action != action || (!it->type.empty() && it->type != type)) {
      continue;
    }
    // A fault with times 2 serves two requests and is passed over from then on, when times is 0. A
    // negative value is not counted down and lasts for good.
    if (it->fault.times > 0) --it->fault.times;
    return it->fault;
  }
  return std::nullopt;
}

// An action that matches but comes with an unlisted type, such as "getScan" with another word,
// falls through to the 400 at the end.
LabSim::Answer LabSim::sync_action(const json::Value& request) {
  const std::string action = json::text_of(request, "action");
  const std::string type = json::text_of(request, "type");
  if (action == "getProtocol") return protocol_packages(request);
  if (action == "getScan" && type == "download") return scan_archive(request);
  if (action == "getScan" && type == "one") return scan_one(request);
  if (action == "changeProtocol" && type == "getInfo") return draft_info(request);
  if (action == "changeProtocol" && type == "sent") return protocol_sent(request);
  if (action == "changeProtocol" && type == "public") return protocol_published(request);
  if (action == "changeProtocol" && type == "remove") return protocol_unlinked(request);
  // Has to stand before the prefix test below, because "get_address" and "save_address" also start
  // with "get_" and "save_".
  if (action == "get_address" || action == "save_address") return address_action(request);
  if (action.starts_with("get_") || action.starts_with("save_")) return record_action(request);
  return {400, json::write(object_of({{"ok", false}, {"error", "Неизвестное действие"}})), kJson};
}

LabSim::Answer LabSim::protocol_packages(const json::Value& request) {
  const std::string lab_address = json::text_of(request, "labAdr");
  // The server writes the lab's address into every package; without it there
  // is nothing to prepare.
  if (id_of(request.get("labId")) == 0 || lab_address.empty()) {
    return {200, json::write(object_of({{"ok", false}, {"error", "Не указан адрес лаборатории"}})),
            kJson};
  }
  // Holds one member for each distinct valid id: the package, or a text saying why there is none.
  // One bad id therefore does not fail the others, and "ok" stays true.
  json::Value res = json::Object{};
  std::lock_guard lock(mu_);
  for (int64_t id : ids_of(request.get("list"))) {
    const std::string key = std::to_string(id);
    auto p = std::ranges::find(protocols_, id, &SimProtocol::id);
    if (p == protocols_.end()) {
      res.set(key, "Протокол " + key + " не найден");
    } else if (p->status >= 20) {
      // Covers both 20 (sent) and 21 (published); after unlinking, the status is 10 and the
      // package is handed out again.
      res.set(key, "Протокол " + key + " уже связан с черновиком ФГИС");
    } else if (!p->package.is_object()) {
      // A package that is not an object goes out just as it is stored.
      res.set(key, p->package);
    } else {
      // Works on a copy, so the address of this request does not stay in the stored protocol.
      json::Value package = p->package;
      json::Value info = package.get("ALUserInfo");
      if (info.is_object()) {
        info.set("address",
                 object_of({{"id", request.get("labId")}, {"fullAddress", lab_address}}));
        package.set("ALUserInfo", info);
      }
      res.set(key, package);
    }
  }
  return {200, json::write(object_of({{"ok", true}, {"res", res}})), kJson};
}

LabSim::Answer LabSim::scan_archive(const json::Value& request) {
  std::vector<ZipStreamEntry> entries;
  bool generated = false;
  {
    std::lock_guard lock(mu_);
    for (int64_t id : ids_of(request.get("list"))) {
      auto p = std::ranges::find(protocols_, id, &SimProtocol::id);
      // Unknown protocols are left out of the archive without an error.
      if (p == protocols_.end()) continue;
      for (const SimScan& scan : p->scans) {
        generated = generated || scan.generated_size > 0;
        entries.push_back(streamed_scan(scan));
      }
    }
  }
  const Headers zip = {{"Content-Type", "application/zip"}};
  // Without generated scans the archive is built in memory. A single generated one is enough to
  // have the whole archive streamed, so that it is never held complete.
  if (!generated) {
    std::string bytes;
    write_stored_zip(entries, [&bytes](std::string_view piece) {
      bytes += piece;
      return true;
    });
    return {200, std::move(bytes), zip};
  }
  return {
      200, {}, zip, [entries = std::move(entries), zip](HttpExchange& ex) {
        const uint64_t size = stored_zip_size(entries);
        // Size 0 means the archive cannot be written. This is checked before begin(), while a 500
        // can still be sent.
        if (size == 0) return ex.respond_json(500, error_body("scan archive too large"));
        if (!ex.begin(200, zip, size)) return;
        // end() is called only after every piece went out; a failed write leaves the answer
        // unfinished.
        if (write_stored_zip(entries, [&ex](std::string_view piece) { return ex.write(piece); })) {
          ex.end();
        }
      }};
}

LabSim::Answer LabSim::scan_one(const json::Value& request) {
  const auto ids = ids_of(request.get("list"));
  std::lock_guard lock(mu_);
  // Exactly one distinct id is accepted: [5, 5] counts as one, while [5, 6] and an empty list give
  // the 400 below.
  auto p = ids.size() == 1 ? std::ranges::find(protocols_, ids.front(), &SimProtocol::id)
                           : protocols_.end();
  if (p == protocols_.end()) {
    return {400, json::write(object_of({{"skip", false}, {"error", "Протокол не найден"}})), kJson};
  }
  // Tested before the scans, so a protocol that may skip answers so even when it has some.
  if (p->scan_may_skip) return {200, json::write(object_of({{"skip", true}})), kJson};
  if (p->scans.empty()) return {200, json::write(object_of({{"skip", false}})), kJson};
  const Headers pdf = {{"Content-Type", "application/pdf"}};
  if (p->scans.front().generated_size == 0) return {200, p->scans.front().data, pdf};
  // The entry is made here, under the lock; the callback runs later without it and must not touch
  // protocols_.
  return {200, {}, pdf, [scan = streamed_scan(p->scans.front()), pdf](HttpExchange& ex) {
            if (!ex.begin(200, pdf, scan.size)) return;
            std::string piece(64 << 10, '\0');
            // A scan of 150000 bytes goes out as 65536, 65536 and 18928.
            for (uint64_t at = 0; at < scan.size; at += piece.size()) {
              const size_t n =
                  static_cast<size_t>(std::min<uint64_t>(piece.size(), scan.size - at));
              scan.fill(at, std::span<char>(piece.data(), n));
              if (!ex.write(std::string_view(piece.data(), n))) return;
            }
            ex.end();
          }};
}

LabSim::Answer LabSim::draft_info(const json::Value& request) {
  const json::Value& list = request.get("list");
  if (!list.is_array()) {
    return {200, json::write(object_of({{"ok", false}, {"error", "Нет списка черновиков"}})),
            kJson};
  }
  json::Value rows = json::Array{};
  std::lock_guard lock(mu_);
  for (const json::Value& row : list.as_array()) {
    json::Value out = row;
    const int64_t fid = id_of(row.get("id"));
    // Fid 0 must not be looked up: unlinked protocols carry it, and the first of them would match.
    auto p = fid > 0 ? std::ranges::find(protocols_, fid, &SimProtocol::fid) : protocols_.end();
    if (!out.is_object()) {
      // A row that is not an object goes back unchanged, so the answer has as many rows as the
      // request, in the same order.
      rows.push(std::move(out));
      continue;
    }
    if (p != protocols_.end()) {
      out.set("protocolId", p->id);
      out.set("labNumber", p->number);
      out.set("labStatus", p->status);
    }
    // Set in every object row, as null when no protocol is linked, whereas the three members above
    // appear only for a linked one.
    out.set("pid", p != protocols_.end() ? json::Value(p->id) : json::Value());
    rows.push(std::move(out));
  }
  return {200, json::write(object_of({{"ok", true}, {"rows", rows}})), kJson};
}

LabSim::Answer LabSim::protocol_sent(const json::Value& request) {
  const int64_t id = id_of(request.get("id"));
  const int64_t fid = id_of(request.get("fid"));
  std::lock_guard lock(mu_);
  auto p = std::ranges::find(protocols_, id, &SimProtocol::id);
  if (p == protocols_.end() || fid == 0) {
    return {200, json::write(object_of({{"ok", false}, {"error", "Протокол не найден"}})), kJson};
  }
  // The earlier status is not looked at: a repeated call replaces the fid and adds another entry
  // to links_.
  p->status = 20;
  p->fid = fid;
  links_.push_back({id, fid});
  return {200, json::write(object_of({{"ok", true}, {"finish", true}})), kJson};
}

LabSim::Answer LabSim::protocol_published(const json::Value& request) {
  // Here "id" is the id of the draft, whereas in protocol_sent it is the protocol's and the draft
  // comes as "fid".
  const int64_t fid = id_of(request.get("id"));
  if (fid == 0) {
    return {200, json::write(object_of({{"ok", false}, {"error", "Не указан черновик"}})), kJson};
  }
  std::lock_guard lock(mu_);
  // A draft that no protocol of the lab was sent as has nothing to mark.
  if (auto p = std::ranges::find(protocols_, fid, &SimProtocol::fid); p != protocols_.end()) {
    p->status = 21;
  }
  return {200, json::write(object_of({{"ok", true}})), kJson};
}

LabSim::Answer LabSim::protocol_unlinked(const json::Value& request) {
  const int64_t fid = id_of(request.get("id"));
  // Without this test, 0 would find the first unlinked protocol.
  if (fid == 0) {
    return {200, json::write(object_of({{"ok", false}, {"error", "Не указан черновик"}})), kJson};
  }
  std::lock_guard lock(mu_);
  // The protocol goes back to the state it had before it was sent.
  if (auto p = std::ranges::find(protocols_, fid, &SimProtocol::fid); p != protocols_.end()) {
    p->status = 10;
    p->fid = 0;
  }
  return {200, json::write(object_of({{"ok", true}})), kJson};
}

void LabSim::install_protocol_routes() {
  // Every route reads its JSON body and answers 401 without the lab
  // server's session, as "system/sync" does.
  auto route = [this](std::string path, auto fn) {
    lab_->route("POST", std::move(path), [this, fn](HttpExchange& ex) {
      log_line("lab", ex);
      // The body is read before the session is checked, so a caller without a session gets 401
      // even for malformed JSON.
      auto request = json::parse(ex.body(16 << 20));
      if (!lab_signed_in(ex)) return ex.respond_json(401, error_body("session expired"));
      if (!request || !request->is_object()) return ex.respond_json(400, error_body("bad request"));
      fn(ex, *request);
    });
  };

  route("/api/laboratory/fgis/sync", [this](HttpExchange& ex, const json::Value& request) {
    // Taken before the action runs, so a counted fault is used up by this request whatever the
    // action then does.
    const auto fault =
        take_action_fault(json::text_of(request, "action"), json::text_of(request, "type"));
    if (fault && fault->delay.count() > 0 && !ex.sleep(fault->delay)) return ex.drop();
    if (fault && fault->drop_before) return ex.drop();
    // With a status but no apply the action does not run, and the simulator's state stays as it
    // was.
    if (fault && fault->status != 0 && !fault->apply) {
      return ex.respond(fault->status, fault->body,
                        fault->headers.empty() ? kJson : fault->headers);
    }
    const Answer answer = sync_action(request);
    // The action has taken effect; the caller never learns it.
    if (fault && fault->drop_after) return ex.drop();
    // The action has taken effect, and the caller is told something else.
    if (fault && fault->status != 0) {
      return ex.respond(fault->status, fault->body,
                        fault->headers.empty() ? kJson : fault->headers);
    }
    if (answer.send) return answer.send(ex);
    ex.respond(answer.status, answer.body, answer.headers);
  });

  route("/api/laboratory/protocols/info", [this](HttpExchange& ex, const json::Value& request) {
    const int64_t id = id_of(request.get("id"));
    const auto all = protocols();
    auto p = std::ranges::find(all, id, &SimProtocol::id);
    if (p == all.end()) {
      return ex.respond_json(200, object_of({{"ok", false}, {"error", "Протокол не найден"}}));
    }
    json::Value res = object_of({{"id", p->id}, {"status", p->status}, {"fgisid", p->fid}});
    ex.respond_json(200, object_of({{"ok", true}, {"res", res}}));
  });

  route("/api/laboratory/fgis/protocols", [this](HttpExchange& ex, const json::Value& request) {
    // An empty result means no filter, and all protocols are listed.
    const auto wanted = ids_of(request.get("filterModel").get("id").get("values"));
    const int64_t start = request.get("startRow").to_int64().value_or(0);
    const int64_t end = request.get("endRow").to_int64().value_or(100);
    json::Value rows = json::Array{};
    int64_t count = 0;
    for (const SimProtocol& p : protocols()) {
      if (!wanted.empty() && std::ranges::find(wanted, p.id) == wanted.end()) continue;
      // The window takes startRow in and leaves endRow out: 100 and 200 give the 101st to the
      // 200th match. count runs on past it, so "lastRow" is the number of all matches.
      if (count >= start && count < end) {
        rows.push(object_of({{"id", p.id}, {"prnum", p.number}, {"prdate", p.date}}));
      }
      ++count;
    }
    ex.respond_json(200, object_of({{"rows", rows}, {"lastRow", count}}));
  });
}

}  // namespace orvane::fakes
