// Preparation: the enumeration of attached sources into the catalogue, one
// page of one folder per unit of work, and the coverage that tells how far
// each source is known. Owned by the Engine, which runs its loop on the
// preparation tasks and forwards the operations clients ask for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "engine/catalog.h"
#include "source/driver.h"
#include "store/db.h"

namespace corvane::engine {

class Preparation {
 public:
  using Drivers = std::map<std::string, std::shared_ptr<const source::Driver>>;
  // Keeps references to the database, the drivers and the logger, which
  // outlive it (the Engine owns all four).
  Preparation(store::DB& db, const Drivers& drivers, Logger& log) : db_(db), drivers_(drivers), log_(log) {}
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;

  // One unit of work: whether there was work, and what failed.
  struct WorkDone {
    bool did = false;
    std::optional<Error> err;
  };
  // Lists the next page of the folder that has waited longest: the page's
  // entries, its new subfolders, the folder's next state and the source's
  // state are written in one transaction, whose cost does not grow with
  // the catalogue.
  WorkDone step(const Context& ctx) EXCLUDES(mu_);
  // The body of one preparation task: steps while there is work, otherwise
  // waits for a wake-up or the poll; returns when ctx ends.
  void loop(const Context& ctx) EXCLUDES(mu_);
  // How IPFS folders are listed: whole, through the directory cache. Set
  // once, before the tasks start.
  using IPFSListing = std::function<Result<source::Page>(const Context&, const std::string& locator)>;
  void setIPFSListing(IPFSListing list) { ipfsList_ = std::move(list); }

  // Non-blocking; coalesces with a wake-up that is already waiting.
  void wake() { wake_.wake(); }

  // Asks for the folder to be listed again, with the failed folders below it.
  Result<void> rescan(const Context& ctx, std::string_view entryID);
  // The source's coverage from its kept counts (one row).
  static Result<Coverage> coverage(store::Conn& c, std::string_view sourceID);

 private:
  Result<source::Page> list(const Context& ctx, const std::string& kind, const std::string& locator,
                            const std::string& cursor);
  // Sets the source's state from its coverage (never a detached one's).
  static void refreshSourceState(store::Conn& c, std::string_view sourceID);
  // Remembers the page of a listing; an error when the next page leads back
  // to one listed before (the listing would go round for ever).
  std::optional<Error> notePage(const std::string& entryID, const std::string& cursor, const std::string& locator,
                                source::Page& page) EXCLUDES(mu_);
  void forgetListing(const std::string& entryID) EXCLUDES(mu_);

  store::DB& db_;
  const Drivers& drivers_;
  Logger& log_;
  IPFSListing ipfsList_;
  Wake wake_;
  // Guards pagesListed_ only. Lock order: taken alone, never while the
  // database's lock is held and never across a network call.
  Mutex mu_;
  // The pages of each folder listed since its listing began (its first page
  // under the folder's locator), by entry ID.
  std::map<std::string, std::set<std::string>> pagesListed_ GUARDED_BY(mu_);
};

}  // namespace corvane::engine
