// Shared discovery: every folder and file inside a served item becomes
// findable. One background loop records each eligible item's root, walks
// its folders through the node one per cycle, records their children, and
// hands the content IDs to the node in batches for announcement, retrying
// with back-off what the node did not acknowledge and announcing again
// every 6 hours.
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/serving.h"
#include "source/ipfs.h"

namespace corvane::engine {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// The condition on shared_items (as s) for an item whose contents are
// announced.
constexpr std::string_view kEligible =
    "s.provision = 1 AND s.paused = 0 AND s.backing IN ('owned', 'pinned', 'referenced') "
    "AND s.integrity_problem = '' AND s.cid NOT IN (SELECT cid FROM never_serve)";

// Children of one directory listing are recorded in transactions of at most this many, with
// eligibility rechecked before each. For example, 600 children take three transactions of 256, 256
// and 88.
constexpr std::size_t kChildrenPerTransaction = 256;
// This is the minimum gap between two seeding passes; a wake-up clears the timer so the next cycle
// seeds at once.
constexpr auto kSeedSpacing = 5s;
// Once the node acknowledges a CID, its next announcement is scheduled this far ahead.
constexpr auto kAnnounceAgain = 6h;

// Joins head, the eligibility condition and tail. head must end where a boolean condition can
// follow (after WHERE or AND), and tail must be text that may follow a condition.
std::string eligibleSQL(std::string_view head, std::string_view tail = {}) {
  return std::string(head) + std::string(kEligible) + std::string(tail);
}

}  // namespace

// Runs until ctx is done. When sharing is allowed, each cycle seeds, walks one directory and
// submits one announcement batch. It then sleeps discoveryBusy if the walk or submission did work,
// else discoveryIdle. While sharing is off it only sleeps the idle pause.
void Engine::sharedDiscoveryLoop(const Context& ctx) {
  // Time of the last successful seeding; empty means seeding runs on the next cycle.
  std::optional<Clock::time_point> seeded;
  while (!ctx.done()) {
    Clock::duration pause = cfg_.discoveryIdle;
    if (sharingAllowed(ctx)) {
      if (!seeded || Clock::now() - *seeded >= kSeedSpacing) {
        // A failed seed leaves seeded unchanged, so it is tried again on a later cycle.
        if (auto r = seedSharedDiscovery(ctx); r) seeded = Clock::now();
      }
      auto [walked, walkErr] = walkSharedDirectory(ctx);
      // A walk error is logged unless the loop is stopping, and it counts as no work, so the next
      // pause is the idle one.
      if (!walkErr) {
        if (!ctx.done()) logger().printf("shared directory discovery: {}", walkErr.error());
        walked = false;
      }
      auto [submitted, submitErr] = submitSharedProviders(ctx);
      bool work = walked;
      // A failed submission keeps work at what the walk reported; only a successful one adds its
      // own result.
      if (!submitErr) {
        if (!ctx.done()) logger().printf("shared provider discovery: {}", submitErr.error());
      } else {
        work = walked || submitted;
      }
      if (work) pause = cfg_.discoveryBusy;
    }
    // Woken resets seeded so the next cycle seeds regardless of kSeedSpacing; Canceled ends the
    // loop.
    switch (shareWake_.wait(ctx, pause)) {
      case Wake::Reason::Woken:
        seeded.reset();
        break;
      case Wake::Reason::Canceled:
        return;
      case Wake::Reason::Timeout:
        break;
    }
  }
}

