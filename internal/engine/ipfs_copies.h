// IPFS content in the engine: the content ID of a file entry, work on one
// content ID serialised by a per-content lock, verified local copies of a
// content ID reused for every entry that holds the same bytes, and the
// persistent cache of directory listings, fetched from the node once per
// content ID even when many ask at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "engine/catalog.h"
#include "source/driver.h"

namespace corvane::engine {

class Engine;
class Transfers;

// The cid value of an IPFS locator without a leading "/ipfs/"; empty when
// the locator is not such JSON.
std::string ipfsLocatorPath(std::string_view locator);
// A content ID text made canonical: white space trimmed, a leading "/ipfs/"
// removed, anything from the first "/" dropped, written as a version-1 ID
// with the same codec and hash; empty when it does not decode.
std::string normalizeCID(std::string_view text);
// The content ID of a file entry whose locator names one content ID (no
// path below it) that its version names too; empty otherwise. Only entries
// with one take part in content reuse.
std::string ipfsFileCID(std::string_view locator, std::string_view versionID);

// A verified local copy of a content ID, open.
struct IPFSCopy {
  UniqueFd fd;
  std::string path;
  std::int64_t size = 0;
};

// Bounds of the directory cache: rows, bytes of page JSON in all, and the
// largest page kept.
struct DirectoryCacheBounds {
  std::int64_t rows = 16384;
  std::int64_t bytes = std::int64_t{128} << 20;
  std::int64_t page = std::int64_t{32} << 20;
};

class IPFSContent {
 public:
  // engine gives the database, the catalogue and the event log; transfers
  // the object paths and residency rows; driver (the ipfs driver, may be
  // null) lists directories on a cache miss. All outlive this.
  IPFSContent(Engine& engine, Transfers& transfers, std::shared_ptr<const source::Driver> driver);
  IPFSContent(const IPFSContent&) = delete;
  IPFSContent& operator=(const IPFSContent&) = delete;

  // ---- Per-content locks

  // Held work on one content ID; released on destruction.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), cid_(std::move(o.cid_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class IPFSContent;
    Hold(IPFSContent* owner, std::string cid) : owner_(owner), cid_(std::move(cid)) {}
    IPFSContent* owner_ = nullptr;
    std::string cid_;
  };
  // Waits until no one else holds cid; the context's error when it ends
  // first.
  Result<Hold> lockIPFSContent(const Context& ctx, const std::string& cid) EXCLUDES(mu_);

  // ---- Verified copies (ipfs_copies.cpp)

  // The newest of up to 8 complete copies of cid here, verified (integrity
  // content_addressed_graph or whole_file_verified*), inside the object
  // store, of the entry's size when it is known and a regular file of
  // exactly its recorded size; nothing when there is none.
  std::optional<IPFSCopy> openIPFSCopy(const Context& ctx, const std::string& cid, const EntryView& e);
  // Completes the entry from a verified copy of cid (checked against its
  // expected digest), cloned or copied into its object path: whether one
  // was reused. Callers hold the content's lock.
  Result<bool> reuseIPFSCopy(const Context& ctx, const std::string& cid, const EntryView& e);
  // Notes that the entry version's residency holds cid's bytes.
  Result<void> recordCopy(const std::string& cid, const EntryView& e);

  // ---- Directory cache (ipfs_metadata.cpp)

  // The listing of an IPFS locator: its content ID's directory, or the
  // folder a path below it names, each directory from the cache or the node.
  Result<source::Page> listIPFSDirectory(const Context& ctx, std::string_view locator);
  // One content ID's directory: from the cache, from a listing in flight, or
  // listed by the node (once per content ID at a time) and cached. Child
  // locators name normalised content IDs.
  Result<source::Page> ipfsDirectory(const Context& ctx, const std::string& cid) EXCLUDES(mu_);
  // The cached page of cid (its use noted), or nothing.
  std::optional<source::Page> cachedDirectory(const std::string& cid);
  // Keeps a complete page, then prunes the cache to its bounds, least
  // recently used first. Failures leave the cache as it was.
  void rememberDirectory(const std::string& cid, const source::Page& page);

  // Starts finding providers ahead of a read: of the content the read
  // waits for, and of its source's root.
  void warmIPFSRead(const Context& ctx, std::string_view sourceID, std::string_view locator);

  void TEST_setBounds(DirectoryCacheBounds b) { bounds_ = b; }

 private:
  struct ContentHold {
    bool released = false;
  };
  struct DirFlight {
    bool done = false;  // guarded by IPFSContent::mu_
    std::optional<source::Page> page;
    std::optional<Error> err;
  };
  void release(const std::string& cid) EXCLUDES(mu_);

  Engine& engine_;
  Transfers& transfers_;
  std::shared_ptr<const source::Driver> driver_;
  DirectoryCacheBounds bounds_;

  // Guards the content holds and the directory flights. Lock order: a leaf,
  // never held across a database statement, a file operation or a call to
  // the node.
  Mutex mu_;
  std::condition_variable cv_;  // a hold released or a flight done
  std::map<std::string, std::shared_ptr<ContentHold>> holds_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<DirFlight>> flights_ GUARDED_BY(mu_);
};

// A page as the directory cache stores it, and back.
std::string pageJSON(const source::Page& page);
std::optional<source::Page> parsePageJSON(std::string_view text);

}  // namespace corvane::engine
