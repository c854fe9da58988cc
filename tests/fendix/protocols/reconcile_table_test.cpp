// What a "sendProt" run does with a receipt an earlier run left behind, and
// how a batch stops when the reconciliation journal cannot be written. The
// protocols go through the batch runner with the real journal on disk and
// the real HTTP client, against one fake server that plays FGIS and the lab
// server and logs every request in a short form, so each case states the
// exact requests it allows: above all, that nothing is created twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.h"
#include "fakes/labsim_zip.h"
#include "fendix/item_ids.h"
#include "fendix/protocols/internal/protocol_send.h"
#include "fendix/receipts/receipts.h"
#include "fendix/protocols/protocols.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

namespace fs = std::filesystem;
using fakes::HttpExchange;

// The trailing slash matters: the card route appends "*" to this prefix, and the handler reads as
// the identifier whatever follows it.
constexpr std::string_view kTableCardPath = "/fgis/api/v1/rpi/common/protocols/";
constexpr char kTableSaveFailure[] = "Не удалось сохранить журнал сверки";
// Ends in a space because the error that stopped the batch is appended to it.
constexpr char kJournalStopped[] = "Обработка остановлена из-за ошибки локального журнала сверки. ";

using orvane::testing::parse_or_die;

// A draft card as FGIS shows it. FGIS writes dates either way; the receipt
// keeps YYYY-MM-DD.
json::Value table_card(int64_t fid, std::string_view number, std::string_view date, std::string_view scan,
                 std::string_view published = "") {
  json::Value requisites = json::Object{};
  requisites.set("protocolNumber", number);
  requisites.set("protocolDate", date);
  // Of the scan's members the identifier alone carries information here; the null link and blank
  // name show that matching must not lean on them.
  requisites.set("protocolScan", json::Object{{"link", nullptr}, {"id", scan}, {"name", " "}});
  json::Value c = json::Object{};
  c.set("id", fid);
  c.set("requisites", std::move(requisites));
  // A null sendDate marks a draft that is not published. A date here makes the card unfit for
  // linking, even if its number, date and scan all agree.
  c.set("sendDate", published.empty() ? json::Value(nullptr) : json::Value(published));
  return c;
}

// The package the lab server prepares for protocol `id`.
json::Value table_package_of(int64_t id) {
  // Protocol 21 gets the number "П-21" and a date with a time part, which the receipt must shorten
  // to 2024-03-05. The package names no scan; that identifier comes from the upload.
  return parse_or_die(R"({"requisites":{"protocolNumber":"П-)" + std::to_string(id) +
                      R"(","protocolDate":"2024-03-05T10:00:00Z"},)"
                      R"("ALUserInfo":{"name":"Лаборатория"}})");
}

// An `fid` of 0 means that no FGIS draft is known yet.
SyncReceipt table_receipt(std::string phase, int64_t fid, std::string scan, std::string number,
                    std::string date) {
  return SyncReceipt{.phase = std::move(phase),
                     .external_id = fid,
                     .scan_id = std::move(scan),
                     .number = std::move(number),
                     .date = std::move(date)};
}

// Receipts are compared as text, so a mismatch prints both sides in full and a missing receipt
// reads "none".
std::string show_receipt(const std::optional<SyncReceipt>& r) {
  return r ? json::write(to_json(*r)) : "none";
}

