/*
 * Turns the agent's records into JSON and reads interpretations and logical works back. The
 * writers build ordered_json, so keys come out in the order each to_json sets them, and they leave
 * optional fields out when those are empty or zero. The readers accept any JSON value, take only
 * fields of the expected type and leave the rest at their defaults. A field that was left out
 * because it was empty therefore reads back as that same empty value.
 */
#include "semantic/types_json.h"

namespace corvane::semantic {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Keeps the given order; an empty vector becomes [] and is not left out.
ordered_json list(const std::vector<std::string>& items) {
  ordered_json j = ordered_json::array();
  for (const auto& s : items) j.push_back(s);
  return j;
}

// A missing key or a non-string value gives an empty string instead of throwing.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Non-string elements are dropped one by one, so ["USA", 3] reads as ["USA"], and a non-array
// value gives an empty vector.
std::vector<std::string> texts(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

void to_json(ordered_json& j, const Interpretation& in) {
  j = ordered_json{{"request", in.Request},
                   {"relationship", in.Relationship},
                   {"subject", in.Subject},
                   {"action", in.Action},
                   {"variant_policy", in.VariantPolicy},
                   {"preferred_regions", list(in.PreferRegions)},
                   {"prefer_latest_revision", in.PreferLatest}};
  // exclude_genres is written only when some genre is excluded, while defaults_applied is always
  // written, even as [].
  if (!in.ExcludeGenres.empty()) j["exclude_genres"] = list(in.ExcludeGenres);
  j["defaults_applied"] = list(in.Defaults);
}

void to_json(ordered_json& j, const Logical& l) {
  j = ordered_json{{"title", l.Title}};
  if (!l.Aliases.empty()) j["aliases"] = list(l.Aliases);
  j["platform"] = l.Platform;
  if (!l.Regions.empty()) j["regions"] = list(l.Regions);
  // Zero discs is left out, and logicalFromJSON turns the missing key back into 0.
  if (l.Discs != 0) j["discs"] = l.Discs;
  if (!l.Genre.empty()) j["genre"] = l.Genre;
  j["evidence"] = list(l.Evidence);
}

void to_json(ordered_json& j, const ResearchResult& r) {
  ordered_json items = ordered_json::array();
  for (const auto& l : r.Items) items.push_back(l);
  j = ordered_json{{"items", std::move(items)}, {"semantic_coverage", r.Coverage}, {"sources", list(r.Sources)}};
  if (!r.Notes.empty()) j["notes"] = list(r.Notes);
}

void to_json(ordered_json& j, const MatchReason& m) {
  j = ordered_json{{"category", m.Category}, {"title", m.Title}, {"platform", m.Platform}};
  if (!m.Region.empty()) j["region"] = m.Region;
  if (!m.Revision.empty()) j["revision"] = m.Revision;
  if (!m.Disc.empty()) j["disc"] = m.Disc;
  j["evidence"] = list(m.Evidence);
  if (!m.Conflicts.empty()) j["conflicts"] = list(m.Conflicts);
  j["why"] = m.Why;
}

void to_json(ordered_json& j, const ResolutionStats& s) {
  j = ordered_json{{"logical_items", s.LogicalItems},
                   {"resolved", s.Resolved},
                   {"ambiguous", s.Ambiguous},
                   {"incomplete_file_set", s.IncompleteFileSet},
                   {"index_incomplete", s.IndexIncomplete},
                   {"not_found_in_complete_scope", s.NotFoundInCompleteScope},
                   {"files_selected", s.FilesSelected},
                   {"files_needs_review", s.FilesNeedsReview}};
  // unstable_only appears only when it is positive; every other count is always written, zeros
  // included.
  if (s.UnstableOnly > 0) j["unstable_only"] = s.UnstableOnly;
}

Interpretation interpretationFromJSON(const json& j) {
  Interpretation in;
  // A non-object value, such as null or an array, gives an empty interpretation and not an error.
  if (!j.is_object()) return in;
  in.Request = text(j, "request");
  in.Relationship = text(j, "relationship");
  in.Subject = text(j, "subject");
  in.Action = text(j, "action");
  in.VariantPolicy = text(j, "variant_policy");
  in.PreferRegions = texts(j, "preferred_regions");
  // Only a real boolean is taken; the string "true" leaves PreferLatest false.
  if (auto it = j.find("prefer_latest_revision"); it != j.end() && it->is_boolean()) in.PreferLatest = it->get<bool>();
  in.ExcludeGenres = texts(j, "exclude_genres");
  in.Defaults = texts(j, "defaults_applied");
  return in;
}

Logical logicalFromJSON(const json& j) {
  Logical l;
  if (!j.is_object()) return l;
  l.Title = text(j, "title");
  l.Aliases = texts(j, "aliases");
  l.Platform = text(j, "platform");
  l.Regions = texts(j, "regions");
  // Only an integer is accepted, so 2.0 or "2" leave Discs at 0.
  if (auto it = j.find("discs"); it != j.end() && it->is_number_integer()) l.Discs = it->get<int>();
  l.Genre = text(j, "genre");
  l.Evidence = texts(j, "evidence");
  return l;
}

}  // namespace corvane::semantic
