// Provider discovery: before and during reads of an IPFS collection, find
// who provides its root (remembered providers first, then delegated
// routers and the node's own routing) and have the node connect to a few
// of them. Four workers take lookups from two queues: worker 0 serves only
// the queue of lookups a read waits for, so a read never waits behind
// background warm-ups. Outcomes rest per content ID, in memory (at most a
// minute) and in provider_lookups (until the answer's refresh time).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/waitgroup.h"
#include "engine/peers.h"

namespace corvane::source {
class HTTPClient;
class NodeRPC;
}  // namespace corvane::source

namespace corvane::engine {

class Engine;

// A provider as one source of routing found it, with how long it may be
// remembered.
struct Candidate {
  RoutedProvider provider;
  std::string_view origin;  // kLearnedRouter or kLearnedKubo
  std::chrono::seconds ttl{0};
};
// Takes one candidate; false once the lookup wants no more.
using CandidateSink = std::function<bool(Candidate)>;

class ProviderWarmer {
 public:
  // Bounds of the work, as the daemon runs them; tests shorten some.
  struct Limits {
    std::chrono::milliseconds lookup = std::chrono::seconds(20);  // one discoverProviders
    std::chrono::milliseconds dial = std::chrono::seconds(8);     // one dial, its wait for a slot included
  };

  // ctx: the engine's opening context; routers: the checked router bases;
  // api: the node's RPC base.
  ProviderWarmer(Engine& engine, const Context& ctx, std::vector<std::string> routers, std::string api,
                 std::string userAgent, Limits limits);
  ~ProviderWarmer();
  ProviderWarmer(const ProviderWarmer&) = delete;
  ProviderWarmer& operator=(const ProviderWarmer&) = delete;

  // Starts the four workers.
  void startDiscoveryWorkers();
  // Ends the workers and the dial tasks and waits for them.
  void close();

  // Queues a lookup of the content ID (an /ipfs/ prefix and a path are
  // allowed; text that does not normalise is dropped). Never waits: a
  // lookup queued or resting already, or a full queue, drops the request.
  void queueProviders(std::string_view cid, bool demand);

  // Has the node connect to the provider, at most one dial per peer at a
  // time (a second caller shares the first's dial): whether it connected.
  // Fails only with ctx's error, or with the cancellation of a closed
  // warmer.
  Result<bool> tryPeer(const Context& ctx, const RoutedProvider& p);

  // One lookup of a normalised root content ID; returns how long the
  // content ID should rest before it is looked up again.
  std::chrono::milliseconds discoverProviders(const Context& ctx, const std::string& root);

  // The candidates of one router, or of the node's routing, fed to sink;
  // a router's answer also says how long it may be remembered.
  Result<std::chrono::seconds> lookupHTTPProviders(const Context& ctx, const std::string& base,
                                                   const std::string& cid, const CandidateSink& sink);
  Result<void> lookupKuboProviders(const Context& ctx, const std::string& cid, const CandidateSink& sink);

  // The warmer's own context (ends when it closes).
  const Context& context() const { return ctx_; }

  // ---- For tests: the queues' view of a content ID.
  bool TEST_active(const std::string& cid);
  std::optional<Clock::time_point> TEST_until(const std::string& cid);

 private:
  struct Dial {
    bool done = false;
    std::optional<Error> err;
  };
  void worker(int i);
  void dialTask(std::shared_ptr<Dial> dial, RoutedProvider p);
  // Waits for one of the 8 dial slots; false when ctx ends first.
  bool takeDialSlot(const Context& ctx);
  void releaseDialSlot();

  Engine& engine_;
  const std::vector<std::string> routers_;
  const std::string userAgent_;
  const Limits limits_;
  std::shared_ptr<const source::HTTPClient> client_;
  std::unique_ptr<source::NodeRPC> rpc_;

  WithCancel run_;  // child of the opening context; cancelled by close
  const Context& ctx_ = run_.ctx;
  WaitGroup wg_;

  // Guards everything below; a leaf, never held while waiting on anything
  // but cv_, nor across a database statement or a network call.
  std::mutex mu_;
  std::condition_variable cv_;  // a queue gained a content ID, a dial ended, a slot came free
  bool closed_ = false;
  bool started_ = false;
  std::set<std::string> active_;
  std::map<std::string, Clock::time_point> until_;
  std::deque<std::string> jobs_;    // at most 128
  std::deque<std::string> demand_;  // at most 32
  int dialsInUse_ = 0;              // at most 8
  std::map<std::string, std::shared_ptr<Dial>> flights_;
};

}  // namespace corvane::engine