// FGIS and the lab server with just enough state: FGIS drafts by identifier,
// the lab server's links, and switches for the answers a case needs.
class Reconcile : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    SessionOverFakeServer::SetUp();
    session_.root = root_.path().string();
    session_.organization = json::Object{{"id", "7701"}};
    session_.company = parse_or_die(R"({"addresses":[{"id":77,"fullAddress":"г. Москва"}]})");
    install_fgis();
    install_lab();
  }

  void install_fgis() {
    server_->route("POST", "/fgis/api/v1/storage/common/files", [this](HttpExchange& ex) {
      ex.discard();
      std::lock_guard lock(mu_);
      // The first upload of a test is "scan-1", which the tests then look for in the receipt.
      const std::string id = "scan-" + std::to_string(++uploads_);
      note("upload", uploads_);
      ex.respond_json(200, json::Object{{"id", id}});
    });
    server_->route("POST", "/fgis/api/v1/rpi/common/protocols", [this](HttpExchange& ex) {
      json::Value package = parse_or_die(ex.body());
      std::lock_guard lock(mu_);
      const int64_t fid = next_fid_++;
      package.set("id", fid);
      // The package sent becomes the card served later, under the new identifier. A following run
      // is thus checked against what the earlier run really created.
      drafts_[fid] = std::move(package);
      ++creates_;
      note("create", creates_);
      // By now the draft is stored and counted. The extra members change just the answer, so FGIS
      // can report errors and yet hold the draft.
      if (create_answer_) {
        json::Value answer = *create_answer_;
        answer.set("id", fid);
        return ex.respond_json(200, answer);
      }
      ex.respond_json(200, json::Object{{"id", fid}});
    });
    server_->route("GET", std::string(kTableCardPath) + "*", [this](HttpExchange& ex) {
      const int64_t fid = item_id(json::Value(ex.path().substr(kTableCardPath.size())));
      std::lock_guard lock(mu_);
      // Logged before the outcome is chosen, so cards that fail or do not exist still show up in
      // the expected requests.
      log_.push_back("card " + std::to_string(fid));
      // A set status wins over a stored draft, which lets a case make an existing card unreadable.
      if (auto failing = card_status_.find(fid); failing != card_status_.end()) {
        return ex.respond(failing->second, R"({"error":"сбой"})",
                          {{"Content-Type", "application/json"}});
      }
      if (!drafts_.contains(fid)) {
        return ex.respond(404, R"({"error":"not found"})", {{"Content-Type", "application/json"}});
      }
      ex.respond_json(200, drafts_[fid]);
    });
    server_->route("POST", "/fgis/api/v1/rpi/common/showcases/get", [this](HttpExchange& ex) {
      const json::Value query = parse_or_die(ex.body());
      const std::string number = json::text_of(query, "protocolNumber");
      const int64_t limit = query.get("limit").to_int64().value_or(0);
      std::lock_guard lock(mu_);
      log_.push_back("search " + number + " limit " + std::to_string(limit));
      // The canned answer comes after the log entry, so a failed search is still counted as a
      // request.
      if (search_answer_) return ex.respond(search_answer_->first, search_answer_->second);
      json::Value items = json::Array{};
      // The map is walked in ascending order of identifier, and the expected "card" sequences rely
      // on that order.
      for (const auto& [fid, c] : drafts_) {
        if (static_cast<int64_t>(items.size()) == limit) break;
        // The search filters by number alone. Wrong dates, other scans and published drafts stay
        // in the list, so the code under test has to read the cards to tell them apart.
        if (json::text_of(c.get("requisites"), "protocolNumber") != number) continue;
        items.push(json::Object{{"id", fid}, {"protocolNumber", number}});
        // FGIS lists a draft twice now and then; it is still one candidate.
        if (fid == listed_twice_) items.push(json::Object{{"id", std::to_string(fid)}});
      }
      ex.respond_json(200, json::Object{{"items", items}});
    });
  }

  void install_lab() {
    // One path serves several asks, told apart by "action" or "type". An ask that none of the
    // branches knows gets a 400.
    server_->route("POST", "/lab/api/laboratory/fgis/sync", [this](HttpExchange& ex) {
      const json::Value ask = parse_or_die(ex.body());
      const std::string action = json::text_of(ask, "action");
      const std::string type = json::text_of(ask, "type");
      std::lock_guard lock(mu_);
      if (action == "getProtocol") {
        log_.push_back("getProtocol");
        json::Value res = json::Object{};
        for (const json::Value& id : ask.get("list").as_array()) {
          // Packages are keyed by the identifier as text, so one answer can serve a whole batch.
          res.set(json::text_of(id), table_package_of(item_id(id)));
        }
        return ex.respond_json(200, json::Object{{"ok", true}, {"res", res}});
      }
      if (type == "download") {
        log_.push_back("download");
        std::vector<fakes::ZipEntry> scans;
        for (const json::Value& id : ask.get("list").as_array()) {
          // The archive entry's name, such as "21.pdf", is what ties a scan to its protocol.
          scans.push_back({json::text_of(id) + ".pdf", "%PDF-1.4 " + json::text_of(id)});
        }
        return ex.respond(200, fakes::stored_zip(scans), {{"Content-Type", "application/zip"}});
      }
      if (type == "sent") {
        const int64_t id = item_id(ask.get("id"));
        const int64_t fid = item_id(ask.get("fid"));
        ++sent_;
        note("sent " + std::to_string(fid), sent_);
        if (!link_refused_) linked_[id] = fid;
        // A refused link still answers "ok": true and lacks just "finish", so a plain "ok" must
        // not be taken as proof of the link.
        return ex.respond_json(200, link_refused_ ? json::Value(json::Object{{"ok", true}})
                                                  : json::Object{{"ok", true}, {"finish", true}});
      }
      ex.respond(400, R"({"error":"unexpected"})");
    });
    server_->route("POST", "/lab/api/laboratory/protocols/info", [this](HttpExchange& ex) {
      const int64_t id = item_id(parse_or_die(ex.body()).get("id"));
      std::lock_guard lock(mu_);
      log_.push_back("info");
      const auto link = linked_.find(id);
      // An unlinked protocol is described by fid 0 and status 10; lab_status_ applies once a link
      // exists.
      const int64_t fid = link == linked_.end() ? 0 : link->second;
      ex.respond_json(200, json::Object{{"ok", true},
                                        {"res", json::Object{{"id", id},
                                                             {"status", fid > 0 ? lab_status_ : 10},
                                                             {"fgisid", fid}}}});
    });
  }

  // Logs a request, and breaks the journal when the case says so at this
  // very request: the journal's name taken by a folder that cannot be
  // replaced makes every later write fail.
  void note(const std::string& label, int nth) {
    // Callers hold mu_ and call this before they respond. The journal is therefore already broken
    // when the client receives the answer and goes on to write its receipt.
    log_.push_back(label);
    // Labels are matched by their first word: "sent 901" is compared as "sent", while "upload" has
    // no space and is compared whole.
    if (break_at_ && break_at_->first == label.substr(0, label.find(' ')) &&
        break_at_->second == nth) {
      for (const auto& e : fs::directory_iterator(root_ / "receipts")) {
        if (e.path().extension() != ".json") continue;
        fs::remove(e.path());
        fs::create_directory(e.path());
        // The file inside keeps the folder from being empty, so it cannot simply be replaced by a
        // new journal file.
        orvane::testing::put_file(e.path() / "keep", "x");
      }
    }
  }

  void put_receipt(int64_t id, const SyncReceipt& r) {
    // The journal is held just for this call. Left open, it would make the next batch on this
    // session report that the connection is busy.
    auto journal = open_receipts(session_);
    ASSERT_TRUE(journal) << journal.error().message();
    ASSERT_TRUE((*journal)->put(kSendAction, id, r));
  }

  std::optional<SyncReceipt> receipt_of(int64_t id) {
    auto journal = open_receipts(session_);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The return below
    // then covers the journal that did not open.
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? (*journal)->get(kSendAction, id) : std::nullopt;
  }

  // Runs "sendProt" for `list`; its "protocolResult" messages, and the
  // summary in `summary` when asked for.
  std::vector<json::Value> send(std::string_view list, json::Value* summary = nullptr) {
    {
      std::lock_guard lock(mu_);
      // Cleared here so that requests() shows the requests of this run alone.
      log_.clear();
    }
    std::vector<json::Value> results;
    json::Value last_progress;
    const Emit emit = [&](json::Value m) {
      if (json::text_of(m, "cmd") == "protocolResult") results.push_back(m);
      if (json::text_of(m, "cmd") == "editMessage") last_progress = m;
    };
    const json::Value cmd =
        parse_or_die(R"({"cmd":"sendProt","messID":"m","list":)" + std::string(list) + "}");
    // The built-in preparers do the real preparing, uploading and creating, so what the fake logs
    // is what production code asks for.
    auto r =
        protocol_commands(session_, Context::background(), cmd, emit, built_in_batch_preparers());
    // A protocol that fails is told in its own message; the command as a whole still has to
    // succeed.
    EXPECT_TRUE(r) << r.error().message();
    if (summary) *summary = last_progress;
    return results;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return log_;
  }
  int64_t linked(int64_t id) {
    std::lock_guard lock(mu_);
    // Looks before indexing, since operator[] would add an empty link for an unknown protocol. 0
    // means not linked.
    return linked_.contains(id) ? linked_[id] : 0;
  }

  const orvane::testing::TempDir root_{"reconcile"};
  std::mutex mu_;  // guards what follows; the server's threads change it
  std::vector<std::string> log_;
  std::map<int64_t, json::Value> drafts_;
  std::map<int64_t, int> card_status_;  // cards that fail with this status
  std::optional<std::pair<int, std::string>> search_answer_;
  int64_t listed_twice_ = 0;
  std::map<int64_t, int64_t> linked_;                    // lab protocol -> FGIS draft
  int lab_status_ = 20;                                  // of a linked protocol
  bool link_refused_ = false;                            // "sent" neither finishes nor links
  std::optional<json::Value> create_answer_;             // members besides "id"
  std::optional<std::pair<std::string, int>> break_at_;  // request kind, nth
  // The first draft created is 900 and the second 901; expected messages and requests name these
  // numbers.
  int64_t next_fid_ = 900;
  int uploads_ = 0, creates_ = 0, sent_ = 0;
};

