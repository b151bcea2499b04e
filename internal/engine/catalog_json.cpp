#include "engine/catalog_json.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace corvane::engine {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const Coverage& c) {
  // Entries and Files are written as entries_known and files_known.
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
  // Writes one key per row of source::kCapabilityKeys, each read through its member pointer, so
  // that table alone decides which capabilities appear and in what order.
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

// outcomes is always an array, [] when empty. Existing is written as already_saved.
void to_json(ordered_json& j, const BulkResult& r) {
  j = ordered_json{{"import_id", r.ImportID},
                   {"saved", r.Saved},
                   {"already_saved", r.Existing},
                   {"failed", r.Failed},
                   {"outcomes", ordered_json::array()}};
  for (const auto& o : r.Outcomes) j["outcomes"].push_back(o);
}

void to_json(ordered_json& j, const Resident& r) {
  // bytes_local is written as a decimal string, not a number.
  j = ordered_json{{"complete", r.Complete}, {"bytes_local", std::to_string(r.BytesLocal)}, {"integrity", r.Integrity}};
  if (!r.LocalPath.empty()) j["local_path"] = r.LocalPath;
}

void to_json(ordered_json& j, const Keep& k) {
  j = ordered_json{{"rule_id", k.RuleID}, {"origin", k.Origin}};
  if (!k.GoalID.empty()) j["goal_id"] = k.GoalID;
}

namespace {

// Appends s as a JSON string, byte for byte what ordered_json::dump (UTF-8
// kept, invalid bytes replaced) followed by the API's escaping of < > &
// writes. Names and paths are nearly always plain: those are copied whole.
void appendString(std::string& out, std::string_view s) {
  // Bytes of 0x80 and above count as plain, so valid UTF-8 without quotes, backslashes, control
  // bytes or < > & is copied unchanged.
  auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; };
  bool ascii = true, simple = true;
  for (unsigned char c : s) {
    ascii &= c < 0x80;
    simple &= plain(c);
  }
  out += '"';
  // validUTF8 runs only when some byte is not ASCII.
  if (!ascii && !validUTF8(s)) {
    // Broken UTF-8 is rare enough to leave to the library's own rules.
    auto text = ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    for (char c : std::string_view(text).substr(1, text.size() - 2)) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
      }
    }
  } else if (simple) {
    out += s;
  } else {
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
  }
  out += '"';
}

// "key": after a comma unless it opens its object.
void appendKey(std::string& out, std::string_view key) {
  // out must not be empty. Every value written before a key ends in a quote, a letter of true,
  // false or null, } or ], never {. So the last byte is { only right after an object opens.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void field(std::string& out, std::string_view key, std::string_view s) {
  appendKey(out, key);
  appendString(out, s);
}

// A string or null.
void optField(std::string& out, std::string_view key, const std::optional<std::string>& s) {
  appendKey(out, key);
  if (s) {
    appendString(out, *s);
  } else {
    out += "null";
  }
}

void field(std::string& out, std::string_view key, bool b) {
  appendKey(out, key);
  out += b ? "true" : "false";
}

}  // namespace

void appendEntryJSON(std::string& out, const EntryView& v) {
  out += '{';
  field(out, "entry_id", v.ID);
  field(out, "source_id", v.SourceID);
  field(out, "snapshot_id", v.SnapshotID);
  // parent_id and expected_sha256 are null when absent. logical_size_bytes is either null or a
  // decimal string.
  optField(out, "parent_id", v.ParentID);
  field(out, "name", v.Name);
  field(out, "projected_name", v.ProjectedName);
  field(out, "original_path", v.Path);
  field(out, "kind", v.Kind);
  optField(out, "logical_size_bytes", v.Size ? std::optional(std::to_string(*v.Size)) : std::nullopt);
  field(out, "entry_version", v.VersionID);
  optField(out, "expected_sha256", v.ExpectedSHA);
  field(out, "integrity_expectation", v.IntegrityKind);
  // residency is written inline with the same keys as to_json(Resident). complete follows the {
  // directly, so it gets no comma.
  appendKey(out, "residency");
  out += '{';
  field(out, "complete", v.Residency.Complete);
  field(out, "bytes_local", std::to_string(v.Residency.BytesLocal));
  field(out, "integrity", v.Residency.Integrity);
  if (!v.Residency.LocalPath.empty()) field(out, "local_path", v.Residency.LocalPath);
  out += '}';
  appendKey(out, "retention_reasons");
  // An empty list is written as null, not [].
  if (v.KeepReasons.empty()) {
    out += "null";
  } else {
    out += '[';
    for (const auto& k : v.KeepReasons) {
      // Adds a comma before every element except the first, whose preceding byte is the [.
      if (out.back() != '[') out += ',';
      out += '{';
      field(out, "rule_id", k.RuleID);
      field(out, "origin", k.Origin);
      if (!k.GoalID.empty()) field(out, "goal_id", k.GoalID);
      out += '}';
    }
    out += ']';
  }
  field(out, "projected_parent_root", v.ProjectedParentRoot);
  // dir_coverage and dir_error are left out, not written as null, when unset.
  if (v.DirCoverage) field(out, "dir_coverage", *v.DirCoverage);
  if (v.DirError) field(out, "dir_error", *v.DirError);
  out += '}';
}

std::string entriesJSON(const std::vector<EntryView>& views) {
  std::string out;
  // Reserves about 640 bytes per entry, plus the two brackets, up front.
  out.reserve(views.size() * 640 + 2);
  out += '[';
  for (const auto& v : views) {
    // Past the opening [, any content in out means an entry was already written, so a comma is
    // needed.
    if (out.size() > 1) out += ',';
    appendEntryJSON(out, v);
  }
  out += ']';
  return out;
}

void to_json(ordered_json& j, const EntryView& v) {
  std::string text;
  appendEntryJSON(text, v);
  // Parsing the hand-written text back keeps to_json and entriesJSON in step on fields, order and
  // escapes.
  j = ordered_json::parse(text);
}

void to_json(ordered_json& j, const SearchResult& r) {
  j = ordered_json{{"hits", ordered_json::array()}, {"coverage", r.Coverage}, {"limit", r.Limit},
                   {"truncated", r.Truncated}};
  for (const auto& h : r.Hits) j["hits"].push_back(h);
}

void to_json(ordered_json& j, const ManifestFile& f) {
  j = ordered_json{{"path", f.Path}, {"name", f.Name}};
  // size_bytes is left out when unknown, unlike an entry's logical_size_bytes, which is written as
  // null.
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
  // bytes_here is a decimal string, while files_here stays a number.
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
  // The non-throwing parse marks bad syntax as discarded; both that and a non-object return false.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    BulkResult r;
    // value() uses the default only for a missing key. A key present with another type, null
    // included, throws a type_error that is caught below.
    r.ImportID = j.value("import_id", "");
    r.Saved = j.value("saved", std::int64_t{0});
    r.Existing = j.value("already_saved", std::int64_t{0});
    r.Failed = j.value("failed", std::int64_t{0});
    // An absent outcomes, or one that is not a list, gives no outcomes. A non-object element makes
    // value() throw.
    if (auto it = j.find("outcomes"); it != j.end() && it->is_array()) {
      for (const auto& o : *it) {
        r.Outcomes.push_back(BulkOutcome{o.value("line", 0), o.value("link", ""), o.value("source_id", ""),
                                         o.value("result", ""), o.value("message", "")});
      }
    }
    // out changes only on success; any failure leaves it as the caller had it.
    out = std::move(r);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace corvane::engine
