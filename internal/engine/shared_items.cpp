// Shared items: the record, its derived state, turning hosting from this
// computer on and off (pinning, unpinning, importing the original again or
// fetching someone else's content), removal and re-sharing the latest
// version of local content.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/node.h"
#include "source/driver.h"

namespace corvane::engine {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// readItem reads these columns by position, so a column added here must be read at the matching
// index there.
constexpr std::string_view kItemColumns =
    "id, identity, link, cid, path, label, origin_path, entry_id, provision, paused, backing, announced_at, found_at, "
    "gateway_ok_at, integrity_problem, gateway_status, bytes, files, created_at";

// Builds a SharedItem from one kItemColumns row and leaves blocked and state for the caller to
// fill. Empty origin_path and entry_id become absent, and the three timestamp columns only tell
// whether they are set and non-empty.
SharedItem readItem(const store::Stmt& st) {
  auto set = [&](int col) {
    auto v = st.optText(col);
    return v && !v->empty();
  };
  SharedItem s;
  s.id = st.text(0);
  s.identity = st.text(1);
  s.link = st.text(2);
  s.cid = st.text(3);
  s.path = st.text(4);
  s.label = st.text(5);
  s.origin = st.optText(6);
  if (s.origin && s.origin->empty()) s.origin.reset();
  s.entryID = st.optText(7);
  if (s.entryID && s.entryID->empty()) s.entryID.reset();
  // These flags are true only for exactly 1.
  s.provision = st.int64(8) == 1;
  s.paused = st.int64(9) == 1;
  s.backing = st.text(10);
  s.announced = set(11);
  s.found = set(12);
  s.served = set(13);
  s.problem = st.text(14);
  s.gatewayStatus = st.text(15);
  s.bytes = st.optInt64(16);
  s.files = st.optInt64(17);
  s.createdAt = st.text(18);
  return s;
}

// These are the backings under which the node holds the content; kBackingNone is not one of them.
bool hasContent(const std::string& backing) {
  return backing == kBackingOwned || backing == kBackingPinned || backing == kBackingReferenced;
}

// An item with no recorded origin is not unreadable; a recorded path is unreadable when access
// with R_OK fails, for example when it is missing or lacks permission.
bool unreadable(const std::optional<std::string>& path) { return path && ::access(path->c_str(), R_OK) != 0; }

}  // namespace

// The first match wins, so the order sets precedence. A never-serve block hides every other state,
// and a changed or unreadable referenced original comes before paused. For example, with provision
// on, backing owned and the sharing setting off, the item is neither sharing nor preparing. It is
// link_only unless its origin is unreadable.
std::string Engine::stateOfItem(const Context& ctx, const SharedItem& s) {
  if (s.blocked) return "never_served";
  if (s.backing == kBackingReferenced && !s.problem.empty()) return "original_changed";
  if (s.backing == kBackingReferenced && unreadable(s.origin)) return "original_unavailable";
  if (s.paused) return "paused";
  if (s.provision && hasContent(s.backing) && sharingAllowed(ctx)) return "sharing";
  if (s.provision && s.backing == kBackingNone) return "preparing";
  if (unreadable(s.origin)) return "original_unavailable";
  return "link_only";
}

// Items come newest first, with id breaking ties. The lock is released before blocked and state
// are computed for each item.
Result<std::vector<SharedItem>> Engine::SharedItems(const Context& ctx) {
  std::vector<SharedItem> items;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT " + std::string(kItemColumns) + " FROM shared_items ORDER BY created_at DESC, id");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      items.push_back(readItem(*st));
    }
  }
  for (auto& s : items) {
    s.blocked = blocked(ctx, s.cid);
    s.state = stateOfItem(ctx, s);
  }
  return items;
}

Result<SharedItem> Engine::Shared(const Context& ctx, std::string_view id) {
  SharedItem s;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT " + std::string(kItemColumns) + " FROM shared_items WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind(id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    s = readItem(*st);
  }
  s.blocked = blocked(ctx, s.cid);
  s.state = stateOfItem(ctx, s);
  return s;
}

// Keyed by identity. A new identity inserts a row with a fresh id and paused 0. An existing row
// keeps its id, cid, path and origin and only gets a new link and label. It also gets the backing
// and provision 1 when the incoming item has content, and an item without content never clears
// them. The declared event is recorded only for inserts, after the commit.
Result<SharedItem> Engine::upsertShared(const Context& ctx, const SharedItem& item) {
  std::string id;
  bool inserted = false;
  auto r = db_->tx([&](store::Conn& c) -> Result<void> {
    auto ids = c.texts("SELECT id FROM shared_items WHERE identity = ?", item.identity);
    if (!ids) return fail(ids.error());
    const auto at = now();
    if (ids->empty()) {
      id = newID("share");
      inserted = true;
      return c.exec(
          "INSERT INTO shared_items(id, identity, link, cid, path, label, origin_path, entry_id, provision, paused, "
          "backing, bytes, files, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)",
          id, item.identity, item.link, item.cid, item.path, item.label, item.origin, item.entryID, item.provision,
          item.backing, item.bytes, item.files, at, at);
    }
    id = ids->front();
    if (hasContent(item.backing)) {
      return c.exec("UPDATE shared_items SET link = ?, label = ?, updated_at = ?, backing = ?, provision = 1 "
                    "WHERE id = ?",
                    item.link, item.label, at, item.backing, id);
    }
    return c.exec("UPDATE shared_items SET link = ?, label = ?, updated_at = ? WHERE id = ?", item.link, item.label,
                  at, id);
  });
  if (!r) return fail(r.error());
  if (inserted) {
    event(ctx, "share.declared", id, ordered_json{{"backing", item.backing}, {"provision", item.provision}});
  }
  // Rereads the stored row, so fields the update left alone come back as they are stored.
  return Shared(ctx, id);
}

