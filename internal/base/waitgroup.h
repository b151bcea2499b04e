// WaitGroup: starts background threads and waits for all of them. Every
// thread it starts is joined by wait(); finished threads are reaped as new
// ones start, so short tasks do not pile up.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  ~WaitGroup() { wait(); }

  // Runs fn on a new thread counted by this group.
  void go(std::function<void()> fn);
  // Returns once every thread started so far (and any they start) has ended.
  void wait();
  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace corvane
