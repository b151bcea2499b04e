// The IPFS directory cache: listings kept in the database by content ID
// (content IDs never change, so a page never needs refreshing), fetched
// from the node by one task per content ID, bounded by rows and bytes with
// the least recently used removed first.
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/engine.h"
#include "engine/ipfs_copies.h"
#include "source/ipfs.h"

namespace corvane::engine {

namespace {

// "X/a/b" gives X, a, b. Empty pieces are kept, so "X//a" or "X/" yields an empty segment that
// listIPFSDirectory rejects, and "" yields a single empty piece.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Keys are written in a fixed order, and an absent Size is written as null.
std::string pageJSON(const source::Page& page) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& it : page.Items) {
    nlohmann::ordered_json j = {{"Name", it.Name}, {"IsDir", it.IsDir}};
    j["Size"] = it.Size ? nlohmann::ordered_json(*it.Size) : nlohmann::ordered_json(nullptr);
    j["SHA256"] = it.SHA256;
    j["Locator"] = it.Locator;
    j["Version"] = it.Version;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json j = {
      {"Items", std::move(items)}, {"NextCursor", page.NextCursor}, {"Version", page.Version}, {"Title", page.Title}};
  // dump throws on text that is not valid UTF-8. The empty result tells rememberDirectory not to
  // keep the page.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // not UTF-8: not kept
  }
}

// Every page and item field must be present with its type, and Size must be an integer or null.
// Any other shape rejects the whole page, which cachedDirectory treats as a miss.
std::optional<source::Page> parsePageJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  source::Page page;
  auto next = str(j, "NextCursor");
  auto version = str(j, "Version");
  auto title = str(j, "Title");
  auto items = j.find("Items");
  if (!next || !version || !title || items == j.end() || !items->is_array()) return std::nullopt;
  page.NextCursor = *next;
  page.Version = *version;
  page.Title = *title;
  for (const auto& o : *items) {
    if (!o.is_object()) return std::nullopt;
    source::Item item;
    auto name = str(o, "Name");
    auto sha = str(o, "SHA256");
    auto loc = str(o, "Locator");
    auto ver = str(o, "Version");
    auto dir = o.find("IsDir");
    auto size = o.find("Size");
    if (!name || !sha || !loc || !ver || dir == o.end() || !dir->is_boolean() || size == o.end()) return std::nullopt;
    item.Name = *name;
    item.IsDir = dir->get<bool>();
    if (size->is_number_integer()) {
      item.Size = size->get<std::int64_t>();
    } else if (!size->is_null()) {
      return std::nullopt;
    }
    item.SHA256 = *sha;
    item.Locator = *loc;
    item.Version = *ver;
    page.Items.push_back(std::move(item));
  }
  return page;
}

Result<source::Page> IPFSContent::listIPFSDirectory(const Context& ctx, std::string_view locator) {
  // For a locator whose cid is X/docs/img: list X and follow its folder docs to Y, list Y and
  // follow img to Z, then return Z's listing.
  const auto parts = splitPath(ipfsLocatorPath(locator));
  std::string cid = normalizeCID(parts.front());
  if (cid.empty()) return fail(Error("invalid IPFS directory identity"));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto& part = parts[i];
    // Empty, "." and ".." segments are refused rather than resolved.
    if (part.empty() || part == "." || part == "..") {
      return fail(kindf(ErrUnsupportedLink, "path segment {} in an IPFS link", quote(part)));
    }
    auto page = ipfsDirectory(ctx, cid);
    if (!page) return fail(page.error());
    std::string next;
    for (const auto& item : page->Items) {
      // A file with the segment's name does not match; only a folder is followed.
      if (item.Name == part && item.IsDir) {
        next = normalizeCID(ipfsLocatorPath(item.Locator));
        break;
      }
    }
    if (next.empty()) return fail(wrap(Error(source::ErrObjectNotFound), "no folder {} in {}", quote(part), cid));
    cid = std::move(next);
  }
  return ipfsDirectory(ctx, cid);
}

