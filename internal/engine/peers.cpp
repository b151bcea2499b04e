// The peer cache: peers that provided IPFS collections, which collections
// and until when, how connecting to them went and when they may be tried
// again; the person's own connect request, the list shown to clients and
// the reconnection of recently good peers at start.
#include "engine/peers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/discovery.h"
#include "engine/engine.h"
#include "engine/ipfs_copies.h"
#include "engine/node.h"
#include "ref/multiaddr.h"
#include "ref/url.h"

namespace corvane::engine {

using nlohmann::ordered_json;
using std::chrono::system_clock;

namespace {

// How far an address reaches, narrowest first; Never for addresses no
// peer is dialled on.
enum class Reach { Never, Loopback, Private, Public, Any };

bool inV4(const std::array<std::uint8_t, 4>& a, std::array<std::uint8_t, 4> net, int bits) {
  std::uint32_t x = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  std::uint32_t n = (std::uint32_t{net[0]} << 24) | (std::uint32_t{net[1]} << 16) | (std::uint32_t{net[2]} << 8) | net[3];
  // A prefix of zero bits would need a 32-bit shift, which C++ leaves undefined, so it is
  // special-cased as a mask of 0 that matches every address.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (x & mask) == (n & mask);
}

Reach reachV4(const std::array<std::uint8_t, 4>& a) {
  struct Net {
    std::array<std::uint8_t, 4> net;
    int bits;
    Reach reach;
  };
  // The first matching entry decides, and an address in none of them counts as Public. Adding a
  // range means also adding one to the array size.
  static constexpr std::array<Net, 15> kNets = {{
      {{0, 0, 0, 0}, 8, Reach::Never},          // "this network", unspecified
      {{127, 0, 0, 0}, 8, Reach::Loopback},
      {{10, 0, 0, 0}, 8, Reach::Private},
      {{172, 16, 0, 0}, 12, Reach::Private},
      {{192, 168, 0, 0}, 16, Reach::Private},
      {{169, 254, 0, 0}, 16, Reach::Private},   // link-local
      {{100, 64, 0, 0}, 10, Reach::Private},    // carrier-grade NAT
      {{192, 0, 0, 0}, 24, Reach::Never},       // protocol assignments
      {{192, 0, 2, 0}, 24, Reach::Never},       // documentation
      {{198, 51, 100, 0}, 24, Reach::Never},    // documentation
      {{203, 0, 113, 0}, 24, Reach::Never},     // documentation
      {{198, 18, 0, 0}, 15, Reach::Never},      // benchmarking
      {{224, 0, 0, 0}, 4, Reach::Never},        // multicast
      {{240, 0, 0, 0}, 4, Reach::Never},        // reserved and broadcast
      {{255, 255, 255, 255}, 32, Reach::Never},
  }};
  for (const auto& n : kNets) {
    if (inV4(a, n.net, n.bits)) return n.reach;
  }
  return Reach::Public;
}

// Reads bytes 0 to 15 without a size check, so v must hold a full 16-byte IPv6 address.
Reach reachV6(const ref::Binary& v) {
  static constexpr std::array<std::uint8_t, 10> kZero10{};
  const bool zero10 = std::equal(kZero10.begin(), kZero10.end(), v.begin());
  if (zero10 && v[10] == 0xff && v[11] == 0xff) return reachV4({v[12], v[13], v[14], v[15]});  // IPv4-mapped
  // The first fifteen bytes are zero here, so the last byte tells loopback from unspecified. Any
  // other value falls through to the prefix checks below.
  if (zero10 && v[10] == 0 && v[11] == 0 && v[12] == 0 && v[13] == 0 && v[14] == 0) {
    if (v[15] == 1) return Reach::Loopback;
    if (v[15] == 0) return Reach::Never;  // unspecified
  }
  if (v[0] == 0xff) return Reach::Never;                                      // multicast
  if (v[0] == 0x20 && v[1] == 0x01 && v[2] == 0x0d && v[3] == 0xb8) return Reach::Never;  // documentation
  if ((v[0] & 0xfe) == 0xfc) return Reach::Private;                           // unique local
  if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return Reach::Private;          // link-local
  return Reach::Public;
}

// Where an address leads, by its first component. A bare /p2p address (the
// node finds the peer itself) and relay addresses fit any provider.
Reach reachOf(const ref::Multiaddr& a) {
  // Calls front() without a check, so the address must have at least one component. Parse is
  // relied on to ensure that.
  const auto& first = a.Components().front();
  switch (first.code) {
    case ref::kProtoIP4:
      // An ip4 component's value is read as exactly four bytes.
      return reachV4({first.value[0], first.value[1], first.value[2], first.value[3]});
    case ref::kProtoIP6:
      return reachV6(first.value);
    case ref::kProtoDNS:
    case ref::kProtoDNS4:
    case ref::kProtoDNS6:
    case ref::kProtoDNSAddr: {
      std::string name(first.value.begin(), first.value.end());
      // Lower-casing the name and dropping one trailing dot lets "LocalHost." match the same as
      // "localhost".
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.ends_with('.')) name.pop_back();
      if (name == "localhost" || name.ends_with(".localhost")) return Reach::Loopback;
      return Reach::Public;
    }
    case ref::kProtoP2P:
      return Reach::Any;
    default:
      return Reach::Never;
  }
}

}  // namespace

