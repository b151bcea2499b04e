// Context: a cheap shared handle carrying cancellation and an optional
// deadline down a call tree. Blocking code takes `const Context&` first and
// stops when the context ends; children end with their parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace corvane {

extern const ErrorKind ErrCanceled;          // "context canceled"
extern const ErrorKind ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Keeps a cancellation callback registered; unregisters on destruction.
// Once the destructor returns the callback is not running and never will.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(std::shared_ptr<detail::ContextState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelHook(CancelHook&& o) noexcept { swap(o); }
  CancelHook& operator=(CancelHook&& o) noexcept {
    CancelHook tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { reset(); }
  void reset();
  bool active() const { return state_ != nullptr; }

 private:
  void swap(CancelHook& o) noexcept {
    std::swap(state_, o.state_);
    std::swap(id_, o.id_);
  }
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context background();

  // True once cancelled or past the deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d or until the context ends; true when it ended.
  bool waitFor(Clock::duration d) const;

  // Runs fn once when the context ends (at once, on this thread, when it
  // already has). fn must not block for long: it runs on the cancelling
  // thread. Keep the hook alive for as long as fn may run.
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

  // Waits on cv (with lk held, as std::condition_variable::wait_until)
  // until pred holds, the context ends or the time point passes. Returns
  // pred(). lk must lock the mutex that guards pred's state.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  std::optional<Clock::time_point> until, Pred pred) const {
    // Registered without running at once: this thread holds the mutex the
    // callback takes, and the loop below sees done() instead.
    for (;;) {
      auto hook = registerHook(
          [m = lk.mutex(), &cv] {
            std::lock_guard g(*m);
            cv.notify_all();
          },
          false);
      bool result = waitLoop(lk, cv, until, pred);
      if (!hook.active()) return result;
      // Dropping the hook waits for a callback already running, and that
      // callback takes this mutex: let go of it meanwhile. Another thread
      // may change pred's state in that moment (take the item this wait
      // woke for): then the wait goes on, so that a true answer still holds
      // under the lock.
      lk.unlock();
      hook.reset();
      lk.lock();
      if (!result || pred()) return result;
    }
  }

 private:
  // True once cancelled or past the deadline, without cancelling: safe
  // with a mutex held that a cancel hook takes.
  bool endedOrExpired() const;

  template <class Pred>
  bool waitLoop(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 std::optional<Clock::time_point> until, Pred& pred) const {
    auto limit = until;
    if (auto d = deadline(); d && (!limit || *d < *limit)) limit = d;
    while (!pred()) {
      // Not done(): it would cancel a context past its deadline here, on
      // this thread, and run the hook above, which takes the mutex lk holds.
      if (endedOrExpired()) return false;
      if (limit) {
        if (cv.wait_until(lk, *limit) == std::cv_status::timeout && Clock::now() >= *limit) {
          return pred();
        }
      } else {
        cv.wait(lk);
      }
    }
    return true;
  }

  friend struct ContextFactory;
  CancelHook registerHook(std::function<void()> fn, bool runIfDone) const;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for background
};

// Ends a derived context; calling it more than once is harmless.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit Canceler(std::weak_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::ContextState> state_;
};

struct WithCancel {
  Context ctx;
  Canceler cancel;
};

// A child of parent that also ends when cancel is called.
WithCancel withCancel(const Context& parent);
// A child of parent that also ends at the time point (or its parent's
// deadline, whichever comes first).
WithCancel withDeadline(const Context& parent, Clock::time_point at);
WithCancel withTimeout(const Context& parent, Clock::duration d);

}  // namespace corvane