Result<SharedItem> Engine::ShareFromThisComputer(const Context& ctx, std::string_view id) {
  if (auto r = setProvision(ctx, id, true); !r) return fail(r.error());
  return Shared(ctx, id);
}

Result<SharedItem> Engine::StopSharingItem(const Context& ctx, std::string_view id) {
  if (auto r = setProvision(ctx, id, false); !r) return fail(r.error());
  return Shared(ctx, id);
}

// Turning off always goes to provisionOff, even when sharing is disallowed or the item is blocked.
// Turning on needs the setting and no block. With backing none, someone else's content (no origin,
// a CID) is marked provisioned and fetched in the background. Local content is imported again and
// must produce the recorded CID. An item that already has content keeps its backing and is only
// enabled again.
Result<void> Engine::setProvision(const Context& ctx, std::string_view id, bool on) {
  auto item = Shared(ctx, id);
  if (!item) return fail(item.error());
  if (!on) return provisionOff(ctx, *item);
  if (!sharingAllowed(ctx)) return fail(Error("turn on sharing from this computer in Settings first"));
  if (item->blocked) {
    return fail(Error("you asked Corvane never to serve these contents. Allow them again in Shared first"));
  }
  std::string backing = item->backing;
  if (backing == kBackingNone) {
    if (!item->origin && !item->cid.empty()) {
      // Someone else's content: fetched by the node, then served.
      if (auto r = db_->lock()->exec("UPDATE shared_items SET provision = 1, paused = 0, updated_at = ? WHERE id = ?",
                                     now(), item->id);
          !r) {
        return r;
      }
      forgetUnpin(item->cid);
      event(ctx, "share.provision", item->id, ordered_json{{"on", true}});
      // Returns before the fetch finishes; backing stays none, so the state reads preparing, until
      // collectGraph records it as pinned.
      collectGraph(item->id, item->cid);
      return ok();
    }
    if (!item->origin) {
      return fail(Error(
          "this is a link to someone else's content. Keep it locally first, then share it from this computer"));
    }
    // A recorded original that cannot be read fails before the node is asked.
    if (unreadable(item->origin)) return fail(Error("the original file is no longer at its recorded location"));
    auto im = importer();
    auto r = im.ImportNamed(ctx, *item->origin, item->path, true);
    if (!r) return fail(r.error());
    if (r->rootCID != item->cid) {
      // What was just pinned is not this item's content.
      if (!heldByAnother(r->rootCID, item->id)) (void)im.Pin(ctx, r->rootCID, false);
      return fail(Error(
          "the original has changed since this link was made. Use Share latest version to make a new link"));
    }
    backing = kBackingOwned;
  }
  forgetUnpin(item->cid);
  // This also clears paused, so turning hosting on resumes a paused item.
  if (auto r = db_->lock()->exec(
          "UPDATE shared_items SET provision = 1, paused = 0, backing = ?, updated_at = ? WHERE id = ?", backing,
          now(), item->id);
      !r) {
    return r;
  }
  event(ctx, "share.provision", item->id, ordered_json{{"on", true}});
  announceShared(item->id, item->cid);
  return ok();
}

// Provision off: the decision is stored first, with the content queued to
// be unpinned, so a node that is down unpins it once it is back; then the
// node is asked now, and a failure is returned (the item keeps its backing
// until the unpin succeeds).
Result<void> Engine::provisionOff(const Context& ctx, const SharedItem& item) {
  // Only content the node holds is queued and unpinned. For an item still preparing, only the
  // flags change, and a fetch still running then sees provision 0 and releases its own pin.
  const bool held = hasContent(item.backing) && !item.cid.empty();
  auto r = db_->tx([&](store::Conn& c) -> Result<void> {
    if (auto r = c.exec("UPDATE shared_items SET provision = 0, paused = 0, updated_at = ? WHERE id = ?", now(),
                        item.id);
        !r) {
      return r;
    }
    return held ? queueUnpin(c, item.cid) : ok();
  });
  if (!r) return r;
  if (held) {
    // The flags are already committed, so a failed unpin returns its error without undoing them;
    // no event is recorded, and the queued unpin stays.
    if (auto u = unpinNow(ctx, item.cid); !u) return u;
  }
  event(ctx, "share.provision", item.id, ordered_json{{"on", false}});
  return ok();
}

