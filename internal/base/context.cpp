/*
 * Cancellable contexts with optional deadlines, shared by handle through a ContextState.
 * Cancelling records a reason once and runs the registered hooks. A derived context registers a
 * hook on its parent, so cancellation flows down, and it takes the earlier of its own and the
 * parent's deadline. One background thread cancels contexts whose deadline passes, and done() also
 * notices a passed deadline by itself. A CancelHook unregisters its callback and, if that callback
 * is running on another thread, waits for it to finish.
 */
#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace corvane {

const ErrorKind ErrCanceled{"context canceled"};
const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;  // signalled when callbacks finish running
  const ErrorKind* err = nullptr;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextHook = 1;
  bool runningHooks = false;
  std::thread::id canceller;
  CancelHook parentHook;  // our registration on the parent

  void cancel(const ErrorKind& why) {
    // Hooks are swapped out under the lock and run without it, so a hook may call back into this
    // context or others without deadlocking. A second cancel returns early because err is already
    // set.
    std::map<std::uint64_t, std::function<void()>> run;
    CancelHook parent;
    {
      std::lock_guard g(mu);
      if (err) return;
      err = &why;
      run.swap(hooks);
      runningHooks = true;
      canceller = std::this_thread::get_id();
      parent = std::move(parentHook);
    }
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard g(mu);
      runningHooks = false;
    }
    cv.notify_all();
    // Dropping the parent registration last: it may wait for the parent's
    // callbacks, and ours are done.
    parent.reset();
  }

  bool expired() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard g(mu);
      if (err) return true;
      d = deadline;
    }
    if (d && Clock::now() >= *d) {
      cancel(ErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

// One thread for all deadlines: it cancels each context when its time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }

  void add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard g(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push(Item{at, std::move(s)});
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Item {
    Clock::time_point at;
    // Held weakly so that a pending deadline does not keep a context alive; an expired pointer is
    // skipped when its turn comes.
    std::weak_ptr<ContextState> state;
    bool operator>(const Item& o) const { return at > o.at; }
  };

  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = queue_.top().state.lock();
      queue_.pop();
      if (!s) continue;
      // The timer lock is released before cancelling, because hooks run by cancel may add
      // deadlines, and add takes the same lock.
      lk.unlock();
      s->cancel(ErrDeadlineExceeded);
      s.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace
}  // namespace detail

void CancelHook::reset() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lk(s->mu);
  // erase finding nothing means cancel has already taken the hook. The wait is skipped on the
  // cancelling thread itself, where it would block on hooks that thread is still running.
  if (s->hooks.erase(id_) == 0 && s->runningHooks && s->canceller != std::this_thread::get_id()) {
    // The callback may be running on the cancelling thread right now.
    s->cv.wait(lk, [&] { return !s->runningHooks; });
  }
}

struct ContextFactory {
  static Context make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
  static Canceler canceler(std::weak_ptr<detail::ContextState> s) { return Canceler(std::move(s)); }
  static const std::shared_ptr<detail::ContextState>& state(const Context& c) { return c.state_; }
};

Context Context::background() { return Context(nullptr); }

bool Context::done() const { return state_ && state_->expired(); }

bool Context::endedOrExpired() const {
  if (!state_) return false;
  std::lock_guard g(state_->mu);
  // Unlike done(), this reports a passed deadline without cancelling, so no hooks run from here.
  return state_->err || (state_->deadline && Clock::now() >= *state_->deadline);
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard g(state_->mu);
  return Error(*state_->err);
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard g(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  // With a private mutex and a predicate that never holds, the wait ends only on waitUntil's own
  // conditions. The result is whether the context is done afterwards.
  waitUntil(lk, cv, Clock::now() + d, [] { return false; });
  return done();
}

CancelHook Context::onCancel(std::function<void()> fn) const { return registerHook(std::move(fn), true); }

CancelHook Context::registerHook(std::function<void()> fn, bool runIfDone) const {
  if (!state_) return {};
  std::unique_lock lk(state_->mu);
  // Registering on a context that is already cancelled runs fn at once, outside the lock, and
  // returns an empty hook.
  if (state_->err) {
    lk.unlock();
    if (runIfDone) fn();
    return {};
  }
  auto id = state_->nextHook++;
  state_->hooks.emplace(id, std::move(fn));
  return CancelHook(state_, id);
}

void Canceler::operator()() const {
  if (auto s = state_.lock()) s->cancel(ErrCanceled);
}

namespace {

WithCancel derive(const Context& parent, std::optional<Clock::time_point> at) {
  auto child = std::make_shared<detail::ContextState>();
  const auto& ps = ContextFactory::state(parent);
  auto pd = parent.deadline();
  // The earlier deadline wins: a parent due in 10 s and a request for 30 s give the child 10 s.
  if (pd && (!at || *pd < *at)) at = pd;
  child->deadline = at;
  if (ps) {
    std::weak_ptr<detail::ContextState> weak = child;
    // The parent's reason passes to the child.
    auto hook = parent.onCancel([weak, ps = std::weak_ptr<detail::ContextState>(ps)] {
      auto c = weak.lock();
      auto p = ps.lock();
      if (!c || !p) return;
      const ErrorKind* why;
      {
        std::lock_guard g(p->mu);
        why = p->err;
      }
      c->cancel(why ? *why : ErrCanceled);
    });
    std::lock_guard g(child->mu);
    // cancel moves parentHook out only once. If the child is already cancelled, the hook is not
    // stored, since nothing would take it out again.
    if (!child->err) child->parentHook = std::move(hook);
  }
  if (at) detail::DeadlineTimer::get().add(*at, child);
  return WithCancel{ContextFactory::make(child), ContextFactory::canceler(child)};
}

}  // namespace

WithCancel withCancel(const Context& parent) { return derive(parent, std::nullopt); }

WithCancel withDeadline(const Context& parent, Clock::time_point at) { return derive(parent, at); }

WithCancel withTimeout(const Context& parent, Clock::duration d) { return derive(parent, Clock::now() + d); }

}  // namespace corvane