// Copies every eligible item with a non-empty CID into shared_cids as its root and queues that CID
// in cid_announcements. A root is a file only when the item has no path and its entry is a file,
// and files go in already walked, so only folders are listed later. INSERT OR IGNORE makes
// repeated seeding leave existing rows, their walk state and their schedule untouched.
Result<void> Engine::seedSharedDiscovery(const Context& ctx) {
  (void)ctx;
  struct Root {
    std::string id, cid, kind;
  };
  std::vector<Root> roots;
  {
    // Rows are collected under a plain lock that is released before the write transaction begins.
    auto c = db_->lock();
    auto st = c->prepare(eligibleSQL(
        "SELECT s.id, s.cid, CASE WHEN s.path = '' AND EXISTS (SELECT 1 FROM entries e WHERE e.id = s.entry_id "
        "AND e.kind = 'file') THEN 'file' ELSE 'dir' END FROM shared_items s WHERE s.cid != '' AND "));
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      roots.push_back({st->text(0), st->text(1), st->text(2)});
    }
  }
  return db_->tx([&](store::Conn& c) -> Result<void> {
    for (const auto& r : roots) {
      // A root whose CID normalizes to empty is skipped rather than failing the whole pass.
      const auto cid = normalizeCID(r.cid);
      if (cid.empty()) continue;
      if (auto e = c.exec("INSERT OR IGNORE INTO shared_cids(share_id, cid, kind, walked) VALUES (?, ?, ?, ?)", r.id,
                          cid, r.kind, r.kind == "file" ? 1 : 0);
          !e) {
        return e;
      }
      if (auto e = c.exec("INSERT OR IGNORE INTO cid_announcements(cid) VALUES (?)", cid); !e) return e;
    }
    return ok();
  });
}

// Whether the item is still eligible and cid may still be announced.
static bool discoveryAllowed(store::DB& db, const std::string& shareID, const std::string& cid) {
  auto c = db.lock();
  // Besides the item's own eligibility, this particular cid, which may be a child rather than the
  // item's root, must not be in never_serve.
  auto r = c->texts(eligibleSQL("SELECT s.id FROM shared_items s WHERE s.id = ? AND ",
                        " AND ? NOT IN (SELECT cid FROM never_serve)"),
                    shareID, cid);
  return r && !r->empty();
}

// Walks at most one due, unwalked directory per call and returns whether the node was asked, plus
// any error. On a listing failure the row's next walk is pushed back by backOff of its attempt
// count, and the error is stored. On success all children are recorded, and the row is marked
// walked with attempts reset.
std::pair<bool, Result<void>> Engine::walkSharedDirectory(const Context& ctx) {
  if (!sharingAllowed(ctx)) return {false, ok()};
  std::string shareID, cid;
  std::int64_t attempts = 0;
  {
    auto c = db_->lock();
    // The most overdue directory comes first, and rowid breaks ties so the order is stable.
    auto st = c->prepare(eligibleSQL(
        "SELECT sc.share_id, sc.cid, sc.walk_attempts FROM shared_cids sc JOIN shared_items s ON s.id = sc.share_id "
        "WHERE sc.kind = 'dir' AND sc.walked = 0 AND sc.next_walk <= ? "
        "AND sc.cid NOT IN (SELECT cid FROM never_serve) AND ",
        " ORDER BY sc.next_walk, sc.rowid LIMIT 1"));
    if (!st) return {false, fail(st.error())};
    st->bind(scheduleStamp(serveNow()));
    auto row = st->step();
    if (!row) return {false, fail(row.error())};
    // With no due directory, nothing is done and no error is returned, so the loop pauses at the
    // idle interval.
    if (!*row) return {false, ok()};
    shareID = st->text(0);
    cid = st->text(1);
    attempts = st->int64(2);
  }
  // Eligibility is rechecked around each slow step, because the item may be paused, blocked or
  // removed while the node answers.
  auto allowed = [&] { return sharingAllowed(ctx) && discoveryAllowed(*db_, shareID, cid); };
  verifyReferences(ctx, shareID);
  if (!allowed()) return {false, ok()};
  auto page = ipfs_->listIPFSDirectory(ctx, source::IPFSLocator(cid));
  if (!page) {
    // A listing cut short by cancellation returns the context error and leaves the row's schedule
    // and attempt count unchanged.
    if (ctx.done()) return {true, fail(*ctx.err())};
    (void)db_->lock()->exec(
        "UPDATE shared_cids SET next_walk = ?, walk_attempts = walk_attempts + 1, last_error = ? "
        "WHERE share_id = ? AND cid = ?",
        scheduleStamp(serveNow() + backOff(attempts)), page.error().message(), shareID, cid);
    // The node was asked, so this counts as work even though it failed.
    return {true, fail(page.error())};
  }
  if (!allowed()) return {false, ok()};
  std::span<const source::Item> items(page->Items);
  // If eligibility is lost midway, batches already recorded stay and the directory is not marked
  // walked. The call then returns ok, or the context error when stopping.
  for (std::size_t at = 0; at < items.size(); at += kChildrenPerTransaction) {
    if (!allowed()) {
      if (auto e = ctx.err()) return {true, fail(*e)};
      return {true, ok()};
    }
    if (auto r = recordSharedChildren(shareID, items.subspan(at, std::min(kChildrenPerTransaction, items.size() - at)));
        !r) {
      return {true, r};
    }
  }
  // The row is marked walked only after every batch succeeded. A failed batch leaves walked = 0,
  // so the listing is redone later, and INSERT OR IGNORE absorbs children already recorded.
  return {true, db_->lock()->exec(
                    "UPDATE shared_cids SET walked = 1, last_error = '', walk_attempts = 0 WHERE share_id = ? AND cid = ?",
                    shareID, cid)};
}

