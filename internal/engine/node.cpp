/*
 * Drives the IPFS node the engine talks to, over its RPC API and, for the managed node, its
 * command line. Node works out from the configuration whether the node is external and never
 * touched, managed with its own program and repository, or taken from the search path. start,
 * stop, restart and close act only on a process the engine may control. ensureProfile and
 * applySharingGate read and write settings over RPC to match the stored sharing choice, restarting
 * once when anything changed.
 */
#include "engine/node.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/nodeprocess.h"
#include "source/noderpc.h"

namespace corvane::engine {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// The RPC base used when the configuration names none.
constexpr std::string_view kDefaultAPI = "http://127.0.0.1:5001";

std::shared_ptr<const source::HTTPClient> sharedClient() {
  // No overall limit: only the caller's context bounds a call.
  static const auto kClient = std::make_shared<const source::HTTPClient>(Clock::duration::zero());
  return kClient;
}

}  // namespace

// Trims, upper-cases, strips one unit suffix, then parses a signed decimal. For example " 20gb "
// becomes "20GB", unit 2^30, digits "20", result 20 << 30. "10KB" loses only its B, so "10K" fails
// the full-parse check.
std::optional<std::int64_t> parseStorageSize(std::string_view text) {
  auto trim = [](std::string s) {
    auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::string();
    auto last = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(first, last - first + 1);
  };
  std::string s = trim(std::string(text));
  // Upper-casing makes the suffixes case-insensitive; going through unsigned char keeps bytes
  // above 127 valid for toupper.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::int64_t unit = 1;
  auto endsWith = [&](std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); };
  if (endsWith("TB")) {
    unit = 1LL << 40;
    s.resize(s.size() - 2);
  } else if (endsWith("GB")) {
    unit = 1LL << 30;
    s.resize(s.size() - 2);
  } else if (endsWith("MB")) {
    unit = 1LL << 20;
    s.resize(s.size() - 2);
  } else if (endsWith("B")) {
    s.resize(s.size() - 1);
  }
  // Trimmed again so that "10 GB" parses, with the space before the unit dropped.
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  const char* first = s.data();
  // std::from_chars rejects a leading plus but accepts a minus, so the plus is skipped by hand and
  // "-1GB" yields a negative size.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
  // Everything that is left must be digits: "ten", "10K" or trailing junk yield nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  std::int64_t out = 0;
  // "9999999999TB" is about 1.1e22 bytes, past the int64 range, so it yields nothing rather than a
  // wrapped value.
  if (__builtin_mul_overflow(n, unit, &out)) return std::nullopt;
  return out;
}

// An external node leaves managed_ null even when a managed node was supplied. addressGiven_ marks
// an explicit address that is not the managed node's.
Node::Node(Engine& e, const Config& cfg)
    : e_(e),
      external_(cfg.ExternalIPFS),
      addressGiven_(!cfg.IPFSAPI.empty() && !cfg.ManagedIPFS),
      managed_(cfg.ExternalIPFS ? nullptr : cfg.ManagedIPFS),
      api_(cfg.IPFSAPI.empty() ? std::string(kDefaultAPI) : cfg.IPFSAPI),
      rpc_(std::make_unique<source::NodeRPC>(api_, sharedClient())) {}

Node::~Node() = default;

std::string Node::gateway() const { return managed_ ? managed_->gateway : std::string(); }

// Created on first use and kept: the managed node's process, else "ipfs daemon" from the search
// path. It is returned as a shared pointer so callers can use it after the lock is released.
std::shared_ptr<NodeProcess> Node::process() {
  MutexLock l(mu_);
  if (!process_) {
    process_ = managed_ ? managed_->process
                        : std::make_shared<NodeProcess>("ipfs", std::vector<std::string>{"daemon"});
  }
  return process_;
}

Result<void> Node::start(const Context& ctx) {
  if (external_) return ok();
  auto p = process();
  // A stopped managed node first gets the stored sharing choice written into its repository, so it
  // comes up serving only what is allowed.
  if (managed_ && !p->running()) gateIntoRepository(ctx);
  // Read before start so that startedHere_ is set only when this call launched the search-path
  // node; close later stops only such a node.
  const bool wasRunning = p->running();
  auto r = p->start(ctx);
  if (r && !wasRunning && !managed_) {
    MutexLock l(mu_);
    startedHere_ = true;
  }
  return r;
}

Result<void> Node::stop(const Context& ctx) {
  if (external_) return ok();
  return process()->stop(ctx);
}

