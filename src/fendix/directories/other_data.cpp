// Implements other_data.h.
#include "fendix/directories/other_data.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "fendix/directories/internal/other_send.h"
#include "fendix/receipts/receipts.h"
#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Splits the page's selection into verifications and absences, then works through each kind in
// turn: one other_rows call gets the records, and send_other_row takes them one by one under a
// shared receipt journal. The whole selection is parsed before the journal is opened, so a
// malformed key stops the command before anything is sent. A record's failure is counted and
// written into its page row, while a failed fetch or a cancellation ends the command.
constexpr size_t kMaxRecords = 1000;
constexpr std::string_view kTable = "FGISOtherList";

// The records of one kind the page named, in the order it named them, with
// the key each was named by (the page finds its row by that key).
struct KindList {
  std::string_view kind;
  std::vector<int64_t> ids;
  std::map<int64_t, std::string> keys;
};

// Cuts each key at its first dash, so "verification-42" gives the kind "verification" and the id
// 42. One unreadable key refuses the whole list.
Result<std::vector<KindList>> record_keys(const json::Value& list) {
  const json::Array* items = list.if_array();
  if (!items || items->empty() || items->size() > kMaxRecords) {
    return fail("Выберите от одной до 1000 записей");
  }
  std::vector<KindList> kinds(2);
  kinds[0].kind = kVerification;
  kinds[1].kind = kVocation;
  for (const json::Value& item : *items) {
    const std::string key = json::text_of(item);
    const size_t dash = key.find('-');
    // Without a dash this is the whole key; the id is then empty, so a bare "vocation" is refused
    // although its kind matches.
    const std::string_view kind = std::string_view(key).substr(0, dash);
    const auto id = dash == std::string::npos
                        ? std::nullopt
                        : positive_int32(std::string_view(key).substr(dash + 1));
    auto group = std::ranges::find(kinds, kind, &KindList::kind);
    if (!id || group == kinds.end()) {
      return fail("Некорректный идентификатор поверки или отсутствия");
    }
    // A repeated id fails the emplace and is not listed again, so it is sent once and counted once
    // in the total.
    if (group->keys.emplace(*id, key).second) group->ids.push_back(*id);
  }
  return kinds;
}

}  // namespace

Result<void> other(Session& session, const Context& ctx, const json::Value& cmd, const Emit& emit) {
  const std::vector<KindList> kinds = ORVANE_TRY(record_keys(cmd.get("list")));
  // Closed by its destructor on every way out, which lets other batches in.
  const auto journal = ORVANE_TRY(open_receipts(session));

  int64_t n = 0;
  // The total is at least 1, because record_keys refuses an empty list; the percentage below
  // divides by it.
  for (const KindList& k : kinds) n += static_cast<int64_t>(k.ids.size());
  const json::Value mess_id = cmd.get("messID");
  auto progress = [&](json::Object members) {
    json::Value m = json::Object{{"cmd", "editMessage"}, {"messID", mess_id}};
    for (json::Member& member : members) m.set(member.key, std::move(member.value));
    emit(std::move(m));
  };
  progress({{"mess", "Подготовка сведений"}, {"proc", 0}});

  int64_t done = 0, failed = 0;
  for (const KindList& k : kinds) {
    if (k.ids.empty()) continue;
    const auto rows = ORVANE_TRY(other_rows(session, ctx, k.kind, k.ids));
    for (int64_t id : k.ids) {
      // Checked before each send so that a cancelled job does not start another save.
      ORVANE_TRY(ctx.check());
      const auto row = rows.find(id);
      const Result<void> sent = row == rows.end()
                                    ? Result<void>(fail("Orvane не вернул запись к отправке"))
                                    : send_other_row(session, ctx, k.kind, *journal, row->second);
      // A stopped job ends with its cancellation, not with one more record
      // reported as failed because of it.
      ORVANE_TRY(ctx.check());
      // The lookup cannot miss: record_keys adds an id to the list only together with its key.
      const std::string& key = k.keys.at(id);
      if (!sent) {
        ++failed;
        emit(json::Object{{"cmd", "setData"},
                          {"tab", kTable},
                          {"id", key},
                          {"col", "description"},
                          {"val", sent.error().message()}});
      } else {
        emit(json::Object{{"cmd", "removeRow"}, {"tab", kTable}, {"id", key}});
      }
      ++done;
      // Integer division rounds down: 2 of 3 shows 66.
      progress({{"mess", textf("Обработано %d из %d", done, n)}, {"proc", done * 100 / n}});
    }
  }

  if (failed == 0) {
    progress({{"proc", 100},
              {"color", "success"},
              {"hide", 3000},
              {"mess", textf("Подтверждено %d из %d", done - failed, n)}});
  } else {
    progress(
        {{"proc", 100},
         {"color", "warning"},
         {"mess", textf("Подтверждено %d из %d. Требуют проверки: %d", done - failed, n, failed)}});
  }
  // Reached after the summary; the early returns above leave the closing to the destructor.
  journal->release();
  return ok();
}

OtherDataOperations built_in_other_operations() {
  // "sendOtherData" is its only command.
  return [](Session& session, const Context& ctx, Command, const json::Value& message,
            const Emit& emit) { return other(session, ctx, message, emit); };
}

}  // namespace orvane::fendix
