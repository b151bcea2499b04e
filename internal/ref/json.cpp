/*
 * Writes References and Records as ordered JSON objects, so keys come out in the order they are
 * assigned, with optional fields left out when empty and a record's reference nested through the
 * Reference overload.
 */
#include "ref/json.h"

namespace corvane::ref {

void to_json(nlohmann::ordered_json& j, const Reference& r) {
  j = nlohmann::ordered_json::object();
  j["original"] = r.Original;
  j["kind"] = r.Kind;
  j["identity"] = r.Identity;
  if (!r.CID.empty()) j["cid"] = r.CID;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.Gateway.empty()) j["gateway"] = r.Gateway;
  // Written only when true, so false never appears.
  if (r.Scoped) j["scoped"] = true;
}

void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = nlohmann::ordered_json::object();
  j["line"] = r.Line;
  j["raw"] = r.Raw;
  if (r.Reference) j["reference"] = *r.Reference;
  j["description"] = r.Description;
  if (!r.Issue.empty()) j["issue"] = r.Issue;
  if (!r.Note.empty()) j["note"] = r.Note;
}

}  // namespace corvane::ref