Result<void> Node::restart(const Context& ctx) {
  if (external_) return ok();
  auto p = process();
  // A managed node can always be restarted here. A search-path node can be restarted only when
  // this engine started it, it is still running, and no explicit address was configured.
  bool ours = managed_ != nullptr;
  if (!ours) {
    MutexLock l(mu_);
    // A node at a named address is someone's own, even when the search
    // path's node started here too.
    ours = startedHere_ && p->running() && !addressGiven_;
  }
  if (!ours) {
    return fail(errorf("the IPFS node at {} was not started by Corvane; restart it so that the change takes effect",
                       api_));
  }
  // Start is tried even when stop failed, so the node is not left down; stop's error then takes
  // precedence over start's.
  auto stopped = p->stop(ctx);
  if (managed_) gateIntoRepository(ctx);
  auto started = p->start(ctx);
  if (!stopped) return stopped;
  return started;
}

void Node::close() {
  if (external_) return;
  if (managed_) {
    if (auto r = managed_->Close(); !r) e_.logger().printf("close IPFS node: {}", r.error());
    return;
  }
  // The handle is copied under the lock and stopped outside it, because mu_ is never held across a
  // child's stop. The background context is used since close has no caller context.
  std::shared_ptr<NodeProcess> p;
  {
    MutexLock l(mu_);
    if (startedHere_) p = process_;
  }
  if (p) {
    if (auto r = p->stop(Context::background()); !r) e_.logger().printf("stop IPFS node: {}", r.error());
  }
}

void Node::gateIntoRepository(const Context& ctx) {
  // Runs the node program directly on the repository, since the node is not running yet. A failed
  // write is reported as an event, and the other key is still tried.
  const std::string value = e_.sharingAllowed(ctx) ? "true" : "false";
  for (const char* key : {"Bitswap.ServerEnabled", "Provide.Enabled"}) {
    auto [out, err] = runProgram(ctx, {managed_->bin, "--repo-dir", managed_->repo, "config", "--json", key, value});
    if (!err) {
      e_.event(ctx, "node.profile_failed", "node", ordered_json{{"key", key}, {"error", err.error().message()}});
    }
  }
}

bool Node::online(const Context& ctx) {
  // The probe gets its own 3-second limit, released right after the call.
  auto [probe, cancel] = withTimeout(ctx, 3s);
  auto a = rpc_->Call(probe, "id", {});
  cancel();
  return a && a->status == 200;
}

Result<std::string> Node::config(const Context& ctx, std::string_view key) {
  auto a = rpc_->Call(ctx, "config", {{"arg", std::string(key)}});
  if (!a) return fail(a.error());
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_discarded()) return fail(errorf("config {}: the node's answer is not JSON", key));
  // An absent key becomes "<absent>", which equals neither "true" nor "false", so ensureValue
  // always writes it.
  if (!j.is_object() || !j.contains("Value")) return std::string("<absent>");
  const auto& v = j["Value"];
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_string()) return v.get<std::string>();
  // Any other JSON value, such as the number 5, comes back serialized as "5".
  return v.dump();
}

Result<void> Node::setConfig(const Context& ctx, std::string_view key, bool value) {
  // The bool flag makes the node store the second arg as a JSON boolean rather than as text.
  auto a = rpc_->Call(ctx, "config", {{"arg", std::string(key)}, {"arg", value ? "true" : "false"}, {"bool", "true"}});
  if (!a) return fail(a.error());
  if (a->status != 200) return fail(errorf("the local IPFS service refused the setting {}", key));
  return ok();
}

Result<void> Node::setConfigString(const Context& ctx, std::string_view key, std::string_view value) {
  auto a = rpc_->Call(ctx, "config", {{"arg", std::string(key)}, {"arg", std::string(value)}});
  if (!a) return fail(a.error());
  if (a->status != 200) return fail(errorf("the local IPFS service refused the setting {}", key));
  return ok();
}

// Probes until the node is online or the deadline passes, pausing 300 ms between probes. At least
// one probe always runs and each may take up to 3 s, so the wait can overrun patience by that
// much. A context that ends during a pause returns its error.
Result<void> Node::waitFor(const Context& ctx, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (online(ctx)) return ok();
    if (Clock::now() >= deadline) {
      return fail(Error("sharing is on, but the local IPFS service did not come back. Try again in a moment"));
    }
    if (ctx.waitFor(300ms)) return fail(*ctx.err());
  }
}

std::string Node::peerID(const Context& ctx) {
  {
    MutexLock l(mu_);
    if (!selfPeer_.empty()) return selfPeer_;
  }
  auto [bounded, cancel] = withTimeout(ctx, 5s);
  auto a = rpc_->Call(bounded, "id", {});
  cancel();
  if (!a || a->status != 200) return {};
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("ID") || !j["ID"].is_string()) return {};
  auto id = j["ID"].get<std::string>();
  if (id.empty()) return {};
  MutexLock l(mu_);
  selfPeer_ = id;
  return id;
}

