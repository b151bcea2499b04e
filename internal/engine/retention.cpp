// Eviction and the storage ledger: which complete local files may be freed,
// freeing them on request, where the cache's bytes go, and recent goals.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "sizes/sizes.h"

namespace corvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultActivity = 50;

// Cleaned lexically, without a trailing separator.
fs::path cleaned(std::string_view p) {
  auto c = fs::path(p).lexically_normal();
  while (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  return c;
}

// A chunk file of the range cache: 64 hexadecimal digits.
bool chunkName(const std::string& name) {
  if (name.size() != 64) return false;
  for (unsigned char ch : name) {
    if (!std::isxdigit(ch)) return false;
  }
  return true;
}

}  // namespace

bool isUnder(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  auto rel = cleaned(path).lexically_relative(cleaned(folder));
  if (rel.empty()) return false;  // one absolute and one relative, or other roots
  return *rel.begin() != "..";
}

std::int64_t dirSize(const std::string& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (auto sum = sizes::Add(total, st.st_size)) total = *sum;
  }
  return total;
}

std::string Engine::objectsDir() const { return (fs::path(cacheDir_) / "objects").string(); }

bool Engine::transferInFlight(std::string_view entryID, std::string_view versionID) {
  const std::string key = std::string(entryID) + "|" + std::string(versionID);
  std::lock_guard g(mu_);
  return inflight_.contains(key);
}

// Chunks of the range cache live as files named by their digest in
// cache/ranges; clearing deletes those and leaves the rest (a fetch's
// partial- file finishes on its own).
void Engine::clearRangeCache() {
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(cacheDir_) / "ranges", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && chunkName(it->path().filename().string())) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

bool Engine::classifyEviction(const Context& ctx, EvictionItem& item) {
  auto e = Entry(ctx, item.EntryID);
  if (!e) return false;
  item.RetentionReasons = e->KeepReasons;
  if (item.VersionID != e->VersionID) {
    // A copy of a replaced version is also kept by rules that name it.
    auto c = db_->lock();
    if (auto st = c->prepare("SELECT id, origin, COALESCE(goal_id, '') FROM keep_rules "
                             "WHERE active = 1 AND entry_id = ? AND version_id = ? AND device_id = ?")) {
      st->bind(item.EntryID, item.VersionID, cfg_.DeviceID);
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        item.RetentionReasons.push_back(Keep{st->text(0), st->text(1), st->text(2)});
      }
    }
  }
  if (!item.RetentionReasons.empty()) {
    item.Reason = "kept";
  } else if (transferInFlight(item.EntryID, item.VersionID)) {
    item.Reason = "in_flight";
  } else {
    item.Reason = "eligible";
  }
  return true;
}

Result<EvictionPlan> Engine::PlanEviction(const Context& ctx) {
  std::vector<EvictionItem> rows;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT r.entry_id, r.version_id, e.path, r.bytes_local FROM residency r "
                         "JOIN entries e ON e.id = r.entry_id WHERE r.device_id = ? AND r.complete = 1 "
                         "ORDER BY e.path, r.entry_id, r.version_id");
    if (!st) return fail(st.error());
    st->bind(cfg_.DeviceID);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      EvictionItem item;
      item.EntryID = st->text(0);
      item.VersionID = st->text(1);
      item.OriginalPath = st->text(2);
      item.BytesLocal = st->int64(3);
      rows.push_back(std::move(item));
    }
  }
  EvictionPlan plan;
  for (auto& item : rows) {
    if (!classifyEviction(ctx, item)) continue;
    if (item.Reason != "eligible") {
      plan.Protected.push_back(std::move(item));
      continue;
    }
    auto sum = sizes::Add(plan.ReclaimBytes, item.BytesLocal);
    if (!sum) return fail(sum.error());
    plan.ReclaimBytes = *sum;
    plan.Eligible.push_back(std::move(item));
  }
  return plan;
}