// Tells whether another item with provision on and a backing other than none has this CID, so a
// pin is released only when nothing else serves it.
bool Engine::heldByAnother(const std::string& cid, std::string_view exceptID) {
  auto c = db_->lock();
  auto ids = c->texts(
      "SELECT id FROM shared_items WHERE cid = ? AND id != ? AND provision = 1 AND backing != 'none' LIMIT 1", cid,
      exceptID);
  return ids && !ids->empty();
}

// Runs at most one background fetch per item id; a call made while one runs returns at once.
void Engine::collectGraph(const std::string& id, const std::string& cid) {
  {
    MutexLock l(shareMu_);
    if (!collecting_.insert(id).second) return;
  }
  // Bounded by the engine's run, so a stop never waits for a fetch; an item
  // cut short stays preparing and is collected again at the next start.
  auto [ctx, cancel] = withTimeout(runCtx_ ? *runCtx_ : Context::background(), std::chrono::hours(6));
  // ctx and cancel are captured by value, so the task owns them after this call returns.
  wg_.go([this, id, cid, ctx = ctx, cancel = cancel] {
    auto im = importer();
    auto done = [&] {
      cancel();
      MutexLock l(shareMu_);
      collecting_.erase(id);
    };
    // Who holds the content is being found while the node fetches it.
    warmer_->queueProviders(cid, false);
    // The failure is recorded as an event only when the fetch was not cancelled or timed out;
    // either way the item stays preparing.
    if (auto r = im.Pin(ctx, cid, true); !r) {
      if (!ctx.err()) event(ctx, "share.collect_failed", id, ordered_json{{"cid", cid}, {"error", r.error().message()}});
      done();
      return;
    }
    auto provision = db_->lock()->texts("SELECT provision FROM shared_items WHERE id = ?", id);
    // The item may have been turned off, removed (no row) or blocked during the fetch; the pin is
    // then released unless another item holds the CID.
    if (!provision || provision->empty() || provision->front() != "1" || blocked(ctx, cid)) {
      if (!heldByAnother(cid, id)) (void)im.Pin(ctx, cid, false);
      done();
      return;
    }
    // The provision = 1 condition stops a turn-off that lands between the check above and this
    // update from being overwritten with pinned.
    if (auto r = db_->lock()->exec("UPDATE shared_items SET backing = ?, updated_at = ? WHERE id = ? AND provision = 1",
                                   kBackingPinned, now(), id);
        r) {
      event(ctx, "share.collected", id, ordered_json{{"cid", cid}});
      announceShared(id, cid);
    }
    // done() runs on every path, so the id is freed for a later collection.
    done();
  });
}

// Restarts fetches for provisioned items that have no backing and no origin, that is, someone
// else's content left preparing. Blocked CIDs are skipped, and a failed query simply returns.
void Engine::resumeCollections(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    auto c = db_->lock();
    auto st = c->prepare(
        "SELECT id, cid FROM shared_items WHERE provision = 1 AND backing = 'none' AND cid != '' "
        "AND (origin_path IS NULL OR origin_path = '')");
    if (!st) return;
    // A step error ends the scan and keeps the rows read so far.
    while (auto row = st->step()) {
      if (!*row) break;
      due.emplace_back(st->text(0), st->text(1));
    }
  }
  for (const auto& [id, cid] : due) {
    if (!blocked(ctx, cid)) collectGraph(id, cid);
  }
}

// Deletes the row and, when content is held, queues its unpin in the same transaction.
// Announcement rows whose CID appears in no shared_cids row are deleted too. A failed immediate
// unpin is only logged, because the queued unpin remains.
Result<void> Engine::RemoveShared(const Context& ctx, std::string_view id) {
  auto item = Shared(ctx, id);
  if (!item) return fail(item.error());
  const bool held = hasContent(item->backing) && !item->cid.empty();
  // The removal does not wait for the node: the content is queued to be
  // unpinned, now or once the node is back.
  auto r = db_->tx([&](store::Conn& c) -> Result<void> {
    if (held) {
      if (auto r = queueUnpin(c, item->cid); !r) return r;
    }
    if (auto r = c.exec("DELETE FROM shared_items WHERE id = ?", item->id); !r) return r;
    return c.exec("DELETE FROM cid_announcements WHERE cid NOT IN (SELECT cid FROM shared_cids)");
  });
  if (!r) return r;
  event(ctx, "share.removed", item->id);
  if (held) {
    if (auto u = unpinNow(ctx, item->cid); !u) logger().printf("unpin {} later: {}", item->cid, u.error());
  }
  return ok();
}

// Makes the link again from the recorded origin through CopyLink, hosting only if the item had
// provision on; the existing item is not changed here.
Result<CopyResult> Engine::ShareLatestVersion(const Context& ctx, std::string_view id) {
  auto item = Shared(ctx, id);
  if (!item) return fail(item.error());
  if (!item->origin) return fail(Error("this item has no local original to re-read"));
  CopyRequest req;
  req.localPath = *item->origin;
  req.host = item->provision;
  return CopyLink(ctx, req);
}

}  // namespace corvane::engine