// Canonicalises the identity, keeps only addresses that are for this peer and not Never, and then
// narrows them to the widest reach found. With one Private and one Public address, widest becomes
// Public and only the public one is kept. Bare /p2p and relay addresses (Any) are kept whatever
// the widest is.
Result<RoutedProvider> normalizeProvider(const RoutedProvider& p) {
  if (!p.Schema.empty() && p.Schema != "peer" && p.Schema != "bitswap") {
    return fail(Error("unsupported provider schema"));
  }
  // Over-long identities are refused before they are parsed.
  if (p.ID.size() > 256) return fail(Error("invalid peer identity"));
  auto id = ref::CanonicalPeerID(p.ID);
  if (!id) return fail(Error("invalid peer identity"));
  // An empty protocol list is accepted; only a list that leaves out Bitswap is refused.
  if (!p.Protocols.empty() && std::ranges::find(p.Protocols, "transport-bitswap") == p.Protocols.end()) {
    return fail(Error("provider does not advertise Bitswap"));
  }
  // Every usable address with its reach, in the given order.
  std::vector<std::pair<ref::Multiaddr, Reach>> usable;
  // Any is kept out of widest, so a bare /p2p address cannot hide the dialable addresses beside
  // it.
  Reach widest = Reach::Never;
  for (const auto& text : p.Addrs) {
    if (text.size() > 2048) continue;
    auto a = ref::Multiaddr::Parse(text);
    if (!a) continue;
    const auto peer = a->PeerID();
    if (peer.empty()) {
      // An address without a peer gets this peer appended. One naming a different peer is dropped.
      auto joined = a->WithPeer(*id);
      if (!joined) continue;
      a = std::move(*joined);
    } else if (peer != *id) {
      continue;
    }
    const Reach r = reachOf(*a);
    if (r == Reach::Never) continue;
    if (r != Reach::Any) widest = std::max(widest, r);
    usable.emplace_back(std::move(*a), r);
  }
  RoutedProvider out{.Schema = p.Schema, .ID = *id, .Addrs = {}, .Protocols = p.Protocols};
  std::set<std::string> seen;
  for (const auto& [a, r] : usable) {
    // The cap of eight counts distinct texts that were kept, not input addresses.
    if (out.Addrs.size() == 8) break;
    if (r != Reach::Any && r != widest) continue;
    auto text = a.String();
    if (seen.insert(text).second) out.Addrs.push_back(std::move(text));
  }
  // Refused only when addresses were given and none survived. An empty input instead becomes the
  // bare /p2p/<id> below, so the node looks the peer up itself.
  if (!p.Addrs.empty() && out.Addrs.empty()) return fail(Error("no valid addresses for this peer"));
  if (p.Addrs.empty()) out.Addrs.push_back("/p2p/" + *id);
  // Sorting gives the same set the same JSON text. cacheProvider compares that text to decide
  // whether to reset failures.
  std::ranges::sort(out.Addrs);
  return out;
}

// Counters are always written. Text fields are left out when empty.
void to_json(ordered_json& j, const PeerRecord& p) {
  j = ordered_json{{"peer_id", p.ID}, {"addresses", p.Addrs}, {"successful_connections", p.Connections}};
  if (!p.LastConnected.empty()) j["last_connected_at"] = p.LastConnected;
  j["consecutive_failures"] = p.Failures;
  if (!p.RetryAfter.empty()) j["retry_after"] = p.RetryAfter;
  j["connect_ms"] = p.ConnectMS;
  if (!p.ExpiresAt.empty()) j["provider_expires_at"] = p.ExpiresAt;
  if (!p.LearnedFrom.empty()) j["learned_from"] = p.LearnedFrom;
}