// These constants agree with table_package_of(21), so a hand-made receipt and one written by a
// real run share number and date. The scan is left apart: real uploads count up from "scan-1".
constexpr int64_t kId = 21;
const std::string kNumber = "П-21";
const std::string kDate = "2024-03-05";
const std::string kScan = "scan-7";
// Ends in a space because each case appends its reason.
const std::string kUnmatched =
    "Не удалось подтвердить черновик протокола 21 по номеру, дате и скану. Повторное создание "
    "заблокировано. ";
const std::string kManual =
    "Нужна ручная сверка черновика для протокола 21. Повторное создание заблокировано";

// The receipt's protocol either settles, or stays blocked with its receipt
// and an uncertain result; in no case is a draft prepared, uploaded or
// created again.
TEST_F(Reconcile, EachReceiptSettlesOrStaysBlocked) {
  const SyncReceipt confirmed = table_receipt("confirmed", 900, kScan, kNumber, kDate);
  const SyncReceipt pending = table_receipt("pending", 0, kScan, kNumber, kDate);
  // Names a draft although still pending: FGIS gave the identifier but did not confirm the create.
  const SyncReceipt pending_905 = table_receipt("pending", 905, kScan, kNumber, kDate);
  const std::string not_checked =
      "Не удалось сверить черновик ФГИС 900. Повторное создание заблокировано";
  // Takes no lock itself, since it is called from `world`, which runs with mu_ held.
  auto drafts = [this](std::vector<json::Value> cards) {
    for (json::Value& c : cards) drafts_[item_id(c.get("id"))] = std::move(c);
  };
  struct Case {
    const char* name;
    // Also the expected receipt afterwards when the protocol stays blocked: it must come out
    // unchanged.
    SyncReceipt before;
    // Sets the servers' state for the case. It runs under mu_, so it must not lock that mutex
    // again.
    std::function<void()> world;
    std::string error;  // empty: linked
    // 0 means that the result carries no external identifier.
    int64_t external_id;
    // The complete log in order; one extra request fails the case as surely as a missing one.
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      // Confirmed: the lab server's link first, then the draft card.
      {"confirmed, the lab server holds the link",
       confirmed,
       [&] { linked_[kId] = 900; },
       "",
       900,
       {"info"}},
      {"confirmed, the lab server holds the link of a published draft",
       confirmed,
       [&] {
         // Status 21 settles the receipt just as the default 20 does: "info" is enough, and
         // neither the card is read nor the link sent again.
         linked_[kId] = 900;
         lab_status_ = 21;
       },
       "",
       900,
       {"info"}},
      {"confirmed, linked in a status that is no link yet, the draft unpublished",
       confirmed,
       [&] {
         // The lab server names draft 900 but still gives status 10, so the link does not count
         // yet. The card is checked and the link is sent once more.
         linked_[kId] = 900;
         lab_status_ = 10;
         drafts({table_card(900, kNumber, kDate, kScan)});
       },
       "",
       900,
       {"info", "card 900", "sent 900"}},
      {"confirmed, not linked, the draft unpublished",
       confirmed,
       [&] { drafts({table_card(900, kNumber, kDate, kScan)}); },
       "",
       900,
       {"info", "card 900", "sent 900"}},
      {"confirmed, the lab server still does not confirm the link",
       confirmed,
       [&] {
         // The card is fine, but "sent" comes back without "finish". A second "info" looks for the
         // link, finds none, and the receipt stays for the next run.
         drafts({table_card(900, kNumber, kDate, kScan)});
         link_refused_ = true;
       },
       "Orvane пока не подтвердил связь с черновиком ФГИС 900. Повторный запуск начнётся со "
       "сверки",
       900,
       {"info", "card 900", "sent 900", "info"}},
      {"confirmed, the draft was published meanwhile",
       confirmed,
       [&] { drafts({table_card(900, kNumber, kDate, kScan, "2024-04-01")}); },
       not_checked,
       900,
       {"info", "card 900"}},
      {"confirmed, the draft is gone", confirmed, [] {}, not_checked, 900, {"info", "card 900"}},
      {"confirmed, the card is another record's",
       confirmed,
       [&] {
         // The card served at 900 calls itself 901. Its number, date and scan all match, so the
         // identifier inside the card has to be compared as well.
         drafts({table_card(900, kNumber, kDate, kScan)});
         drafts_[900].set("id", 901);
       },
       not_checked,
       900,
       {"info", "card 900"}},
      {"confirmed, the card lists errors",
       confirmed,
       [&] {
         // All the matching fields agree here; the list of errors alone must be enough to reject
         // the card.
         drafts({table_card(900, kNumber, kDate, kScan)});
         drafts_[900].set("errors", json::Array{"запись повреждена"});
       },
       not_checked,
       900,
       {"info", "card 900"}},

      // Pending with the draft FGIS named in an answer it did not confirm:
      // that one card is checked, FGIS is not searched.
      {"pending with a draft whose scan differs",
       pending_905,
       [&] { drafts({table_card(905, kNumber, kDate, "scan-8")}); },
       kUnmatched + "Черновик не найден",
       905,
       {"card 905"}},
      {"pending with a draft whose card fails",
       pending_905,
       [&] { card_status_[905] = 500; },
       kUnmatched + "Недоступен один из возможных черновиков",
       905,
       {"card 905"}},

      // Pending without a draft: FGIS is searched by the number.
      {"pending, one draft matches among look-alikes",
       pending,
       [&] {
         // 900 has another date, 902 another scan, and 903 is published. 901 matches because
         // 05.03.2024 is the receipt's 2024-03-05. 904 has another number, so the search leaves it
         // out and its card is not read. Reading goes on past 901, since a second match would make
         // the choice unclear.
         drafts({table_card(900, kNumber, "2024-03-06", kScan), table_card(901, kNumber, "05.03.2024", kScan),
                 table_card(902, kNumber, kDate, "scan-8"),
                 table_card(903, kNumber, kDate, kScan, "2024-04-01"), table_card(904, "П-22", kDate, kScan)});
         // Draft 901 is listed twice but must be read once and must not count as two matches.
         listed_twice_ = 901;
       },
       "",
       901,
       {"search П-21 limit 30", "card 900", "card 901", "card 902", "card 903", "sent 901"}},
      {"pending, 29 drafts of the number, one of them matching", pending,
       [&] {
         // 28 drafts with another scan, 1000 to 1027, plus the matching 1028 make 29. That is one
         // below the limit of 30, so the list can be taken as complete.
         for (int64_t fid = 1000; fid < 1028; ++fid) drafts({table_card(fid, kNumber, kDate, "other")});
         drafts({table_card(1028, kNumber, kDate, kScan)});
       },
       "", 1028,
       [] {
         // Built by a lambda called on the spot: the search, then 29 cards, then the link for the
         // one match.
         std::vector<std::string> r{"search П-21 limit 30"};
         for (int fid = 1000; fid <= 1028; ++fid) r.push_back("card " + std::to_string(fid));
         r.push_back("sent 1028");
         return r;
       }()},
      {"pending, the search fills its page of 30",
       pending,
       [&] {
         // 31 drafts exist and the fake stops at 30. A full page may hide more matches, so the run
         // gives up before reading a single card.
         for (int64_t fid = 1000; fid < 1031; ++fid) drafts({table_card(fid, kNumber, kDate, kScan)});
       },
       kUnmatched + "Неполная выдача ФГИС",
       0,
       {"search П-21 limit 30"}},
      {"pending, the search fails",
       pending,
       [&] { search_answer_ = std::make_pair(500, std::string(R"({"error":"сбой"})")); },
       kUnmatched + "Неполная выдача ФГИС",
       0,
       {"search П-21 limit 30"}},
      {"pending, the search answers without items",
       pending,
       [&] { search_answer_ = std::make_pair(200, std::string(R"({"total":0})")); },
       kUnmatched + "Неполная выдача ФГИС",
       0,
       {"search П-21 limit 30"}},
      {"pending, two drafts match",
       pending,
       [&] {
         // Both cards carry the same date in two notations, so both match. Choosing one could link
         // the wrong draft, and nothing is sent.
         drafts({table_card(900, kNumber, kDate, kScan), table_card(901, kNumber, "05.03.2024", kScan)});
       },
       kUnmatched + "Найдено несколько подходящих черновиков",
       0,
       {"search П-21 limit 30", "card 900", "card 901"}},
      {"pending, nothing matches",
       pending,
       [&] { drafts({table_card(900, kNumber, kDate, "scan-8")}); },
       kUnmatched + "Черновик не найден",
       0,
       {"search П-21 limit 30", "card 900"}},
      {"pending, a candidate's card fails",
       pending,
       [&] {
         // 900 would match on its own, but the unreadable 901 might match too, so one good
         // candidate is not enough.
         drafts({table_card(900, kNumber, kDate, kScan), table_card(901, kNumber, kDate, kScan)});
         card_status_[901] = 503;
       },
       kUnmatched + "Недоступен один из возможных черновиков",
       0,
       {"search П-21 limit 30", "card 900", "card 901"}},

      // Receipts that cannot be matched ask for a person, without a request.
      {"pending without a scan", table_receipt("pending", 0, "", kNumber, kDate), [] {}, kManual, 0, {}},
      {"pending without a date", table_receipt("pending", 0, kScan, kNumber, ""), [] {}, kManual, 0, {}},
      {"pending without a number", table_receipt("pending", 0, kScan, "", kDate), [] {}, kManual, 0, {}},
      {"confirmed without a draft",
       table_receipt("confirmed", 0, kScan, kNumber, kDate),
       [] {},
       kManual,
       0,
       {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The state is reset and `world` applied under one lock. The upload, create and link
      // counters are left alone, as this test breaks no journal by them.
      std::lock_guard lock(mu_);
      drafts_.clear();
      card_status_.clear();
      search_answer_.reset();
      listed_twice_ = 0;
      linked_.clear();
      lab_status_ = 20;
      link_refused_ = false;
      c.world();
    }
    // A blocked case leaves its receipt in the journal; this put, under the same action and
    // identifier, replaces it.
    put_receipt(kId, c.before);

    const auto results = send("[21]");
    ASSERT_EQ(results.size(), 1u);
    const json::Value& r = results[0];
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(json::text_of(r, "externalId"), c.external_id ? std::to_string(c.external_id) : "");
    EXPECT_EQ(json::text_of(r, "protocolNumber"), c.before.number);
    if (c.error.empty()) {
      EXPECT_EQ(r.get("ok"), json::Value(true)) << json::write(r);
      EXPECT_EQ(r.find("uncertain"), nullptr);
      // The receipt goes away once the link is confirmed. If it stayed, the next run would go
      // through reconciliation again.
      EXPECT_EQ(show_receipt(receipt_of(kId)), "none");
      EXPECT_EQ(linked(kId), c.external_id);
    } else {
      EXPECT_EQ(json::text_of(r, "message"), c.error);
      EXPECT_EQ(r.get("uncertain"), json::Value(true));
      EXPECT_EQ(show_receipt(receipt_of(kId)), show_receipt(c.before)) << "the receipt keeps creation blocked";
    }
  }
}

// FGIS answers the create with an identifier and a list of errors: it may
// hold the draft. The receipt names that draft, and the next run checks that
// one card instead of searching or creating.
TEST_F(Reconcile, ACreateAnsweredWithErrorsIsCheckedByItsDraftNextTime) {
  {
    std::lock_guard lock(mu_);
    // The fake adds the new identifier to this answer, so errors and "id" arrive together.
    create_answer_ = parse_or_die(R"({"errors":[{"message":"Поле заполнено неверно"}]})");
  }
  auto results = send("[21]");
  ASSERT_EQ(results.size(), 1u);
  const std::string message = json::text_of(results[0], "message");
  EXPECT_TRUE(message.starts_with("ФГИС не подтвердила создание черновика. ")) << message;
  EXPECT_NE(message.find("Поле заполнено неверно"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(". Повторный запуск начнётся со сверки")) << message;
  EXPECT_EQ(results[0].get("uncertain"), json::Value(true));
  EXPECT_EQ(json::text_of(results[0], "externalId"), "900");
  // The values trace back to the fakes: 900 is the first draft, "scan-1" the first upload, and the
  // date is 2024-03-05T10:00:00Z without its time. The phase stays "pending" because FGIS reported
  // errors.
  EXPECT_EQ(show_receipt(receipt_of(kId)), show_receipt(table_receipt("pending", 900, "scan-1", kNumber, kDate)));
  EXPECT_EQ(requests(), (std::vector<std::string>{"getProtocol", "download", "upload", "create"}));

  {
    std::lock_guard lock(mu_);
    create_answer_.reset();
  }
  results = send("[21]");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
  EXPECT_EQ(json::text_of(results[0], "externalId"), "900");
  // The card read back is the package from the first run, so it matches the receipt, and just the
  // link remains to be sent.
  EXPECT_EQ(requests(), (std::vector<std::string>{"card 900", "sent 900"}));
  EXPECT_EQ(linked(kId), 900);
  {
    std::lock_guard lock(mu_);
    // Still one draft after two runs, which shows that the second did not create another.
    EXPECT_EQ(drafts_.size(), 1u);
  }
  EXPECT_EQ(show_receipt(receipt_of(kId)), "none");
}

// A journal that cannot be written stops the batch at once: the protocol
// whose write failed is reported, and the ones after it are not started, so
// that no draft goes out without a receipt in front of it.
TEST_F(Reconcile, AJournalWriteFailingMidBatchStopsTheBatch) {
  // Packages and scans are fetched once for the whole batch, while upload, create and link go
  // protocol by protocol. Protocol 1 completes with draft 900, and the last "upload" is already
  // protocol 2's.
  const std::vector<std::string> first = {"getProtocol", "download", "upload",
                                          "create",      "sent 900", "upload"};
  const struct {
    const char* name;
    // The kind of request and which one of that kind breaks the journal. The second of a kind
    // belongs to protocol 2.
    std::pair<std::string, int> break_at;
    std::string error;
    bool uncertain;
    std::vector<std::string> then;  // after the second upload
  } cases[] = {
      // The pending receipt cannot be written: the draft is not created.
      {"before the create", {"upload", 2}, kTableSaveFailure, false, {}},
      {"after the create",
       {"create", 2},
       "Черновик ФГИС 901 создан, но журнал не сохранился",
       true,
       {"create"}},
      {"after the link", {"sent", 2}, kTableSaveFailure, true, {"create", "sent 901"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a folder in the journal's place, and the next batch could not open
    // its journal with that still there.
    fs::remove_all(root_ / "receipts");
    {
      std::lock_guard lock(mu_);
      // Starting again from 900 makes protocol 2's draft 901 in each case, and zeroed counters
      // make "the second request" mean protocol 2 again.
      next_fid_ = 900;
      uploads_ = creates_ = sent_ = 0;
      break_at_ = c.break_at;
    }

    json::Value summary;
    const auto results = send("[1,2,3]", &summary);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].get("ok"), json::Value(true)) << json::write(results[0]);
    EXPECT_EQ(json::text_of(results[1], "message"), c.error);
    EXPECT_EQ(results[1].get("ok"), json::Value(false));
    // Uncertainty depends on whether the create went out. A break at the upload leaves a plain
    // failure with no draft, while after the create or the link draft 901 exists and its receipt
    // could not be brought up to date.
    EXPECT_EQ(results[1].find("uncertain") != nullptr, c.uncertain);
    EXPECT_EQ(json::text_of(results[1], "externalId"), c.uncertain ? "901" : "");
    // Protocol 3 did nothing wrong itself, so its message gives the reason for the stop and then
    // repeats protocol 2's error.
    EXPECT_EQ(json::text_of(results[2], "message"), kJournalStopped + c.error);
    EXPECT_EQ(results[2].get("notStarted"), json::Value(true));
    // Protocol 2 had started and counts as failed; 3 is the one left unstarted.
    EXPECT_EQ(json::text_of(summary, "notStarted"), "1");

    std::vector<std::string> expected = first;
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    // No request for protocol 3 may appear, not even an upload, since its receipt could not be
    // written first.
    EXPECT_EQ(requests(), expected);
  }
}

}  // namespace
}  // namespace orvane::fendix
