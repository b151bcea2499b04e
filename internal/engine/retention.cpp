// Eviction and the storage ledger: which complete local files may be freed,
// freeing them on request, where the cache's bytes go, and recent goals.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/staging.h"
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

// Size of a regular file; 0 when there is none.
static std::int64_t fileBytes(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::string Engine::objectsDir() const { return (fs::path(cacheDir_) / "objects").string(); }

bool Engine::transferInFlight(std::string_view entryID, std::string_view versionID) {
  return transfers_->inFlight(entryID, versionID);
}

// Every chunk the range cache knows goes, in memory and on disk; a fetch
// in flight records its chunk when it ends.
void Engine::clearRangeCache() { rangeCache_->clear(); }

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
  // Staged bytes of downloads that stopped (failed, canceled, or whose goal
  // is gone) count too: they are freed like files unless a transfer in
  // flight or an active member will go on from them.
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT r.entry_id, r.version_id, e.path FROM residency r "
                         "JOIN entries e ON e.id = r.entry_id WHERE r.device_id = ? AND r.complete = 0 "
                         "ORDER BY e.path, r.entry_id, r.version_id");
    if (!st) return fail(st.error());
    st->bind(cfg_.DeviceID);
    std::vector<EvictionItem> staged;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      EvictionItem item;
      item.EntryID = st->text(0);
      item.VersionID = st->text(1);
      item.OriginalPath = st->text(2);
      item.Staged = true;
      staged.push_back(std::move(item));
    }
    for (auto& item : staged) {
      EntryView v;
      v.ID = item.EntryID;
      v.VersionID = item.VersionID;
      const auto path = transfers_->stagingPath(v);
      item.BytesLocal = fileBytes(path) + fileBytes(path + ".meta");
      if (item.BytesLocal == 0) continue;
      item.Reason = stagingNeeded(*c, item.EntryID, item.VersionID) ? "in_flight" : "eligible";
      rows.push_back(std::move(item));
    }
  }
  EvictionPlan plan;
  for (auto& item : rows) {
    if (item.Staged ? item.Reason.empty() : !classifyEviction(ctx, item)) continue;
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

  // Each file is judged again just before it goes, and judged, its row and
  // the file go in one transaction that holds the database: a keep goal is
  // admitted either before (and protects the file) or after (and finds it
  // gone), never in between; a transfer started since the plan protects it.
  EvictionPlan done;
  done.Protected = std::move(planned->Protected);
  for (auto& item : planned->Eligible) {
    auto batch = db_->batch();
    if (!batch) continue;
    const bool freed = item.Staged ? freeStaged(item) : freeObject(ctx, item);
    // Committed whatever the outcome: other work of this thread may have
    // joined the transaction.
    const bool committed = batch->commit().has_value();
    if (item.Reason != "eligible") {
      done.Protected.push_back(std::move(item));
      continue;
    }
    if (!freed || !committed) continue;
    event(ctx, "residency.evicted", item.EntryID,
          nlohmann::ordered_json{{"bytes", std::to_string(item.BytesLocal)}});
    if (auto sum = sizes::Add(done.ReclaimBytes, item.BytesLocal)) done.ReclaimBytes = *sum;
    done.Eligible.push_back(std::move(item));
  }
  // Downloads that failed for want of room may succeed now.
  transfers_->forgetRoomFailures();
  return done;
}

bool Engine::freeObject(const Context& ctx, EvictionItem& item) {
  if (!classifyEviction(ctx, item) || item.Reason != "eligible") return false;
  if (beforeEvict_) beforeEvict_(item.EntryID);
  auto c = db_->lock();
  std::optional<std::string> localPath;
  {
    auto st = c->prepare("SELECT local_path FROM residency "
                         "WHERE entry_id = ? AND version_id = ? AND device_id = ? AND complete = 1");
    if (!st) return false;
    st->bind(item.EntryID, item.VersionID, cfg_.DeviceID);
    auto row = st->step();
    if (!row || !*row) return false;
    localPath = st->optText(0);
  }
  // The row goes only while no active rule keeps its version.
  auto gone = c->exec("DELETE FROM residency WHERE entry_id = ? AND version_id = ? AND device_id = ? AND complete = 1 "
                      "AND NOT EXISTS (SELECT 1 FROM keep_rules k WHERE k.active = 1 AND k.entry_id = ? "
                      "AND k.version_id = ? AND k.device_id = ?)",
                      item.EntryID, item.VersionID, cfg_.DeviceID, item.EntryID, item.VersionID, cfg_.DeviceID);
  if (!gone) return false;
  if (c->changes() == 0) {
    (void)classifyEviction(ctx, item);
    if (item.Reason == "eligible") item.Reason = "kept";
    return false;
  }
  if (localPath) removeObject(*localPath);
  return true;
}

