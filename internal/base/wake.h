// Wake: a one-slot wake-up queue. wake() never blocks and coalesces with a
// wake-up that is already waiting; wait() returns on a wake-up, a timeout or
// the end of the context.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace corvane {

class Wake {
 public:
  enum class Reason { Woken, Timeout, Canceled };

  void wake() {
    {
      std::lock_guard g(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Takes the pending wake-up, or waits for one until timeout or the end of ctx.
  Reason wait(const Context& ctx, Clock::duration timeout) {
    std::unique_lock lk(mu_);
    bool got = ctx.waitUntil(lk, cv_, Clock::now() + timeout, [&] { return pending_; });
    if (got) {
      pending_ = false;
      return Reason::Woken;
    }
    return ctx.done() ? Reason::Canceled : Reason::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace corvane
