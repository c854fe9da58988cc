// The simulator's protocols, drafts, uploads and links: the seed, the
// accessors and the JSON that /_sim/state gives.
#include <algorithm>
#include <cstring>

#include "fakes/labsim.h"
#include "fakes/labsim_json.h"

namespace orvane::fakes {
namespace {

using sim::object_of;

// "%PDF-" leads, so content sniffing takes it for a PDF, and the text makes
// each scan's bytes its own.
std::string pdf_scan(std::string_view label) {
  return "%PDF-1.4\n% " + std::string(label) +
         "\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

json::Value package(std::string_view number, std::string_view date, std::string_view customer,
                    std::string_view results) {
  // Parsed from text so that numbers keep the decimal form they are written in.
  json::Value p = json::parse(results).value();
  json::Value requisites =
      object_of({{"protocolNumber", number}, {"protocolDate", date}, {"customerName", customer}});
  json::Value out =
      object_of({{"requisites", requisites},
                 {"ALUserInfo", object_of({{"id", 7701}, {"regNumber", "RA.RU.21СМ01"}})}});
  for (const json::Member& m : p.as_object()) out.set(m.key, m.value);
  return out;
}

// Makes a protocol whose package agrees with its own fields; `scans` of 0 leaves the scan list
// empty, and status and fid keep their defaults.
SimProtocol protocol(int64_t id, std::string number, std::string date, std::string customer,
                     std::string_view results, int scans) {
  SimProtocol p;
  p.id = id;
  // Built before the moves below, since package() reads these strings through views and a
  // moved-from string may be empty.
  p.package = package(number, date, customer, results);
  p.number = std::move(number);
  p.date = std::move(date);
  p.customer = std::move(customer);
  for (int i = 0; i < scans; ++i) {
    const std::string base = std::to_string(id);
    // Only the first scan is named by the bare id: 9004 with two scans gives 9004.pdf and
    // 9004.2.pdf.
    p.scans.push_back({i == 0 ? base + ".pdf" : base + "." + std::to_string(i + 1) + ".pdf",
                       pdf_scan(p.number + " scan " + std::to_string(i + 1))});
  }
  return p;
}

// Turns a package into a draft's card. The given id wins over one inside the package, and a
// package that is not an object gives a card with nothing but the id.
json::Value card_of(int64_t id, const json::Value& package) {
  json::Value card = object_of({{"id", id}});
  if (const json::Object* members = package.if_object()) {
    for (const json::Member& m : *members) {
      if (m.key != "id") card.set(m.key, m.value);
    }
  }
  // FGIS keeps every new record as a draft until it is published.
  if (json::Value* requisites = card.find("requisites"); requisites && requisites->is_object()) {
    requisites->set("dataStatus", object_of({{"id", 20}, {"name", "Черновик"}}));
  }
  return card;
}

}  // namespace

// Fills `out` from `offset` on with an endless text: a head naming the scan, then one filler line
// over and over. The bytes depend only on name and position, so pieces read in any order, or
// twice, fit together.
void generated_scan(std::string_view name, uint64_t offset, std::span<char> out) {
  // Whole lines, so the filler is cut at the same place wherever a piece starts.
  static constexpr std::string_view kFiller =
      "generated scan content, not a document, only bytes to carry\n";
  const std::string head = "%PDF-1.4\n% generated scan " + std::string(name) + "\n";
  // Each round copies at least one byte, up to the end of the head or of a filler line, so the
  // loop ends once `out` is full.
  for (size_t i = 0; i < out.size();) {
    const uint64_t at = offset + i;
    size_t n;
    if (at < head.size()) {
      n = std::min(out.size() - i, static_cast<size_t>(head.size() - at));
      std::memcpy(out.data() + i, head.data() + at, n);
    } else {
      // A piece may start inside a line: for the name 1.pdf the head is 32 bytes, so offset 100
      // falls 8 bytes into a 60-byte line and the first copy takes at most 52.
      const size_t in_line = static_cast<size_t>((at - head.size()) % kFiller.size());
      n = std::min(out.size() - i, kFiller.size() - in_line);
      std::memcpy(out.data() + i, kFiller.data() + in_line, n);
    }
    i += n;
  }
}

void LabSim::seed_protocols() {
  // The trailing zero of 1.50 and the 20-digit batch number would both be lost in a double, so
  // they show whether numbers keep their written form.
  constexpr std::string_view kMeasured =
      R"({"results": [{"name": "Массовая доля влаги", "value": 1.50, "unit": "%"},)"
      R"( {"name": "Номер партии", "value": 12345678901234567890}]})";
  constexpr std::string_view kPlain = R"({"results": [{"name": "Плотность", "value": 0.998}]})";
  add_protocol(protocol(9001, "А-1", "2024-03-05", "ООО «Заказчик»", kMeasured, 1));
  add_protocol(protocol(9002, "А-2", "2024-03-06", "АО «Второй заказчик»", kPlain, 1));
  add_protocol(protocol(9003, "А-3", "2024-03-07", "ИП Иванов", kPlain, 1));
  add_protocol(protocol(9004, "А-4", "2024-03-08", "ООО «Заказчик»", kPlain, 2));
  SimProtocol unscanned = protocol(9005, "А-5", "2024-03-09", "ООО «Заказчик»", kPlain, 0);
  unscanned.scan_may_skip = true;
  add_protocol(std::move(unscanned));
  SimProtocol refused = protocol(9006, "А-6", "2024-03-10", "ООО «Заказчик»", kPlain, 1);
  refused.package = "Протокол не подписан";
  add_protocol(std::move(refused));
  for (auto [id, fid, number] :
       {std::tuple{9101, 310001, "Б-1"}, std::tuple{9102, 310002, "Б-2"}}) {
    SimProtocol sent = protocol(id, number, "2024-02-01", "ООО «Прежний заказчик»", kPlain, 1);
    sent.status = 20;
    // The fid equals the id of the draft added next, which is how state() pairs them: draft 310001
    // lists 9101 as its linked protocol.
    sent.fid = fid;
    // The null card makes add_draft() build one from the body. This has to come before `sent` is
    // moved away.
    add_draft({.id = fid, .body = json::write(sent.package), .card = json::Value()});
    add_protocol(std::move(sent));
  }
}

// A protocol whose id is already listed replaces the old one in place, so the order of the list is
// kept.
void LabSim::add_protocol(SimProtocol protocol) {
  std::lock_guard lock(mu_);
  auto same = std::ranges::find(protocols_, protocol.id, &SimProtocol::id);
  if (same != protocols_.end()) {
    *same = std::move(protocol);
  } else {
    protocols_.push_back(std::move(protocol));
  }
}

// An id of 0 takes the next number from the counter; a given id is kept and leaves the counter
// alone. The id in use is returned.
int64_t LabSim::add_draft(SimDraft draft) {
  std::lock_guard lock(mu_);
  if (draft.id == 0) draft.id = next_draft_id_++;
  if (draft.card.is_null()) {
    // A body that does not parse counts as null, so the draft is still stored, with only the id in
    // its card.
    draft.card = card_of(draft.id, json::parse(draft.body).value_or(json::Value()));
  }
  drafts_.push_back(std::move(draft));
  return drafts_.back().id;
}

// Returns a copy made under the lock, so the caller can walk it while the simulator goes on
// changing its own list.
std::vector<SimProtocol> LabSim::protocols() const {
  std::lock_guard lock(mu_);
  return protocols_;
}

std::vector<SimDraft> LabSim::drafts() const {
  std::lock_guard lock(mu_);
  return drafts_;
}

std::vector<SimUpload> LabSim::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<SimLink> LabSim::links() const {
  std::lock_guard lock(mu_);
  return links_;
}

// One lock covers all four lists, so the JSON shows them at the same moment.
json::Value LabSim::state() const {
  std::lock_guard lock(mu_);
  json::Value protocols = json::Array{};
  for (const SimProtocol& p : protocols_) {
    protocols.push(object_of({{"id", p.id},
                              {"number", p.number},
                              {"date", p.date},
                              {"customer", p.customer},
                              {"status", p.status},
                              {"fid", p.fid},
                              {"scans", p.scans.size()},
                              {"scanMaySkip", p.scan_may_skip}}));
  }
  json::Value drafts = json::Array{};
  for (const SimDraft& d : drafts_) {
    const json::Value& requisites = d.card.get("requisites");
    // Takes the first protocol whose fid is this draft's id; with none, linkedProtocol is null.
    auto linked = std::ranges::find(protocols_, d.id, &SimProtocol::fid);
    drafts.push(object_of({{"id", d.id},
                           {"protocolNumber", requisites.get("protocolNumber")},
                           {"protocolDate", requisites.get("protocolDate")},
                           {"customerName", requisites.get("customerName")},
                           {"sendDate", d.card.get("sendDate")},
                           {"body", d.body},
                           {"linkedProtocol", linked != protocols_.end() ? json::Value(linked->id)
                                                                         : json::Value()}}));
  }
  json::Value uploads = json::Array{};
  for (const SimUpload& u : uploads_) {
    uploads.push(object_of({{"id", u.id},
                            {"name", u.name},
                            {"contentType", u.content_type},
                            {"size", u.size},
                            {"sha256", u.sha256}}));
  }
  json::Value links = json::Array{};
  for (const SimLink& l : links_) {
    links.push(object_of({{"protocolId", l.protocol_id}, {"fid", l.fid}}));
  }
  return object_of(
      {{"protocols", protocols}, {"drafts", drafts}, {"uploads", uploads}, {"links", links}});
}

}  // namespace orvane::fakes