Result<source::Page> IPFSContent::ipfsDirectory(const Context& ctx, const std::string& cid) {
  // The cache is checked before mu_ is taken, because no database work may run under it.
  if (auto hit = cachedDirectory(cid)) return std::move(*hit);
  std::shared_ptr<DirFlight> flight;
  {
    MutexLock l(mu_);
    // A listing of cid is already in flight. This call waits for it and shares its page or its
    // error, including an error from the leader's own context ending.
    if (auto it = flights_.find(cid); it != flights_.end()) {
      auto f = it->second;
      if (!ctx.waitUntil(l.native(), cv_, std::nullopt, [&] { return f->done; })) return fail(*ctx.err());
      if (f->err) return fail(*f->err);
      return *f->page;
    }
    // This call leads. The flight is registered so that later callers wait instead of listing
    // again.
    flight = std::make_shared<DirFlight>();
    flights_.emplace(cid, flight);
  }

  auto listed = [&]() -> Result<source::Page> {
    // Checked again because another leader may have cached the page between the first check and
    // the registration of this flight.
    if (auto hit = cachedDirectory(cid)) return std::move(*hit);
    if (!driver_) return fail(Error("this source cannot be read"));
    // Who provides the folder is being found while the node lists it.
    engine_.providers().queueProviders(cid, false);
    auto page = driver_->ListPage(ctx, source::IPFSLocator(cid), "", 0);
    if (!page) return fail(page.error());
    // Version is set to the cid so that cachedDirectory accepts the stored page.
    page->Version = cid;
    for (auto& item : page->Items) {
      const std::string path = ipfsLocatorPath(item.Locator);
      // Each child must be a bare content ID, and a single child with a path fails the whole
      // listing. A file's version becomes its content ID, so ipfsFileCID finds the same ID in its
      // locator and its version.
      std::string child = path.find('/') == std::string::npos ? normalizeCID(path) : std::string();
      if (child.empty()) return fail(errorf("invalid child CID in directory {}", cid));
      item.Locator = source::IPFSLocator(child);
      if (!item.IsDir) item.Version = child;
    }
    // Cached before the flight is published, so callers arriving after it ends hit the cache.
    rememberDirectory(cid, *page);
    return page;
  }();

  {
    MutexLock l(mu_);
    // The flight is erased under the lock while waiters keep their own pointer to it. notify_all
    // wakes them after the lock is dropped.
    flight->done = true;
    if (listed) {
      flight->page = *listed;
    } else {
      flight->err = listed.error();
    }
    flights_.erase(cid);
  }
  cv_.notify_all();
  return listed;
}

std::optional<source::Page> IPFSContent::cachedDirectory(const std::string& cid) {
  auto c = engine_.db().lock();
  auto st = c->prepare("SELECT page FROM ipfs_directories WHERE cid = ?");
  if (!st) return std::nullopt;
  st->bind(cid);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto page = parsePageJSON(st->text(0));
  // The statement is reset before the update runs on the same connection.
  st->reset();
  // A page that fails to parse, or names another cid, counts as a miss, and its row stays.
  if (!page || page->Version != cid) return std::nullopt;
  (void)c->exec("UPDATE ipfs_directories SET last_used = ? WHERE cid = ?", now(), cid);
  return page;
}

void IPFSContent::rememberDirectory(const std::string& cid, const source::Page& page) {
  // Only complete pages are kept. A page with a next cursor is skipped, as is one whose text did
  // not serialise or is larger than the page bound.
  if (!page.NextCursor.empty()) return;
  const std::string text = pageJSON(page);
  if (text.empty() || static_cast<std::int64_t>(text.size()) > bounds_.page) return;
  (void)engine_.db().tx([&](store::Conn& c) -> Result<void> {
    // A page already stored only has its last_used updated. Pruning runs in the same transaction,
    // with a window ordered newest first that carries a running row number and byte total. With
    // rows 2, bytes 100 and three 40-byte pages, the totals are 40, 80 and 120, so the third page
    // goes, both for n = 3 and for total 120.
    if (auto r = c.exec("INSERT INTO ipfs_directories(cid, page, bytes, last_used) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT(cid) DO UPDATE SET last_used = excluded.last_used",
                        cid, text, static_cast<std::int64_t>(text.size()), now());
        !r) {
      return r;
    }
    // last_used is a time as every time column holds it, its fraction's
    // trailing zeros removed, so its text does not sort by time within a
    // second ("…05Z" and "…05.12Z" come after "…05.123Z"): the second and
    // the fraction are compared apart.
    return c.exec("DELETE FROM ipfs_directories WHERE cid IN (SELECT cid FROM (SELECT cid, "
                  "ROW_NUMBER() OVER w AS n, SUM(bytes) OVER w AS total FROM ipfs_directories "
                  "WINDOW w AS (ORDER BY substr(last_used, 1, 19) DESC, "
                  "CASE WHEN substr(last_used, 20, 1) = '.' "
                  "THEN CAST('0' || rtrim(substr(last_used, 20), 'Z') AS REAL) ELSE 0 END DESC, "
                  "cid ROWS UNBOUNDED PRECEDING)) "
                  "WHERE n > ? OR total > ?)",
                  bounds_.rows, bounds_.bytes);
  });
}

}  // namespace corvane::engine
