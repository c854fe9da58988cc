// The faults the thread-safety analysis is there to stop, for the
// thread_safety tests in CMakeLists.txt. As it stands the file compiles: a
// run's counter is touched only under its lock, the helper that needs the
// lock is called with it, and the run's lock is taken after the owner's, as
// declared. With ORVANE_SHOW_FAULTS each of those is broken once, and the
// build must stop at each with the analysis' error.
#include <condition_variable>

#include "base/mutex.h"

namespace orvane {
namespace {

class Owner {
 public:
  Mutex owner_lock;
  bool stopping GUARDED_BY(owner_lock) = false;
};

class Run {
 public:
  explicit Run(Owner& owner) : owner_(owner) {}

  void add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    add_locked();
  }

  void done() EXCLUDES(mu_) {
#ifdef ORVANE_SHOW_FAULTS
    add_locked();
#endif
    MutexLock lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }

  int count() EXCLUDES(mu_) {
#ifdef ORVANE_SHOW_FAULTS
    return count_;
#else
    MutexLock lock(mu_);
    return count_;
#endif
  }

  // Adds a task unless the owner stops.
  bool add_unless_stopping() EXCLUDES(mu_, owner_.owner_lock) {
#ifdef ORVANE_SHOW_FAULTS
    MutexLock mine(mu_);
    MutexLock owners(owner_.owner_lock);
#else
    MutexLock owners(owner_.owner_lock);
    MutexLock mine(mu_);
#endif
    if (owner_.stopping) return false;
    add_locked();
    return true;
  }

  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    idle_.wait(lock, [this]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  void add_locked() REQUIRES(mu_) { ++count_; }

  Owner& owner_;
  Mutex mu_ ACQUIRED_AFTER(owner_.owner_lock);
  std::condition_variable_any idle_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace
}  // namespace orvane

int main() {
  orvane::Owner owner;
  orvane::Run run(owner);
  run.add();
  const bool added = run.add_unless_stopping();
  run.done();
  if (added) run.done();
  run.wait();
  return run.count();
}
