/*
 * Publishes or deletes one FGIS record at a time and then brings the lab server into line, with
 * the journal's receipt as the state that links one run to the next. change_protocol_draft() reads
 * the receipt and enters the sequence where an earlier run stopped: before the FGIS request, at
 * the check of a pending change, or at the lab server's step. Each step that alters something
 * outside is preceded by the receipt that lets a later run resume it. A failure not marked
 * uncertain means that FGIS applied nothing.
 */
#include "fendix/protocols/internal/protocol_drafts.h"

#include "base/format.h"
#include "base/text.h"
#include "fendix/item_ids.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/protocols/internal/protocol_send.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/fgis_error.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// FGIS's data status of a record that is still a draft.
constexpr int64_t kDraftStatus = 20;
// The lab server's status of a protocol whose draft FGIS published.
constexpr int64_t kPublishedStatus = 21;

std::string card_path(int64_t id) { return "api/v1/rpi/common/protocols/" + std::to_string(id); }

// "text" or "text. detail".
std::string with_detail(std::string text, std::string_view detail) {
  if (!detail.empty()) {
    text += ". ";
    text += detail;
  }
  return text;
}

ProtocolOutcome draft_failed(std::string text) {
  ProtocolOutcome o;
  o.err = Error(std::move(text));
  return o;
}

ProtocolOutcome draft_uncertain(std::string text) {
  ProtocolOutcome o = draft_failed(std::move(text));
  o.uncertain = true;
  return o;
}

// The journal could not be written: nothing more may run in this batch.
ProtocolOutcome draft_journal_failed(const Error& err, bool uncertain) {
  // `uncertain` tells whether FGIS had acted: false when the pending receipt could not be written
  // or a refused one not removed, true from the confirmed receipt on.
  ProtocolOutcome o;
  o.err = err;
  o.uncertain = uncertain;
  o.stop_batch = true;
  return o;
}

bool is_published(const json::Value& card) { return !protocol_publish_date(card).empty(); }

// Both signs must agree: data status 20 and no publication date. A card that has the status but
// also a date counts as published and is not deleted.
bool is_draft(const json::Value& card) {
  return item_id(card.get("requisites").get("dataStatus").get("id")) == kDraftStatus &&
         !is_published(card);
}

// Only a 404 without a card is taken as the record being gone; a timeout, another status or a card
// of the wrong record leaves the question open, so an outage does not pass for a deletion.
bool not_found(const DraftCard& card) {
  const HttpFailure* http = card.error ? card.error->http() : nullptr;
  return !card.card && http && http->status == 404;
}

// The readable reason a card gives for not showing the change.
std::string card_detail(const DraftCard& card) {
  return fgis_request_detail(card.card.value_or(json::Value()),
                             card.error ? &*card.error : nullptr);
}

// Answers that some servers give instead of a body.
bool empty_answer(std::string_view trimmed, bool true_too) {
  // `true_too` accepts a bare "true" for FGIS deletions; from the lab server the same text goes on
  // to be parsed and, being no object, does not count as agreement.
  return trimmed.empty() || trimmed == "null" || trimmed == "[]" || trimmed == "{}" ||
         (true_too && trimmed == "true");
}

ProtocolDraftChange publish(Session& session, const Context& ctx, int64_t id) {
  ProtocolDraftChange change;
  const json::Value ask = json::Object{};
  auto sent = session.fgis(ctx, "POST", card_path(id) + "/send", &ask);
  const json::Value reply = sent ? std::move(*sent) : json::Value();
  // Success needs the reply itself to carry a publication date. A reply without one is neither
  // confirmed nor refused, which keeps the receipt pending for a later check.
  change.confirmed = sent && !fgis_protocol_reply_failed(reply) && is_published(reply);
  change.refused = !sent && protocol_write_refused(sent.error());
  change.number = protocol_draft_number(reply);
  if (!change.confirmed) {
    change.detail = fgis_request_detail(reply, sent ? nullptr : &sent.error());
    const HttpFailure* http = sent ? nullptr : sent.error().http();
    if (change.number.empty() && http && http->body) {
      change.number = protocol_draft_number(*http->body);
    }
  }
  return change;
}

