// The libcurl plumbing the HTTP clients share: handle owners, a pool of
// connections kept open between requests, and the perform/poll loop that a
// context's end interrupts at once. Includes <curl/curl.h>: include it only
// from the .cpp files that speak libcurl, never from a header.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/context.h"
#include "base/mutex.h"

namespace corvane::curlconn {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up, once per process; every client calls it first.
void initOnce();

// One multi handle driving one easy handle. The multi handle holds the
// connection, so a pair back in the pool keeps it open for the next request.
// (Members are destroyed easy first, then multi.)
struct Conn {
  MultiPtr multi;
  EasyPtr easy;
};

// Idle connections of type C (a Conn, or one carrying more per-connection
// state), at most maxIdle of them; safe for concurrent use.
template <class C>
class Pool {
 public:
  explicit Pool(std::size_t maxIdle) : maxIdle_(maxIdle) {}

  // An idle connection, or a new one; null when libcurl cannot make one.
  std::unique_ptr<C> take() {
    {
      MutexLock g(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<C>();
    c->multi.reset(curl_multi_init());
    c->easy.reset(curl_easy_init());
    if (!c->multi || !c->easy) return nullptr;
    return c;
  }

  // Keeps c for the next request, or closes it when enough are idle.
  void give(std::unique_ptr<C> c) {
    MutexLock g(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(c));
  }

  // Closes every idle connection (outside the lock).
  void clear() {
    std::vector<std::unique_ptr<C>> drop;
    MutexLock g(mu_);
    drop.swap(idle_);
  }

 private:
  const std::size_t maxIdle_;
  Mutex mu_;  // a leaf: nothing else is taken while it is held
  std::vector<std::unique_ptr<C>> idle_ GUARDED_BY(mu_);
};

// How a transfer run by perform ended.
struct Outcome {
  CURLcode result = CURLE_OK;              // the easy handle's result once it finished
  std::optional<CURLMcode> multiFailure;   // the multi interface failed (adding the handle, or driving it)
  bool aborted = false;                    // ctx ended before the transfer finished
};

// Runs the transfer set up on c.easy to its end, or until ctx ends (a
// cancel or deadline wakes the poll at once), then detaches it from the
// multi handle so that c can go back to a pool.
Outcome perform(const Context& ctx, Conn& c);

}  // namespace corvane::curlconn
