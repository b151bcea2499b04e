// Preparation: enumerating attached sources into the catalogue, one page of
// one directory per unit of work.
#include <chrono>
#include <set>
#include <unordered_set>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/engine.h"
#include "source/driver.h"

namespace corvane::engine {

namespace {

// Transient origin failures are tried this many times before the directory
// is marked failed.
constexpr int kListAttempts = 3;
constexpr auto kPrepPoll = std::chrono::seconds(2);
constexpr std::string_view kLoopingFolder = "the folder lists one of the folders above it";

std::string coverageState(const Coverage& c) {
  if (c.DirsComplete == 0 && c.DirsPending > 0) return "not_prepared";
  if (c.DirsError == 0) return c.DirsPending == 0 ? "complete_for_scope" : "partially_prepared";
  return "source_errors";
}

std::string sourceStateFor(const std::string& coverageState) {
  if (coverageState == "source_errors") return "partial";
  if (coverageState == "complete_for_scope") return "prepared";
  return "preparing";
}

}  // namespace

Result<Coverage> Engine::coverage(const Context&, std::string_view sourceID) {
  Coverage cov;
  auto c = db_->lock();
  auto st = c->prepare("SELECT state, COUNT(*) FROM prep_frontier WHERE source_id = ? GROUP BY state");
  if (!st) return fail(st.error());
  st->bind(sourceID);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto state = st->text(0);
    auto n = st->int64(1);
    if (state == "complete") cov.DirsComplete += n;
    if (state == "pending" || state == "listing") cov.DirsPending += n;
    if (state == "error") cov.DirsError += n;
  }
  if (auto e = c->prepare("SELECT COUNT(*), COALESCE(SUM(kind = 'file'), 0) FROM entries WHERE source_id = ?")) {
    e->bind(sourceID);
    if (auto row = e->step(); row && *row) {
      cov.Entries = e->int64(0);
      cov.Files = e->int64(1);
    }
  }
  cov.State = coverageState(cov);
  return cov;
}

void Engine::refreshSourceState(const Context& ctx, std::string_view sourceID) {
  auto cov = coverage(ctx, sourceID);
  if (!cov) return;
  auto c = db_->lock();
  (void)c->exec("UPDATE sources SET state = ? WHERE id = ? AND state != 'detached' AND state != ?",
                sourceStateFor(cov->State), sourceID, sourceStateFor(cov->State));
}

void Engine::prepLoop(const Context& ctx) {
  while (!ctx.done()) {
    auto [did, err] = prepOne(ctx);
    if (err && !ctx.done()) log_->printf("prepare: {}", *err);
    if (ctx.done()) return;
    if (did) continue;
    if (prepWake_.wait(ctx, kPrepPoll) == Wake::Reason::canceled) return;
  }
}