Result<EvictionPlan> Engine::FreeUpSpace(const Context& ctx) {
  clearRangeCache();
  auto planned = PlanEviction(ctx);
  if (!planned) return planned;

  // Each file is judged again just before it goes: a keep goal admitted or a
  // transfer started since the plan was made protects it still.
  EvictionPlan done;
  done.Protected = std::move(planned->Protected);
  for (auto& item : planned->Eligible) {
    if (!classifyEviction(ctx, item)) continue;
    if (item.Reason != "eligible") {
      done.Protected.push_back(std::move(item));
      continue;
    }
    std::optional<std::string> localPath;
    std::string updatedAt;
    {
      auto c = db_->lock();
      auto st = c->prepare("SELECT local_path, updated_at FROM residency "
                           "WHERE entry_id = ? AND version_id = ? AND device_id = ? AND complete = 1");
      if (!st) continue;
      st->bind(item.EntryID, item.VersionID, cfg_.DeviceID);
      auto row = st->step();
      if (!row || !*row) continue;
      localPath = st->opt_text(0);
      updatedAt = st->text(1);
    }
    if (localPath) removeObject(*localPath);
    {
      // The row goes only as it was judged: a copy made again meanwhile
      // (its row rewritten) stays.
      auto c = db_->lock();
      (void)c->exec("DELETE FROM residency WHERE entry_id = ? AND version_id = ? AND device_id = ? "
                    "AND complete = 1 AND updated_at = ?",
                    item.EntryID, item.VersionID, cfg_.DeviceID, updatedAt);
    }
    event(ctx, "residency.evicted", item.EntryID,
          nlohmann::ordered_json{{"bytes", std::to_string(item.BytesLocal)}});
    if (auto sum = sizes::Add(done.ReclaimBytes, item.BytesLocal)) done.ReclaimBytes = *sum;
    done.Eligible.push_back(std::move(item));
  }
  return done;
}

// Deletes a file of the object store and the folders that held only it.
// Anything that is not inside cache/objects, by its name or by where its
// folder really is, stays.
void Engine::removeObject(const std::string& path) {
  const auto objects = objectsDir();
  if (!isUnder(path, objects) || cleaned(path) == cleaned(objects)) return;
  std::error_code ec;
  auto realObjects = fs::canonical(objects, ec);
  if (ec) return;
  auto file = cleaned(path);
  auto realParent = fs::canonical(file.parent_path(), ec);
  if (ec || !isUnder(realParent.string(), realObjects.string())) return;
  if (::unlink((realParent / file.filename()).c_str()) != 0) return;
  for (auto dir = realParent; dir != realObjects && isUnder(dir.string(), realObjects.string());
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;  // not empty: another file lives there
  }
}

Result<StorageLedger> Engine::Storage(const Context&) {
  StorageLedger s;
  {
    auto c = db_->lock();
    auto st = c->prepare(
        "SELECT COALESCE(SUM(r.bytes_local), 0) FROM residency r WHERE r.device_id = ? AND r.complete = 1 "
        "AND EXISTS (SELECT 1 FROM keep_rules k WHERE k.entry_id = r.entry_id AND k.version_id = r.version_id "
        "AND k.device_id = r.device_id AND k.active = 1)");
    if (!st) return fail(st.error());
    st->bind(cfg_.DeviceID);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) s.KeptBytes = st->int64(0);
  }
  const fs::path cache(cacheDir_);
  s.RangesBytes = dirSize((cache / "ranges").string());
  s.ObjectsBytes = dirSize((cache / "objects").string());
  s.StagingBytes = dirSize((cache / "staging").string());
  s.FreeBytes = cacheFree();
  return s;
}

Result<std::vector<ActivityItem>> Engine::Activity(const Context& ctx, int limit) {
  if (limit < 1) limit = kDefaultActivity;
  std::vector<ActivityItem> items;
  {
    auto c = db_->lock();
    // Time texts drop trailing zeros, so they are compared as times.
    auto st = c->prepare("SELECT id, created_at FROM goals ORDER BY julianday(created_at) DESC, rowid DESC LIMIT ?");
    if (!st) return fail(st.error());
    st->bind(limit);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      ActivityItem a;
      a.GoalID = st->text(0);
      a.CreatedAt = st->text(1);
      items.push_back(std::move(a));
    }
  }
  for (auto& a : items) {
    auto g = GoalStatus(ctx, a.GoalID);
    if (!g) continue;
    a.Intent = g->Intent;
    a.State = g->State;
    a.Summary = g->Summary;
  }
  return items;
}

}  // namespace corvane::engine
