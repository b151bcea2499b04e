// The IPFS node as the engine uses it: which node it speaks to and whether
// the engine runs it; starting, stopping and restarting only what the
// engine started; node settings over RPC; the sharing gate applied to the
// node; the start-up profile check; the node's peer ID.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/config.h"

namespace corvane::source {
class NodeRPC;
}

namespace corvane::engine {

class Engine;
class NodeProcess;

// "10GB" → 10 GiB: TB, GB, MB (binary) or a trailing B; nothing when the
// text is not understood (10KB is not).
std::optional<std::int64_t> parseStorageSize(std::string_view text);

class Node {
 public:
  Node(Engine& e, const Config& cfg);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The RPC base every call goes to.
  const std::string& api() const { return api_; }
  // The managed node's gateway, or empty.
  std::string gateway() const;
  bool external() const { return external_; }

  // Nothing for an external node; otherwise the engine's node process.
  Result<void> start(const Context& ctx);
  Result<void> stop(const Context& ctx);
  // Restarts a node the engine runs (also one killed behind its back); a
  // node it did not start is the person's to restart, which the error says.
  Result<void> restart(const Context& ctx);
  // Stops exactly what the engine started: the managed node, or the
  // search path's node when the engine started it.
  void close();

  // id answers 200 within 3 s.
  bool online(const Context& ctx);
  // The node's value of key as text ("true", "10GB"); an absent value is
  // a text no expected value equals.
  Result<std::string> config(const Context& ctx, std::string_view key);
  Result<void> setConfig(const Context& ctx, std::string_view key, bool value);
  Result<void> setConfigString(const Context& ctx, std::string_view key, std::string_view value);
  Result<void> waitFor(const Context& ctx, std::chrono::milliseconds patience);
  // The node's peer ID, learned once; empty when it cannot be learned.
  std::string peerID(const Context& ctx);
  // The peer ID when it was learned already, else empty.
  std::string knownPeerID() EXCLUDES(mu_);

  // Writes the gate into the node and restarts it.
  Result<void> applySharingGate(const Context& ctx, bool allowed);
  // The start-up check: profile keys, the sharing gate, the storage limit.
  void ensureProfile(const Context& ctx);
  bool raiseStorageMax(const Context& ctx);
  // The node's command line: the managed node's program on its repository,
  // else ipfs from the search path.
  std::pair<std::string, Result<void>> run(const Context& ctx, const std::vector<std::string>& args);

 private:
  std::shared_ptr<NodeProcess> process() EXCLUDES(mu_);
  // Before the engine starts its managed node: the stored gate into the
  // repository, so a node that comes back serves exactly what is allowed.
  void gateIntoRepository(const Context& ctx);
  // Reads key and writes want when it differs; true when written.
  bool ensureValue(const Context& ctx, std::string_view key, bool want, bool* failed);

  Engine& e_;
  const bool external_;
  const bool addressGiven_;  // -ipfs-api: someone's node at a named address
  const std::shared_ptr<ManagedNode> managed_;
  const std::string api_;
  std::unique_ptr<source::NodeRPC> rpc_;

  // Guards the process handle, whether the engine started it and the peer
  // ID; a leaf, never held across a call to the node or a child's stop.
  Mutex mu_;
  std::shared_ptr<NodeProcess> process_ GUARDED_BY(mu_);
  bool startedHere_ GUARDED_BY(mu_) = false;
  std::string selfPeer_ GUARDED_BY(mu_);
};

}  // namespace corvane::engine
