// A context that ends when the process receives one of the given signals
// (SIGINT and SIGTERM by default).
#pragma once

#include <csignal>
#include <initializer_list>
#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/fd.h"

namespace corvane::platform {

// Blocks the signals in the calling thread (and so in every thread started
// after it) and watches them from a thread of its own. Construct it before
// starting other threads. Child processes must unblock the signals again
// (posix_spawnattr_setsigmask), since a blocked mask is inherited.
// Destruction undoes the registration: the signals act as usual again.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent, std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return run_.ctx; }
  // The signal that ended the context, or 0.
  int received() const { return received_; }

 private:
  WithCancel run_;
  sigset_t set_{};
  sigset_t old_{};
  UniqueFd sigfd_;
  UniqueFd stopfd_;
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace corvane::platform