std::string Node::knownPeerID() {
  MutexLock l(mu_);
  return selfPeer_;
}

Result<void> Node::applySharingGate(const Context& ctx, bool allowed) {
  const char* word = allowed ? "enabled" : "disabled";
  // Checked first, so a stopped node gives an error saying sharing could not be applied yet.
  if (!online(ctx)) {
    return fail(errorf("the local IPFS service is not running, so sharing could not be {} yet", word));
  }
  if (external_) {
    // Someone else's node is never configured from here.
    return fail(errorf("sharing setting saved, but the IPFS node is run outside Corvane: set Bitswap.ServerEnabled "
                       "and Provide.Enabled to {} in its configuration and restart it",
                       allowed ? "true" : "false"));
  }
  for (const char* key : {"Bitswap.ServerEnabled", "Provide.Enabled"}) {
    if (auto r = setConfig(ctx, key, allowed); !r) return r;
  }
  // The restart error is prefixed so the message says the setting was saved and only the restart
  // failed.
  if (auto r = restart(ctx); !r) return fail(errorf("sharing setting saved, but {}", r.error().message()));
  return ok();
}

// Returns false both when the value already matches and when the write fails; only a failure sets
// *failed.
bool Node::ensureValue(const Context& ctx, std::string_view key, bool want, bool* failed) {
  const std::string text = want ? "true" : "false";
  auto v = config(ctx, key);
  if (v && *v == text) return false;
  if (auto r = setConfig(ctx, key, want); !r) {
    e_.event(ctx, "node.profile_failed", "node", ordered_json{{"key", key}, {"error", r.error().message()}});
    *failed = true;
    return false;
  }
  e_.event(ctx, "node.profile", "node", ordered_json{{"key", key}, {"value", text}});
  return true;
}

void Node::ensureProfile(const Context& ctx) {
  if (external_ || !online(ctx)) return;
  bool changed = false, failed = false;
  for (const char* key : {"Routing.AcceleratedDHTClient", "Experimental.FilestoreEnabled"}) {
    // Results are accumulated so the node restarts once after all keys, not once per key.
    changed |= ensureValue(ctx, key, true, &failed);
  }
  // The node serves exactly what the person allowed, also after a gate
  // changed while it was down.
  const bool allowed = e_.sharingAllowed(ctx);
  for (const char* key : {"Bitswap.ServerEnabled", "Provide.Enabled"}) {
    changed |= ensureValue(ctx, key, allowed, &failed);
  }
  if (!managed_) changed |= raiseStorageMax(ctx);
  if (!changed) return;
  // A refused restart, for example of a search-path node not started here, is reported as an event
  // rather than returned.
  if (auto r = restart(ctx); !r) {
    e_.event(ctx, "node.restart_failed", "node", ordered_json{{"error", r.error().message()}});
  }
}

bool Node::raiseStorageMax(const Context& ctx) {
  const std::int64_t free = e_.cacheFree();
  // A negative free size is taken as unknown and leaves the limit alone.
  if (free < 0) return false;
  // The target is at least 20 GiB, else a quarter of free space: 200 GiB free gives 50 GiB, and 40
  // GiB free gives 20 GiB.
  const std::int64_t target = std::max<std::int64_t>(20LL << 30, free / 4);
  auto current = config(ctx, "Datastore.StorageMax");
  if (!current) return false;
  // An unparseable current value counts as too small and is overwritten.
  if (auto n = parseStorageSize(*current); n && *n >= target) return false;
  // Written in whole gibibytes: a target of 50 << 30 becomes "50GB".
  const std::string value = std::to_string(target >> 30) + "GB";
  if (auto r = setConfigString(ctx, "Datastore.StorageMax", value); !r) {
    e_.event(ctx, "node.profile_failed", "node",
             ordered_json{{"key", "Datastore.StorageMax"}, {"error", r.error().message()}});
    return false;
  }
  e_.event(ctx, "node.profile", "node", ordered_json{{"key", "Datastore.StorageMax"}, {"value", value}});
  return true;
}

// Puts the managed node's program and repository, or plain ipfs, in front of args and runs it;
// output and status come back together.
std::pair<std::string, Result<void>> Node::run(const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (managed_) {
    argv = {managed_->bin, "--repo-dir", managed_->repo};
  } else {
    argv = {"ipfs"};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(ctx, argv);
}

}  // namespace corvane::engine
