// Read-ahead: after a file has been read from its origin, the small files
// that follow it in its folder are downloaded whole in the background, so
// that their first reads are served from local copies. A few slots bound all
// of its work at once; it never runs while the cache's disk is short of
// space, and it stops with the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/waitgroup.h"
#include "base/workers.h"
#include "engine/catalog.h"

namespace corvane::engine {

class Engine;

// Files of known size up to the limit are downloaded whole on their first
// read instead of range by range; a limit of 0 or below turns that off.
bool smallEnoughToTakeWhole(const EntryView& e, std::int64_t limit);

class ReadAhead {
 public:
  // Tasks at once, lookups and downloads together.
  static constexpr int kSlots = 6;
  // Files after the one read that a lookup considers.
  static constexpr int kFollowing = 6;
  static constexpr auto kLookupLimit = std::chrono::seconds(20);
  static constexpr auto kDownloadLimit = std::chrono::seconds(120);
  // Read-ahead runs only while the cache's disk has more free bytes than
  // this many times the free-space floor.
  static constexpr std::int64_t kFloorMultiple = 4;

  // Its tasks run under a context derived from parent; engine outlives it.
  ReadAhead(Engine& engine, const Context& parent);
  // Closes it.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts a lookup of the files after entryID when a slot is free and no
  // lookup for it runs already; returns at once.
  void WarmAfter(std::string_view entryID) EXCLUDES(mu_);

  // Takes a slot for key: false when closed, when key is active already or
  // when every slot is taken.
  bool take(const std::string& key) EXCLUDES(mu_);
  // Frees the slot of key.
  void done(const std::string& key) EXCLUDES(mu_);
  // Cancels the lookups and downloads in progress and waits for every task
  // to end; later takes fail. Downloads cut here cancel their goals.
  void close() EXCLUDES(mu_);

  // Waits until ready holds for the keys active now ("lookup:" and an entry
  // ID for a lookup, the entry ID for a download), re-checked whenever a
  // slot is taken or freed; false when ctx ended first.
  bool waitUntil(const Context& ctx, const std::function<bool(const std::set<std::string>&)>& ready) EXCLUDES(mu_);

 private:
  // A file a lookup found: small enough to download whole, not here.
  struct Next {
    std::string id, version;
    bool ipfs = false;  // completed from a copy of its content when there is one
  };

  void lookup(const std::string& entryID);
  // One file's download through EnsureLocal, and the files of a lookup
  // admitted together and worked each on a pooled thread; both end with
  // done for each file.
  void download(const std::string& entryID);
  void downloadTogether(std::vector<std::pair<std::string, std::string>> files);
  // The event of a download that ended.
  void downloaded(const std::string& entryID, const Result<void>& got);
  // Of the kFollowing files after entryID in its folder, those small enough
  // to download whole and not complete here, in path order.
  Result<std::vector<Next>> following(std::string_view entryID);

  Engine& engine_;
  WithCancel run_;  // the tasks' context; cancelled by close

  // Taken alone: never held across a database statement, a network call or
  // a call into the engine, nor together with any other lock.
  Mutex mu_;
  std::condition_variable changed_;  // a slot was taken or freed; with mu_
  std::set<std::string> active_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;  // slots taken; never above kSlots
  bool closed_ GUARDED_BY(mu_) = false;

  // Joins the tasks' threads; every task took a slot first.
  WaitGroup tasks_;
  // The tasks run on pooled threads: one started per task cost more than a
  // small file's download.
  Workers pool_{tasks_, std::chrono::seconds(5)};
};

}  // namespace corvane::engine