ProtocolDraftChange remove(Session& session, const Context& ctx, int64_t id) {
  ProtocolDraftChange change;
  const auto sent = session.fgis_text(ctx, "DELETE", card_path(id));
  // A request that failed without a clear refusal returns with both flags false: FGIS may have
  // deleted the record, and the next run finds out from the pending receipt.
  if (!sent) {
    change.refused = protocol_write_refused(sent.error());
    change.detail = fgis_request_detail(json::Value(), &sent.error());
    return change;
  }
  const std::string_view trimmed = text::trim_space(*sent);
  if (!empty_answer(trimmed, true)) {
    const json::Value decoded = json::parse(trimmed).value_or(json::Value());
    if (!decoded.is_object() || fgis_protocol_reply_failed(decoded)) {
      change.detail = fgis_reply_detail(decoded);
      return change;
    }
  }
  // A deletion FGIS answered may still not have happened; only the record
  // being gone tells.
  const DraftCard card = protocol_draft_details(session, ctx, id);
  change.confirmed = not_found(card);
  if (!change.confirmed) change.detail = card_detail(card);
  return change;
}

// The lab server's side of a change: what FGIS did to record `id`.
json::Value change_request(std::string_view type, int64_t id) {
  json::Value ask = json::Object{};
  ask.set("action", "changeProtocol");
  ask.set("type", std::string(type));
  ask.set("id", id);
  return ask;
}

ProtocolOutcome save_publication(Session& session, const Context& ctx, int64_t id,
                                 SyncReceipts& journal) {
  const json::Value ask = change_request("public", id);
  const auto sent = session.orvane(ctx, "laboratory/fgis/sync", &ask);
  const bool done = sent && !protocol_reply_failed(*sent) && sent->get("ok") == json::Value(true);
  if (!done) {
    const DraftLocalId local = read_draft_local_id(session, ctx, id);
    // No linked protocol, `id` 0 with `confirmed`, counts as agreement since there is nothing to
    // mark; a linked one must still point to this record and have status 21.
    bool agreed = local.confirmed;
    if (agreed && local.id > 0) {
      const ProtocolLink link = read_protocol_link(session, ctx, local.id, id);
      agreed = link.linked && link.status == kPublishedStatus;
    }
    if (!agreed) {
      return draft_uncertain(textf("ФГИС опубликовал запись %d, но Orvane не подтвердил статус", id));
    }
  }
  // The receipt goes last: an earlier return leaves it confirmed, and the next run then repeats
  // just the lab server's step.
  if (auto removed = journal.remove(kPublishAction, id); !removed) {
    return draft_journal_failed(removed.error(), true);
  }
  return ProtocolOutcome{};
}

// Stricter than save_publication(): even "ok" true is checked by reading the link back, and the
// receipt is finished once the lab server reports no linked protocol.
ProtocolOutcome save_removal(Session& session, const Context& ctx, int64_t id,
                             SyncReceipts& journal) {
  const json::Value ask = change_request("remove", id);
  const auto sent = session.orvane_text(ctx, "laboratory/fgis/sync", &ask);
  const std::string_view trimmed = text::trim_space(sent ? std::string_view(*sent) : "");
  const bool empty = empty_answer(trimmed, false);
  // A failed request also leaves `trimmed` empty, hence the tests of `sent`. It goes on to the
  // read-back, as the link may have been dropped although the answer was lost, while a non-empty
  // answer without "ok" true ends here.
  if (sent && !empty) {
    const json::Value reply = json::parse(trimmed).value_or(json::Value());
    if (!reply.is_object() || protocol_reply_failed(reply) ||
        reply.get("ok") != json::Value(true)) {
      return draft_uncertain(textf("Orvane не подтвердил снятие связи с черновиком ФГИС %d", id));
    }
  }
  const DraftLocalId local = read_draft_local_id(session, ctx, id);
  if (!local.confirmed) {
    if (sent && empty) {
      // An older lab server answers without a body and cannot be asked
      // afterwards; the receipt stays so that the user is pointed back here.
      ProtocolOutcome o;
      o.legacy_ack = true;
      return o;
    }
    return draft_uncertain(textf("Не удалось сверить снятие связи в Orvane для черновика ФГИС %d", id));
  }
  if (local.id > 0) {
    return draft_uncertain(textf("Orvane сохраняет связь с удалённым черновиком ФГИС %d", id));
  }
  if (auto finished = journal.finish_removal(id); !finished) {
    return draft_journal_failed(finished.error(), true);
  }
  return ProtocolOutcome{};
}

