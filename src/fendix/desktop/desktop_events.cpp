// Part of desktop_impl.h: from bridge events to running jobs and journal
// entries, and the journal's upkeep: appending with its trim, and clearing at
// the user's request.
#include <chrono>
#include <set>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"
#include "base/time.h"
#include "fendix/bridge/command_table.h"
#include "fendix/desktop/internal/desktop_impl.h"

namespace orvane::fendix {

namespace {

SysTime now() { return real_time()->wall_now(); }

}  // namespace

void DesktopImpl::record_bridge_event(const Event& event) {
  record_bridge_events(std::span<const Event>(&event, 1));
}

void DesktopImpl::record_bridge_events(std::span<const Event> events) {
  std::vector<NewEntry> added;
  MutexLock lock(mu_);
  for (const Event& event : events) take_event_locked(event, added);
  if (!added.empty()) append_journal_locked(std::move(added));
}

void DesktopImpl::take_event_locked(const Event& event, std::vector<NewEntry>& added) {
  if (event.operation_id.empty() || !journalled_command(event.command)) return;
  if (event.text.empty() && !event.batch_finished) return;

  if (event.batch_finished) {
    jobs_.erase(event.operation_id);
    return;
  }

  DesktopEntry entry = DesktopEntry::of_event(event, format_local_time(now()));
  if (!entry.batch_id.empty()) {
    // Items are never running jobs: each result, whatever its level, is an
    // entry of its own that stays when the batch ends.
    added.push_back({std::move(entry), &event.exchanges});
    return;
  }

  if (event.level == EventLevel::progress) {
    jobs_.insert_or_assign(entry.id, std::move(entry));
    return;
  }
  jobs_.erase(entry.id);
  added.push_back({std::move(entry), &event.exchanges});
}

Result<void> DesktopImpl::keep_unreadable_journal_locked() {
  if (!journal_unreadable_) return ok();
  ORVANE_TRY(keep_unreadable_journal(journal_path(), now()));
  journal_unreadable_ = false;
  return ok();
}

void DesktopImpl::append_journal_locked(std::vector<NewEntry> added) {
  // The whole burst goes in front at once, newest first: inserting entries
  // one by one at the head of a long journal would move it once per entry.
  std::vector<DesktopEntry> head;
  head.reserve(added.size());
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    it->entry.fgis_requested = !it->exchanges->empty();
    head.push_back(it->entry);
  }
  log_.insert(log_.begin(), std::make_move_iterator(head.begin()),
              std::make_move_iterator(head.end()));
  journal_changed_locked();
  if (log_.size() > kJournalLimit) {
    std::set<std::string> running_batches;
    for (const auto& [id, job] : jobs_) {
      if (itemised_command(job.command)) running_batches.insert(id);
    }
    trim_journal(log_, running_batches);
  }

  log_err_.clear();
  if (!keep_unreadable_journal_locked() || !write_journal_file(journal_path(), log_)) {
    log_err_ = "Не удалось сохранить локальный журнал";
    return;
  }
  for (const NewEntry& n : added) {
    if (!store_exchanges_locked(n.entry, *n.exchanges)) {
      log_err_ = "Запись добавлена в журнал. Не удалось сохранить обмен с ФГИС";
    }
  }
  if (!prune_exchange_store_locked()) {
    log_err_ = "Не удалось очистить прежние данные обмена с ФГИС";
  }
}

Result<void> DesktopImpl::clear_journal(const std::string& newest_shown) {
  MutexLock lock(mu_);
  if (journal_archive_open_locked()) return fail("Сначала закройте архив журнала");
  std::string newest = log_.empty() ? std::string() : log_.front().id;
  if (newest != newest_shown) {
    return fail("Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз");
  }

  auto found = list_exchange_files_locked();
  if (!found) return fail(Error::wrap("Не удалось открыть папку обмена. Журнал сохранён", found.error()));

  if (auto kept = keep_unreadable_journal_locked(); !kept) {
    return fail(Error::wrap("Не удалось очистить файл журнала", kept.error()));
  }
  if (auto written = write_journal_file(journal_path(), {}); !written) {
    return fail(Error::wrap("Не удалось очистить файл журнала", written.error()));
  }

  // Running jobs stay: they are not part of the journal until they end.
  log_.clear();
  journal_changed_locked();
  exchanges_->forget();
  log_err_.clear();
  if (auto deleted = delete_exchange_files_locked(*found); !deleted) {
    log_err_ =
        "Записи удалены. Часть файлов обмена осталась на диске. Проверьте доступ к папке "
        "exchanges и повторите очистку";
    return fail(Error::wrap(log_err_, deleted.error()));
  }
  return ok();
}

}  // namespace orvane::fendix
