#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/wake.h"
#include "base/waitgroup.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = withCancel(Context::background());
  auto [child, cancel_child] = withCancel(parent);
  auto [grandchild, cancel_grandchild] = withCancel(child);

  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));

  cancel_child();  // a second call is harmless
  cancel_parent();
  EXPECT_TRUE(parent.done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, _] = withCancel(parent);
  EXPECT_TRUE(child.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndPassesToChildren) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  auto [child, cancel_child] = withCancel(ctx);
  std::atomic<bool> fired{false};
  auto hook = child.onCancel([&] { fired = true; });
  EXPECT_TRUE(child.waitFor(5s)) << "the child must end with its parent's deadline";
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), ErrDeadlineExceeded));
  // The timer thread fires callbacks without anyone polling.
  EXPECT_TRUE(waitUntil("the hook to run", [&] { return fired.load(); }));
}

// A wait that finds its deadline passed before the timer thread has
// cancelled the context must not cancel it itself while holding the
// waiter's mutex: the wait's own hook takes that mutex. The timer thread is
// kept busy in another context's hook so that it cannot get there first.
TEST(Context, WaitPastItsDeadlineBeforeTheTimerFiresEnds) {
  std::promise<void> timerBusy;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The hook must be registered before the deadline passes, or it runs at
  // once on this thread: lengthen the lead until it was.
  std::optional<WithCancel> busy;
  CancelHook hook;
  const auto self = std::this_thread::get_id();
  for (auto lead = 1ms; !hook.active(); lead *= 2) {
    busy = withTimeout(Context::background(), lead);
    hook = busy->ctx.onCancel([&, self] {
      if (std::this_thread::get_id() == self) return;
      timerBusy.set_value();
      released.wait();
    });
  }
  timerBusy.get_future().wait();

  auto [ctx, cancel] = withDeadline(Context::background(), Clock::now());
  EXPECT_TRUE(ctx.waitFor(5s));
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
  release.set_value();
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, c1] = withTimeout(Context::background(), 1h);
  auto [child, c2] = withTimeout(parent, 2h);
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(Context, OnCancelRunsOnceAndNotAfterHookDropped) {
  auto [ctx, cancel] = withCancel(Context::background());
  int runs = 0, dropped_runs = 0;
  auto hook = ctx.onCancel([&] { ++runs; });
  { auto dropped = ctx.onCancel([&] { ++dropped_runs; }); }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  int late = 0;
  auto after = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "a hook on an ended context runs at once";
}

TEST(Context, CancelWakesConditionWaiter) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  // The mutex is free only once the waiter sleeps on the condition
  // variable, so the cancel finds it waiting.
  std::thread t([&, cancel = cancel] {
    { std::lock_guard waiting(m); }
    cancel();
  });
  bool got = ctx.waitUntil(lk, cv, std::nullopt, [] { return false; });
  EXPECT_FALSE(got);
  EXPECT_TRUE(ctx.done());
  lk.unlock();
  t.join();
}

// A wait that ends because its condition holds returns with the lock held
// and the condition still true, even though it lets go of the lock on the
// way out: several consumers of one queue each find an item when woken.
TEST(Context, AWaitThatEndsOnItsConditionReturnsWithItStillTrue) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> q;
  bool closed = false;
  std::atomic<int> taken{0}, emptyOnReturn{0};
  constexpr int kItems = 2000;
  WaitGroup consumers;
  auto [ctx, cancel] = withCancel(Context::background());
  for (int c = 0; c < 4; ++c) {
    consumers.go([&] {
      for (;;) {
        std::unique_lock lk(mu);
        if (!ctx.waitUntil(lk, cv, std::nullopt, [&] { return !q.empty() || closed; })) return;
        if (q.empty()) {
          if (closed) return;
          ++emptyOnReturn;
          continue;
        }
        q.pop_front();
        ++taken;
        cv.notify_all();
      }
    });
  }
  // One item at a time, with every consumer waiting for it.
  for (int i = 0; i < kItems; ++i) {
    std::unique_lock lk(mu);
    q.push_back(i);
    cv.notify_all();
    cv.wait(lk, [&] { return q.empty(); });
  }
  {
    std::unique_lock lk(mu);
    closed = true;
    cv.notify_all();
  }
  consumers.wait();
  EXPECT_EQ(emptyOnReturn, 0);
  EXPECT_EQ(taken + static_cast<int>(q.size()), kItems);
}

TEST(Wake, CoalescesAndNeverBlocks) {
  Wake w;
  for (int i = 0; i < 1000; ++i) w.wake();  // never blocks
  auto ctx = Context::background();
  EXPECT_EQ(w.wait(ctx, 1s), Wake::Reason::Woken);
  EXPECT_EQ(w.wait(ctx, 10ms), Wake::Reason::Timeout) << "many wake-ups coalesce into one";
}

TEST(Wake, WaitEndsWithContext) {
  Wake w;
  auto [ctx, cancel] = withCancel(Context::background());
  WaitGroup wg;
  std::atomic<Wake::Reason> got{Wake::Reason::Woken};
  wg.go([&, ctx = ctx] { got = w.wait(ctx, 1h); });
  std::this_thread::sleep_for(10ms);
  cancel();
  wg.wait();
  EXPECT_EQ(got.load(), Wake::Reason::Canceled);
}

// Waiters that time out while the context is being cancelled must not hold
// their mutex while their cancel hook is dropped: the cancelling thread's
// callback takes that mutex.
TEST(Wake, CancelWhileWaitersTimeOutDoesNotDeadlock) {
  for (int round = 0; round < 30; ++round) {
    Wake w;
    auto [ctx, cancel] = withCancel(Context::background());
    WaitGroup wg;
    for (int i = 0; i < 8; ++i) {
      wg.go([&w, ctx = ctx] {
        while (w.wait(ctx, std::chrono::microseconds(50)) != Wake::Reason::Canceled) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto finished = std::async(std::launch::async, [&, cancel = cancel] {
      cancel();
      wg.wait();
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
  }
}

TEST(WaitGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    wg.go([&] {
      ++ran;
      wg.go([&] { ++ran; });
    });
  }
  wg.wait();
  EXPECT_EQ(ran.load(), 40);
  EXPECT_EQ(wg.running(), 0u);
}

}  // namespace
}  // namespace corvane