// Treats value as comma-separated directives. no-store or no-cache anywhere gives zero. Otherwise
// the first max-age directive decides, capped at 21600 s (six hours): "public, max-age=120" gives
// 120 s, and max-age=99999999999999999999999 overflows from_chars and gives 21600. A max-age that
// is empty or not all digits stops the search and yields the six-hour default. No max-age at all
// also yields the default.
std::chrono::seconds providerTTL(std::string_view value) {
  constexpr std::chrono::seconds kDefault = std::chrono::hours(6);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::vector<std::string_view> directives;
  // Even an empty value gives one empty directive, which matches nothing.
  for (std::string_view rest = value;;) {
    auto comma = rest.find(',');
    directives.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (auto d : directives) {
    if (d == "no-store" || d == "no-cache") return std::chrono::seconds(0);
  }
  for (auto d : directives) {
    if (!d.starts_with("max-age=")) continue;
    auto n = d.substr(8);
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    if (n.empty() || !std::ranges::all_of(n, [](char ch) { return ch >= '0' && ch <= '9'; })) break;
    // A number of more digits than fit is larger than the cap too.
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    (void)end;
    if (ec != std::errc()) v = 21600;
    return std::chrono::seconds(std::min<std::uint64_t>(v, 21600));
  }
  return kDefault;
}

// Accepts at most three routers, each an http or https URL with a host and no user info, query or
// fragment. An empty list passes.
Result<void> checkProviderRouters(const std::vector<std::string>& routers) {
  if (routers.size() > 3) return fail(Error("at most three provider routers may be configured"));
  for (const auto& r : routers) {
    auto u = ref::ParseURL(r);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->userInfo || u->query ||
        u->fragment) {
      return fail(Error("provider routers must be HTTP(S) API base URLs without credentials, queries or fragments"));
    }
  }
  return ok();
}

// ---- The engine's operations

namespace {

// Parses without exceptions; the third argument false yields a discarded value on bad JSON, which
// is not an array. A single non-string element rejects the whole list, and the caller skips that
// row.
std::vector<std::string> decodeAddrs(const std::string& text, bool* okay) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  *okay = j.is_array();
  if (!*okay) return out;
  for (const auto& a : j) {
    if (!a.is_string()) {
      *okay = false;
      return {};
    }
    out.push_back(a.get<std::string>());
  }
  return out;
}

// The order of these columns fixes the indexes 0 to 6 that Peers reads. Peers appends two more as
// 7 and 8.
constexpr std::string_view kPeerColumns =
    "p.peer_id, p.addrs, p.hits, p.last_seen, p.failures, p.retry_after, p.connect_ms";

}  // namespace

// Looks up the source's root entry, the one with no parent, skipping detached sources. Missing
// gives ErrNotFound, a non-ipfs kind gives ErrUnsupportedLink, and a locator with no usable CID
// also gives ErrUnsupportedLink.
Result<std::string> Engine::sourceRootCID(const Context& ctx, std::string_view sourceID) {
  (void)ctx;
  std::string kind, locator;
  {
    auto c = db_->reader();
    auto st = c->prepare(
        "SELECT s.kind, e.locator FROM sources s JOIN entries e ON e.source_id = s.id AND e.parent_id IS NULL "
        "WHERE s.id = ? AND s.state != 'detached' LIMIT 1");
    if (!st) return fail(st.error());
    st->bind(sourceID);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error(ErrNotFound));
    kind = st->text(0);
    locator = st->text(1);
  }
  if (kind != "ipfs") return fail(kindf(ErrUnsupportedLink, "this source does not use peer discovery"));
  auto cid = normalizeCID(ipfsLocatorPath(locator));
  if (cid.empty()) return fail(Error(ErrUnsupportedLink));
  return cid;
}

// Caches each source's root CID so repeated reads skip the database. When the map reaches 512
// entries it is emptied entirely rather than evicting one. Lookup failures are silently ignored.
void Engine::warmSourceProviders(const Context& ctx, std::string_view sourceID) {
  std::string root;
  {
    MutexLock l(rootsMu_);
    if (auto it = sourceRoots_.find(sourceID); it != sourceRoots_.end()) root = it->second;
  }
  if (root.empty()) {
    auto r = sourceRootCID(ctx, sourceID);
    if (!r) return;
    root = *r;
    MutexLock l(rootsMu_);
    if (sourceRoots_.size() >= 512) sourceRoots_.clear();
    sourceRoots_.emplace(std::string(sourceID), root);
  }
  warmer_->queueProviders(root, false);
}

// Queues providers for the path being read, then for the source's root.
void Engine::warmIPFSRead(const Context& ctx, std::string_view sourceID, std::string_view locator) {
  warmer_->queueProviders(ipfsLocatorPath(locator), true);
  warmSourceProviders(ctx, sourceID);
}

