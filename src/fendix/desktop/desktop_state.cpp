// Part of desktop_impl.h: the snapshot the page polls about once a second.
#include "fendix/desktop/internal/desktop_impl.h"
#include "fendix/protocols/staff_issues.h"

namespace orvane::fendix {

json::Value DesktopImpl::get_state() {
  // Taken before mu_: the bridge's lock is never taken under ours here, and
  // the status must not wait for a save that holds ours.
  BridgeStatus bridge = bridge_->status();

  std::lock_guard lock(mu_);
  json::Value state;
  if (proxy_blocked_) state.set("proxyBlocked", true);
  state.set("bridge", bridge.to_json());
  state.set("settings", settings_.to_json());
  json::Array jobs;
  jobs.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) jobs.push_back(job.to_json());
  state.set("jobs", std::move(jobs));
  json::Array journal;
  journal.reserve(log_.size());
  for (const DesktopEntry& entry : log_) {
    // Staff issues are derived from the text on every poll and never stored,
    // so the journal file keeps only what happened.
    const std::vector<StaffIssue> issues = parse_staff_issues(entry.text);
    if (issues.empty()) {
      journal.push_back(entry.to_json());
      continue;
    }
    DesktopEntry shown = entry;
    for (const StaffIssue& issue : issues) shown.staff_issues.push_back(issue.to_json());
    journal.push_back(shown.to_json());
  }
  state.set("journal", std::move(journal));
  if (!listen_err_.empty()) state.set("error", listen_err_);
  if (!log_err_.empty()) state.set("journalError", log_err_);
  state.set("restartRequired", restart_);
  return state;
}

}  // namespace orvane::fendix
