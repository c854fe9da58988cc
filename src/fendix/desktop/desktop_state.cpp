// Part of desktop_impl.h: the snapshot the page polls about once a second.
#include "base/format.h"
#include "fendix/desktop/internal/desktop_impl.h"
#include "fendix/protocols/staff_issues.h"

namespace orvane::fendix {

namespace {

json::Value shown_journal(const std::vector<DesktopEntry>& log) {
  json::Array journal;
  journal.reserve(log.size());
  for (const DesktopEntry& entry : log) {
    // Staff issues are derived from the text and never stored, so the
    // journal file keeps only what happened.
    const std::vector<StaffIssue> issues = parse_staff_issues(entry.text);
    if (issues.empty()) {
      journal.push_back(entry.to_json());
      continue;
    }
    DesktopEntry shown = entry;
    for (const StaffIssue& issue : issues) shown.staff_issues.push_back(issue.to_json());
    journal.push_back(shown.to_json());
  }
  return json::Value(std::move(journal));
}

}  // namespace

json::Value DesktopImpl::get_state(std::string_view shown_journal_version) {
  // Taken before mu_: the bridge's lock is never taken under ours here, and
  // the status must not wait for a save that holds ours.
  BridgeStatus bridge = bridge_->status();

  MutexLock lock(mu_);
  json::Value state;
  if (proxy_blocked_) state.set("proxyBlocked", true);
  state.set("bridge", bridge.to_json());
  state.set("settings", settings_.to_json());
  json::Array jobs;
  jobs.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) jobs.push_back(job.to_json());
  state.set("jobs", std::move(jobs));
  const std::string version = textf("%s-%d", journal_instance_, journal_changes_);
  std::shared_ptr<const json::Value> journal;
  if (version != shown_journal_version) {
    if (!shown_journal_) shown_journal_ = std::make_shared<const json::Value>(shown_journal(log_));
    journal = shown_journal_;
    state.set("journal", nullptr);  // keeps the key's place until the copy below
  }
  state.set("journalVersion", version);
  if (!listen_err_.empty()) state.set("error", listen_err_);
  if (!log_err_.empty()) state.set("journalError", log_err_);
  state.set("restartRequired", restart_);
  lock.unlock();
  // A long journal is copied without holding up the events being recorded.
  if (journal) state.set("journal", *journal);
  return state;
}

}  // namespace orvane::fendix
