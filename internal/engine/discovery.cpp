/*
 * Finds peers that provide a content root and connects the node to them, keeping what it learns in
 * the database. queueProviders puts a normalized CID on a demand or a background queue; the
 * workers started by startDiscoveryWorkers take it, run discoverProviders under the lookup bound,
 * and set a back-off before the same CID may be queued again. discoverProviders dials remembered
 * providers first, then, unless a recent answer makes it pointless, asks every HTTP router and the
 * node's routing at once through a bounded CandidateQueue, accepts up to eight distinct providers
 * and dials the eligible ones. Dials go through tryPeer, which shares one attempt per peer ID and
 * runs at most eight at a time. Queues, dials and back-offs share mu_ and the single cv_; close
 * cancels everything and waits for the workers and dial tasks.
 */
#include "engine/discovery.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/ipfs_copies.h"
#include "ref/url.h"
#include "source/http.h"
#include "source/noderpc.h"

namespace corvane::engine {

using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// Background CIDs beyond this many queued are dropped by queueProviders, not held back.
constexpr std::size_t kJobs = 128;
// The same cap for the demand queue, which every worker serves first.
constexpr std::size_t kDemand = 32;
// Swarm connections in flight at once, across all lookups and peers.
constexpr int kDialSlots = 8;
// Once the back-off map holds more than this many CIDs it is emptied entirely before the next
// entry goes in, so it never exceeds 513.
constexpr std::size_t kUntilMax = 512;
// One MiB: the most of a router's body that is read, and the byte bound handed to the node's
// stream.
constexpr std::size_t kAnswerMax = 1 << 20;
constexpr int kRouterRecords = 32;
constexpr int kNodeRecords = 8;
// The message bound handed to the node's stream along with kAnswerMax.
constexpr std::size_t kNodeMessages = 128;
constexpr std::size_t kAcceptMax = 8;
// The starting point of every TTL minimum in discoverProviders, and the TTL given to every
// candidate from the node's routing.
constexpr std::chrono::seconds kDefaultTTL = 6h;

// Only ever clears *okay, never sets it, so one flag can gather the outcome of several calls and
// be checked once.
std::vector<std::string> stringList(const nlohmann::json& j, const char* key, bool* okay) {
  std::vector<std::string> out;
  auto it = j.find(key);
  // An absent or null key is an empty list, not an error.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) {
    *okay = false;
    return out;
  }
  for (const auto& v : *it) {
    if (!v.is_string()) {
      *okay = false;
      // One non-string element spoils the whole list, not just that entry.
      return {};
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// One provider record as routing writes it; nothing when it is not one.
std::optional<RoutedProvider> decodeProvider(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  RoutedProvider p;
  bool okay = true;
  // Schema and ID may be absent or null and stay empty; only a value of another type rejects the
  // record.
  for (auto [key, field] : {std::pair{"Schema", &p.Schema}, std::pair{"ID", &p.ID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  p.Addrs = stringList(j, "Addrs", &okay);
  p.Protocols = stringList(j, "Protocols", &okay);
  if (!okay) return std::nullopt;
  return p;
}

// A router's answer: the status, Cache-Control and Content-Type, and the
// body (at most 1 MiB of it) handed on as it comes.
class RouterAnswer final : public source::HTTPResponseHandler {
 public:
  explicit RouterAnswer(std::function<Result<Next>(std::string_view)> onBody) : onBody_(std::move(onBody)) {}
  Result<Next> head(const source::HTTPResponseHead& h) override {
    status = h.status;
    cacheControl = h.value("Cache-Control");
    contentType = h.value("Content-Type");
    // Any status but 200 ends the answer before its body is read, so the callback only ever sees a
    // successful body.
    if (status != 200) return Next::Stop;
    return Next::Continue;
  }
  Result<Next> body(const char* data, std::size_t n) override {
    if (read_ >= kAnswerMax) return Next::Stop;
    // A chunk crossing the bound is cut to what is left of it: with 1000 bytes left, a 4096-byte
    // chunk hands on its first 1000 and then stops.
    n = std::min(n, kAnswerMax - read_);
    read_ += n;
    auto r = onBody_(std::string_view(data, n));
    if (!r) return r;
    if (*r == Next::Stop || read_ >= kAnswerMax) {
      // Tells the caller the body was cut short, so text still buffered after it cannot be trusted
      // to be a whole record.
      stopped = true;
      return Next::Stop;
    }
    return Next::Continue;
  }
  int status = 0;
  std::string cacheControl, contentType;
  bool stopped = false;

 private:
  std::function<Result<Next>(std::string_view)> onBody_;
  std::size_t read_ = 0;
};

// The status of an answer whose body is read up to a bound and dropped.
class StatusOnly final : public source::HTTPResponseHandler {
 public:
  Result<Next> head(const source::HTTPResponseHead& h) override {
    status = h.status;
    return Next::Continue;
  }
  Result<Next> body(const char*, std::size_t n) override {
    read_ += n;
    // The body is never looked at; reading stops after 4096 bytes because only the status matters.
    return read_ >= 4096 ? Next::Stop : Next::Continue;
  }
  int status = 0;

 private:
  std::size_t read_ = 0;
};

// Candidates of one lookup: bounded, filled by the routing tasks and
// drained by the lookup; a full queue holds the task back until there is
// room or the lookup ends.
class CandidateQueue {
 public:
  bool put(const Context& ctx, Candidate c) {
    std::unique_lock lk(mu_);
    // Holds at 32 items; a false return means the lookup's context ended first, which makes the
    // sink refuse and the routing task stop.
    if (!ctx.waitUntil(lk, cv_, std::nullopt, [&] { return items_.size() < 32; })) return false;
    items_.push_back(std::move(c));
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next candidate, or nothing once closed and empty.
  std::optional<Candidate> take() {
    std::unique_lock lk(mu_);
    // Waits with no context: the loop in discoverProviders relies on close being called once every
    // lookup has returned.
    cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    auto c = std::move(items_.front());
    items_.pop_front();
    // Wakes put calls held back by a full queue.
    cv_.notify_all();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Candidate> items_;
  bool closed_ = false;
};

}  // namespace

ProviderWarmer::ProviderWarmer(Engine& engine, const Context& ctx, std::vector<std::string> routers, std::string api,
                               std::string userAgent, Limits limits)
    : engine_(engine),
      routers_(std::move(routers)),
      userAgent_(std::move(userAgent)),
      limits_(limits),
      client_(std::make_shared<const source::HTTPClient>(Clock::duration::zero())),
      rpc_(std::make_unique<source::NodeRPC>(std::move(api), client_, userAgent_)),
      run_(withCancel(ctx)) {}

// Closing here makes every task end before the members they use are destroyed.
ProviderWarmer::~ProviderWarmer() { close(); }

void ProviderWarmer::startDiscoveryWorkers() {
  {
    std::lock_guard g(mu_);
    // Starting twice, or after close, does nothing.
    if (started_ || closed_) return;
    started_ = true;
  }
  // Worker 0 serves only the demand queue, so a demand lookup never waits behind background work.
  for (int i = 0; i < 4; ++i) wg_.go([this, i] { worker(i); });
}

void ProviderWarmer::close() {
  {
    std::lock_guard g(mu_);
    // Set under the lock so queueProviders and tryPeer refuse new work from this point on.
    closed_ = true;
    cv_.notify_all();
  }
  run_.cancel();
  // Joins the workers and every dial task started with wg_.
  wg_.wait();
}

void ProviderWarmer::queueProviders(std::string_view text, bool demand) {
  auto cid = normalizeCID(text);
  if (cid.empty()) return;
  std::lock_guard g(mu_);
  // active_ holds each CID queued or being looked up, so a CID is never queued twice; the worker
  // removes it when its lookup ends.
  if (closed_ || ctx_.done() || active_.contains(cid)) return;
  // Still inside the back-off that the last lookup of this CID returned.
  if (auto it = until_.find(cid); it != until_.end() && Clock::now() < it->second) return;
  auto& q = demand ? demand_ : jobs_;
  if (q.size() >= (demand ? kDemand : kJobs)) return;
  q.push_back(cid);
  active_.insert(std::move(cid));
  cv_.notify_all();
}

void ProviderWarmer::worker(int i) {
  for (;;) {
    std::string cid;
    {
      std::unique_lock lk(mu_);
      // Returns once there is work this worker may take or the context ends; the done check below
      // tells the two apart.
      ctx_.waitUntil(lk, cv_, std::nullopt, [&] { return !demand_.empty() || (i > 0 && !jobs_.empty()); });
      if (ctx_.done()) return;
      // Demand first; for worker 0 the wait above guarantees demand_ is not empty.
      auto& q = !demand_.empty() ? demand_ : jobs_;
      cid = std::move(q.front());
      q.pop_front();
    }
    auto [bounded, stop] = withTimeout(ctx_, limits_.lookup);
    const auto rest = discoverProviders(bounded, cid);
    stop();
    std::lock_guard g(mu_);
    active_.erase(cid);
    // Cleared before inserting, so the entry just found is always kept.
    if (until_.size() > kUntilMax) until_.clear();
    // rest is discoverProviders' own back-off: 0 allows the CID again at once, at most 60 s
    // otherwise.
    until_[cid] = Clock::now() + rest;
  }
}

Result<bool> ProviderWarmer::tryPeer(const Context& ctx, const RoutedProvider& p) {
  std::shared_ptr<Dial> dial;
  {
    std::lock_guard g(mu_);
    if (closed_ || ctx_.done()) return fail(Error(ErrCanceled));
    // Lookups wanting the same peer at once share one Dial and so one swarm connection.
    auto& d = flights_[p.ID];
    if (!d) {
      d = std::make_shared<Dial>();
      wg_.go([this, d, p] { dialTask(d, p); });
    }
    dial = d;
  }
  std::unique_lock lk(mu_);
  // Waits under the caller's context: if that ends first the caller gets its error while the dial
  // goes on under its own bound.
  if (!ctx.waitUntil(lk, cv_, std::nullopt, [&] { return dial->done; })) return fail(*ctx.err());
  return !dial->err.has_value();
}

bool ProviderWarmer::takeDialSlot(const Context& ctx) {
  std::unique_lock lk(mu_);
  // Waits under the dial's own bounded context, so time spent queueing for a slot counts against
  // limits_.dial.
  if (!ctx.waitUntil(lk, cv_, std::nullopt, [&] { return dialsInUse_ < kDialSlots; })) return false;
  ++dialsInUse_;
  return true;
}

void ProviderWarmer::releaseDialSlot() {
  std::lock_guard g(mu_);
  --dialsInUse_;
  cv_.notify_all();
}

void ProviderWarmer::dialTask(std::shared_ptr<Dial> dial, RoutedProvider p) {
  auto [ctx, stop] = withTimeout(ctx_, limits_.dial);
  std::optional<Error> err;
  if (!takeDialSlot(ctx)) {
    // No slot means nothing was attempted, so no connection is recorded.
    err = ctx.err().value_or(Error(ErrCanceled));
  } else {
    const auto start = Clock::now();
    source::NodeQuery q;
    // Every known address goes to the node as a repeated arg of one call.
    for (const auto& a : p.Addrs) q.emplace_back("arg", a);
    StatusOnly answer;
    auto r = rpc_->Do(ctx, "swarm/connect", q, answer);
    Result<void> outcome = ok();
    if (!r) {
      outcome = fail(wrap(r.error(), "peer connection failed"));
    } else if (answer.status != 200) {
      outcome = fail(Error("peer connection failed"));
    }
    // The slot is freed before the outcome is recorded, so other dials need not wait on that step.
    releaseDialSlot();
    engine_.recordConnection(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), outcome,
                             p);
    if (!outcome) err = outcome.error();
  }
  stop();
  std::lock_guard g(mu_);
  // Removed only if the entry is still this dial, so a later Dial under the same ID is left alone.
  if (auto it = flights_.find(p.ID); it != flights_.end() && it->second == dial) flights_.erase(it);
  dial->done = true;
  dial->err = std::move(err);
  cv_.notify_all();
}

std::chrono::milliseconds ProviderWarmer::discoverProviders(const Context& ctx, const std::string& root) {
  const auto nowText = now();
  // 1. Remembered providers, tried at once.
  std::vector<RoutedProvider> cached;
  {
    auto c = engine_.db().reader();
    // Up to eight remembered providers of this root whose record has not expired and whose peer is
    // not in a retry pause, preferring fewer failures, then more hits, then faster connections.
    auto st = c->prepare(
        "SELECT p.peer_id, p.addrs FROM collection_providers cp JOIN peer_cache p ON p.peer_id = cp.peer_id "
        "WHERE cp.root_cid = ? AND julianday(cp.expires_at) > julianday(?) "
        "AND (p.retry_after = '' OR julianday(p.retry_after) IS NULL OR julianday(p.retry_after) <= julianday(?)) "
        "ORDER BY p.failures ASC, p.hits DESC, p.connect_ms ASC LIMIT 8");
    if (st) {
      st->bind(root, nowText, nowText);
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        auto addrs = nlohmann::json::parse(st->text(1), nullptr, false);
        RoutedProvider p{.Schema = {}, .ID = st->text(0), .Addrs = {}, .Protocols = {}};
        // Rows whose stored addresses are not a JSON array of strings are skipped.
        if (!addrs.is_array()) continue;
        bool okay = true;
        for (const auto& a : addrs) {
          if (!a.is_string()) okay = false;
          else p.Addrs.push_back(a.get<std::string>());
        }
        if (!okay) continue;
        if (auto n = normalizeProvider(p)) cached.push_back(std::move(*n));
      }
    }
  }
  std::atomic<int> connected{0};
  WaitGroup tries;
  // Tasks capture locals by reference; every path that returns after this waits on tries first.
  auto tryOne = [&](RoutedProvider p, std::function<void()> after) {
    tries.go([this, &ctx, &connected, p = std::move(p), after = std::move(after)] {
      auto r = tryPeer(ctx, p);
      if (r && *r) {
        ++connected;
        if (after) after();
      }
    });
  };
  for (auto& p : cached) tryOne(p, nullptr);

  // 2-3. Within the last answer's refresh time only remembered providers
  // are tried.
  std::string outcome;
  std::optional<system_clock::time_point> refresh;
  {
    auto c = engine_.db().reader();
    if (auto st = c->prepare("SELECT refresh_after, outcome FROM provider_lookups WHERE root_cid = ?")) {
      st->bind(root);
      if (auto row = st->step(); row && *row) {
        refresh = parseTime(st->text(0));
        outcome = st->text(1);
      }
    }
  }
  // Inside the last answer's refresh time: stop after the remembered dials if one connected, or if
  // none were remembered and the last lookup found no providers; otherwise look again.
  if (refresh && *refresh > system_clock::now()) {
    tries.wait();
    if (connected > 0) return 30s;
    if (cached.empty() && outcome != "providers") return 30s;
  }

  // 4. A fresh lookup: routers and the node's routing in parallel.
  auto [lookup, cancelLookup] = withCancel(ctx);
  CandidateQueue queue;
  // Lowered to the smallest TTL any successful router reports, by the compare-exchange loop below.
  std::atomic<std::int64_t> routerTTL{std::chrono::seconds(kDefaultTTL).count()};
  // Counts sources that answered without failing, a router's 404 included; it separates
  // unavailable from empty below.
  std::atomic<int> answered{0};
  auto sink = [&queue, lookup](Candidate c) { return queue.put(lookup, std::move(c)); };
  WaitGroup lookups;
  for (const auto& base : routers_) {
    lookups.go([&, base] {
      auto r = lookupHTTPProviders(lookup, base, root, sink);
      if (!r) return;
      ++answered;
      const auto t = r->count();
      auto cur = routerTTL.load();
      while (t < cur && !routerTTL.compare_exchange_weak(cur, t)) {
      }
    });
  }
  lookups.go([&] {
    if (lookupKuboProviders(lookup, root, sink)) ++answered;
  });
  // Closing the queue once all lookups have returned is what ends the take loop.
  std::thread closer([&] {
    lookups.wait();
    queue.close();
  });

  // 5-6. Accept up to 8 distinct providers; dial the eligible ones.
  const std::string self = engine_.knownPeerID();
  std::set<std::string> seen;
  std::int64_t candidateTTL = std::chrono::seconds(kDefaultTTL).count();
  std::size_t accepted = 0;
  std::atomic<int> fresh{0};
  while (auto c = queue.take()) {
    auto p = normalizeProvider(c->provider);
    // Candidates past the limit are still taken and dropped: the queue is drained until closed,
    // since a routing task held back in put would otherwise stay blocked while the lookup lasts.
    if (!p || p->ID == self || !seen.insert(p->ID).second || accepted >= kAcceptMax) continue;
    ++accepted;
    if (c->ttl.count() > 0) {
      // Only candidates with a positive TTL are remembered, expiring that long from now.
      engine_.cacheProvider(root, c->origin, *p, system_clock::now() + c->ttl);
    }
    // A candidate with a TTL of 0 brings the whole TTL to 0, so the outcome is not stored below
    // and the back-off is 0.
    candidateTTL = std::min<std::int64_t>(candidateTTL, c->ttl.count());
    // Ineligible peers still count as accepted and are remembered, but are not dialled.
    if (!engine_.peerEligible(p->ID)) continue;
    tryOne(std::move(*p), [&fresh, &cancelLookup] {
      // A second fresh connection cancels the lookup: routers and the node stop, and the sink
      // refuses from then on.
      if (++fresh == 2) cancelLookup();
    });
  }
  closer.join();
  // 7.
  tries.wait();
  cancelLookup();

  // 8-9.
  const auto ttl = std::chrono::seconds(std::min(routerTTL.load(), candidateTTL));
  std::string result;
  std::chrono::milliseconds rest;
  // No candidate: 5 s when no source answered, 30 s when some answered with none; providers found
  // but none connected: 30 s.
  if (accepted == 0) {
    result = answered == 0 ? "unavailable" : "empty";
    rest = answered == 0 ? 5s : 30s;
  } else {
    result = "providers";
    // With a router TTL of 120 s and a connection made, rest is min(120 s, 5 min) = 120 s,
    // refresh_after is 120 s away and the worker's back-off is min(120 s, 60 s) = 60 s.
    rest = connected > 0 ? std::chrono::milliseconds(std::min<std::chrono::seconds>(ttl, 5min)) : 30s;
  }
  // 10. A lookup cut by its bound is not remembered.
  if (ctx.done()) return 5s;
  // 11.
  const auto wait = std::min<std::chrono::milliseconds>(ttl, rest);
  // A TTL of 0 leaves the stored outcome and refresh time of the previous lookup in place.
  if (ttl.count() > 0) {
    const auto at = system_clock::now();
    (void)engine_.db().tx([&](store::Conn& c) -> Result<void> {
      if (auto r = c.exec(
              "INSERT INTO provider_lookups(root_cid, outcome, checked_at, refresh_after) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(root_cid) DO UPDATE SET outcome = excluded.outcome, checked_at = excluded.checked_at, "
              "refresh_after = excluded.refresh_after",
              root, result, formatTime(at), formatTime(at + wait));
          !r) {
        return r;
      }
      // Keeps only the 512 most recently checked roots.
      return c.exec(
          "DELETE FROM provider_lookups WHERE root_cid NOT IN (SELECT root_cid FROM provider_lookups "
          "ORDER BY julianday(checked_at) DESC LIMIT 512)");
    });
  }
  // 12.
  engine_.event(ctx, "peers.discovery", root,
                nlohmann::ordered_json{{"outcome", result}, {"providers", accepted}, {"connections", connected.load()}});
  // 13.
  return std::min<std::chrono::milliseconds>(wait, 60s);
}

Result<std::chrono::seconds> ProviderWarmer::lookupHTTPProviders(const Context& ctx, const std::string& base,
                                                                 const std::string& cid, const CandidateSink& sink) {
  std::string url = base;
  while (url.ends_with('/')) url.pop_back();
  // Trailing slashes are trimmed so the path has exactly one separator.
  url += "/providers/" + ref::EscapePathSegment(cid) + "?filter-protocols=transport-bitswap,unknown";

  // Records are handed on as they arrive: a router that streams its answer
  // lets the first providers be dialled before the last is sent.
  std::string pending;
  int records = 0;
  bool ndjson = false, decided = false, decodeFailed = false;
  // The callback needs the answer's headers, but the answer is built from the callback; self is
  // set before Do runs it.
  RouterAnswer* self = nullptr;
  auto send = [&](const nlohmann::json& j) -> bool {
    auto p = decodeProvider(j);
    if (!p) {
      decodeFailed = true;
      return false;
    }
    ++records;
    // Every record of an answer carries the TTL derived from that answer's Cache-Control.
    return sink({.provider = std::move(*p), .origin = kLearnedRouter, .ttl = providerTTL(self->cacheControl)});
  };
  RouterAnswer answer([&](std::string_view data) -> Result<source::HTTPResponseHandler::Next> {
    using Next = source::HTTPResponseHandler::Next;
    if (!decided) {
      decided = true;
      // Decided at the first body chunk, after head has stored the headers.
      ndjson = self->contentType.starts_with("application/x-ndjson");
    }
    pending.append(data);
    // A plain JSON answer is buffered whole, up to the 1 MiB bound, and parsed after Do.
    if (!ndjson) return Next::Continue;
    for (;;) {
      auto nl = pending.find('\n');
      if (nl == std::string::npos) return Next::Continue;
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      // A line that is not JSON or not a provider marks the answer invalid; a refusing sink stops
      // reading without marking anything.
      if (j.is_discarded() || !send(j)) {
        if (j.is_discarded()) decodeFailed = true;
        return Next::Stop;
      }
      if (records >= kRouterRecords) return Next::Stop;
    }
  });
  self = &answer;
  source::HTTPRequest req{.method = "GET",
                          .url = url,
                          .userAgent = userAgent_,
                          .headers = {{"Accept", "application/x-ndjson, application/json;q=0.9"}}};
  if (auto r = client_->Do(ctx, req, answer); !r) return fail(r.error());
  const auto ttl = providerTTL(answer.cacheControl);
  // A 404 is a valid answer with no providers; its TTL still counts toward the lookup's.
  if (answer.status == 404) return ttl;
  if (answer.status != 200) return fail(errorf("provider router returned {}", answer.status));
  // A lookup cancelled while this router answered reports failure, so it is not counted as
  // answered.
  if (ctx.done()) return fail(*ctx.err());
  // An answer with no body chunk never ran the callback, so the type is taken from the header
  // here.
  if (!decided) ndjson = answer.contentType.starts_with("application/x-ndjson");
  if (ndjson) {
    if (decodeFailed) return fail(Error("provider router answer is not valid"));
    // A last record with no closing newline is read only when the body was not cut short, since a
    // cut body's tail may be partial.
    if (records < kRouterRecords && !answer.stopped &&
        pending.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto j = nlohmann::json::parse(pending, nullptr, false);
      if (j.is_discarded() || !send(j)) {
        if (decodeFailed || j.is_discarded()) return fail(Error("provider router answer is not valid"));
      }
    }
    return ttl;
  }
  auto j = nlohmann::json::parse(pending, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("provider router answer is not valid"));
  auto list = j.find("Providers");
  // An object without Providers, or with it null, means no providers.
  if (list == j.end() || list->is_null()) return ttl;
  if (!list->is_array()) return fail(Error("provider router answer is not valid"));
  for (const auto& rec : *list) {
    if (records >= kRouterRecords) break;
    if (!send(rec)) {
      // One bad record makes the whole answer invalid, while a refusing sink just ends the list.
      if (decodeFailed) return fail(Error("provider router answer is not valid"));
      break;
    }
  }
  return ttl;
}

Result<void> ProviderWarmer::lookupKuboProviders(const Context& ctx, const std::string& cid, const CandidateSink& sink) {
  // The node reports a query to one peer that failed (a dial that did not
  // work out) as a message of type 3 and goes on asking the others: such a
  // message ends nothing. The lookup failed only when it found no one and
  // something went wrong on the way.
  bool queryFailed = false, decodeFailed = false, stopped = false;
  int sent = 0;
  auto r = rpc_->Stream(
      ctx, "routing/findprovs", {{"arg", cid}, {"num-providers", "8"}},
      [&](std::string_view text) -> Result<source::HTTPResponseHandler::Next> {
        using Next = source::HTTPResponseHandler::Next;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("Type") || !j["Type"].is_number_integer()) {
          decodeFailed = true;
          return Next::Stop;
        }
        const auto type = j["Type"].get<std::int64_t>();
        if (type == 3) {
          queryFailed = true;
          return Next::Continue;
        }
        if (type != 4) return Next::Continue;
        auto responses = j.find("Responses");
        if (responses == j.end() || !responses->is_array()) return Next::Continue;
        int n = 0;
        for (const auto& rec : *responses) {
          // Reads at most eight records per message; records that fail to decode still count
          // toward them and are skipped.
          if (n++ >= kNodeRecords) break;
          auto p = decodeProvider(rec);
          if (!p) continue;
          ++sent;
          if (!sink({.provider = std::move(*p), .origin = kLearnedKubo, .ttl = kDefaultTTL})) {
            stopped = true;
            return Next::Stop;
          }
        }
        return Next::Continue;
      },
      kAnswerMax, kNodeMessages);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(errorf("node routing returned {}", r->status));
  // A sink refusal means the lookup was cancelled or ended; that is success, whatever else went
  // wrong.
  if (stopped) return ok();
  if (decodeFailed) return fail(Error("node provider lookup answer is not valid"));
  // sent counts records handed to the sink, so any candidate delivered makes the lookup a success.
  if (sent == 0 && (queryFailed || !r->streamError.empty())) return fail(Error("node provider lookup failed"));
  return ok();
}

bool ProviderWarmer::TEST_active(const std::string& cid) {
  // Reads under mu_ like the workers do.
  std::lock_guard g(mu_);
  return active_.contains(cid);
}

std::optional<Clock::time_point> ProviderWarmer::TEST_until(const std::string& cid) {
  std::lock_guard g(mu_);
  auto it = until_.find(cid);
  if (it == until_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::engine
