#include "base/workers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A job that holds its worker until released, and tells where it ran.
struct HeldJob {
  std::promise<void> gate;
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> where = ran.get_future();
  bool released = false;

  std::function<void()> job() {
    return [this, open = gate.get_future().share()] {
      ran.set_value(std::this_thread::get_id());
      open.wait();
    };
  }
  void release() {
    if (!released) gate.set_value();
    released = true;
  }
};

// A pool with two workers, each held by a job until the test releases it.
// Whatever way the test ends, the jobs are released and the pool stopped
// and waited for before it goes.
struct TwoWorkers {
  explicit TwoWorkers(std::chrono::milliseconds idle) : w(wg, idle) {
    w.run(a.job());
    w.run(b.job());
    ta = a.where.get();
    tb = b.where.get();
  }
  ~TwoWorkers() {
    a.release();
    b.release();
    w.stop();
    wg.wait();
  }

  WaitGroup wg;
  Workers w;
  HeldJob a, b;
  std::thread::id ta, tb;
};

// Runs one job, waits for it and for its worker to be idle again, and
// returns the thread it ran on.
std::thread::id runOne(Workers& w, std::size_t idleAfter) {
  std::promise<std::thread::id> ran;
  auto where = ran.get_future();
  w.run([&ran] { ran.set_value(std::this_thread::get_id()); });
  auto id = where.get();
  EXPECT_TRUE(waitUntil("the worker idle again", [&] { return w.idle() == idleAfter; }));
  return id;
}

TEST(Workers, TheWorkerIdleLastTakesTheNextJobs) {
  TwoWorkers p(30s);
  ASSERT_NE(p.ta, p.tb) << "a job waits for no other";

  p.a.release();
  ASSERT_TRUE(waitUntil("one worker idle", [&] { return p.w.idle() == 1; }));
  p.b.release();
  ASSERT_TRUE(waitUntil("both workers idle", [&] { return p.w.idle() == 2; }));

  for (int i = 0; i < 5; ++i) EXPECT_EQ(runOne(p.w, 2), p.tb) << "job " << i;
}

TEST(Workers, AWorkerLeftIdleEndsWhileAnotherKeepsServing) {
  TwoWorkers p(200ms);
  p.a.release();
  p.b.release();
  ASSERT_TRUE(waitUntil("both workers idle", [&] { return p.w.idle() == 2; }));

  // Jobs one at a time, more often than the idle time: one worker serves
  // them all and the other ends.
  bool oneLeft = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!oneLeft && std::chrono::steady_clock::now() < deadline) {
    std::promise<void> done;
    auto f = done.get_future();
    p.w.run([&done] { done.set_value(); });
    f.wait();
    oneLeft = p.wg.running() == 1;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(oneLeft);

  // With no jobs at all the last one ends too.
  EXPECT_TRUE(waitUntil("the last worker to end", [&] { return p.wg.running() == 0; }));
}

TEST(Workers, StopEndsIdleWorkersAtOnceAndLaterJobsStillRun) {
  TwoWorkers p(30s);
  p.b.release();
  ASSERT_TRUE(waitUntil("one worker idle", [&] { return p.w.idle() == 1; }));

  p.w.stop();
  EXPECT_TRUE(waitUntil("the idle worker to end", [&] { return p.wg.running() == 1; }, 5s))
      << "the idle worker ends well before its idle time";

  std::promise<void> later;
  auto ran = later.get_future();
  p.w.run([&later] { later.set_value(); });
  EXPECT_EQ(ran.wait_for(5s), std::future_status::ready);

  p.a.release();
  p.wg.wait();
  EXPECT_EQ(p.w.idle(), 0u);
}

}  // namespace
}  // namespace corvane
