/*
 * Sends Orvane protocols to FGIS as drafts, one at a time, after a shared preparation step that
 * fetches packages, missing numbers and scans for the whole batch. The journal ties the steps
 * together: a pending receipt is written before the draft is created, becomes confirmed once FGIS
 * returns an id, and is removed when Orvane holds the link. A protocol that already has a receipt
 * is therefore reconciled and not sent again. A failed journal write stops the batch, since later
 * drafts could not be tracked.
 */
#include "fendix/protocols/internal/protocol_send.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "fendix/exchanges/media_sniff.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Content sniffing looks at no more than this.
constexpr size_t kSniffBytes = 512;
// A skip answer is a small JSON object; anything bigger is a scan.
constexpr size_t kSkipAnswerLimit = 65536;

json::Value id_list(std::span<const int64_t> ids) {
  json::Value list = json::Array{};
  for (int64_t id : ids) list.push(id);
  return list;
}

ProtocolOutcome failed(Error err) {
  ProtocolOutcome o;
  o.err = std::move(err);
  return o;
}

// The journal could not be written: nothing more may run in this batch.
ProtocolOutcome journal_failed(Error err, int64_t fid = 0, bool uncertain = false) {
  ProtocolOutcome o = failed(std::move(err));
  o.external_id = fid;
  o.uncertain = uncertain;
  o.stop_batch = true;
  return o;
}

