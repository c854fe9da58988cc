// The mutex our threaded code locks: std::mutex, with the annotations that let
// clang check what it guards (base/thread_annotations.h). The standard
// library's lock_guard and unique_lock carry no annotations, so a lock taken
// through them is invisible to the analysis: take a Mutex with MutexLock.
//
// Waiting on a condition: std::condition_variable_any with the MutexLock,
// which it unlocks while it waits and locks again before it returns. The
// predicate runs with the lock held, which the analysis cannot see through
// the standard library, so it says so:
//   MutexLock lock(mu_);
//   idle_.wait(lock, [this]() REQUIRES(mu_) { return count_ == 0; });
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace orvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() lets go of it early; lock() takes it
// again, for a scope that has let go of it (and for condition_variable_any).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace orvane
