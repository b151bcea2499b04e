// The never-serve list: contents this computer must never serve, whatever
// item names them; and the queue of contents waiting to be unpinned, kept
// so that a decision to stop serving holds while the node is down and is
// carried out once it is back.
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/node.h"

namespace corvane::engine {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

bool Engine::blocked(const Context& ctx, const std::string& cid) {
  (void)ctx;
  if (cid.empty()) return false;
  auto c = db_->lock();
  auto rows = c->texts("SELECT cid FROM never_serve WHERE cid = ?", cid);
  return rows && !rows->empty();
}

// The item's content ID and, for a file, the file's own ID that the
// identification cache knows.
std::vector<std::string> Engine::blockedCIDsOf(const SharedItem& item) {
  std::vector<std::string> cids{item.cid};
  auto c = db_->lock();
  auto files = c->texts("SELECT file_cid FROM content_hashes WHERE cid = ? AND file_cid != '' AND file_cid != cid "
                        "ORDER BY created_at LIMIT 1",
                        item.cid);
  if (files && !files->empty()) cids.push_back(files->front());
  return cids;
}

Result<SharedItem> Engine::NeverServe(const Context& ctx, std::string_view id) {
  auto item = Shared(ctx, id);
  if (!item) return fail(item.error());
  if (item->cid.empty()) return fail(Error("this item has no content to stop serving"));
  const auto cids = blockedCIDsOf(*item);
  // The decision first, in one transaction, whatever the node says: every
  // item of these contents stops being served, and the contents wait to be
  // unpinned.
  auto r = db_->tx([&](store::Conn& c) -> Result<void> {
    const auto at = now();
    for (const auto& cid : cids) {
      if (auto r = c.exec("INSERT INTO never_serve(cid, identity, label, created_at) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT(cid) DO UPDATE SET label = excluded.label",
                          cid, item->identity, item->label, at);
          !r) {
        return r;
      }
      if (auto r = c.exec("UPDATE shared_items SET provision = 0, paused = 0, updated_at = ? WHERE cid = ?", at, cid);
          !r) {
        return r;
      }
      if (auto r = queueUnpin(c, cid); !r) return r;
    }
    return c.exec("UPDATE content_hashes SET stored = 0 WHERE cid = ?", item->cid);
  });
  if (!r) return fail(r.error());
  if (item->provision) event(ctx, "share.provision", item->id, ordered_json{{"on", false}});
  event(ctx, "share.never_serve", item->id, ordered_json{{"cid", item->cid}});
  for (const auto& cid : cids) {
    if (auto u = unpinNow(ctx, cid); !u) logger().printf("unpin {} later: {}", cid, u.error());
  }
  return Shared(ctx, id);
}

Result<SharedItem> Engine::AllowServing(const Context& ctx, std::string_view id) {
  auto item = Shared(ctx, id);
  if (!item) return fail(item.error());
  const auto cids = blockedCIDsOf(*item);
  auto r = db_->tx([&](store::Conn& c) -> Result<void> {
    for (const auto& cid : cids) {
      if (auto r = c.exec("DELETE FROM never_serve WHERE cid = ?", cid); !r) return r;
    }
    return ok();
  });
  if (!r) return fail(r.error());
  event(ctx, "share.allow_serving", item->id, ordered_json{{"cid", item->cid}});
  return Shared(ctx, id);
}

Result<void> Engine::queueUnpin(store::Conn& c, const std::string& cid) {
  return c.exec("INSERT INTO unpins(cid, created_at) VALUES (?, ?) ON CONFLICT(cid) DO NOTHING", cid, now());
}

void Engine::forgetUnpin(const std::string& cid) {
  if (auto r = db_->lock()->exec("DELETE FROM unpins WHERE cid = ?", cid); !r) {
    logger().printf("unpin queue: {}", r.error());
  }
}

Result<void> Engine::unpinNow(const Context& ctx, const std::string& cid) {
  // Content that an item hosts again meanwhile stays, unless it is blocked.
  if (heldByAnother(cid, "") && !blocked(ctx, cid)) {
    forgetUnpin(cid);
    return ok();
  }
  if (auto r = importer().Pin(ctx, cid, false); !r) return r;
  return db_->tx([&](store::Conn& c) -> Result<void> {
    if (auto r = c.exec(
            "UPDATE shared_items SET backing = 'none', announced_at = NULL, found_at = NULL, gateway_ok_at = NULL, "
            "serve_checked_at = NULL, next_check_at = NULL, gateway_status = '', serve_attempts = 0 "
            "WHERE cid = ? AND provision = 0 AND backing != 'none'",
            cid);
        !r) {
      return r;
    }
    if (auto r = c.exec("UPDATE content_hashes SET stored = 0 WHERE cid = ?", cid); !r) return r;
    return c.exec("DELETE FROM unpins WHERE cid = ?", cid);
  });
}

void Engine::retryUnpins(const Context& ctx) {
  auto cids = db_->lock()->texts("SELECT cid FROM unpins ORDER BY created_at, cid");
  if (!cids || cids->empty() || !node_->online(ctx)) return;
  for (const auto& cid : *cids) {
    if (ctx.err()) return;
    if (auto r = unpinNow(ctx, cid); !r) logger().printf("unpin {}: {}", cid, r.error());
  }
}

void Engine::unpinLoop(const Context& ctx) {
  for (;;) {
    retryUnpins(ctx);
    if (unpinWake_.wait(ctx, 30s) == Wake::Reason::Canceled) return;
  }
}

}  // namespace corvane::engine
