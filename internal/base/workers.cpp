#include "base/workers.h"

#include <algorithm>
#include <utility>

namespace corvane {

void Workers::run(std::function<void()> job) {
  {
    std::lock_guard g(mu_);
    if (!stopping_ && !idle_.empty()) {
      Slot* s = idle_.back();
      idle_.pop_back();
      s->job = std::move(job);
      // Signalled under the lock: once it is released the worker may run
      // the job, end, and take its slot with it.
      s->cv.notify_one();
      return;
    }
  }
  wg_.go([this, job = std::move(job)]() mutable { work(std::move(job)); });
}

void Workers::stop() {
  std::lock_guard g(mu_);
  stopping_ = true;
  for (Slot* s : idle_) {
    s->stop = true;
    s->cv.notify_one();
  }
  idle_.clear();
}

std::size_t Workers::idle() const {
  std::lock_guard g(mu_);
  return idle_.size();
}

void Workers::work(std::function<void()> job) {
  Slot slot;
  while (true) {
    job();
    job = nullptr;  // what the job holds goes before the lock is taken
    std::unique_lock lk(mu_);
    if (stopping_) return;
    idle_.push_back(&slot);
    slot.cv.wait_for(lk, idleTime_, [&] { return slot.job || slot.stop; });
    if (!slot.job) {
      // Timed out (still listed) or stopped (already taken off).
      std::erase(idle_, &slot);
      return;
    }
    job = std::move(slot.job);
    slot.job = nullptr;
  }
}

}  // namespace corvane