Engine::WorkDone Engine::prepOne(const Context& ctx) {
  struct Claim {
    std::string entryID, sourceID, cursor;
    std::int64_t attempts = 0;
  } claim;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT entry_id, source_id, COALESCE(cursor, ''), attempts FROM prep_frontier "
                         "WHERE state = 'pending' ORDER BY updated_at LIMIT 1");
    if (!st) return {false, std::nullopt};
    auto row = st->step();
    if (!row || !*row) return {false, std::nullopt};
    claim = {st->text(0), st->text(1), st->text(2), st->int64(3)};
  }
  {
    auto c = db_->lock();
    auto r = c->exec("UPDATE prep_frontier SET state = 'listing', updated_at = ? WHERE entry_id = ? AND state = 'pending'",
                     now(), claim.entryID);
    if (!r) return {false, r.error()};
    if (c->changes() == 0) return {true, std::nullopt};  // another task took it
  }

  struct Dir {
    std::string kind, locator, path, snapshotID;
  } dir;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT s.kind, e.locator, e.path, e.snapshot_id FROM entries e "
                         "JOIN sources s ON s.id = e.source_id WHERE e.id = ?");
    if (!st) return {true, st.error()};
    st->bind(claim.entryID);
    auto row = st->step();
    if (!row) return {true, row.error()};
    if (!*row) return {true, errorf("prepare {}: directory entry missing", claim.entryID)};
    dir = {st->text(0), st->text(1), st->text(2), st->text(3)};
  }

  auto page = listDirectory(ctx, dir.kind, dir.locator, claim.cursor);
  if (!page && ctx.done()) {
    // Stopped (the engine closes): not an attempt of the folder's; it is
    // listed again as it was. A row detached meanwhile stays gone.
    auto c = db_->lock();
    (void)c->exec("UPDATE prep_frontier SET state = 'pending' WHERE entry_id = ? AND state = 'listing'",
                  claim.entryID);
    return {true, wrap(page.error(), "list {}", dir.path)};
  }
  // A next page that leads back to a page of this listing would be listed
  // for ever: it ends the listing with what the pages gave so far.
  const std::string thisPage = claim.cursor.empty() ? dir.locator : claim.cursor;
  std::optional<Error> loops;
  if (page) {
    std::lock_guard g(mu_);
    auto& listed = pagesListed_[claim.entryID];
    if (claim.cursor.empty()) listed.clear();
    listed.insert(thisPage);
    if (!page->NextCursor.empty() && listed.contains(page->NextCursor)) {
      loops = errorf("next page {} was listed before", quote(page->NextCursor));
      page->NextCursor.clear();
    }
    if (page->NextCursor.empty()) pagesListed_.erase(claim.entryID);
  }
  if (!page) {
    auto attempts = claim.attempts + 1;
    bool retry = attempts < kListAttempts && is(page.error(), source::ErrSourceUnavailable);
    if (!retry) {
      std::lock_guard g(mu_);
      pagesListed_.erase(claim.entryID);
    }
    {
      auto c = db_->lock();
      (void)c->exec("UPDATE prep_frontier SET state = ?, attempts = ?, last_error = ?, updated_at = ? WHERE entry_id = ?",
                    retry ? "pending" : "error", attempts, page.error().message(), now(), claim.entryID);
    }
    refreshSourceState(ctx, claim.sourceID);
    return {true, wrap(page.error(), "list {}", dir.path)};
  }

  if (dir.path.empty() && !page->Title.empty()) {
    auto c = db_->lock();
    (void)c->exec("UPDATE sources SET title = ? WHERE id = ? AND title != ?", page->Title, claim.sourceID,
                  page->Title);
  }

  bool dropped = false;
  auto stored = db_->tx([&](store::Conn& c) -> Result<void> {
    const auto at = now();
    // The source may have been detached (its rows deleted) while the page
    // was on the way: then nothing of the page is kept or queued.
    {
      auto st = c.prepare("SELECT 1 FROM prep_frontier WHERE entry_id = ? AND state = 'listing'");
      if (!st) return fail(st.error());
      st->bind(claim.entryID);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) {
        dropped = true;
        return ok();
      }
    }
    // Projected names already given in this folder: a new entry whose name
    // projects to one of them is told apart by a number.
    std::unordered_set<std::string> shown;
    {
      auto st = c.prepare("SELECT projected_name FROM entries WHERE parent_id = ?");
      if (!st) return fail(st.error());
      st->bind(claim.entryID);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        shown.insert(st->text(0));
      }
    }
    // A folder that lists one of the folders above it would be enumerated
    // forever, one level deeper each time; it is shown but not listed.
    std::set<std::string> above;
    {
      auto st = c.prepare("WITH RECURSIVE up(id, parent_id, locator) AS ("
                          "SELECT id, parent_id, locator FROM entries WHERE id = ? UNION ALL "
                          "SELECT e.id, e.parent_id, e.locator FROM entries e JOIN up ON e.id = up.parent_id) "
                          "SELECT locator FROM up");
      if (!st) return fail(st.error());
      st->bind(claim.entryID);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        above.insert(st->text(0));
      }
    }
    for (const auto& item : page->Items) {
      const auto id = newID("ent");
      const auto path = dir.path.empty() ? item.Name : dir.path + "/" + item.Name;
      std::optional<std::int64_t> size;
      std::optional<std::string> digest;
      if (!item.IsDir) {
        size = item.Size;
        if (!item.SHA256.empty()) digest = item.SHA256;
      }
      const auto base = projectName(item.Name);
      auto projected = base;
      for (int n = 2; shown.contains(projected); ++n) projected = numberedName(base, !item.IsDir, n);
      auto r = c.exec("INSERT OR IGNORE INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, "
                      "path, kind, size, locator, version_id, expected_sha256, norm_name) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      id, claim.sourceID, dir.snapshotID, claim.entryID, item.Name, projected, path,
                      item.IsDir ? "dir" : "file", size, item.Locator, item.IsDir ? std::string("dir") : item.Version,
                      digest, normalize(item.Name));
      if (!r) return r;
      const bool added = c.changes() == 1;
      if (added) shown.insert(projected);
      if (item.IsDir && added) {
        const bool loops = above.contains(item.Locator);
        if (auto f = c.exec("INSERT INTO prep_frontier(entry_id, source_id, state, cursor, attempts, last_error, "
                            "updated_at) VALUES (?, ?, ?, '', 0, ?, ?)",
                            id, claim.sourceID, loops ? "error" : "pending",
                            loops ? std::optional<std::string>(kLoopingFolder) : std::nullopt, at);
            !f) {
          return f;
        }
      }
    }
    if (!page->NextCursor.empty()) {
      return c.exec("UPDATE prep_frontier SET state = 'pending', cursor = ?, attempts = 0, updated_at = ? "
                    "WHERE entry_id = ?",
                    page->NextCursor, at, claim.entryID);
    }
    if (loops) {
      return c.exec("UPDATE prep_frontier SET state = 'error', cursor = NULL, last_error = ?, updated_at = ? "
                    "WHERE entry_id = ?",
                    loops->message(), at, claim.entryID);
    }
    return c.exec("UPDATE prep_frontier SET state = 'complete', cursor = NULL, updated_at = ? WHERE entry_id = ?", at,
                  claim.entryID);
  });
  if (!stored) return {true, stored.error()};
  if (dropped) {
    std::lock_guard g(mu_);
    pagesListed_.erase(claim.entryID);
    return {true, std::nullopt};
  }
  refreshSourceState(ctx, claim.sourceID);
  if (loops) return {true, wrap(*loops, "list {}", dir.path)};
  return {true, std::nullopt};
}

