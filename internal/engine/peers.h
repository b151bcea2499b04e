// Peers that provide IPFS collections: provider records as routing answers
// them, the rules that turn one into the addresses this node may dial, and
// the record of a remembered peer shown to clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace corvane::engine {

// One provider as a router or the node's routing answers it.
struct RoutedProvider {
  std::string Schema;
  std::string ID;
  std::vector<std::string> Addrs;
  std::vector<std::string> Protocols;
};

// Where a provider was learned: a delegated router, the node's own
// routing, or the person.
inline constexpr std::string_view kLearnedRouter = "router";
inline constexpr std::string_view kLearnedKubo = "kubo";
inline constexpr std::string_view kLearnedUser = "user";

// A provider made fit to remember and dial: a known schema, a canonical
// peer ID, Bitswap among its protocols when it lists any, and at most 8
// addresses that each end with its own /p2p component, sorted. Addresses
// this node must not dial are left out: texts that are no multiaddress
// (unknown protocols), unspecified, multicast and documentation ranges, and
// anything narrower than the provider's widest reach (a provider reachable
// on public addresses is never dialled on its private or loopback ones, one
// on a private network never on loopback). A provider that named addresses
// but has none left fails; one that named none gets /p2p/<id> alone, for
// the node's own routing to resolve.
Result<RoutedProvider> normalizeProvider(const RoutedProvider& p);

// A remembered peer as clients see it.
struct PeerRecord {
  std::string ID;
  std::vector<std::string> Addrs;
  std::int64_t Connections = 0;
  std::string LastConnected;  // empty when never
  std::int64_t Failures = 0;
  std::string RetryAfter;     // empty when free
  std::int64_t ConnectMS = 0;
  std::string ExpiresAt;      // listing for a source only
  std::string LearnedFrom;    // listing for a source only
};
void to_json(nlohmann::ordered_json& j, const PeerRecord& p);  // NOLINT(readability-identifier-naming)

// How long a router's answer may be remembered, from its Cache-Control:
// 0 for no-store or no-cache, max-age (at most 6 hours), else 6 hours.
std::chrono::seconds providerTTL(std::string_view cacheControl);

// The router list as the engine accepts it: at most three, each an HTTP(S)
// base URL with a host and without credentials, query or fragment.
Result<void> checkProviderRouters(const std::vector<std::string>& routers);

}  // namespace corvane::engine