// Records each child under shareID in one transaction and queues its CID for announcement; folders
// start unwalked and files start walked. A child whose locator yields no valid CID fails the whole
// batch.
Result<void> Engine::recordSharedChildren(const std::string& shareID, std::span<const source::Item> children) {
  return db_->tx([&](store::Conn& c) -> Result<void> {
    for (const auto& child : children) {
      auto text = source::IPFSLocatorCID(child.Locator);
      const auto cid = text ? normalizeCID(*text) : std::string();
      if (cid.empty()) return fail(Error("invalid shared child identity"));
      if (auto e = c.exec("INSERT OR IGNORE INTO shared_cids(share_id, cid, kind, walked) VALUES (?, ?, ?, ?)",
                          shareID, cid, child.IsDir ? "dir" : "file", child.IsDir ? 0 : 1);
          !e) {
        return e;
      }
      if (auto e = c.exec("INSERT OR IGNORE INTO cid_announcements(cid) VALUES (?)", cid); !e) return e;
    }
    return ok();
  });
}

// Takes up to 32 due CIDs that belong to at least one eligible item. A CID is kept only if one of
// its items still passes the recheck after verifyReferences. The node gets 30 seconds.
// Acknowledged CIDs are rescheduled kAnnounceAgain ahead with attempts reset, and the others get
// back-off and an error text.
std::pair<bool, Result<void>> Engine::submitSharedProviders(const Context& ctx) {
  if (!sharingAllowed(ctx)) return {false, ok()};
  struct Due {
    std::string cid;
    std::int64_t attempts = 0;
  };
  std::vector<Due> due;
  {
    auto c = db_->lock();
    auto st = c->prepare(eligibleSQL(
        "SELECT a.cid, a.attempts FROM cid_announcements a WHERE a.next_attempt <= ? "
        "AND a.cid NOT IN (SELECT cid FROM never_serve) AND EXISTS (SELECT 1 FROM shared_cids sc "
        "JOIN shared_items s ON s.id = sc.share_id WHERE sc.cid = a.cid AND ",
        ") ORDER BY a.next_attempt, a.rowid LIMIT 32"));
    if (!st) return {false, fail(st.error())};
    st->bind(scheduleStamp(serveNow()));
    for (;;) {
      auto row = st->step();
      if (!row) return {false, fail(row.error())};
      if (!*row) break;
      due.push_back({st->text(0), st->int64(1)});
    }
  }
  std::vector<std::string> batch;
  // Attempt count per CID, used for the back-off of CIDs the node does not acknowledge.
  std::map<std::string, std::int64_t> attemptsOf;
  for (const auto& d : due) {
    std::vector<std::string> items;
    {
      auto c = db_->lock();
      auto r = c->texts(eligibleSQL("SELECT DISTINCT s.id FROM shared_cids sc JOIN shared_items s ON s.id = sc.share_id "
                            "WHERE sc.cid = ? AND "),
                        d.cid);
      if (r) items = std::move(*r);
    }
    for (const auto& id : items) {
      verifyReferences(ctx, id);
      if (sharingAllowed(ctx) && discoveryAllowed(*db_, id, d.cid)) {
        batch.push_back(d.cid);
        attemptsOf[d.cid] = d.attempts;
        // One eligible item is enough, so each CID enters the batch once.
        break;
      }
    }
  }
  // If nothing passed, the node is not called, and a stop shows up as the context error.
  if (batch.empty()) {
    if (auto e = ctx.err()) return {false, fail(*e)};
    return {false, ok()};
  }
  // The timeout is derived from ctx, so stopping the loop also ends the node call.
  auto [once, stop] = withTimeout(ctx, 30s);
  auto [acked, err] = importer().QueueProviders(once, batch);
  stop();
  // Cancellation of the loop's own context returns before anything is recorded, so the whole batch
  // stays due unchanged.
  if (auto e = ctx.err()) return {true, fail(*e)};
  const std::set<std::string> ackedSet(acked.begin(), acked.end());
  const auto at = serveNow();
  // Without a node error, unacknowledged CIDs get a fixed message; otherwise the node's error text
  // is stored for each.
  const std::string why = err ? "node did not acknowledge this provider record" : err.error().message();
  // The batch's updates are applied in one transaction; if an update fails, its error is returned
  // and no event is recorded.
  auto w = db_->tx([&](store::Conn& c) -> Result<void> {
    for (const auto& cid : batch) {
      corvane::Status r;
      if (ackedSet.count(cid)) {
        r = c.exec(
            "UPDATE cid_announcements SET submitted_at = ?, next_attempt = ?, attempts = 0, last_error = '' "
            "WHERE cid = ?",
            scheduleStamp(at), scheduleStamp(at + kAnnounceAgain), cid);
      } else {
        r = c.exec(
            "UPDATE cid_announcements SET last_error = ?, next_attempt = ?, attempts = attempts + 1 WHERE cid = ?",
            why, scheduleStamp(at + backOff(attemptsOf[cid])), cid);
      }
      if (!r) return r;
    }
    return ok();
  });
  if (!w) return {true, w};
  event(ctx, "share.discovery_submitted", "node",
        ordered_json{{"submitted", ackedSet.size()}, {"pending_retry", batch.size() - ackedSet.size()}});
  // The node error, if any, is returned after the results are stored, so the loop logs it while
  // the acknowledged CIDs keep their new schedule.
  return {true, err};
}