bool Engine::freeStaged(EvictionItem& item) {
  auto c = db_->lock();
  if (stagingNeeded(*c, item.EntryID, item.VersionID)) {
    item.Reason = "in_flight";
    return false;
  }
  EntryView v;
  v.ID = item.EntryID;
  v.VersionID = item.VersionID;
  const auto path = transfers_->stagingPath(v);
  item.BytesLocal = fileBytes(path) + fileBytes(path + ".meta");
  (void)::unlink(path.c_str());
  (void)::unlink((path + ".meta").c_str());
  return c->exec("DELETE FROM residency WHERE entry_id = ? AND version_id = ? AND device_id = ? AND complete = 0",
                 item.EntryID, item.VersionID, cfg_.DeviceID)
      .has_value();
}

bool Engine::stagingNeeded(store::Conn& c, const std::string& entryID, const std::string& versionID) {
  if (transferInFlight(entryID, versionID)) return true;
  auto st = c.prepare("SELECT 1 FROM goal_members WHERE entry_id = ? AND version_id = ? AND state IN " +
                      activeMemberStatesSQL() + " LIMIT 1");
  if (!st) return true;
  st->bind(entryID, versionID);
  auto row = st->step();
  return !row || *row;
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

Result<void> Engine::reconcileCache(const Context& ctx) {
  std::set<std::string> tracked;
  {
    auto c = db_->lock();
    auto paths = c->texts("SELECT local_path FROM residency WHERE device_id = ? AND complete = 1 "
                          "AND local_path IS NOT NULL",
                          cfg_.DeviceID);
    if (!paths) return fail(paths.error());
    tracked.insert(paths->begin(), paths->end());
  }
  std::vector<std::string> untracked;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(objectsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && !tracked.contains(it->path().string())) {
      untracked.push_back(it->path().string());
    }
  }
  for (const auto& path : untracked) {
    if (!adoptObject(ctx, path)) removeObject(path);
  }

  // Staged files are named "<entry>.<version hash>.partial", with ".meta"
  // beside: those of an entry that is gone or has moved to another version
  // can never be resumed.
  const auto staging = fs::path(cacheDir_) / "staging";
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A resume record a killed transfer was still writing: its finished
    // record, if any, is the one beside it.
    if (name.ends_with(std::string(".partial.meta") + staging::kMetaTempSuffix)) {
      stale.push_back(it->path());
      continue;
    }
    const bool meta = name.ends_with(".partial.meta");
    if (meta) name.resize(name.size() - 5);
    if (!name.ends_with(".partial")) continue;
    name.resize(name.size() - 8);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.find('%') != std::string::npos) continue;
    const auto id = name.substr(0, dot), hash = name.substr(dot + 1);
    auto e = Entry(ctx, id);
    if (e && hashShort(e->VersionID) == hash && (!meta || fs::exists(staging / (name + ".partial")))) continue;
    if (!e && !is(e.error(), ErrNotFound)) continue;
    stale.push_back(it->path());
  }
  for (const auto& p : stale) (void)::unlink(p.c_str());
  return ok();
}

// A whole, checked copy of its entry's current version at the entry's
// object path is recorded as complete, as the transfer that made it would
// have done.
bool Engine::adoptObject(const Context& ctx, const std::string& path) {
  const auto rel = fs::path(path).lexically_relative(objectsDir());
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  if (parts.size() != 3 || parts[0].find('%') != std::string::npos) return false;
  auto e = Entry(ctx, parts[0]);
  if (!e || e->Kind != "file" || e->Residency.Complete || transfers_->objectPath(*e) != path) return false;
  const auto size = fileBytes(path);
  if (!e->Size || *e->Size != size) return false;
  std::string kind;
  {
    auto c = db_->lock();
    auto src = originRow(*c, e->ID, e->VersionID);
    if (!src) return false;
    kind = src->kind;
  }
  std::string level = kind == "ipfs" ? "content_addressed_graph" : "source_version_validated";
  if (e->ExpectedSHA && !e->ExpectedSHA->empty()) {
    const auto expected = parseExpectedDigest(*e->ExpectedSHA);
    auto digest = fileDigest(path, expected.Algorithm);
    if (!digest) return false;
    std::string want = expected.Hex;
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (*digest != want) return false;
    level = expected.Algorithm == "sha256" ? "whole_file_verified" : "whole_file_verified_" + expected.Algorithm;
  }
  if (!transfers_->setResidency(true, size, level, path, *e)) return false;
  const auto staged = transfers_->stagingPath(*e);
  (void)::unlink(staged.c_str());
  (void)::unlink((staged + ".meta").c_str());
  event(ctx, "residency.complete", e->ID,
        nlohmann::ordered_json{{"bytes", std::to_string(size)}, {"integrity", level}});
  return true;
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
  rangeCache_->flush();  // chunks just read count once their files are written
  s.RangesBytes = dirSize(rangeCache_->dir());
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