// Where a change left pending by an earlier run stands: whether FGIS has
// applied it by now, repeating a deletion that clearly has not happened;
// otherwise the uncertain outcome.
std::optional<ProtocolOutcome> settle_pending(Session& session, const Context& ctx,
                                              std::string_view action, int64_t id,
                                              std::string& number) {
  // No value returned means that FGIS has applied the change and the caller may go on to the
  // confirmed receipt. `number` is filled from the card when the receipt had none.
  const DraftCard card = protocol_draft_details(session, ctx, id);
  if (number.empty() && card.card) number = protocol_draft_number(*card.card);
  const bool removing = action == kRemoveAction;
  bool acted = removing ? not_found(card) : !card.error && is_published(*card.card);
  if (acted) return std::nullopt;
  std::string detail = card_detail(card);
  // Only a deletion can be repeated safely: a record that is still an
  // unpublished draft was not deleted. Publishing twice is not asked for.
  if (removing && !card.error && is_draft(*card.card)) {
    const ProtocolDraftChange change = request_protocol_draft_change(session, ctx, action, id);
    acted = change.confirmed;
    detail = change.detail;
  }
  if (acted) return std::nullopt;
  return draft_uncertain(with_detail("Нужна сверка результата во ФГИС для черновика", detail));
}

}  // namespace

PreparedBatch prepare_draft_change_batch(Session& session, const Context& ctx,
                                         std::string_view action, const std::vector<int64_t>&,
                                         SyncReceipts& journal, const Progress&) {
  // The returned function refers to the session and the journal, so both must outlive the batch;
  // the action is copied into a string because a view could outlast its text.
  return PreparedBatch{
      .run = [&session, &journal, ctx, action = std::string(action)](
                 int64_t id) { return change_protocol_draft(session, ctx, action, id, journal); },
      .close_files = {},
  };
}

ProtocolOutcome change_protocol_draft(Session& session, const Context& ctx, std::string_view action,
                                      int64_t id, SyncReceipts& journal) {
  const std::optional<SyncReceipt> receipt = journal.get(action, id);
  std::string number = receipt ? receipt->number : std::string();
  // Refers to `number` rather than copying it, so a number learnt later from a card or an answer
  // still reaches the outcome.
  const auto named = [&](ProtocolOutcome o) {
    o.external_id = id;
    o.number = number;
    return o;
  };

  bool confirmed = false;
  if (receipt && receipt->phase == "pending") {
    if (auto open = settle_pending(session, ctx, action, id, number)) return named(*open);
  } else if (receipt && receipt->phase == "confirmed" && receipt->external_id == id) {
    confirmed = true;
  } else if (receipt) {
    // An unknown phase, or a confirmed receipt that names another record, is left untouched and
    // nothing is sent.
    return named(draft_uncertain("В журнале сверки обнаружена неполная запись"));
  } else {
    // A deletion is checked first so that a published record is not deleted; publication goes
    // without this check and relies on FGIS's answer.
    if (action == kRemoveAction) {
      const DraftCard card = protocol_draft_details(session, ctx, id);
      if (card.card) number = protocol_draft_number(*card.card);
      if (card.error) {
        return named(
            draft_failed(with_detail("ФГИС не подтвердила черновик для удаления", card_detail(card))));
      }
      if (!is_draft(*card.card)) {
        return named(draft_failed(textf("Во ФГИС запись %d не является черновиком", id)));
      }
    }
    // The last point at which cancellation costs nothing: after this a pending receipt exists and
    // has to be settled.
    if (ctx.done()) return named(draft_failed("Операция прервана до изменения черновика"));
    // Written before the request: if the program stops or the answer is lost, the next run finds
    // the receipt and checks with FGIS. If it cannot be written, nothing is sent.
    SyncReceipt pending{
        .phase = "pending", .external_id = id, .scan_id = {}, .number = number, .date = {}};
    if (auto put = journal.put(action, id, pending); !put) {
      return named(draft_journal_failed(put.error(), false));
    }

    const ProtocolDraftChange change = request_protocol_draft_change(session, ctx, action, id);
    if (number.empty()) number = change.number;
    if (change.refused && !change.confirmed) {
      // FGIS changed nothing: no receipt may keep the record blocked.
      if (auto removed = journal.remove(action, id); !removed) {
        return named(draft_journal_failed(removed.error(), false));
      }
      return named(draft_failed(with_detail("ФГИС отклонила изменение черновика", change.detail)));
    }
    if (!change.confirmed) {
      return named(draft_uncertain(with_detail(
          "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки",
          change.detail)));
    }
  }

  // Reached by a fresh confirmed change and by a settled pending one. The receipt is replaced
  // before the lab server is told, so a failure there does not make the next run repeat the change
  // in FGIS.
  if (!confirmed) {
    SyncReceipt done{
        .phase = "confirmed", .external_id = id, .scan_id = {}, .number = number, .date = {}};
    if (auto put = journal.put(action, id, done); !put) {
      return named(draft_journal_failed(put.error(), true));
    }
  }
  return named(save_protocol_draft_change(session, ctx, action, id, journal));
}