// Counts an item's shared_cids rows. entities counts every row, directoriesPending the unwalked
// ones, and submitted those with a submission time. pending counts rows never submitted, rows with
// an announcement error, or rows whose next attempt is already due. For example, one row submitted
// and scheduled ahead, one never submitted and one submitted with an error give submitted 2 and
// pending 2.
Result<SharedDiscovery> Engine::SharedDiscoveryStatus(const Context& ctx, std::string_view id) {
  (void)ctx;
  SharedDiscovery d;
  auto c = db_->lock();
  auto exists = c->texts("SELECT id FROM shared_items WHERE id = ?", id);
  if (!exists) return fail(exists.error());
  // An unknown id fails with ErrNotFound; a known item with no rows yet returns all counts as
  // zero.
  if (exists->empty()) return fail(ErrNotFound);
  auto st = c->prepare(
      "SELECT sc.walked, sc.last_error, COALESCE(a.submitted_at, ''), COALESCE(a.next_attempt, ''), "
      "COALESCE(a.last_error, '') FROM shared_cids sc LEFT JOIN cid_announcements a ON a.cid = sc.cid "
      "WHERE sc.share_id = ? ORDER BY sc.rowid");
  if (!st) return fail(st.error());
  st->bind(id);
  const auto stampNow = scheduleStamp(serveNow());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ++d.entities;
    if (st->int64(0) == 0) ++d.directoriesPending;
    const auto walkError = st->text(1);
    const auto submittedAt = st->text(2);
    const auto next = st->text(3);
    const auto announceError = st->text(4);
    if (!submittedAt.empty()) ++d.submitted;
    // next and stampNow are compared as stored text.
    if (submittedAt.empty() || !announceError.empty() || next <= stampNow) ++d.pending;
    // lastError comes from the first row in rowid order that has any error, preferring that row's
    // walk error over its announcement error.
    if (d.lastError.empty()) d.lastError = !walkError.empty() ? walkError : announceError;
  }
  return d;
}

}  // namespace corvane::engine
