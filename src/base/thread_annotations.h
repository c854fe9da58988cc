// Names for clang's thread-safety attributes, so that which lock guards what,
// which functions need a lock held and in which order locks are taken are
// written in the code and checked by the compiler (-Wthread-safety; the
// order needs -Wthread-safety-beta as well), not only told in comments.
// Other compilers see nothing: every name expands to nothing there.
//
// A lock the analysis knows is a class marked CAPABILITY, like base/mutex.h's
// Mutex. The analysis looks at one function at a time: it sees the locks that
// function takes and what the functions it calls declare (REQUIRES,
// EXCLUDES), never what they do inside.
#pragma once

#if defined(__clang__)
#define ORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANE_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in diagnostics).
#define CAPABILITY(x) ORVANE_THREAD_ANNOTATION(capability(x))
// On a class: its objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY ORVANE_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only with the lock held.
#define GUARDED_BY(x) ORVANE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is used only with the lock held.
#define PT_GUARDED_BY(x) ORVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock: the order in which it is taken with the locks named. Checked
// where one function takes both.
#define ACQUIRED_BEFORE(...) ORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: its callers hold the locks (exclusively, or at least shared).
#define REQUIRES(...) ORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the locks and returns holding them; no arguments
// on a lock's own member function means the lock itself.
#define ACQUIRE(...) ORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it lets go of locks its caller held.
#define RELEASE(...) ORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it takes the locks when it returns the first argument.
#define TRY_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: its callers must not hold the locks, since it takes them
// or calls out to code that may.
#define EXCLUDES(...) ORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: once it returns, the analysis takes the lock as held.
#define ASSERT_CAPABILITY(x) ORVANE_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns (a reference to) the lock named.
#define RETURN_CAPABILITY(x) ORVANE_THREAD_ANNOTATION(lock_returned(x))

// On a function: not analysed. Only for what the analysis cannot follow, with
// a comment saying why the locking is right.
#define NO_THREAD_SAFETY_ANALYSIS ORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
