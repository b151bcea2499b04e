#pragma once

// A mutex the compiler can reason about. Under clang with -Wthread-safety
// (scripts/lint) the annotations below make "read without its lock" and
// "called without the lock it needs" compile errors; under g++ they are empty.
//
//   Mutex mu_;
//   std::map<...> flights_ GUARDED_BY(mu_);
//   void settleLocked() REQUIRES(mu_);
//   void start() EXCLUDES(mu_);
//
// Write the lock order beside each mutex, outermost first, with
// ACQUIRED_BEFORE/ACQUIRED_AFTER where two are ever held together.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace corvane {

// std::mutex with capability annotations. Satisfies Lockable, so
// std::scoped_lock and std::condition_variable_any work with it too.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }  // NOLINT(readability-identifier-naming): Lockable

  // Tells the analysis the caller holds this mutex (for callbacks run under it).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope; waits on a condition variable without
// dropping the analysis' view that the mutex is held around the wait.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lk_(m.m_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lk_.unlock(); }
  void lock() ACQUIRE() { lk_.lock(); }

  // The held lock, for waits that take a std::unique_lock
  // (Context::waitUntil); the mutex stays held around them.
  std::unique_lock<std::mutex>& native() { return lk_; }

  template <class Pred>
  void wait(std::condition_variable& cv, Pred ready) {
    cv.wait(lk_, std::move(ready));
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> d, Pred ready) {
    return cv.wait_for(lk_, d, std::move(ready));
  }
  template <class Clock, class Dur, class Pred>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Dur> t, Pred ready) {
    return cv.wait_until(lk_, t, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace corvane
