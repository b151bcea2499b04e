/*
 * Turns the retention records into ordered JSON, each to_json building an object whose keys keep a
 * fixed order, so dumps can be compared as exact strings. Every 64-bit byte count goes out as a
 * decimal string through wire. Lists of eviction items go through items, which reuses the
 * EvictionItem form for each element. VersionID and Staged are never written.
 */
#include "engine/retention_json.h"

#include "engine/acquire_json.h"
#include "engine/catalog_json.h"

namespace corvane::engine {

using nlohmann::ordered_json;

namespace {

// A byte count becomes its decimal text, e.g. 4096 gives "4096" and an unmeasured FreeBytes of -1
// gives "-1".
std::string wire(std::int64_t n) { return std::to_string(n); }

ordered_json items(const std::vector<EvictionItem>& list) {
  // Starting from an explicit array makes an empty list serialize as [] rather than null.
  ordered_json j = ordered_json::array();
  for (const auto& i : list) j.push_back(i);
  return j;
}

}  // namespace

void to_json(ordered_json& j, const EvictionItem& i) {
  j = ordered_json{{"entry_id", i.EntryID},
                   {"original_path", i.OriginalPath},
                   {"bytes_local", wire(i.BytesLocal)},
                   {"reason", i.Reason}};
  // retention_reasons appears only when Reason is exactly "kept", and then always as an array,
  // even an empty one; eligible and in_flight items carry no such key.
  if (i.Reason == "kept") {
    j["retention_reasons"] = ordered_json::array();
    for (const auto& k : i.RetentionReasons) j["retention_reasons"].push_back(k);
  }
}

void to_json(ordered_json& j, const EvictionPlan& p) {
  j = ordered_json{{"eligible", items(p.Eligible)},
                   {"protected", items(p.Protected)},
                   {"reclaim_bytes", wire(p.ReclaimBytes)}};
}

void to_json(ordered_json& j, const StorageLedger& s) {
  j = ordered_json{{"ranges_bytes", wire(s.RangesBytes)},
                   {"objects_bytes", wire(s.ObjectsBytes)},
                   {"staging_bytes", wire(s.StagingBytes)},
                   {"kept_bytes", wire(s.KeptBytes)},
                   {"free_bytes", wire(s.FreeBytes)}};
}

// Summary is written by the to_json found for GoalSummary, so it nests as an object.
void to_json(ordered_json& j, const ActivityItem& a) {
  j = ordered_json{{"goal_id", a.GoalID},
                   {"intent", a.Intent},
                   {"state", a.State},
                   {"summary", a.Summary},
                   {"created_at", a.CreatedAt}};
}

void to_json(ordered_json& j, const RetainedFile& f) {
  j = ordered_json{{"entry_id", f.EntryID},
                   {"source_id", f.SourceID},
                   {"source_description", f.SourceDescription},
                   {"original_path", f.OriginalPath},
                   {"bytes_local", wire(f.BytesLocal)},
                   {"kept", f.Kept},
                   {"local_path", f.LocalPath},
                   {"source_removed", f.SourceRemoved}};
}

}  // namespace corvane::engine
