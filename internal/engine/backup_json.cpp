/*
 * Turns a backup and an import's result into JSON with keys in a fixed order, and reads a parsed
 * JSON document back into a Backup. Writing goes through listOrNull and one small writer per
 * record kind. Reading goes through Fields, which pulls typed fields out of one object and keeps
 * only the first fault, named by its place. parseBackup checks the top level and the shapes of the
 * three lists first. It then reads sources, shared items and never-serve rows in that order, and
 * stops at the first bad element.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/backup.h"
#include "engine/errors.h"

namespace corvane::engine {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An empty list is written as null rather than [], which is why a fresh engine's export shows all
// three lists as null. Otherwise each item is written by one into its own object, in the vector's
// order.
template <class T>
ordered_json listOrNull(const std::vector<T>& items, void (*one)(ordered_json&, const T&)) {
  if (items.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& v : items) {
    ordered_json j;
    one(j, v);
    out.push_back(std::move(j));
  }
  return out;
}

void sourceJSON(ordered_json& j, const BackupSource& s) {
  // ordered_json keeps insertion order: link and description come first, title only when it is
  // non-empty, and added_at last.
  j = ordered_json{{"link", s.link}, {"description", s.description}};
  if (!s.title.empty()) j["title"] = s.title;
  j["added_at"] = s.addedAt;
}

void shareJSON(ordered_json& j, const BackupShare& s) {
  j = ordered_json{{"link", s.link}, {"cid", s.cid}, {"label", s.label}};
  // origin_path is left out, not written as null, when it is empty.
  if (!s.originPath.empty()) j["origin_path"] = s.originPath;
  j["shared_from_here"] = s.sharedFromHere;
  j["created_at"] = s.createdAt;
}

void neverServeJSON(ordered_json& j, const BackupNeverServe& n) {
  j = ordered_json{{"cid", n.cid}, {"label", n.label}, {"decided_at", n.decidedAt}};
}

// Reads the fields of one object of the document; the first wrong one is
// kept, named by its place ("shared[1].cid").
class Fields {
 public:
  // Keeps a reference to obj, so the JSON must outlive the Fields. where is put before every key
  // in a message: "sources[1]." with "link" gives "sources[1].link: …".
  Fields(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  const json* at(std::string_view key) const {
    auto it = obj_.find(key);
    // A JSON null counts as absent, so every reader below treats null like a missing key.
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }

  std::string text(std::string_view key) {
    const json* v = at(key);
    if (!v) return {};
    if (!v->is_string()) {
      refuse(key, "must be a string");
      return {};
    }
    return v->get<std::string>();
  }
  // A text that must be there.
  std::string required(std::string_view key) {
    auto s = text(key);
    // An empty string and an absent or null key both fail here. When text has already refused a
    // wrong type, that message stays.
    if (s.empty() && !error_) refuse(key, "must be a non-empty string");
    return s;
  }
  // A time, or nothing.
  std::string time(std::string_view key) {
    auto s = text(key);
    // Absent or empty is accepted; only a non-empty string that parseTime rejects is refused.
    if (!s.empty() && !parseTime(s)) refuse(key, "must be an RFC 3339 time");
    return s;
  }
  bool flag(std::string_view key) {
    const json* v = at(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      refuse(key, "must be true or false");
      return false;
    }
    return v->get<bool>();
  }
  // The list's elements, each an object; absent or null is empty.
  const json* list(std::string_view key) {
    const json* v = at(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      refuse(key, "must be a list");
      return nullptr;
    }
    // Every element is checked before any is read. A non-object at index 1 is reported as
    // "sources[1]: must be an object", with no dot, because the top-level Fields has an empty
    // place.
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_object()) {
        refuse(fmt::format("{}[{}]", key, i), "must be an object");
        return nullptr;
      }
    }
    return v;
  }
  void refuse(std::string_view key, std::string_view why) {
    // Only the first refusal is kept and later calls do nothing, so the message names the first
    // bad field in read order.
    if (!error_) error_ = invalidInput(fmt::format("{}{}: {}", where_, key, why));
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const json& obj_;
  std::string where_;
  std::optional<Error> error_;
};

}  // namespace

void to_json(ordered_json& j, const Backup& b) {
  // Key order is version, written_at and device_id, then the three lists.
  j = ordered_json{{"version", b.version},
                   {"written_at", b.writtenAt},
                   {"device_id", b.deviceID},
                   {"sources", listOrNull(b.sources, sourceJSON)},
                   {"shared", listOrNull(b.shared, shareJSON)},
                   {"never_serve", listOrNull(b.neverServe, neverServeJSON)}};
}

void to_json(ordered_json& j, const ImportResult& r) {
  j = ordered_json{{"sources_added", r.sourcesAdded},
                   {"sources_already_saved", r.sourcesAlreadySaved},
                   {"never_serve_restored", r.neverServeRestored},
                   {"failed", r.failed},
                   {"shared_restored", r.sharedRestored}};
}

Result<Backup> parseBackup(const json& doc) {
  if (!doc.is_object()) return fail(invalidInput("the state document must be a JSON object"));
  Backup b;
  Fields top(doc, "");
  // A version that is present but not an integer is refused; an absent or null one leaves
  // b.version as Backup sets it.
  if (const json* v = top.at("version"); v && !v->is_number_integer()) top.refuse("version", "must be an integer");
  if (const json* v = top.at("version"); v && v->is_number_integer()) b.version = v->get<std::int64_t>();
  // written_at and device_id are read as plain text: a wrong type is refused, but the value is not
  // parsed as a time.
  b.writtenAt = top.text("written_at");
  b.deviceID = top.text("device_id");
  const json* sources = top.list("sources");
  const json* shared = top.list("shared");
  const json* never = top.list("never_serve");
  // A shape error at the top level or in any list stops the parse before any element is read.
  if (top.error()) return fail(*top.error());

  std::optional<Error> err;
  // The !err test ends each loop after the first bad element and also skips the later lists, so a
  // fault in sources hides any fault in shared or never_serve.
  for (std::size_t i = 0; sources && i < sources->size() && !err; ++i) {
    Fields f((*sources)[i], fmt::format("sources[{}].", i));
    BackupSource s;
    s.link = f.required("link");
    s.description = f.text("description");
    s.title = f.text("title");
    s.addedAt = f.time("added_at");
    // The failing element is still pushed, but b is then discarded by the fail below.
    err = f.error();
    b.sources.push_back(std::move(s));
  }
  for (std::size_t i = 0; shared && i < shared->size() && !err; ++i) {
    Fields f((*shared)[i], fmt::format("shared[{}].", i));
    BackupShare s;
    s.link = f.required("link");
    s.cid = f.text("cid");
    s.label = f.text("label");
    s.originPath = f.text("origin_path");
    s.sharedFromHere = f.flag("shared_from_here");
    s.createdAt = f.time("created_at");
    err = f.error();
    b.shared.push_back(std::move(s));
  }
  for (std::size_t i = 0; never && i < never->size() && !err; ++i) {
    Fields f((*never)[i], fmt::format("never_serve[{}].", i));
    BackupNeverServe n;
    n.cid = f.text("cid");
    n.label = f.text("label");
    n.decidedAt = f.time("decided_at");
    err = f.error();
    b.neverServe.push_back(std::move(n));
  }
  if (err) return fail(*err);
  return b;
}

}  // namespace corvane::engine
