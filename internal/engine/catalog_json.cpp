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
                   {"outcomes", r.Outcomes}};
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
