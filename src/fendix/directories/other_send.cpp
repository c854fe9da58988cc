// Implements internal/other_send.h.
#include "fendix/directories/internal/other_send.h"

#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/fgis_error.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Both the row read in other_rows and the last step of send_other_row go to this one path; the
// "action" field of the body tells them apart.
constexpr std::string_view kRecordSyncPath = "laboratory/fgis/sync";
constexpr std::string_view kUnconfirmedSave =
    "ФГИС не подтвердила сохранение. Проверьте запись перед повтором";
constexpr std::string_view kLabNotConfirmed =
    "ФГИС подтвердила запись. Orvane не подтвердил сохранение, повторите сверку";
constexpr std::string_view kLabChanged =
    "ФГИС подтвердила запись. Состояние в Orvane изменилось, требуется сверка";
constexpr std::string_view kNotReread =
    "Сохранение поверки во ФГИС не подтверждено повторным чтением";

// An empty detail gives the text alone, so no message ends in a dangling separator.
std::string with_detail(std::string_view text, std::string_view detail) {
  return detail.empty() ? std::string(text) : std::string(text) + ". " + std::string(detail);
}

// The one card of an instrument.
Result<json::Value> instrument_card(Session& session, const Context& ctx, int32_t fid) {
  const json::Value reply =
      ORVANE_TRY(session.fgis(ctx, "GET", textf("development/equipments/edit/equipment/%d", fid)));
  const json::Array* data = reply.get("equipment").get("data").if_array();
  // Exactly one object is required. An empty list or two entries fail here, because choosing the
  // first of several could compare or save against the wrong instrument.
  if (!data || data->size() != 1 || !data->front().is_object()) {
    return fail("ФГИС вернула неполную карточку средства измерения");
  }
  return data->front();
}

// A failure after which the job's cancellation, when that is what ended it,
// is what the caller must see.
Error cancellation_or(const Context& ctx, Error other) {
  // The context is asked first, so a request that broke because the job was stopped reports the
  // stop and not the lab or FGIS message that followed from it.
  if (auto stopped = ctx.err()) return *stopped;
  return other;
}

}  // namespace

Result<std::map<int64_t, OtherRow>> other_rows(Session& session, const Context& ctx,
                                               std::string_view kind,
                                               const std::vector<int64_t>& ids) {
  json::Value list = json::Array{};
  for (int64_t id : ids) list.push(id);
  json::Value ask = json::Object{};
  // The action is the kind with "s" added, so a kind "x" asks for "get_xs"; send_other_row builds
  // its "save_" action the same way.
  ask.set("action", textf("get_%ss", kind));
  ask.set("list", std::move(list));
  const json::Value reply = ORVANE_TRY(session.orvane(ctx, kRecordSyncPath, &ask));
  const json::Value& res = reply.get("res");
  // A null result is a failed read, not an empty list. Otherwise send_other_row would take it for
  // a row that has gone.
  if (res.is_null()) return fail("Orvane не подтвердил чтение списка сведений");
  return decode_other_rows(res);
}

// Posts the input as a form with a single "json" field and sorts the answer three ways: stored,
// rejected, or unknown. Rejection has an error of its own because the callers may then forget the
// attempt, while an unknown outcome must stay on record.
Result<void> save_other_form(Session& session, const Context& ctx, std::string_view path,
                             const json::Value& input) {
  const std::map<std::string, std::string> fields = {{"json", json::write(input)}};
  auto sent = session.fgis_form(ctx, "POST", path, fields, {});
  if (!sent) {
    const std::string detail = fgis_request_detail(json::Value(), &sent.error());
    return fail(Error::wrap(with_detail(kUnconfirmedSave, detail), std::move(sent).error()));
  }
  const json::Value& reply = *sent;
  const json::Value& data = reply.get("data");
  std::string status(text::trim_space(json::text_of(data, "status")));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have.
  for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string caption = fgis_user_text(json::text_of(data, "caption"));
  if (status == "fail") return fail(other_rejection(caption));
  const bool error = reply.get("error") == json::Value(true);
  const bool ok_flag = reply.get("ok") == json::Value(true);
  // Success must be stated. Status "OK" without an error flag passes, and so does ok:true with no
  // status; ok:true with an unfamiliar status such as "saved" falls through to the unconfirmed
  // message.
  if ((!error && (status == "success" || status == "ok")) || (ok_flag && status.empty())) {
    return ok();
  }
  return fail(with_detail(kUnconfirmedSave, caption));
}

Result<void> submit_absence(Session& session, const Context& ctx, int32_t fid,
                            const MarkPending& mark_pending, const OtherRow& row) {
  // Checked before any request, so a row without a positive reason costs no traffic and leaves no
  // receipt.
  const auto reason = positive_int64(other_scalar(row.reason));
  if (!reason) return fail("Не указана причина отсутствия");
  // The card, then the wizard, as FGIS's own pages open them before a save.
  ORVANE_TRY(session.fgis_discard(ctx, "GET", textf("development/employees/details/%d", fid)));
  const json::Value wizard =
      ORVANE_TRY(session.fgis(ctx, "GET", textf("development/employees/wizard/absence/%d", fid)));
  if (wizard.is_null() || wizard.get("error") == json::Value(true)) {
    return fail("Не удалось получить форму отсутствия во ФГИС");
  }
  // Marked after the reads and just before the save. A failure up to here leaves no receipt and
  // can be retried freely; from here on the outcome may be unknown. If the mark can't be written,
  // nothing is sent.
  ORVANE_TRY(mark_pending());
  return save_other_form(session, ctx, textf("development/employees/save/%d", fid),
                         other_absence_form(row, *reason));
}

