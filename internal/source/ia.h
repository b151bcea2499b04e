// The driver of kind "internet-archive": Internet Archive items, whose flat
// file lists are shown as folders, and collections, shown as one folder per
// member item. File bytes come from the archive's download path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "source/driver.h"
#include "source/http.h"

namespace corvane::source {

// Largest bodies read from the archive's two APIs.
inline constexpr std::int64_t kMaxMetadataBytes = std::int64_t{512} << 20;
inline constexpr std::int64_t kMaxSearchBytes = std::int64_t{64} << 20;

// How long one metadata answer serves every folder of its item.
inline constexpr auto kMetadataTTL = std::chrono::minutes(10);

struct iaItem;

// The reading of the archive's answers, apart from requests and the cache
// (ListPage is these after a fetch; the fuzz targets call them directly).
// An item's metadata answer; at most maxFiles file records are accepted.
Result<std::shared_ptr<const iaItem>> ParseItemMetadata(const std::string& id, std::string body, int maxFiles);
bool IsCollection(const iaItem& item);
// One folder of a parsed item ("" for its root), as ListPage gives it.
Page ItemFolderPage(const iaItem& item, const std::string& dir);
// One search answer: page pageNo, of rows members each, of a collection.
Result<Page> ParseSearchPage(const std::string& id, std::int64_t pageNo, int rows, std::string body);

class InternetArchive final : public Driver {
 public:
  struct Config {
    // Shared with others when given; otherwise a client with an overall
    // limit of 600 seconds per request.
    std::shared_ptr<const HTTPClient> Client;
    std::string UserAgent;       // sent on every request
    int MaxFiles = 250000;       // most file records accepted for one item
    std::string BaseURL;         // the archive's origin, e.g. https://archive.org
    int CollectionPage = 100;    // members asked for per search page
    // The clock that ages cached metadata; empty: the steady clock. Tests
    // move it forward instead of waiting.
    std::function<Clock::time_point()> Now;
    // Bounds of the metadata cache: items, and the bytes they take in
    // memory (estimated); the least recently used go first, and an item
    // larger than the byte bound is not kept.
    int MaxCachedItems = 1024;
    std::int64_t MaxCacheBytes = std::int64_t{256} << 20;
  };

  explicit InternetArchive(Config cfg);
  ~InternetArchive() override;

  // One folder of an item (always one page), or one search page of a
  // collection's members. max is not used.
  Result<Page> ListPage(const Context& ctx, std::string_view locator, std::string_view cursor, int max) const override;
  // A session for the file locator {"item": …, "name": …} on the download
  // path; makes no request.
  Result<std::unique_ptr<Session>> Open(const Context& ctx, std::string_view locator,
                                        std::string_view version) const override;

 private:
  // The item's metadata, from the cache when it is younger than
  // kMetadataTTL. The lock is never held during the request.
  Result<std::shared_ptr<const iaItem>> metadata(const Context& ctx, const std::string& id) const;
  Result<Page> listCollection(const Context& ctx, const std::string& id, std::string_view cursor) const;
  Clock::time_point now() const;

  std::shared_ptr<const HTTPClient> client_;
  std::string userAgent_;
  int maxFiles_;
  std::string baseUrl_;
  std::string host_;  // named in messages about bad locators
  int collectionPage_;
  std::function<Clock::time_point()> now_;

  // The metadata cache, most recently used first. Guarded by mu_.
  struct Cached {
    std::shared_ptr<const iaItem> item;
    std::list<std::string>::iterator use;  // its place in uses_
  };
  void remember(const std::string& id, std::shared_ptr<const iaItem> item) const;
  void forget(std::map<std::string, Cached>::iterator it) const;
  int maxCached_;
  std::int64_t maxCacheBytes_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Cached> cache_;
  mutable std::list<std::string> uses_;
  mutable std::int64_t cacheBytes_ = 0;
};

}  // namespace corvane::source
