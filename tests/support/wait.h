// Waiting in tests for something another thread or process brings about.
//
// Prefer an event: a gate of the scripted origin, a condition variable the
// code under test signals, a later event in the same ordered stream. Where
// none exists (a row another thread writes, a file another process makes,
// another process's state) waitUntil checks the condition again and again,
// with short pauses, until it holds or the limit passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace corvane {

// True once cond() holds; false when it still does not after limit, with a
// line on standard error that names what was awaited. Use as
// ASSERT_TRUE(waitUntil("the goal's event", [&] { ... }));
template <class Cond>
bool waitUntil(std::string_view what, Cond&& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "waitUntil: %.*s: still not so after %lld ms\n", static_cast<int>(what.size()),
                   what.data(), static_cast<long long>(limit.count()));
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace corvane
