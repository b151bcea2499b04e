#include "base/workers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A job that holds its worker until released, and tells where it ran.
struct HeldJob {
  std::promise<void> release;
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> where = ran.get_future();

  std::function<void()> job() {
    return [this, gate = release.get_future().share()] {
      ran.set_value(std::this_thread::get_id());
      gate.wait();
    };
  }
};

// Runs one job and waits for it and for its worker to be idle again.
std::thread::id runOne(Workers& w, std::size_t idleAfter) {
  std::promise<std::thread::id> ran;
  auto where = ran.get_future();
  w.run([&ran] { ran.set_value(std::this_thread::get_id()); });
  auto id = where.get();
  EXPECT_TRUE(eventually([&] { return w.idle() == idleAfter; }));
  return id;
}

TEST(Workers, TheWorkerIdleLastTakesTheNextJobs) {
  WaitGroup wg;
  Workers w(wg, 30s);
  HeldJob a, b;
  w.run(a.job());
  w.run(b.job());
  const auto ta = a.where.get();
  const auto tb = b.where.get();
  ASSERT_NE(ta, tb) << "a job waits for no other";

  a.release.set_value();
  ASSERT_TRUE(eventually([&] { return w.idle() == 1; }));
  b.release.set_value();
  ASSERT_TRUE(eventually([&] { return w.idle() == 2; }));

  for (int i = 0; i < 5; ++i) EXPECT_EQ(runOne(w, 2), tb) << "job " << i;
  w.stop();
  wg.wait();
}

TEST(Workers, AWorkerLeftIdleEndsWhileAnotherKeepsServing) {
  WaitGroup wg;
  Workers w(wg, 200ms);
  HeldJob a, b;
  w.run(a.job());
  w.run(b.job());
  (void)a.where.get();
  (void)b.where.get();
  a.release.set_value();
  b.release.set_value();
  ASSERT_TRUE(eventually([&] { return w.idle() == 2; }));

  // Jobs one at a time, more often than the idle time: one worker serves
  // them all and the other ends.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (wg.running() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::promise<void> done;
    auto f = done.get_future();
    w.run([&done] { done.set_value(); });
    f.wait();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(wg.running(), 1u);

  // With no jobs at all the last one ends too.
  EXPECT_TRUE(eventually([&] { return wg.running() == 0; }));
  wg.wait();
}

TEST(Workers, StopEndsIdleWorkersAtOnceAndLaterJobsStillRun) {
  WaitGroup wg;
  Workers w(wg, 30s);
  HeldJob busy, idle;
  w.run(busy.job());
  w.run(idle.job());
  (void)busy.where.get();
  (void)idle.where.get();
  idle.release.set_value();
  ASSERT_TRUE(eventually([&] { return w.idle() == 1; }));

  w.stop();
  EXPECT_TRUE(eventually([&] { return wg.running() == 1; })) << "the idle worker ends well before its idle time";

  std::promise<void> later;
  auto ran = later.get_future();
  w.run([&later] { later.set_value(); });
  EXPECT_EQ(ran.wait_for(5s), std::future_status::ready);

  busy.release.set_value();
  wg.wait();
  EXPECT_EQ(w.idle(), 0u);
}

}  // namespace
}  // namespace corvane
