/*
 * Turns the given signals into a cancellation. A watcher thread reads them from a signalfd,
 * records the first one and cancels the context, while an eventfd wakes that thread for shutdown.
 */
#include "platform/signals.h"

#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace corvane::platform {

SignalContext::SignalContext(const Context& parent, std::initializer_list<int> signals)
    : run_(withCancel(parent)) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  // Blocking must come before signalfd so the signals queue for the descriptor instead of taking
  // their default action.
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  sigfd_.reset(signalfd(-1, &set_, SFD_CLOEXEC));
  stopfd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!sigfd_ || !stopfd_) std::abort();  // only on descriptor exhaustion at start-up
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{sigfd_.get(), POLLIN, 0}, {stopfd_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info{};
        if (::read(sigfd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          int expected = 0;
          // The exchange succeeds only from 0, so received() keeps the first signal when several
          // arrive.
          received_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
          run_.cancel();
        }
      }
    }
  });
}

SignalContext::~SignalContext() {
  std::uint64_t one = 1;
  (void)::write(stopfd_.get(), &one, sizeof one);
  // The thread is joined before the descriptors close, so it never polls closed ones; the old mask
  // is restored last.
  watcher_.join();
  sigfd_.reset();
  stopfd_.reset();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace corvane::platform
