// The range cache: recently read chunks of content-addressed files, so that
// the many small reads a file system makes of one file cost one origin
// fetch per chunk. The most recently used chunks are held in memory, more
// on disk (cache/ranges), where they survive a restart; every disk file is
// verified before its bytes are used, and one fetch per chunk runs at a
// time while other readers of that chunk wait for it. A fetched chunk is
// answered from memory at once and written to disk by a writer thread of
// the cache's own, so that no reader waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace corvane::engine {

class RangeCache {
 public:
  // Chunks known (bytes in memory or on disk); the least recently used
  // beyond that are forgotten and their files deleted.
  static constexpr std::size_t kKnown = 512;
  // Chunks whose bytes are held in memory; beyond that the bytes of the
  // least recently used are dropped (their disk files stay).
  static constexpr std::size_t kInMemory = 32;
  // Chunks waiting for the writer; a reader whose chunk would make more
  // waits for the disk instead, so that memory stays bounded when the disk
  // is slower than the origin.
  static constexpr std::size_t kPendingWrites = 8;

  // A chunk's bytes, shared with the cache and never changed.
  using Bytes = std::shared_ptr<const std::string>;
  // Fetches one chunk from the origin under the reader's context.
  using Fetch = std::function<Result<std::string>(const Context&)>;

  RangeCache() = default;
  // Finishes the writes handed to the writer.
  ~RangeCache();
  RangeCache(const RangeCache&) = delete;
  RangeCache& operator=(const RangeCache&) = delete;

  // Creates the folder (0700, with its parents), removes the temporary
  // files a write cut short left there, and learns the chunk files it
  // holds (their last use: when each was stored).
  Result<void> init(const std::string& dir) EXCLUDES(mu_);

  // The chunk of length bytes at start of the content named key: from
  // memory, from its verified disk file, or fetched once for every reader
  // that asks meanwhile. A fetched chunk goes to disk only when mayStore is
  // set (and silently stays in memory only when the write fails). A chunk
  // that comes back short fails with "unexpected EOF" and is not kept.
  // Its file is written after the answer, by the writer (see flush).
  // A reader waiting for another's fetch waits only on its own context:
  // when the fetching reader goes away, a waiter fetches the chunk itself.
  Result<Bytes> get(const Context& ctx, std::string_view key, std::int64_t start, std::int64_t length, bool mayStore,
                    const Fetch& fetch) EXCLUDES(mu_);

  // Deletes the file of every known chunk, and every other chunk file in
  // the folder, and forgets them all. Fetches in progress are left alone:
  // they record their chunk when they finish (one whose file went is
  // fetched again once its bytes leave memory).
  void clear() EXCLUDES(mu_);

  // Waits until every chunk handed to the writer so far is on disk, or
  // failed to get there (it then stays in memory only).
  void flush() EXCLUDES(mu_);

  const std::string& dir() const { return dir_; }

  // The file name of a chunk: the SHA-256 of "key:start:length" in
  // lowercase hexadecimal.
  static std::string chunkName(std::string_view key, std::int64_t start, std::int64_t length);

  struct Counts {
    std::size_t known = 0, inMemory = 0, onDisk = 0, flights = 0, waiting = 0;
    std::size_t queued = 0;       // writes waiting for the writer
    std::size_t waitingRoom = 0;  // readers waiting for room in that queue
  };
  Counts TEST_counts() EXCLUDES(mu_);
  // Holds the writer before its next write (a disk that stalls), or lets
  // it go on.
  void TEST_holdWrites(bool hold) EXCLUDES(mu_);
  void TEST_setLimits(std::size_t known, std::size_t inMemory) EXCLUDES(mu_);

 private:
  struct Cached {
    std::chrono::steady_clock::time_point used;
    Bytes data;           // null when only on disk
    bool onDisk = false;  // a verified file was stored or found
    // The ticket of the write waiting for the writer, 0 when none. Its
    // bytes stay in memory until it is done.
    std::uint64_t storing = 0;
  };
  struct Write {
    std::string name;
    Bytes data;
    std::uint64_t ticket;
  };
  // One fetch in progress; abandoned once its reader's context ends, so
  // that a waiter takes over instead of waiting for the fetch to wind down.
  struct Flight {
    bool finished = false;
    bool abandoned = false;
  };

  // Drops the bytes, and forgets the chunks, beyond the limits.
  void trim() REQUIRES(mu_);
  void forget(const std::string& name) REQUIRES(mu_);
  // The verified bytes of a chunk file, or nothing.
  std::optional<std::string> load(const std::string& name, std::int64_t length) const;
  // Writes a chunk file through a temporary file; false when it could not.
  bool store(const std::string& name, const std::string& bytes) const;
  // Hands a chunk just recorded to the writer (when it is still known and
  // has no file), waiting for room in the queue first.
  void queueWrite(MutexLock& l, const std::string& name) REQUIRES(mu_);
  // The writer thread: stores queued chunks until the cache goes.
  void writeLoop() EXCLUDES(mu_);
  // Fetches the chunk as the flight's reader and records it.
  Result<Bytes> fetchAs(const Context& ctx, const std::string& name, std::int64_t length, bool mayStore,
                        const Fetch& fetch, const std::shared_ptr<Flight>& flight) EXCLUDES(mu_);

  std::string dir_;  // set by init, before the cache is shared

  // A leaf: taken alone, never across a network call nor a chunk's read,
  // digest or write (deleting chunk files happens under it).
  Mutex mu_;
  std::condition_variable changed_;  // a flight finished or was abandoned; with mu_
  std::map<std::string, Cached> entries_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  std::size_t inMemory_ GUARDED_BY(mu_) = 0;  // entries whose data is held
  std::size_t waiting_ GUARDED_BY(mu_) = 0;   // readers waiting for another's fetch
  std::size_t knownLimit_ GUARDED_BY(mu_) = kKnown;
  std::size_t memoryLimit_ GUARDED_BY(mu_) = kInMemory;

  std::deque<Write> writes_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;   // a write runs outside the lock
  bool stopping_ GUARDED_BY(mu_) = false;  // the cache goes: drain and end
  bool held_ GUARDED_BY(mu_) = false;
  std::size_t waitingRoom_ GUARDED_BY(mu_) = 0;
  std::uint64_t tickets_ GUARDED_BY(mu_) = 0;
  std::condition_variable queued_;   // a write was queued, or stopping; with mu_
  std::condition_variable written_;  // a write finished or was dropped; with mu_
  std::thread writer_;               // started by init
};

}  // namespace corvane::engine