// Reads until `limit` bytes or the end, so that a short first read does not
// cut the sniffed prefix.
Result<std::string> read_prefix(const net::Reader& reader, size_t limit) {
  // The buffer starts at full size so the reader can write into it, and is then cut to what
  // arrived. A file of 100 bytes gives a prefix of 100, not 512.
  std::string head(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const size_t n = ORVANE_TRY(reader(std::span<char>(head.data() + got, limit - got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

// The bytes already read, then the rest of the stream.
net::Reader resumed(std::string head, net::Reader rest) {
  // Offset and prefix are held by shared pointers, so copies of the reader continue from one
  // position instead of replaying the prefix.
  auto offset = std::make_shared<size_t>(0);
  auto first = std::make_shared<std::string>(std::move(head));
  return [first, offset, rest = std::move(rest)](std::span<char> buf) -> Result<size_t> {
    // One call does not mix the two sources. With a 512-byte prefix and a 200-byte buffer, calls
    // return 200, 200 and 112, and the next goes to the stream.
    if (*offset < first->size()) {
      const size_t n = std::min(buf.size(), first->size() - *offset);
      std::copy_n(first->data() + *offset, n, buf.data());
      *offset += n;
      return n;
    }
    return rest(buf);
  };
}

// Uploads the scan to FGIS file storage: the scan identifier FGIS gave it.
Result<json::Value> upload_scan(Session& session, const Context& ctx, int64_t id,
                                const ProtocolScan& scan) {
  auto opened = scan.open();
  if (!opened) return fail(textf("Не удалось прочитать скан протокола %d", id));
  auto head = read_prefix(*opened, kSniffBytes);
  if (!head) return fail("Не удалось прочитать содержимое скана");
  // The type must be found before `head` is moved into the resumed reader below. That reader puts
  // the sniffed bytes back in front, so the upload is complete.
  const std::string type = sniff_media_type(*head);

  std::map<std::string, Upload> files;
  files.emplace("file", Upload{.name = scan.name,
                               .reader = resumed(std::move(*head), std::move(*opened)),
                               .content_type = type,
                               .size = std::max<int64_t>(scan.size, 0)});
  auto sent = session.fgis_form(ctx, "POST", "api/v1/storage/common/files", {}, std::move(files));
  const json::Value reply = sent ? std::move(*sent) : json::Value();
  if (!sent || json::text_of(reply, "id").empty() || fgis_protocol_reply_failed(reply)) {
    return fail(protocol_request_error("ФГИС не подтвердила загрузку скана",
                                       sent ? nullptr : &sent.error(), reply));
  }
  // The identifier is returned as the JSON value FGIS gave, so the package refers to it in the
  // same type. The receipt keeps only its text.
  return reply.get("id");
}

// What a batch learned before its first protocol ran.
struct BatchState {
  // Fails every protocol without a receipt; those with one are still reconciled.
  std::optional<Error> prepare_error;
  // Packages keyed by the protocol id as text, so id 15 is looked up as "15".
  json::Value packages;
  // Numbers for protocols whose package is unusable and names none, used only to label the
  // outcome.
  std::map<int64_t, std::string> numbers;
  // Set when the scan download failed as a whole. It fails only protocols that have a usable
  // package.
  std::optional<Error> scan_error;
  std::unique_ptr<ScanArchive> scans;
};

ProtocolOutcome run_one(Session& session, const Context& ctx, SyncReceipts& journal,
                        const BatchState& batch, int64_t id) {
  // The receipt is looked up again here, not remembered from preparation, and comes before any
  // batch error, because reconciling needs neither package nor scan.
  if (auto receipt = journal.get(kSendAction, id)) {
    ProtocolOutcome o = reconcile_protocol_draft(session, ctx, id, journal, *receipt);
    o.number = receipt->number;
    // An outcome without a draft id takes the one in the receipt, so the caller can still name the
    // draft.
    if (o.external_id == 0) o.external_id = receipt->external_id;
    return o;
  }
  if (batch.prepare_error) return failed(*batch.prepare_error);

  auto package = prepared_protocol(batch.packages.get(std::to_string(id)));
  std::string number;
  if (package) {
    number = json::text_of(package->get("requisites"), "protocolNumber");
  } else if (auto known = batch.numbers.find(id); known != batch.numbers.end()) {
    number = known->second;
  }
  ProtocolOutcome o;
  if (!package) {
    o = failed(package.error());
  } else if (batch.scan_error) {
    o = failed(*batch.scan_error);
  } else {
    std::optional<ProtocolScan> scan;
    // An id with no scan in the archive is passed on as empty. `send_protocol_draft` then asks
    // Orvane whether it may go without one.
    if (batch.scans) scan = batch.scans->scan(id);
    o = send_protocol_draft(session, ctx, id, std::move(*package), scan, journal);
  }
  o.number = number;
  return o;
}

}  // namespace

// Prepares only ids without a receipt, and each later step depends on the one before: scans are
// fetched for usable packages alone. Failures are stored in the batch state and reported by `run`
// for each protocol, so one bad step does not hide the reconciling of others.
PreparedBatch prepare_protocol_batch(Session& session, const Context& ctx, std::string_view,
                                     const std::vector<int64_t>& ids, SyncReceipts& journal,
                                     const Progress& progress) {
  auto batch = std::make_shared<BatchState>();
  std::vector<int64_t> fresh;
  for (int64_t id : ids) {
    if (!journal.get(kSendAction, id)) fresh.push_back(id);
  }
  if (!fresh.empty()) {
    progress("Формирование пакетов Orvane", 0, json::Object{});
    if (auto packages = prepare_fresh_protocols(session, ctx, fresh)) {
      batch->packages = std::move(*packages);
    } else {
      batch->prepare_error = packages.error();
    }
  }
  if (!batch->prepare_error && !fresh.empty()) {
    std::vector<int64_t> need_scan;
    std::vector<int64_t> need_number;
    for (int64_t id : fresh) {
      const json::Value& package = batch->packages.get(std::to_string(id));
      if (prepared_protocol(package)) {
        need_scan.push_back(id);
      } else if (json::text_of(package.get("requisites"), "protocolNumber").empty()) {
        need_number.push_back(id);
      }
    }
    // Asks only about failed packages that carry no number of their own.
    if (!need_number.empty()) batch->numbers = read_protocol_numbers(session, ctx, need_number);
    if (!need_scan.empty()) {
      progress("Скачивание сканов протоколов", 0, json::Object{});
      if (auto scans = download_protocol_scans(session, ctx, need_scan)) {
        batch->scans = std::move(*scans);
      } else {
        batch->scan_error = scans.error();
      }
    }
  }
  // Both callbacks share the batch state and keep it alive. `session` and `journal` are captured
  // by reference and must outlive `run`, while the context is copied.
  return PreparedBatch{
      .run = [&session, &journal, ctx,
              batch](int64_t id) { return run_one(session, ctx, journal, *batch, id); },
      .close_files =
          [batch] {
            if (batch->scans) batch->scans->close();
          },
  };
}

Result<json::Value> prepare_fresh_protocols(Session& session, const Context& ctx,
                                            std::span<const int64_t> ids) {
  const json::Value* addresses = session.company.find("addresses");
  if (addresses == nullptr || !addresses->is_array() || addresses->size() == 0) {
    return fail("В карточке ФГИС отсутствует адрес лаборатории");
  }
  // When the company has several addresses, the last one is sent as the laboratory's.
  const json::Value& address = addresses->as_array().back();
  const int64_t lab_id = item_id(address.get("id"));
  const std::string lab_address = json::text_of(address, "fullAddress");
  if (lab_id <= 0 || lab_address.empty()) {
    return fail("ФГИС не вернул идентификатор и текст адреса лаборатории");
  }

  json::Value ask = json::Object{};
  ask.set("action", "getProtocol");
  ask.set("list", id_list(ids));
  ask.set("labId", lab_id);
  ask.set("labAdr", lab_address);
  auto asked = session.orvane(ctx, "laboratory/fgis/sync", &ask);
  const json::Value reply = asked ? std::move(*asked) : json::Value();
  if (!asked || protocol_reply_failed(reply)) {
    return fail(protocol_request_error("Orvane не подготовил пакеты протоколов",
                                       asked ? nullptr : &asked.error(), reply));
  }
  const json::Value& packages = reply.get("res");
  // A reply without an object in "res" becomes an empty one. Each protocol then fails on its own
  // in `prepared_protocol` with a message about the missing package.
  return packages.is_object() ? packages : json::Value(json::Object{});
}

// Returns the package unchanged or the reason it cannot be sent. Preparation uses it as a filter,
// and sending repeats it on the package it receives.
Result<json::Value> prepared_protocol(const json::Value& package) {
  // Orvane may put a plain text in place of the package; that text is the reason for refusal and
  // is passed on as it is.
  if (package.is_string() && !json::text_of(package).empty()) {
    return fail(json::text_of(package));
  }
  if (!package.is_object() || package.size() == 0) {
    return fail(
        "Orvane не вернул протокол в ответе на подготовку. Проверьте статус протокола и наличие "
        "связи с ФГИС в Orvane");
  }
  // Read before the general failure check, which knows only that something failed and would lose
  // Orvane's own explanation.
  if (const json::Value& error = package.get("error"); error.is_string()) {
    if (std::string text = json::text_of(error); !text.empty()) return fail(std::move(text));
  }
  if (protocol_reply_failed(package))
    return fail("Orvane отклонил подготовку протокола без пояснения");
  if (json::text_of(package.get("requisites"), "protocolNumber").empty()) {
    return fail("В подготовленном пакете Orvane отсутствует номер протокола");
  }
  if (!package.get("ALUserInfo").is_object()) {
    return fail(
        "В подготовленном пакете Orvane отсутствуют сведения об аккредитованной лаборатории");
  }
  return package;
}

// The numbers only label failures, so this gives up after three seconds and returns an empty map
// on any error instead of failing the batch.
std::map<int64_t, std::string> read_protocol_numbers(Session& session, const Context& ctx,
                                                     std::span<const int64_t> ids) {
  auto [limited, cancel] = ctx.with_timeout(std::chrono::seconds(3));
  json::Value filter = json::Object{};
  filter.set("filterType", "set");
  filter.set("values", id_list(ids));
  json::Value ask = json::Object{};
  ask.set("pivotCols", false);
  ask.set("startRow", 0);
  ask.set("endRow", static_cast<int64_t>(ids.size()));
  ask.set("filterModel", json::Object{{"id", filter}});
  auto asked = session.orvane(limited, "laboratory/fgis/protocols", &ask);
  cancel();
  const json::Value reply = asked ? std::move(*asked) : json::Value();
  std::map<int64_t, std::string> numbers;
  const json::Value& rows = reply.get("rows");
  if (!asked || !rows.is_array()) return numbers;
  for (const json::Value& row : rows.as_array()) {
    if (const int64_t id = item_id(row.get("id")); id > 0) {
      numbers[id] = json::text_of(row, "prnum");
    }
  }
  return numbers;
}

// Requests the scan and looks for a small JSON answer allowing it to be left out. An oversized
// body, unparsable text or an answer without a true "skip" or "skipped" gives false, and the
// protocol is then not sent.
bool protocol_scan_may_skip(Session& session, const Context& ctx, int64_t id) {
  json::Value ask = json::Object{};
  ask.set("action", "getScan");
  ask.set("type", "one");
  ask.set("list", json::Array{id});
  std::string body;
  const net::Writer collect = [&body](std::string_view data) -> Result<void> {
    // Stops the download as soon as the total would pass the limit: 65536 bytes are still
    // collected, one more is refused.
    if (body.size() + data.size() > kSkipAnswerLimit) {
      return fail("Получен скан вместо подтверждения пропуска");
    }
    body.append(data);
    return ok();
  };
  const auto asked = session.orvane_download(ctx, "laboratory/fgis/sync", &ask, collect);
  json::Value answer;
  if (asked) {
    auto parsed = json::parse(body);
    if (!parsed) return false;
    answer = std::move(*parsed);
  } else if (const HttpFailure* http = asked.error().http();
             http && http->status == 400 && http->body) {
    // Orvane can also give the permission in the body of an HTTP 400, so that body is examined
    // like a normal answer.
    answer = *http->body;
  } else {
    return false;
  }
  if (!answer.is_object()) return false;
  for (std::string_view key : {"skip", "skipped"}) {
    if (answer.get(key) == json::Value(true)) return true;
  }
  return false;
}

// Everything that can fail without leaving a trace in the journal comes first: package check, scan
// upload or permission to skip it. Then the receipt is written, the draft created, the receipt
// confirmed and the link saved. Changing that order would break what reconciling relies on.
ProtocolOutcome send_protocol_draft(Session& session, const Context& ctx, int64_t id,
                                    json::Value package, const std::optional<ProtocolScan>& scan,
                                    SyncReceipts& journal) {
  if (auto checked = prepared_protocol(package); !checked) return failed(checked.error());
  // `prepared_protocol` has just found a protocol number inside "requisites", so the member exists
  // and the pointer is not null.
  json::Value& requisites = *package.find("requisites");
  SyncReceipt receipt{.phase = "pending",
                      .external_id = 0,
                      .scan_id = {},
                      .number = json::text_of(requisites, "protocolNumber"),
                      .date = protocol_date(requisites.get("protocolDate"))};

  if (scan) {
    auto scan_id = upload_scan(session, ctx, id, *scan);
    if (!scan_id) return failed(scan_id.error());
    // Must be read before the identifier is moved into the reference below.
    receipt.scan_id = json::text_of(*scan_id);
    json::Value reference = json::Object{};
    reference.set("link", nullptr);
    reference.set("id", std::move(*scan_id));
    reference.set("name", " ");
    requisites.set("protocolScan", std::move(reference));
  } else {
    if (!protocol_scan_may_skip(session, ctx, id)) {
      return failed(Error(
          "Orvane не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан "
          "протокола в Orvane"));
    }
    // Drops any scan reference Orvane put in the package, since no upload stands behind it.
    requisites.erase("protocolScan");
  }

  // The last point where an interruption leaves no receipt, so the next run can simply start
  // afresh.
  if (ctx.done()) return failed(Error("Операция прервана до создания черновика"));
  // Written before the request: if the process stops or the answer is lost, the pending receipt
  // makes the next run search for the draft instead of creating another.
  if (auto put = journal.put(kSendAction, id, receipt); !put) return journal_failed(put.error());

  auto created = session.fgis(ctx, "POST", "api/v1/rpi/common/protocols", &package);
  const json::Value reply = created ? std::move(*created) : json::Value();
  if (!created && protocol_write_refused(created.error())) {
    // FGIS created nothing: the protocol is free to be prepared afresh.
    if (auto removed = journal.remove(kSendAction, id); !removed) {
      return journal_failed(removed.error());
    }
    return failed(protocol_request_error("ФГИС отклонила создание черновика", &created.error(),
                                         json::Value()));
  }
  const int64_t fid = created ? item_id(reply.get("id")) : 0;
  if (!created || fid <= 0 || fgis_protocol_reply_failed(reply)) {
    // FGIS named a draft but also reported a failure. The id is stored with the phase still
    // pending, so reconciling checks that one card and skips the search by number.
    if (fid > 0) {
      receipt.external_id = fid;
      if (auto put = journal.put(kSendAction, id, receipt); !put) {
        return journal_failed(put.error(), fid, true);
      }
    }
    const Error cause = protocol_request_error("ФГИС не подтвердила создание черновика",
                                               created ? nullptr : &created.error(),
                                               created ? reply : json::Value());
    ProtocolOutcome o = failed(errorf("%w. Повторный запуск начнётся со сверки", cause));
    o.external_id = fid;
    o.uncertain = true;
    return o;
  }

  receipt.phase = "confirmed";
  receipt.external_id = fid;
  // From here a failure concerns only the link. If this write fails, the older pending receipt
  // remains, so the result is uncertain and the batch stops.
  if (auto put = journal.put(kSendAction, id, receipt); !put) {
    return journal_failed(
        Error::wrap(textf("Черновик ФГИС %d создан, но журнал не сохранился", fid), put.error()),
        fid, true);
  }
  return save_protocol_link(session, ctx, id, fid, journal);
}

// Tells Orvane which draft belongs to the protocol, then clears the receipt. All callers have a
// confirmed receipt in the journal by now, so a failure here is picked up by the confirmed branch
// of `reconcile_protocol_draft`.
ProtocolOutcome save_protocol_link(Session& session, const Context& ctx, int64_t id, int64_t fid,
                                   SyncReceipts& journal) {
  json::Value ask = json::Object{};
  ask.set("action", "changeProtocol");
  ask.set("type", "sent");
  ask.set("id", id);
  ask.set("fid", fid);
  const auto sent = session.orvane(ctx, "laboratory/fgis/sync", &ask);
  const bool done =
      sent && sent->get("finish") == json::Value(true) && !protocol_reply_failed(*sent);
  if (!done) {
    // Orvane may have stored the link although its answer was lost or unclear, so the link is read
    // back before the attempt is called unconfirmed.
    const ProtocolLink link = read_protocol_link(session, ctx, id, fid);
    if (!link.linked || (link.status != 20 && link.status != 21)) {
      ProtocolOutcome o =
          failed(Error(textf("Orvane пока не подтвердил связь с черновиком ФГИС %d. Повторный "
                               "запуск начнётся со сверки",
                               fid)));
      o.external_id = fid;
      o.uncertain = true;
      return o;
    }
  }
  // Removed only once the link is certain; without the receipt, the next run would treat the
  // protocol as new.
  if (auto removed = journal.remove(kSendAction, id); !removed) {
    return journal_failed(removed.error(), fid, true);
  }
  ProtocolOutcome o;
  o.external_id = fid;
  return o;
}

ProtocolLink read_protocol_link(Session& session, const Context& ctx, int64_t id, int64_t fid) {
  json::Value ask = json::Object{};
  ask.set("id", id);
  const auto reply = session.orvane(ctx, "laboratory/protocols/info", &ask);
  if (!reply || protocol_reply_failed(*reply)) return {};
  const json::Value& res = reply->get("res");
  return ProtocolLink{
      .status = item_id(res.get("status")),
      .linked = item_id(res.get("id")) == id && item_id(res.get("fgisid")) == fid};
}

}  // namespace orvane::fendix
