/*
 * Turns the sharing results SharedDiscovery, SharedItem and CopyResult into ordered JSON objects,
 * so keys come out in the order they are set. Empty strings, absent optionals and empty lists are
 * left out instead of being written as empty values.
 */
#include <nlohmann/json.hpp>

#include "engine/share.h"

namespace corvane::engine {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const SharedDiscovery& d) {
  j = ordered_json{{"entities", d.entities},
                   {"directories_pending", d.directoriesPending},
                   {"submitted_to_node", d.submitted},
                   {"pending_submission", d.pending}};
  // last_error appears only when a row carried a walk or announcement error, so clients can test
  // for the key itself.
  if (!d.lastError.empty()) j["last_error"] = d.lastError;
}

void to_json(ordered_json& j, const SharedItem& s) {
  // Assigning a fresh object replaces whatever j held, and the four identifying keys always come
  // first in this order.
  j = ordered_json{{"shared_id", s.id}, {"identity", s.identity}, {"link", s.link}, {"cid", s.cid}};
  if (!s.path.empty()) j["path"] = s.path;
  j["label"] = s.label;
  // origin_path and entry_id are written only when the optional holds a value; readItem already
  // turns empty columns into absent values.
  if (s.origin) j["origin_path"] = *s.origin;
  if (s.entryID) j["entry_id"] = *s.entryID;
  j["provision_intended"] = s.provision;
  j["paused"] = s.paused;
  j["backing"] = s.backing;
  j["announced"] = s.announced;
  j["found_publicly"] = s.found;
  j["served_publicly"] = s.served;
  if (!s.problem.empty()) j["problem"] = s.problem;
  j["never_serve"] = s.blocked;
  if (!s.gatewayStatus.empty()) j["gateway_status"] = s.gatewayStatus;
  if (s.bytes) j["bytes"] = *s.bytes;
  if (s.files) j["files"] = *s.files;
  j["created_at"] = s.createdAt;
  j["state"] = s.state;
}

void to_json(ordered_json& j, const CopyResult& r) {
  j = ordered_json{{"link", r.link}};
  if (!r.cid.empty()) j["cid"] = r.cid;
  if (!r.sharedID.empty()) j["shared_id"] = r.sharedID;
  j["state"] = r.state;
  j["message"] = r.message;
  j["identified"] = r.identified;
  if (r.bytes) j["bytes"] = *r.bytes;
  if (r.files) j["files"] = *r.files;
  if (!r.excluded.empty()) j["excluded"] = r.excluded;
  if (!r.sensitive.empty()) j["sensitive_review"] = r.sensitive;
  j["elapsed_ms"] = r.elapsedMS;
  if (!r.hostError.empty()) j["host_error"] = r.hostError;
  // gate_enabled is only ever written as true; a false gate leaves the key out.
  if (r.gateEnabled) j["gate_enabled"] = true;
}

}  // namespace corvane::engine
