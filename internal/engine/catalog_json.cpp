#include "engine/catalog_json.h"

namespace corvane::engine {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const Coverage& c) {
  j = ordered_json{{"dirs_complete", c.DirsComplete}, {"dirs_pending", c.DirsPending}, {"dirs_error", c.DirsError},
                   {"entries_known", c.Entries},      {"files_known", c.Files},         {"state", c.State}};
}

void to_json(ordered_json& j, const SourceInfo& s) {
  j = ordered_json::object();
  j["source_id"] = s.ID;
  j["kind"] = s.Kind;
  j["input"] = s.Input;
  j["label"] = s.Label;
  j["description"] = s.Description;
  j["identity"] = s.Identity;
  j["state"] = s.State;
  if (s.RemovedAt) j["removed_at"] = *s.RemovedAt;
  if (s.ReplacedBy) j["replaced_by"] = *s.ReplacedBy;
  j["root_entry_id"] = s.RootID;
  j["coverage"] = s.Coverage;
  auto caps = ordered_json::object();
  for (const auto& [key, field] : source::kCapabilityKeys) caps[std::string(key)] = s.Caps.*field;
  j["capabilities"] = caps;
}

void to_json(ordered_json& j, const BulkOutcome& o) {
  j = ordered_json::object();
  j["line"] = o.Line;
  j["link"] = o.Link;
  if (!o.SourceID.empty()) j["source_id"] = o.SourceID;
  j["result"] = o.Result;
  if (!o.Message.empty()) j["message"] = o.Message;
}

void to_json(ordered_json& j, const BulkResult& r) {
  j = ordered_json{{"import_id", r.ImportID},
                   {"saved", r.Saved},
                   {"already_saved", r.Existing},
                   {"failed", r.Failed},
                   {"outcomes", ordered_json::array()}};
  for (const auto& o : r.Outcomes) j["outcomes"].push_back(o);
}

namespace {

// A byte count on the wire: a decimal string, null when unknown.
ordered_json bytes(std::optional<std::int64_t> n) {
  if (!n) return nullptr;
  return std::to_string(*n);
}

}  // namespace

void to_json(ordered_json& j, const Resident& r) {
  j = ordered_json{{"complete", r.Complete}, {"bytes_local", std::to_string(r.BytesLocal)}, {"integrity", r.Integrity}};
  if (!r.LocalPath.empty()) j["local_path"] = r.LocalPath;
}

void to_json(ordered_json& j, const Keep& k) {
  j = ordered_json{{"rule_id", k.RuleID}, {"origin", k.Origin}};
  if (!k.GoalID.empty()) j["goal_id"] = k.GoalID;
}

void to_json(ordered_json& j, const EntryView& v) {
  j = ordered_json::object();
  j["entry_id"] = v.ID;
  j["source_id"] = v.SourceID;
  j["snapshot_id"] = v.SnapshotID;
  j["parent_id"] = v.ParentID ? ordered_json(*v.ParentID) : ordered_json(nullptr);
  j["name"] = v.Name;
  j["projected_name"] = v.ProjectedName;
  j["original_path"] = v.Path;
  j["kind"] = v.Kind;
  j["logical_size_bytes"] = bytes(v.Size);
  j["entry_version"] = v.VersionID;
  j["expected_sha256"] = v.ExpectedSHA ? ordered_json(*v.ExpectedSHA) : ordered_json(nullptr);
  j["integrity_expectation"] = v.IntegrityKind;
  j["residency"] = v.Residency;
  j["retention_reasons"] = v.KeepReasons.empty() ? ordered_json(nullptr) : ordered_json(v.KeepReasons);
  j["projected_parent_root"] = v.ProjectedParentRoot;
  if (v.DirCoverage) j["dir_coverage"] = *v.DirCoverage;
  if (v.DirError) j["dir_error"] = *v.DirError;
}

void to_json(ordered_json& j, const SearchResult& r) {
  j = ordered_json{{"hits", ordered_json::array()}, {"coverage", r.Coverage}, {"limit", r.Limit},
                   {"truncated", r.Truncated}};
  for (const auto& h : r.Hits) j["hits"].push_back(h);
}

void to_json(ordered_json& j, const ManifestFile& f) {
  j = ordered_json{{"path", f.Path}, {"name", f.Name}};
  if (f.Size) j["size_bytes"] = std::to_string(*f.Size);
  if (!f.Digest.empty()) j["digest"] = f.Digest;
  j["local"] = f.Local;
}

void to_json(ordered_json& j, const ResolvedEntry& r) {
  j = ordered_json{{"entry", r.Entry}, {"content_addressed", r.ContentAddressed}};
}

void to_json(ordered_json& j, const ProjectionPage& p) {
  j = ordered_json{{"updated", ordered_json::array()}, {"deleted", ordered_json::array()}, {"next", p.Next},
                   {"more", p.More}};
  for (const auto& v : p.Updated) j["updated"].push_back(v);
  for (const auto& d : p.Deleted) j["deleted"].push_back(d);
}

void to_json(ordered_json& j, const SourceStatus& s) {
  j = ordered_json::object();
  j["source_id"] = s.ID;
  j["description"] = s.Description;
  j["label"] = s.Label;
  j["link"] = s.Link;
  j["kind"] = s.Kind;
  if (!s.Folder.empty()) j["folder_name"] = s.Folder;
  j["bytes_here"] = std::to_string(s.BytesHere);
  j["files_here"] = s.FilesHere;
  j["verifiable"] = s.Verifiable;
  j["sentence"] = s.Sentence;
  j["needs_attention"] = s.Attention;
  j["working"] = s.Working;
  if (!s.RetryDirID.empty()) j["retry_dir_id"] = s.RetryDirID;
}

void to_json(ordered_json& j, const Status& s) {
  j = ordered_json{{"sources", ordered_json::array()}, {"active_goals", s.ActiveGoals}, {"summary", s.Summary},
                   {"engine_ok", s.EngineOK}};
  for (const auto& src : s.Sources) j["sources"].push_back(src);
}

bool parseBulkResult(std::string_view text, BulkResult& out) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    BulkResult r;
    r.ImportID = j.value("import_id", "");
    r.Saved = j.value("saved", std::int64_t{0});
    r.Existing = j.value("already_saved", std::int64_t{0});
    r.Failed = j.value("failed", std::int64_t{0});
    if (auto it = j.find("outcomes"); it != j.end() && it->is_array()) {
      for (const auto& o : *it) {
        r.Outcomes.push_back(BulkOutcome{o.value("line", 0), o.value("link", ""), o.value("source_id", ""),
                                         o.value("result", ""), o.value("message", "")});
      }
    }
    out = std::move(r);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace corvane::engine
