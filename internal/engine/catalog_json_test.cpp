// Entry lists are written as text without a JSON document in between; a
// client must not be able to tell: the bytes are the ones the document,
// dumped and escaped the way the API answers, would give, whatever the
// names hold.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/catalog_json.h"

namespace corvane::engine {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

// An entry as a document, field by field.
ordered_json document(const EntryView& v) {
  ordered_json keeps = nullptr;
  for (const auto& k : v.KeepReasons) {
    ordered_json kj = {{"rule_id", k.RuleID}, {"origin", k.Origin}};
    if (!k.GoalID.empty()) kj["goal_id"] = k.GoalID;
    keeps.push_back(kj);
  }
  ordered_json res = {{"complete", v.Residency.Complete},
                      {"bytes_local", std::to_string(v.Residency.BytesLocal)},
                      {"integrity", v.Residency.Integrity}};
  if (!v.Residency.LocalPath.empty()) res["local_path"] = v.Residency.LocalPath;
  ordered_json j = {{"entry_id", v.ID},
                    {"source_id", v.SourceID},
                    {"snapshot_id", v.SnapshotID},
                    {"parent_id", v.ParentID ? ordered_json(*v.ParentID) : ordered_json()},
                    {"name", v.Name},
                    {"projected_name", v.ProjectedName},
                    {"original_path", v.Path},
                    {"kind", v.Kind},
                    {"logical_size_bytes", v.Size ? ordered_json(std::to_string(*v.Size)) : ordered_json()},
                    {"entry_version", v.VersionID},
                    {"expected_sha256", v.ExpectedSHA ? ordered_json(*v.ExpectedSHA) : ordered_json()},
                    {"integrity_expectation", v.IntegrityKind},
                    {"residency", res},
                    {"retention_reasons", keeps},
                    {"projected_parent_root", v.ProjectedParentRoot}};
  if (v.DirCoverage) j["dir_coverage"] = *v.DirCoverage;
  if (v.DirError) j["dir_error"] = *v.DirError;
  return j;
}

// What the API sends for a document: compact, broken UTF-8 replaced, and
// < > & escaped.
std::string answered(const ordered_json& j) {
  std::string out;
  for (char c : j.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

EntryView entry(std::string name) {
  EntryView v;
  v.ID = "ent-1";
  v.SourceID = "src-1";
  v.SnapshotID = "snap-1";
  v.ParentID = "ent-0";
  v.Name = name;
  v.ProjectedName = name;
  v.Path = "dir/" + name;
  v.Kind = "file";
  v.Size = 16384;
  v.VersionID = "etag:\"abc\"";
  v.IntegrityKind = "source_version_only";
  v.Residency.Integrity = "none";
  return v;
}

TEST(EntryJSON, NamesOfEveryKindGiveTheDocumentsBytes) {
  const std::vector<std::string> names = {
      "plain.bin",
      "",
      "quote\"back\\slash/",
      "tab\tnl\nret\rbs\bff\fctl\x01\x1f del\x7f nul\0end"s,
      "<script>alert(1)</script>&amp;",
      "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae",  // é, two CJK, an emoji
      "\xff",                                                   // never UTF-8
      "a\xc3",                                                  // cut short at the end
      "\xe6\x97x<",                                             // cut short in the middle
      "\xc0\xaf",                                               // overlong "/"
      "\xed\xa0\x80",                                           // a surrogate
      "\xf4\x90\x80\x80",                                       // past U+10FFFF
      "\x80lone continuation &",
      std::string(10000, 'n'),
  };
  for (const auto& name : names) {
    auto v = entry(name);
    EXPECT_EQ(entriesJSON({v}), answered(ordered_json::array({document(v)})))
        << ordered_json(name).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

TEST(EntryJSON, OptionalFieldsPresentAndAbsent) {
  auto bare = entry("a");
  bare.ParentID.reset();
  bare.Size.reset();
  bare.ProjectedParentRoot = true;
  bare.Kind = "dir";
  auto full = entry("b");
  full.Size = 0;
  full.ExpectedSHA = std::string(64, 'f');
  full.IntegrityKind = "whole_file_digest";
  full.Residency = Resident{.Complete = true, .BytesLocal = 16384, .Integrity = "sha256", .LocalPath = "/data/cache/objects/x"};
  full.KeepReasons = {Keep{"keep-1", "manual", ""}, Keep{"keep-2", "keep_local", "goal-9"}};
  full.DirCoverage = "complete";
  full.DirError = "listing <x> failed & more";
  auto huge = entry("c");
  huge.Size = std::int64_t{1} << 50;
  std::vector<EntryView> all = {bare, full, huge};
  ordered_json docs = ordered_json::array();
  for (const auto& v : all) docs.push_back(document(v));
  EXPECT_EQ(entriesJSON(all), answered(docs));
  EXPECT_EQ(entriesJSON({}), "[]");
  // The document form, which other records embed, is the same entry.
  EXPECT_EQ(ordered_json(full), document(full));
  EXPECT_EQ(ordered_json(bare), document(bare));
}

}  // namespace
}  // namespace corvane::engine