// Returns true unless a parseable retry_after still lies in the future. A database error, a
// missing row or a bad timestamp all count as eligible.
bool Engine::peerEligible(const std::string& peerID) {
  auto c = db_->reader();
  auto st = c->prepare("SELECT retry_after FROM peer_cache WHERE peer_id = ?");
  if (!st) return true;
  st->bind(peerID);
  auto row = st->step();
  if (!row || !*row) return true;
  auto t = parseTime(st->text(0));
  return !t || *t <= system_clock::now();
}

// Upserts the peer and, when root is given, its provider row in one transaction whose result is
// discarded. Changed address text clears failures and retry_after, so new addresses get an
// immediate try. An update leaves hits and last_seen alone.
void Engine::cacheProvider(const std::string& root, std::string_view origin, const RoutedProvider& p,
                           system_clock::time_point expiry) {
  const auto at = now();
  const std::string addrs = nlohmann::json(p.Addrs).dump();
  (void)db_->tx([&](store::Conn& c) -> Result<void> {
    if (auto r = c.exec(
            "INSERT INTO peer_cache(peer_id, addrs, hits, last_seen, last_observed) VALUES (?, ?, 0, '', ?) "
            "ON CONFLICT(peer_id) DO UPDATE SET "
            "failures = CASE WHEN peer_cache.addrs <> excluded.addrs THEN 0 ELSE peer_cache.failures END, "
            "retry_after = CASE WHEN peer_cache.addrs <> excluded.addrs THEN '' ELSE peer_cache.retry_after END, "
            "addrs = excluded.addrs, last_observed = excluded.last_observed",
            p.ID, addrs, at);
        !r) {
      return r;
    }
    if (!root.empty()) {
      if (auto r = c.exec(
              "INSERT INTO collection_providers(root_cid, peer_id, learned_from, observed_at, expires_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT(root_cid, peer_id) DO UPDATE SET "
              "learned_from = excluded.learned_from, observed_at = excluded.observed_at, "
              "expires_at = excluded.expires_at",
              root, p.ID, origin, at, formatTime(expiry));
          !r) {
        return r;
      }
    }
    // Pruning that fails leaves the rows for the next time.
    (void)c.exec("DELETE FROM collection_providers WHERE coalesce(julianday(expires_at), 0) <= julianday(?)", at);
    (void)c.exec(
        "DELETE FROM collection_providers WHERE rowid NOT IN (SELECT rowid FROM collection_providers "
        "ORDER BY julianday(observed_at) DESC LIMIT 2048)");
    (void)c.exec(
        "DELETE FROM peer_cache WHERE peer_id NOT IN (SELECT peer_id FROM peer_cache "
        "ORDER BY julianday(last_observed) DESC, julianday(last_seen) DESC LIMIT 256)");
    return ok();
  });
}

// Nothing is recorded once the warmer's context has ended. A success bumps hits, stamps last_seen
// and connect_ms, and clears backoff. A failure for a peer not in the cache changes nothing.
void Engine::recordConnection(std::chrono::milliseconds elapsed, const Result<void>& outcome, const RoutedProvider& p) {
  if (warmer_->context().done()) return;
  if (outcome) {
    (void)db_->tx([&](store::Conn& c) {
      return c.exec(
          "UPDATE peer_cache SET hits = hits + 1, last_seen = ?, failures = 0, retry_after = '', connect_ms = ? "
          "WHERE peer_id = ?",
          now(), static_cast<std::int64_t>(elapsed.count()), p.ID);
    });
    return;
  }
  (void)db_->tx([&](store::Conn& c) -> Result<void> {
    std::int64_t f = 0;
    {
      auto st = c.prepare("SELECT failures FROM peer_cache WHERE peer_id = ?");
      if (!st) return fail(st.error());
      st->bind(p.ID);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      // A negative stored count is treated as zero, so the shift below stays in range.
      f = std::max<std::int64_t>(st->int64(0), 0);
    }
    // The backoff doubles per failure up to 2^5. With f=0 it is 30 s, with f=3 it is 240 s, and
    // from f=5 on it is 960 s.
    const auto pause = std::chrono::seconds(30) * (std::int64_t{1} << std::min<std::int64_t>(f, 5));
    return c.exec("UPDATE peer_cache SET retry_after = ?, failures = failures + 1 WHERE peer_id = ?",
                  formatTime(system_clock::now() + pause), p.ID);
  });
}

