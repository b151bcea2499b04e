// Preparation: enumerating attached sources into the catalogue, one page of
// one directory per unit of work.
#include "engine/prepare.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/engine.h"
#include "engine/states.h"

namespace corvane::engine {

namespace {

// Transient origin failures are tried this many times before the directory
// is marked failed.
constexpr int kListAttempts = 3;
constexpr auto kPrepPoll = std::chrono::seconds(2);
// Rows of a page stored per transaction: a whole page of the usual drivers.
// Reads go through connections of their own and never wait for these;
// other writers wait for one part.
constexpr std::size_t kRowsPerPart = 1000;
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

// Reads the first column of every row of st into out.
Result<void> readTexts(store::Stmt& st, auto& out) {
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return ok();
    out.insert(st.text(0));
  }
}

}  // namespace

Result<Coverage> Preparation::coverage(store::Conn& c, std::string_view sourceID) {
  Coverage cov;
  auto st = c.prepare("SELECT dirs_complete, dirs_pending, dirs_error, entries, files FROM catalogue_counts "
                      "WHERE source_id = ?");
  if (!st) return fail(st.error());
  st->bind(sourceID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (*row) {
    cov.DirsComplete = st->int64(0);
    cov.DirsPending = st->int64(1);
    cov.DirsError = st->int64(2);
    cov.Entries = st->int64(3);
    cov.Files = st->int64(4);
  }
  cov.State = coverageState(cov);
  return cov;
}

void Preparation::refreshSourceState(store::Conn& c, std::string_view sourceID) {
  auto cov = coverage(c, sourceID);
  if (!cov) return;
  const auto state = sourceStateFor(cov->State);
  (void)c.exec("UPDATE sources SET state = ? WHERE id = ? AND state != 'detached' AND state != ?", state, sourceID,
               state);
}

void Preparation::loop(const Context& ctx) {
  while (!ctx.done()) {
    auto [did, err] = step(ctx);
    if (err && !ctx.done()) log_.printf("prepare: {}", *err);
    if (ctx.done()) return;
    if (did) continue;
    if (wake_.wait(ctx, kPrepPoll) == Wake::Reason::Canceled) return;
  }
}

std::optional<Error> Preparation::notePage(const std::string& entryID, const std::string& cursor,
                                           const std::string& locator, source::Page& page) {
  const std::string thisPage = cursor.empty() ? locator : cursor;
  std::optional<Error> loops;
  MutexLock g(mu_);
  auto& listed = pagesListed_[entryID];
  if (cursor.empty()) listed.clear();
  listed.insert(thisPage);
  if (!page.NextCursor.empty() && listed.contains(page.NextCursor)) {
    loops = errorf("next page {} was listed before", quote(page.NextCursor));
    page.NextCursor.clear();
  }
  if (page.NextCursor.empty()) pagesListed_.erase(entryID);
  return loops;
}

void Preparation::forgetListing(const std::string& entryID) {
  MutexLock g(mu_);
  pagesListed_.erase(entryID);
}

Preparation::WorkDone Preparation::step(const Context& ctx) {
  struct Claim {
    std::string entryID, sourceID, cursor;
    std::int64_t attempts = 0;
  } claim;
  struct Dir {
    std::string kind, locator, path, snapshotID;
  } dir;
  {
    auto c = db_.lock();
    // The pending folder that has waited longest, through the index on
    // (state, updated_at): no scan of the frontier, no sort.
    auto st = c->prepare("SELECT entry_id, source_id, COALESCE(cursor, ''), attempts FROM prep_frontier "
                         "INDEXED BY prep_frontier_next WHERE state = 'pending' ORDER BY updated_at LIMIT 1");
    if (!st) return {false, st.error()};
    auto row = st->step();
    if (!row || !*row) return {false, std::nullopt};
    claim = {st->text(0), st->text(1), st->text(2), st->int64(3)};
  }
  {
    auto c = db_.lock();
    auto r = c->exec("UPDATE prep_frontier SET state = 'listing', updated_at = ? WHERE entry_id = ? AND state = 'pending'",
                     now(), claim.entryID);
    if (!r) return {false, r.error()};
    if (c->changes() == 0) return {true, std::nullopt};  // another task took it
  }
  {
    auto c = db_.lock();
    auto st = c->prepare("SELECT s.kind, e.locator, e.path, e.snapshot_id FROM entries e "
                         "JOIN sources s ON s.id = e.source_id WHERE e.id = ?");
    if (!st) return {true, st.error()};
    st->bind(claim.entryID);
    auto row = st->step();
    if (!row) return {true, row.error()};
    if (!*row) return {true, errorf("prepare {}: directory entry missing", claim.entryID)};
    dir = {st->text(0), st->text(1), st->text(2), st->text(3)};
  }

  auto page = list(ctx, dir.kind, dir.locator, claim.cursor);
  if (!page && ctx.done()) {
    // Stopped (the engine closes): not an attempt of the folder's; it is
    // listed again as it was. A row detached meanwhile stays gone.
    auto c = db_.lock();
    (void)c->exec("UPDATE prep_frontier SET state = 'pending' WHERE entry_id = ? AND state = 'listing'",
                  claim.entryID);
    return {true, wrap(page.error(), "list {}", dir.path)};
  }
  if (!page) {
    auto attempts = claim.attempts + 1;
    bool retry = attempts < kListAttempts && is(page.error(), source::ErrSourceUnavailable);
    if (!retry) forgetListing(claim.entryID);
    (void)db_.tx([&](store::Conn& c) -> Result<void> {
      (void)c.exec("UPDATE prep_frontier SET state = ?, attempts = ?, last_error = ?, updated_at = ? WHERE entry_id = ?",
                   text(retry ? FrontierState::Pending : FrontierState::Error), attempts, page.error().message(), now(), claim.entryID);
      refreshSourceState(c, claim.sourceID);
      return ok();
    });
    return {true, wrap(page.error(), "list {}", dir.path)};
  }
  // A next page that leads back to a page of this listing would be listed
  // for ever: it ends the listing with what the pages gave so far.
  auto loops = notePage(claim.entryID, claim.cursor, dir.locator, *page);

  // Everything the page needs but the database is made before the
  // transaction, which then holds the connection only for the writes.
  struct Row {
    std::string id, path, base, norm;
    std::optional<std::int64_t> size;
    std::optional<std::string> digest;
  };
  std::vector<Row> rows;
  rows.reserve(page->Items.size());
  auto ids = newIDs("ent", page->Items.size());
  for (std::size_t i = 0; i < page->Items.size(); ++i) {
    const auto& item = page->Items[i];
    Row r{std::move(ids[i]), dir.path.empty() ? item.Name : dir.path + "/" + item.Name, projectName(item.Name),
          normalize(item.Name), std::nullopt, std::nullopt};
    if (!item.IsDir) {
      r.size = item.Size;
      if (!item.SHA256.empty()) r.digest = item.SHA256;
    }
    rows.push_back(std::move(r));
  }

  // The rows go in a part at a time, each part its own transaction, so that
  // other writers wait for one part, not for a page of any length.
  // A page cut short by a crash is listed again from its cursor, and the
  // rows already stored are kept as they are.
  bool dropped = false;
  std::unordered_set<std::string> shown;
  std::set<std::string> above;
  const auto at = now();
  Result<void> stored;
  for (std::size_t from = 0; !dropped && stored && (from == 0 || from < rows.size()); from += kRowsPerPart) {
    if (from > 0) db_.letWaitersIn();
    const std::size_t to = std::min(rows.size(), from + kRowsPerPart);
    stored = db_.tx([&](store::Conn& c) -> Result<void> {
      // The source may have been detached (its rows deleted) while the page
      // was on the way: then nothing more of the page is kept or queued.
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
      if (from == 0) {
        if (dir.path.empty() && !page->Title.empty()) {
          (void)c.exec("UPDATE sources SET title = ? WHERE id = ? AND title != ?", page->Title, claim.sourceID,
                       page->Title);
        }
        // Projected names already given in this folder: a new entry whose
        // name projects to one of them is told apart by a number. A folder
        // listed for the first time has none, which one probe of the parent
        // index tells without reading its rows. Only this task adds rows to
        // the folder, so the set stays right from part to part.
        auto any = c.prepare("SELECT 1 FROM entries WHERE parent_id = ? LIMIT 1");
        if (!any) return fail(any.error());
        any->bind(claim.entryID);
        auto row = any->step();
        if (!row) return fail(row.error());
        if (*row) {
          auto st = c.prepare("SELECT projected_name FROM entries WHERE parent_id = ?");
          if (!st) return fail(st.error());
          st->bind(claim.entryID);
          if (auto r = readTexts(*st, shown); !r) return r;
        }
        // A folder that lists one of the folders above it would be
        // enumerated forever, one level deeper each time; it is shown but
        // not listed.
        auto st = c.prepare("WITH RECURSIVE up(id, parent_id, locator) AS ("
                            "SELECT id, parent_id, locator FROM entries WHERE id = ? UNION ALL "
                            "SELECT e.id, e.parent_id, e.locator FROM entries e JOIN up ON e.id = up.parent_id) "
                            "SELECT locator FROM up");
        if (!st) return fail(st.error());
        st->bind(claim.entryID);
        if (auto r = readTexts(*st, above); !r) return r;
      }
      auto insert = c.prepare("INSERT OR IGNORE INTO entries(id, source_id, snapshot_id, parent_id, name, "
                              "projected_name, path, kind, size, locator, version_id, expected_sha256, norm_name) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!insert) return fail(insert.error());
      for (std::size_t i = from; i < to; ++i) {
        const auto& item = page->Items[i];
        const auto& r = rows[i];
        auto projected = r.base;
        for (int n = 2; shown.contains(projected); ++n) projected = numberedName(r.base, !item.IsDir, n);
        insert->reset();
        insert->bind(r.id, claim.sourceID, dir.snapshotID, claim.entryID, item.Name, projected, r.path,
                     item.IsDir ? "dir" : "file", r.size, item.Locator,
                     item.IsDir ? std::string_view("dir") : std::string_view(item.Version), r.digest, r.norm);
        if (auto ran = insert->run(); !ran) return ran;
        const bool added = c.changes() == 1;
        if (!added) continue;
        shown.insert(std::move(projected));
        if (!item.IsDir) continue;
        const bool loopsBack = above.contains(item.Locator);
        if (auto f = c.exec("INSERT INTO prep_frontier(entry_id, source_id, state, cursor, attempts, last_error, "
                            "updated_at) VALUES (?, ?, ?, '', 0, ?, ?)",
                            r.id, claim.sourceID, text(loopsBack ? FrontierState::Error : FrontierState::Pending),
                            loopsBack ? std::optional<std::string>(kLoopingFolder) : std::nullopt, at);
            !f) {
          return f;
        }
      }
      if (to < rows.size()) return ok();
      Result<void> next;
      if (!page->NextCursor.empty()) {
        next = c.exec("UPDATE prep_frontier SET state = 'pending', cursor = ?, attempts = 0, updated_at = ? "
                      "WHERE entry_id = ?",
                      page->NextCursor, at, claim.entryID);
      } else if (loops) {
        next = c.exec("UPDATE prep_frontier SET state = 'error', cursor = NULL, last_error = ?, updated_at = ? "
                      "WHERE entry_id = ?",
                      loops->message(), at, claim.entryID);
      } else {
        next = c.exec("UPDATE prep_frontier SET state = 'complete', cursor = NULL, updated_at = ? WHERE entry_id = ?",
                      at, claim.entryID);
      }
      if (!next) return next;
      refreshSourceState(c, claim.sourceID);
      return ok();
    });
  }
  if (!stored) return {true, stored.error()};
  if (dropped) {
    forgetListing(claim.entryID);
    return {true, std::nullopt};
  }
  if (loops) return {true, wrap(*loops, "list {}", dir.path)};
  return {true, std::nullopt};
}

Result<source::Page> Preparation::list(const Context& ctx, const std::string& kind, const std::string& locator,
                                       const std::string& cursor) {
  // IPFS folders are listed whole through the node's cached directory
  // listing; the cursor is not used.
  if (kind == "ipfs" && ipfsList_) return ipfsList_(ctx, locator);
  auto it = drivers_.find(kind);
  if (it == drivers_.end()) return fail(errorf("no driver for source kind {}", quote(kind)));
  return it->second->ListPage(ctx, locator, cursor, 0);
}

Result<void> Preparation::rescan(const Context&, std::string_view entryID) {
  auto c = db_.lock();
  const auto at = now();
  constexpr std::string_view kReset =
      "UPDATE prep_frontier SET state = 'pending', attempts = 0, last_error = NULL, updated_at = ? ";
  if (auto r = c->exec(std::string(kReset) + "WHERE entry_id = ? AND state IN ('error', 'pending')", at, entryID); !r) {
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
    r = c->exec(std::string(kReset) + "WHERE source_id = ? AND state = 'error'", at, sourceID);
  } else {
    r = c->exec(std::string(kReset) +
                    "WHERE state = 'error' AND entry_id IN "
                    "(SELECT id FROM entries WHERE source_id = ? AND path LIKE ? ESCAPE '\\')",
                at, sourceID, escapeLike(path) + "/%");
  }
  if (!r) return r;
  wake_.wake();
  return ok();
}

// ---- The Engine's side

Result<Coverage> Engine::coverage(const Context&, std::string_view sourceID) {
  auto c = db_->reader();
  return Preparation::coverage(*c, sourceID);
}

Engine::WorkDone Engine::prepOne(const Context& ctx) { return prep_->step(ctx); }

Result<void> Engine::PrepareScope(const Context& ctx, std::string_view entryID) { return prep_->rescan(ctx, entryID); }

}  // namespace corvane::engine