DraftCard protocol_draft_details(Session& session, const Context& ctx, int64_t id) {
  auto got = session.fgis(ctx, "GET", card_path(id));
  if (!got) return DraftCard{.card = std::nullopt, .error = got.error()};
  DraftCard out{.card = std::move(*got), .error = std::nullopt};
  // An answer for another record or one reporting violations keeps its card, so that callers can
  // still show its number and details, but the error stops them from acting on it.
  if (item_id(out.card->get("id")) != id || fgis_protocol_reply_failed(*out.card)) {
    out.error = Error("ФГИС вернула неподтверждённую карточку черновика");
  }
  return out;
}

std::string protocol_draft_number(const json::Value& card) {
  std::string number = fgis_user_text(json::text_of(card.get("requisites"), "protocolNumber"));
  if (number.empty()) number = fgis_user_text(json::text_of(card, "protocolNumber"));
  return number;
}

ProtocolDraftChange request_protocol_draft_change(Session& session, const Context& ctx,
                                                  std::string_view action, int64_t id) {
  // Anything but "removeProt" is published, so `action` must be one of the two commands.
  return action == kRemoveAction ? remove(session, ctx, id) : publish(session, ctx, id);
}

ProtocolOutcome save_protocol_draft_change(Session& session, const Context& ctx,
                                           std::string_view action, int64_t id,
                                           SyncReceipts& journal) {
  return action == kRemoveAction ? save_removal(session, ctx, id, journal)
                                 : save_publication(session, ctx, id, journal);
}

DraftLocalId read_draft_local_id(Session& session, const Context& ctx, int64_t fid) {
  if (fid < 2) return {};
  json::Value row = json::Object{};
  row.set("id", fid);
  row.set("protocolNumber", "");
  row.set("protocolDate", "");
  row.set("customerName", "");
  json::Value ask = json::Object{};
  ask.set("action", "changeProtocol");
  ask.set("type", "getInfo");
  ask.set("list", json::Array{std::move(row)});
  const auto reply = session.orvane(ctx, "laboratory/fgis/sync", &ask);
  if (!reply || reply->get("ok") != json::Value(true)) return {};
  const json::Value& rows = reply->get("rows");
  if (!rows.is_array() || rows.size() != 1) return {};
  const json::Value& found = rows.as_array().front();
  // find() keeps a missing "pid" apart from a null one: null states that no protocol is linked,
  // while a missing field says nothing and gives an unconfirmed result.
  const json::Value* pid = found.find("pid");
  if (item_id(found.get("id")) != fid || pid == nullptr) return {};
  if (pid->is_null()) return DraftLocalId{.id = 0, .confirmed = true};
  // A "pid" of 15 or "15" gives 15; 0, "015" or other text that item_id() rejects falls through to
  // not confirmed rather than being read as no link.
  if (const int64_t linked = item_id(*pid); linked > 0) {
    return DraftLocalId{.id = linked, .confirmed = true};
  }
  return {};
}

}  // namespace orvane::fendix
