// Workers: a pool of threads for jobs that block (on the database, on
// origins), where starting a thread per job would cost more than a small
// job itself. The pool grows whenever every worker is busy, so a job never
// waits behind slow ones, and a worker idle for the given time ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/waitgroup.h"

namespace corvane {

class Workers {
 public:
  // Workers are started in, and so waited for by, wg.
  Workers(WaitGroup& wg, std::chrono::milliseconds idle) : wg_(wg), idle_time_(idle) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void run(std::function<void()> job);

  // Idle workers end now, busy ones once the queue is empty; jobs queued
  // later still run, each on a thread of its own.
  void stop();

 private:
  void work();

  WaitGroup& wg_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace corvane
