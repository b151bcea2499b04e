#include "base/workers.h"

#include <utility>

namespace corvane {

void Workers::run(std::function<void()> job) {
  bool spawn;
  {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
    spawn = stopping_ || jobs_.size() > idle_;
  }
  if (spawn) {
    wg_.go([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void Workers::stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Workers::work() {
  std::unique_lock lk(mu_);
  while (true) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken
      lk.lock();
    }
    if (stopping_) return;
    ++idle_;
    bool woken = cv_.wait_for(lk, idle_time_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) return;
  }
}

}  // namespace corvane