// Without a source, lists up to 256 cached peers by hits, then recency. With one, lists at most 8
// unexpired providers of its root, fewest failures first. Rows whose addresses fail to decode are
// skipped, so fewer rows may come back than the limit.
Result<std::vector<PeerRecord>> Engine::Peers(const Context& ctx, std::string_view sourceID) {
  std::string root;
  if (!sourceID.empty()) {
    auto r = sourceRootCID(ctx, sourceID);
    if (!r) return fail(r.error());
    root = *r;
  }
  auto c = db_->reader();
  auto st = root.empty()
                ? c->prepare(fmt::format("SELECT {}, '', '' FROM peer_cache p "
                                         "ORDER BY p.hits DESC, julianday(p.last_seen) DESC LIMIT 256",
                                         kPeerColumns))
                : c->prepare(fmt::format(
                      "SELECT {}, cp.expires_at, cp.learned_from FROM collection_providers cp "
                      "JOIN peer_cache p ON p.peer_id = cp.peer_id "
                      "WHERE cp.root_cid = ? AND julianday(cp.expires_at) > julianday(?) "
                      "ORDER BY p.failures ASC, p.hits DESC, p.connect_ms ASC LIMIT 8",
                      kPeerColumns));
  if (!st) return fail(st.error());
  // Binds the root CID and the current time, in that order, to the two placeholders.
  if (!root.empty()) st->bind(root, now());
  std::vector<PeerRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    bool okay = false;
    auto addrs = decodeAddrs(st->text(1), &okay);
    if (!okay) continue;
    out.push_back({.ID = st->text(0),
                   .Addrs = std::move(addrs),
                   .Connections = st->int64(2),
                   .LastConnected = st->text(3),
                   .Failures = st->int64(4),
                   .RetryAfter = st->text(5),
                   .ConnectMS = st->int64(6),
                   .ExpiresAt = st->text(7),
                   .LearnedFrom = st->text(8)});
  }
  return out;
}

// Accepts only an address ending in /p2p/<id> and passes it through the same normalisation as
// routed providers. Your own peer is refused. The peer is cached as user-learned for six hours
// before dialling, so it stays cached even when the connection fails.
Result<void> Engine::ConnectPeer(const Context& ctx, std::string_view address, std::string_view sourceID) {
  auto a = ref::Multiaddr::Parse(address);
  if (!a) return fail(kindf(ErrUnsupportedLink, "invalid peer address"));
  const auto peer = a->PeerID();
  if (peer.empty()) return fail(kindf(ErrUnsupportedLink, "a peer address must end with /p2p/<peer-id>"));
  // A single address of Never reach leaves nothing usable, so it is refused as invalid here.
  auto p = normalizeProvider({.Schema = {}, .ID = peer, .Addrs = {std::string(address)}, .Protocols = {}});
  if (!p) return fail(kindf(ErrUnsupportedLink, "{}", p.error().message()));
  std::string root;
  if (!sourceID.empty()) {
    auto r = sourceRootCID(ctx, sourceID);
    if (!r) return fail(r.error());
    root = *r;
  }
  if (p->ID == peerID(ctx)) return fail(kindf(ErrConflict, "this is this computer's own peer address"));
  cacheProvider(root, kLearnedUser, *p, system_clock::now() + std::chrono::hours(6));
  auto connected = warmer_->tryPeer(ctx, *p);
  if (!connected) return fail(connected.error());
  if (!*connected) return fail(Error("peer connection failed"));
  return ok();
}

// Looks only at the first 16 peers by hits. It redials those with at least one success in the last
// six hours that are not backing off. Tries run in parallel, and the method returns after all of
// them end.
void Engine::reconnectKnownPeers(const Context& ctx) {
  auto peers = Peers(ctx, "");
  if (!peers) return;
  const auto since = system_clock::now() - std::chrono::hours(6);
  WaitGroup tries;
  for (std::size_t i = 0; i < peers->size() && i < 16; ++i) {
    const auto& rec = (*peers)[i];
    if (rec.Connections < 1) continue;
    auto seen = parseTime(rec.LastConnected);
    if (!seen || *seen < since || !peerEligible(rec.ID)) continue;
    auto p = normalizeProvider({.Schema = {}, .ID = rec.ID, .Addrs = rec.Addrs, .Protocols = {}});
    if (!p) continue;
    // The context and the normalised provider are copied into each task, so nothing refers to the
    // loop's locals.
    tries.go([this, ctx, p = std::move(*p)] { (void)warmer_->tryPeer(ctx, p); });
  }
  tries.wait();
}

}  // namespace corvane::engine
