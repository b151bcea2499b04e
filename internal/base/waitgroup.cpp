/*
 * Each task runs on its own thread with a shared finished flag. go joins flagged threads before
 * adding one. wait repeatedly swaps out the whole list and joins it outside the lock, so tasks
 * started meanwhile are caught in the next round.
 */
#include "base/waitgroup.h"

#include <atomic>

namespace corvane {

void WaitGroup::go(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(mu_);
  reapLocked();
  tasks_.push_back(Task{std::thread([fn = std::move(fn), finished]() mutable {
                          fn();
                          // Releases the function and its captures before running() stops counting
                          // the thread.
                          fn = nullptr;
                          finished->store(true);
                        }),
                        finished});
}

void WaitGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void WaitGroup::wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard g(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) t.thread.join();
  }
}

std::size_t WaitGroup::running() const {
  std::lock_guard g(mu_);
  std::size_t n = 0;
  for (auto& t : tasks_) n += t.finished->load() ? 0 : 1;
  return n;
}

}  // namespace corvane
