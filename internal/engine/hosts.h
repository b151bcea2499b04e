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
  std::string product_site = "https://corvane.app";
  std::string internet_archive_base_url = "https://archive.org";
  std::vector<std::string> internet_archive_hosts = {"archive.org", "www.archive.org"};
  std::string ipfs_gateway_host = "ipfs.io";
  std::vector<std::string> public_gateways = {"https://ipfs.io", "https://dweb.link"};
  std::string delegated_routing_default = "https://delegated-ipfs.dev/routing/v1";
  std::string wikipedia_base_url = "https://en.wikipedia.org";
};

// The hosts with every settings row that is present applied.
Result<Hosts> loadHosts(store::Conn& c);

// Splits at commas, trims white space and drops empty pieces.
std::vector<std::string> splitList(std::string_view text);

}  // namespace corvane::engine
