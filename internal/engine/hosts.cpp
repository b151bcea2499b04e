/*
 * Reads host and URL settings from the settings table into a Hosts value. The two host-list
 * settings are comma-separated and split by splitList. A key missing from the table leaves its
 * field as default-constructed.
 */
#include "engine/hosts.h"

#include "store/db.h"

namespace corvane::engine {

// Splits on commas, trims ASCII whitespace and drops blank pieces: " a, ,b," gives ["a","b"].
// Because of the <= test, the piece after a trailing comma is still examined before start passes
// the end.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = text.substr(start, comma - start);
    auto first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos) {
      auto last = piece.find_last_not_of(" \t\r\n\v\f");
      out.emplace_back(piece.substr(first, last - first + 1));
    }
    start = comma + 1;
  }
  return out;
}

Result<Hosts> loadHosts(store::Conn& c) {
  Hosts h;
  auto st = c.prepare("SELECT key, value FROM settings WHERE key IN ('product_site', 'internet_archive_base_url', "
                      "'internet_archive_hosts', 'ipfs_gateway_host', 'public_gateways', "
                      "'delegated_routing_default', 'wikipedia_base_url')");
  if (!st) return fail(st.error());
  // A failed step aborts the whole load. The loop ends when step reports no more rows.
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto key = st->text(0);
    auto value = st->text(1);
    if (key == "product_site") h.productSite = value;
    if (key == "internet_archive_base_url") h.internetArchiveBaseURL = value;
    if (key == "internet_archive_hosts") h.internetArchiveHosts = splitList(value);
    if (key == "ipfs_gateway_host") h.ipfsGatewayHost = value;
    if (key == "public_gateways") h.publicGateways = splitList(value);
    if (key == "delegated_routing_default") h.delegatedRoutingDefault = value;
    if (key == "wikipedia_base_url") h.wikipediaBaseURL = value;
  }
  return h;
}

}  // namespace corvane::engine
