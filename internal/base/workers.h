// Workers: a pool of threads for jobs that block (on the database, on
// origins), where starting a thread per job would cost more than a small
// job itself. The pool grows whenever every worker is busy, so a job never
// waits behind slow ones, and a worker idle for the given time ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/waitgroup.h"

namespace corvane {

class Workers {
 public:
  // Workers are started in, and so waited for by, wg.
  Workers(WaitGroup& wg, std::chrono::milliseconds idle) : wg_(wg), idleTime_(idle) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands the job to the worker that became idle last, or to a new one when
  // none is idle.
  void run(std::function<void()> job);

  // Idle workers end now, busy ones after their job; jobs given later
  // still run, each on a thread of its own.
  void stop();

  // Workers waiting for a job.
  std::size_t idle() const;

 private:
  // An idle worker, waiting on its own condition for a job handed to it.
  struct Slot {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu_
    bool stop = false;          // guarded by mu_
  };

  void work(std::function<void()> job);

  WaitGroup& wg_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mu_;
  // Idle workers, the most recently idle last: the next job goes to the
  // thread whose caches are warm, and workers at the bottom stay idle long
  // enough to end when the load falls.
  std::vector<Slot*> idle_;  // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
};

}  // namespace corvane
