// Part of protocol_send.h.
// Settling the receipts that an earlier "sendProt" run left behind, and the
// date readers that the draft matching shares with publication.
#include <algorithm>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/time.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/protocols/internal/protocol_send.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// A draft search answer of this size may have left matches out.
constexpr int64_t kSearchPage = 30;

// Leaves `stop_batch` alone, so an unsettled protocol does not by itself end the run. The callers
// below set the flag only when the journal itself refuses a write.
ProtocolOutcome reconcile_uncertain(Error err, int64_t fid = 0) {
  ProtocolOutcome o;
  o.err = std::move(err);
  o.external_id = fid;
  o.uncertain = true;
  return o;
}

// The card of draft `fid` as FGIS shows it; none when FGIS did not give one.
std::optional<json::Value> draft_card(Session& session, const Context& ctx, int64_t fid) {
  auto card = session.fgis(ctx, "GET", "api/v1/rpi/common/protocols/" + std::to_string(fid));
  if (!card || fgis_protocol_reply_failed(*card)) return std::nullopt;
  return std::move(*card);
}

// True for an empty view as well. The caller passes pieces of fixed length, so emptiness does not
// arise there.
bool is_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Settles a receipt without creating a draft on any path. A confirmed receipt needs only its
// Orvane link checked or saved, while a pending one must first be matched to a draft in FGIS.
// Whatever fits neither case, or fails its checks, comes back uncertain with the receipt still in
// place, which is what blocks a second creation.
ProtocolOutcome reconcile_protocol_draft(Session& session, const Context& ctx, int64_t id,
                                         SyncReceipts& journal, const SyncReceipt& receipt) {
  const int64_t fid = receipt.external_id;
  if (receipt.phase == "confirmed" && fid > 0) {
    // The earlier run may have saved the link and stopped before clearing its receipt. If Orvane
    // already shows this draft with status 20 or 21, only the receipt is left to remove.
    const ProtocolLink link = read_protocol_link(session, ctx, id, fid);
    if (link.linked && (link.status == 20 || link.status == 21)) {
      if (auto removed = journal.remove(kSendAction, id); !removed) {
        ProtocolOutcome o = reconcile_uncertain(removed.error(), fid);
        o.stop_batch = true;
        return o;
      }
      ProtocolOutcome o;
      o.external_id = fid;
      return o;
    }
    const auto card = draft_card(session, ctx, fid);
    // The card must carry the requested id and have no publish date before the link is saved
    // again. A draft that has been published falls through to the uncertain result.
    if (card && item_id(card->get("id")) == fid && protocol_publish_date(*card).empty()) {
      return save_protocol_link(session, ctx, id, fid, journal);
    }
    return reconcile_uncertain(
        Error(
            textf("Не удалось сверить черновик ФГИС %d. Повторное создание заблокировано", fid)),
        fid);
  }

  // A protocol sent without a scan has an empty `scan_id` in its receipt, and an unreadable date
  // is stored as empty. Either one leaves too little to match on, so such receipts go to manual
  // checking.
  if (receipt.phase == "pending" && !receipt.scan_id.empty() && !receipt.number.empty() &&
      !receipt.date.empty()) {
    auto found = find_protocol_draft(session, ctx, receipt);
    if (!found) {
      return reconcile_uncertain(errorf("Не удалось подтвердить черновик протокола %d по номеру, дате и "
                              "скану. Повторное создание заблокировано. %w",
                              id, found.error()),
                       fid);
    }
    SyncReceipt confirmed = receipt;
    confirmed.phase = "confirmed";
    confirmed.external_id = *found;
    // The found id is journalled before the link is attempted. If saving the link then fails, the
    // next run takes the confirmed branch and needs no search.
    if (auto put = journal.put(kSendAction, id, confirmed); !put) {
      ProtocolOutcome o = reconcile_uncertain(put.error(), *found);
      o.stop_batch = true;
      return o;
    }
    return save_protocol_link(session, ctx, id, *found, journal);
  }

  return reconcile_uncertain(
      Error(textf(
          "Нужна ручная сверка черновика для протокола %d. Повторное создание заблокировано", id)),
      fid);
}

// Takes candidates from the id in the receipt or, without one, from a search by number, then
// compares each full card. Exactly one draft must match; none or several is an error.
Result<int64_t> find_protocol_draft(Session& session, const Context& ctx,
                                    const SyncReceipt& receipt) {
  std::vector<int64_t> candidates;
  if (receipt.external_id > 0) {
    candidates.push_back(receipt.external_id);
  } else {
    const json::Value query = protocol_draft_query(kSearchPage, receipt.number);
    auto listed = session.fgis(ctx, "POST", "api/v1/rpi/common/showcases/get", &query);
    const json::Value reply = listed ? std::move(*listed) : json::Value();
    const json::Value& items = reply.get("items");
    if (!listed || !items.is_array() || static_cast<int64_t>(items.size()) >= kSearchPage) {
      return fail("Неполная выдача ФГИС");
    }
    // A draft listed twice would otherwise match twice and be reported as several drafts.
    std::set<int64_t> seen;
    for (const json::Value& item : items.as_array()) {
      const int64_t fid = item_id(item.get("id"));
      if (fid > 0 && seen.insert(fid).second) candidates.push_back(fid);
    }
  }

  int64_t match = 0;
  for (int64_t fid : candidates) {
    const auto card = draft_card(session, ctx, fid);
    // One unreadable card ends the search, because it could be the match or a second one.
    if (!card) return fail("Недоступен один из возможных черновиков");
    const json::Value& requisites = card->get("requisites");
    if (item_id(card->get("id")) != fid ||
        json::text_of(requisites, "protocolNumber") != receipt.number ||
        !protocol_publish_date(*card).empty() ||
        protocol_date(requisites.get("protocolDate")) != receipt.date ||
        json::text_of(requisites.get("protocolScan"), "id") != receipt.scan_id) {
      continue;
    }
    if (match != 0) return fail("Найдено несколько подходящих черновиков");
    match = fid;
  }
  if (match == 0) return fail("Черновик не найден");
  return match;
}

// Brings differently written dates to one form so they can be compared as text; unreadable input
// gives an empty string. A time part is cut first: "2024-03-05T10:00" becomes "2024-03-05".
std::string protocol_date(const json::Value& value) {
  std::string text = json::text_of(value);
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) text.resize(10);
  if (auto date = parse_date(text)) return format_date(*date);
  // DD.MM.YYYY, as people in the lab write it.
  if (text.size() == 10 && text[2] == '.' && text[5] == '.' && is_digits(text.substr(0, 2)) &&
      is_digits(text.substr(3, 2)) && is_digits(text.substr(6, 4))) {
    // "05.03.2024" is rearranged to "2024-03-05" and must still pass `parse_date`.
    const std::string iso = text.substr(6, 4) + "-" + text.substr(3, 2) + "-" + text.substr(0, 2);
    if (auto date = parse_date(iso)) return format_date(*date);
  }
  return {};
}

// Looks at the top level first, then in the requisites. Callers take an empty result to mean the
// draft is unpublished.
std::string protocol_publish_date(const json::Value& details) {
  if (std::string sent = json::text_of(details, "sendDate"); !sent.empty()) return sent;
  return json::text_of(details.get("requisites"), "sendDate");
}

}  // namespace orvane::fendix
