// Outside hosts and addresses the engine talks to. Each is a row of the
// settings table, read when the engine opens (a restart applies a change);
// an absent row means the public default below.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::store {
class Conn;
}

namespace corvane::engine {

struct Hosts {
  std::string productSite = "https://corvane.app";
  std::string internetArchiveBaseURL = "https://archive.org";
  std::vector<std::string> internetArchiveHosts = {"archive.org", "www.archive.org"};
  std::string ipfsGatewayHost = "ipfs.io";
  std::vector<std::string> publicGateways = {"https://ipfs.io", "https://dweb.link"};
  std::string delegatedRoutingDefault = "https://delegated-ipfs.dev/routing/v1";
  std::string wikipediaBaseURL = "https://en.wikipedia.org";
};

// The hosts with every settings row that is present applied.
Result<Hosts> loadHosts(store::Conn& c);

// Splits at commas, trims white space and drops empty pieces.
std::vector<std::string> splitList(std::string_view text);

}  // namespace corvane::engine