// Compares the card before and after the save, so the result rests on what FGIS holds. `prior`
// says that an earlier attempt left a receipt.
Result<void> submit_verification(Session& session, const Context& ctx, int32_t fid, bool prior,
                                 const MarkPending& mark_pending, const OtherRow& row) {
  if (text::trim_space(row.nsvid).empty()) return fail("Не указан номер свидетельства о поверке");
  const json::Value card = ORVANE_TRY(instrument_card(session, ctx, fid));
  const auto docs = card_documents(card);
  if (!docs) return fail("ФГИС не вернула список документов о поверке");
  const CertificateSearch before = other_find_verification(*docs, row);
  if (before.conflict) {
    return fail(
        "Во ФГИС уже есть запись с этим номером и другими реквизитами либо несколько совпадений");
  }
  // The certificate is already there, perhaps from an earlier attempt whose answer was lost. This
  // counts as done without a second save.
  if (before.found) return ok();
  if (prior)
    return fail("Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС");

  // The form is built before the mark, so a row that can't be turned into a form leaves no pending
  // receipt.
  const json::Value form = ORVANE_TRY(other_verification_form(card, *docs, fid, row));
  ORVANE_TRY(mark_pending());
  const Result<void> saved =
      save_other_form(session, ctx, textf("development/equipments/save/%d", fid), form);

  // What the card says now decides, whatever the save answered: an answer
  // lost after FGIS stored the certificate is still a save.
  auto after = instrument_card(session, ctx, fid);
  if (!after && ctx.done()) return fail(cancellation_or(ctx, std::move(after).error()));
  if (after) {
    if (const auto now = card_documents(*after)) {
      const CertificateSearch search = other_find_verification(*now, row);
      // The documents seen before the save must still be on the card; finding the new certificate
      // isn't enough if others were lost.
      const bool kept = other_contains_documents(*now, *docs);
      if (search.found && kept) return ok();
      // A rejection is passed on unchanged only when the card agrees with it: no match, no
      // conflict and the old documents intact.
      if (!search.found && !search.conflict && kept && !saved && saved.error().is(other_rejected)) {
        return saved;
      }
    }
  }
  if (saved) return fail(std::string(kNotReread));
  return fail(Error::wrap(with_detail(kNotReread, saved.error().message()), saved.error()));
}

// Moves a row through the receipt phases: none, "pending" before the FGIS save, "confirmed" after
// it, and removed once the lab server has answered. A repeated call resumes from the phase it
// finds.
Result<void> send_other_row(Session& session, const Context& ctx, std::string_view kind,
                            SyncReceipts& journal, const OtherRow& row) {
  const auto fid = positive_int32(other_scalar(row.fid));
  if (!fid) return fail("Запись не сопоставлена с ФГИС");
  if (!valid_period(row.v_start, row.v_end)) return fail("У записи некорректный период");

  const std::string print = fingerprint(row);
  const auto receipt = journal.get(kind, row.id);
  // The receipt's number holds the fingerprint of the row as it was sent. If the row was edited
  // since, the old attempt can't vouch for the new data.
  if (receipt && receipt->number != print) {
    return fail("Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС");
  }
  auto receipt_in = [&](std::string phase) {
    SyncReceipt r;
    r.phase = std::move(phase);
    r.external_id = *fid;
    r.number = print;
    return r;
  };
  if (!receipt || receipt->phase != "confirmed") {
    // An absence leaves nothing in the card to tell it from one a person
    // added, so a save whose outcome is unknown is for a person to check.
    if (kind == kVocation && receipt) {
      return fail("Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС");
    }
    const MarkPending mark = [&] { return journal.put(kind, row.id, receipt_in("pending")); };
    const Result<void> saved =
        kind == kVerification
            ? submit_verification(session, ctx, *fid, receipt.has_value(), mark, row)
            : submit_absence(session, ctx, *fid, mark, row);
    if (!saved) {
      // A rejected row was not stored, so its receipt goes and a corrected row can be sent. After
      // other failures the receipt stays.
      if (saved.error().is(other_rejected)) ORVANE_TRY(journal.remove(kind, row.id));
      return saved;
    }
    // Written before the lab server is contacted. If a later step fails, the next call skips the
    // FGIS save and repeats only the lab part.
    ORVANE_TRY(journal.put(kind, row.id, receipt_in("confirmed")));
  }

  // The lab server is told only about the data FGIS now holds.
  auto again = other_rows(session, ctx, kind, {row.id});
  if (!again) return fail(cancellation_or(ctx, Error(std::string(kLabNotConfirmed))));
  const auto now = again->find(row.id);
  // The row is read again because it may have been edited or deleted during the save; marking it
  // saved would then cover data FGIS never received.
  if (now == again->end() || fingerprint(now->second) != print) {
    return fail(std::string(kLabChanged));
  }
  json::Value ask = json::Object{};
  ask.set("action", textf("save_%ss", kind));
  ask.set("id", row.id);
  const auto told = session.orvane(ctx, kRecordSyncPath, &ask);
  if (!told || told->get("ok") != json::Value(true)) {
    return fail(cancellation_or(ctx, Error(std::string(kLabNotConfirmed))));
  }
  return journal.remove(kind, row.id);
}

}  // namespace orvane::fendix