Result<source::Page> Engine::listDirectory(const Context& ctx, const std::string& kind, const std::string& locator,
                                           const std::string& cursor) {
  // IPFS folders are listed whole through the node's cached directory
  // listing once that subsystem exists; until then they go through their
  // driver like every other kind.
  auto it = drivers_.find(kind);
  if (it == drivers_.end()) return fail(errorf("no driver for source kind {}", quote(kind)));
  return it->second->ListPage(ctx, locator, cursor, 0);
}

Result<void> Engine::PrepareScope(const Context&, std::string_view entryID) {
  auto c = db_->lock();
  const auto at = now();
  constexpr std::string_view reset =
      "UPDATE prep_frontier SET state = 'pending', attempts = 0, last_error = NULL, updated_at = ? ";
  if (auto r = c->exec(std::string(reset) + "WHERE entry_id = ? AND state IN ('error', 'pending')", at, entryID); !r) {
    return r;
  }
  std::string sourceID, path;
  {
    auto st = c->prepare("SELECT source_id, path FROM entries WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind(entryID);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    sourceID = st->text(0);
    path = st->text(1);
  }
  Result<void> r;
  if (path.empty()) {
    r = c->exec(std::string(reset) + "WHERE source_id = ? AND state = 'error'", at, sourceID);
  } else {
    r = c->exec(std::string(reset) +
                    "WHERE state = 'error' AND entry_id IN "
                    "(SELECT id FROM entries WHERE source_id = ? AND path LIKE ? ESCAPE '\\')",
                at, sourceID, escapeLike(path) + "/%");
  }
  if (!r) return r;
  prepWake_.wake();
  return ok();
}

}  // namespace corvane::engine
