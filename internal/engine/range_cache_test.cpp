// The range cache on a real folder: single flight with waiters that outlive
// the fetching reader, verified disk files, the limits of memory and disk,
// restarts, temporary files, and clearing.
#include "engine/range_cache.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each byte a value from its absolute offset in the content, (start + i) * 7 % 251, so
// chunks at different starts differ and a shifted or short answer can't match; for example, offset
// 40 gives 280 % 251 = 29.
std::string bytesOf(std::int64_t start, std::int64_t length) {
  std::string s(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((start + i) * 7 % 251);
  return s;
}

// An origin that counts its fetches; a fetch can be held until released.
struct Origin {
  // Atomic because the fetch lambdas run on the readers' threads; it is raised before the gate, so
  // a fetch still held already counts.
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::condition_variable cv;
  // Tests set this before any fetch starts, so no other thread reads it yet; release clears it
  // under mu.
  bool hold = false;
  int held = 0;  // fetches waiting at the gate

  // A negative deliver means the full length; a smaller non-negative one returns that many bytes,
  // which yields a short chunk. The lambda captures this, so the Origin must outlive every fetch
  // it hands out.
  RangeCache::Fetch chunk(std::int64_t start, std::int64_t length, std::int64_t deliver = -1) {
    return [this, start, length, deliver](const Context&) -> Result<std::string> {
      ++fetches;
      std::unique_lock l(mu);
      // Counted and announced before waiting, so waitHeld sees a fetch that has reached the gate
      // even while hold keeps it there.
      ++held;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      --held;
      return bytesOf(start, deliver < 0 ? length : deliver);
    };
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  bool waitHeld(int n) {
    std::unique_lock l(mu);
    // Gives up after 30 seconds and returns false, so a test fails rather than hangs.
    return cv.wait_for(l, 30s, [&] { return held >= n; });
  }
};

class RangeCacheTest : public ::testing::Test {
 protected:
  // The folder and its parents don't exist yet under the temporary root, so this also checks that
  // init creates them.
  void SetUp() override { ASSERT_TRUE(cache.init(dir())); }
  std::string dir() const { return (fs::path(root.path()) / "cache" / "ranges").string(); }
  std::string file(std::string_view key, std::int64_t start, std::int64_t length) const {
    return (fs::path(dir()) / RangeCache::chunkName(key, start, length)).string();
  }
  Result<std::string> get(RangeCache& c, std::string_view key, std::int64_t start, std::int64_t length,
                          bool mayStore = true, const Context& ctx = Context::background()) {
    // Each call fetches from the same start and length it asks for, so origin.fetches counts
    // exactly the fetches the cache ran; the shared bytes are copied out for comparison.
    auto got = c.get(ctx, key, start, length, mayStore, origin.chunk(start, length));
    if (!got) return fail(got.error());
    return **got;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    // Sorted so comparisons don't depend on the order the directory lists its entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the cache finishes its pending writes before the
  // temporary folder is removed.
  TempDir root;
  RangeCache cache;
  Origin origin;
};

TEST_F(RangeCacheTest, ChunkNamesAreTheDigestOfKeyStartAndLength) {
  // SHA-256 of "K:0:1048576".
  EXPECT_EQ(RangeCache::chunkName("K", 0, 1048576), "aceb36efb04146998af9faa6449a746071aaf759ac671b8e982b85f43f2ae27d");
}

TEST_F(RangeCacheTest, TwoReadersOfOneChunkShareOneFetch) {
  origin.hold = true;
  auto first = std::async(std::launch::async, [&] { return get(cache, "K", 0, 4096); });
  // The second reader starts only once the first fetch sits at the gate, so it must find that
  // fetch in progress and wait rather than fetch.
  ASSERT_TRUE(origin.waitHeld(1));
  auto second = std::async(std::launch::async, [&] { return get(cache, "K", 0, 4096); });
  ASSERT_TRUE(waitUntil("the second reader waiting", [&] { return cache.TEST_counts().waiting == 1; }, 30s));
  origin.release();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, bytesOf(0, 4096));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(origin.fetches, 1);
  // The file comes from the writer thread after the answer, so it may not exist until flush
  // returns. Its size is the 4096 chunk bytes plus the 32 leading bytes that the damage test
  // treats as the digest.
  cache.flush();
  EXPECT_TRUE(fs::exists(file("K", 0, 4096)));
  EXPECT_EQ(fs::file_size(file("K", 0, 4096)), 4096u + 32);
}

// A waiter depends on its own context only: when the fetching reader goes
// away, the waiter fetches the chunk itself at once, without waiting for
// the other fetch to wind down.
TEST_F(RangeCacheTest, AWaiterFetchesItselfWhenTheFetchingReaderGoesAway) {
  auto [readerCtx, cancelReader] = withCancel(Context::background());
  std::atomic<bool> firstHeld{true};
  std::mutex gateMu;
  std::condition_variable gate;
  // Ignores its context and fails only when the gate opens, so the first fetch outlives its
  // reader's cancellation.
  RangeCache::Fetch slow = [&](const Context&) -> Result<std::string> {
    ++origin.fetches;
    std::unique_lock l(gateMu);
    gate.wait(l, [&] { return !firstHeld.load(); });
    return fail(Error(ErrCanceled));
  };
  auto first = std::async(std::launch::async, [&, ctx = readerCtx] { return cache.get(ctx, "K", 0, 4096, true, slow); });
  ASSERT_TRUE(waitUntil("the first fetch", [&] { return origin.fetches == 1; }, 30s));
  auto second = std::async(std::launch::async, [&] { return get(cache, "K", 0, 4096); });
  ASSERT_TRUE(waitUntil("the second reader waiting", [&] { return cache.TEST_counts().waiting == 1; }, 30s));

  cancelReader();
  // Measured before the gate opens: a waiter still tied to the first fetch could only finish after
  // the gate, and the timeout would show it. The gate is opened regardless, so the first thread
  // ends even when the assertion fails.
  const bool answered = second.wait_for(30s) == std::future_status::ready;
  {
    std::lock_guard l(gateMu);
    firstHeld = false;
    gate.notify_all();
  }
  ASSERT_TRUE(answered) << "the waiter still waited for the fetch of a reader that had gone";
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, bytesOf(0, 4096));
  // Two fetches: the abandoned slow one and the waiter's own.
  EXPECT_EQ(origin.fetches, 2);
  EXPECT_FALSE(first.get());
  // The abandoned fetch's end leaves the waiter's chunk in place.
  EXPECT_EQ(cache.TEST_counts().flights, 0u);
  // No third fetch: the late failure of the abandoned fetch did not remove the chunk the waiter
  // recorded.
  auto again = get(cache, "K", 0, 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(origin.fetches, 2);
}

TEST_F(RangeCacheTest, AWaiterThatGoesAwayLeavesTheFetchToFinishAndBeCached) {
  origin.hold = true;
  auto first = std::async(std::launch::async, [&] { return get(cache, "K", 0, 4096); });
  ASSERT_TRUE(origin.waitHeld(1));
  auto [ctx, cancel] = withCancel(Context::background());
  auto second = std::async(std::launch::async, [&, c = ctx] { return get(cache, "K", 0, 4096, true, c); });
  ASSERT_TRUE(waitUntil("the second reader waiting", [&] { return cache.TEST_counts().waiting == 1; }, 30s));
  // Cancelling the waiter ends only its own get, with ErrCanceled; the held fetch goes on, and its
  // chunk serves the later read with no second fetch.
  cancel();
  auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), ErrCanceled));
  origin.release();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(get(cache, "K", 0, 4096));
  EXPECT_EQ(origin.fetches, 1);
}

TEST_F(RangeCacheTest, AFailedFetchGoesToItsReaderAndTheWaiterTriesAgain) {
  std::mutex gateMu;
  std::condition_variable gate;
  bool open = false;
  RangeCache::Fetch failing = [&](const Context&) -> Result<std::string> {
    ++origin.fetches;
    std::unique_lock l(gateMu);
    gate.wait(l, [&] { return open; });
    // The error goes to the reader that fetched. The waiter does not receive it and fetches
    // through the origin itself, which makes two fetches.
    return fail(Error("node says no"));
  };
  auto first = std::async(std::launch::async, [&] { return cache.get(Context::background(), "K", 0, 4096, true, failing); });
  ASSERT_TRUE(waitUntil("the first fetch", [&] { return origin.fetches == 1; }, 30s));
  auto second = std::async(std::launch::async, [&] { return get(cache, "K", 0, 4096); });
  ASSERT_TRUE(waitUntil("the second reader waiting", [&] { return cache.TEST_counts().waiting == 1; }, 30s));
  {
    std::lock_guard l(gateMu);
    open = true;
    gate.notify_all();
  }
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "node says no");
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, bytesOf(0, 4096));
  EXPECT_EQ(origin.fetches, 2);
}

TEST_F(RangeCacheTest, AShortChunkFailsAndIsNotKept) {
  // Delivers 4000 of 4096 bytes: the read fails, nothing is known and no file is written, so the
  // next read fetches again.
  auto got = cache.get(Context::background(), "K", 0, 4096, true, origin.chunk(0, 4096, 4000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected EOF");
  EXPECT_EQ(cache.TEST_counts().known, 0u);
  EXPECT_TRUE(names().empty());
  ASSERT_TRUE(get(cache, "K", 0, 4096));
  EXPECT_EQ(origin.fetches, 2);
}

// Whatever is wrong with a chunk file, its bytes are never used: the chunk
// is fetched again and its file written afresh.
TEST_F(RangeCacheTest, ADamagedChunkFileIsFetchedAgain) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"a flipped byte of the chunk", [](std::string& f) { f[32 + 100] ^= 1; }},
      {"a flipped byte of the digest", [](std::string& f) { f[3] ^= 0x40; }},
      {"truncated", [](std::string& f) { f.resize(f.size() - 1); }},
      {"a byte too many", [](std::string& f) { f.push_back('x'); }},
      {"empty", [](std::string& f) { f.clear(); }},
      {"the digest alone", [](std::string& f) { f.resize(32); }},
  };
  std::int64_t start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own chunk (starts 4096, 8192, … 24576), so an earlier case's file can't
    // serve a later one.
    start += 4096;
    ASSERT_TRUE(get(cache, "K", start, 4096));
    // Flushed so the file exists before it is read back and damaged.
    cache.flush();
    const auto path = file("K", start, 4096);
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    // A fresh cache on the same folder learns the file from init but holds no bytes, so the read
    // must go through the file's verification.
    RangeCache restarted;  // its bytes are not in memory: the file is read
    ASSERT_TRUE(restarted.init(dir()));
    const int before = origin.fetches;
    auto got = get(restarted, "K", start, 4096);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytesOf(start, 4096));
    // Exactly one new fetch: the damaged file was rejected and not used.
    EXPECT_EQ(origin.fetches, before + 1);
    restarted.flush();
    EXPECT_EQ(fs::file_size(path), 4096u + 32) << "written afresh";

    // A third instance reads the rewritten file without fetching, so the new file passes
    // verification.
    RangeCache third;
    ASSERT_TRUE(third.init(dir()));
    ASSERT_TRUE(get(third, "K", start, 4096));
    EXPECT_EQ(origin.fetches, before + 1) << "the fresh file serves";
  }
}

TEST_F(RangeCacheTest, ARestartKeepsChunkFilesRemovesTemporaryOnesAndIgnoresTheRest) {
  ASSERT_TRUE(get(cache, "K", 0, 4096));
  cache.flush();
  const auto chunk = fs::path(file("K", 0, 4096)).filename().string();
  std::string upper = chunk;
  // The same digest in uppercase is kept on disk but not learned as a chunk; known stays 1. A
  // non-hex name of 64 'g's, a plain file and a directory of 64 'a's are likewise kept, while the
  // partial- files go.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const auto& other : {std::string("partial-123456"), std::string("partial-9"), std::string("notes.txt"),
                            upper + "", std::string(64, 'g')}) {
    std::ofstream(fs::path(dir()) / other) << "left here";
  }
  fs::create_directory(fs::path(dir()) / std::string(64, 'a'));

  RangeCache restarted;
  ASSERT_TRUE(restarted.init(dir()));
  auto got = get(restarted, "K", 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytesOf(0, 4096));
  EXPECT_EQ(origin.fetches, 1) << "served from the kept file";
  EXPECT_EQ(restarted.TEST_counts().known, 1u);
  auto want = std::vector<std::string>{std::string(64, 'a'), chunk, upper, std::string(64, 'g'), "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want) << "temporary files gone, everything else kept";
  // The folder's permission bits must be exactly owner read, write and execute.
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RangeCacheTest, TheLeastRecentlyUsedLeaveMemoryThenTheDisk) {
  constexpr std::int64_t kLen = 64;
  // 33 chunks against the default 32 in memory: the first chunk's bytes leave memory and only its
  // file remains.
  for (std::int64_t i = 0; i < 33; ++i) ASSERT_TRUE(get(cache, "K", i * kLen, kLen));
  cache.flush();
  auto c = cache.TEST_counts();
  EXPECT_EQ(c.known, 33u);
  EXPECT_EQ(c.inMemory, 32u);

  // The first chunk's bytes left memory: its file serves it, checked again.
  std::string bytes;
  {
    std::ifstream in(file("K", 0, kLen), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Byte 40 lies past the 32-byte head, inside the 64-byte chunk: the file fails verification, so
  // the chunk is fetched again (34 = 33 + 1).
  bytes[40] ^= 1;
  std::ofstream(file("K", 0, kLen), std::ios::binary | std::ios::trunc) << bytes;
  auto got = get(cache, "K", 0, kLen);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytesOf(0, kLen));
  EXPECT_EQ(origin.fetches, 34) << "the damaged file was not used";
  // The newest chunk is still in memory: no fetch.
  ASSERT_TRUE(get(cache, "K", 32 * kLen, kLen));
  EXPECT_EQ(origin.fetches, 34);

  // 513 chunks: the least recently used (the second) is forgotten and its
  // file deleted; the one read again just now stays.
  for (std::int64_t i = 33; i < 513; ++i) ASSERT_TRUE(get(cache, "K", i * kLen, kLen));
  cache.flush();
  c = cache.TEST_counts();
  EXPECT_EQ(c.known, 512u);
  EXPECT_EQ(c.inMemory, 32u);
  EXPECT_FALSE(fs::exists(file("K", kLen, kLen)));
  EXPECT_TRUE(fs::exists(file("K", 0, kLen)));
  EXPECT_EQ(names().size(), 512u);
}

TEST_F(RangeCacheTest, WithoutStoringChunksLiveInMemoryOnly) {
  constexpr std::int64_t kLen = 64;
  // With mayStore false nothing reaches disk; the 33rd chunk pushes the first out of memory, and
  // with no file it is forgotten outright.
  for (std::int64_t i = 0; i < 33; ++i) ASSERT_TRUE(get(cache, "K", i * kLen, kLen, false));
  EXPECT_TRUE(names().empty());
  auto c = cache.TEST_counts();
  EXPECT_EQ(c.known, 32u) << "a chunk dropped from memory with no file is forgotten";
  EXPECT_EQ(c.inMemory, 32u);
  ASSERT_TRUE(get(cache, "K", 32 * kLen, kLen, false));
  EXPECT_EQ(origin.fetches, 33);
  // Chunk 0 had been forgotten, so reading it fetches again (34).
  ASSERT_TRUE(get(cache, "K", 0, kLen, false));
  EXPECT_EQ(origin.fetches, 34) << "fetched again";
}

TEST_F(RangeCacheTest, AChunkThatCannotBeWrittenStaysInMemory) {
  // The folder is gone and a file stands in its place: no chunk file can be
  // made there.
  const auto saved = fs::path(root.path()) / "saved";
  fs::rename(dir(), saved);
  // The cache's folder path now names a regular file, so every write there fails while reads still
  // succeed.
  std::ofstream(dir()) << "not a folder";
  auto got = get(cache, "K", 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytesOf(0, 4096));
  ASSERT_TRUE(get(cache, "K", 0, 4096));
  EXPECT_EQ(origin.fetches, 1) << "kept in memory";
  cache.flush();
  EXPECT_EQ(cache.TEST_counts().onDisk, 0u);
  EXPECT_EQ(cache.TEST_counts().inMemory, 1u);
  fs::remove(dir());
  fs::rename(saved, dir());
  // The restored folder is empty: no file reached it.
  EXPECT_TRUE(names().empty());
}

// A disk that fills up: writes that run out of room leave no temporary
// file behind, and the chunks they could not store stay in memory.
TEST_F(RangeCacheTest, AFullDiskLeavesNoTemporaryFilesAndKeepsChunksInMemory) {
  const std::string small = (fs::path(root.path()) / "small").string();
  fs::create_directory(small);
  // Mounting needs privilege, so the test is skipped where it fails. Each file is 10000 + 32 =
  // 10032 bytes, and 7 × 10032 = 70224 exceeds 64 KiB, so at most six of the twelve fit.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
  struct Unmount {
    std::string at;
    // Detaches on scope exit, even when an assertion returns early.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  RangeCache full;
  ASSERT_TRUE(full.init(small + "/ranges"));
  constexpr std::int64_t kLen = 10000;
  for (std::int64_t i = 0; i < 12; ++i) {
    auto got = get(full, "K", i * kLen, kLen);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytesOf(i * kLen, kLen));
  }
  full.flush();
  auto c = full.TEST_counts();
  EXPECT_EQ(c.known, 12u);
  EXPECT_LT(c.onDisk, 12u) << "the disk filled up";
  EXPECT_GT(c.onDisk, 0u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(small + "/ranges")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("partial-")) << e.path();
    ++files;
  }
  EXPECT_EQ(files, c.onDisk);
  for (std::int64_t i = 0; i < 12; ++i) ASSERT_TRUE(get(full, "K", i * kLen, kLen));
  // All 12 chunks fit the in-memory limit, so those without a file are still answered without a
  // fetch.
  EXPECT_EQ(origin.fetches, 12) << "every chunk served from memory or its file";
}

TEST_F(RangeCacheTest, ClearDeletesEveryChunkAndAFetchInFlightStillRecordsItsOwn) {
  for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(get(cache, "K", i * 4096, 4096));
  // Held in memory only, so it has no file for clear to delete.
  ASSERT_TRUE(get(cache, "K", 3 * 4096, 4096, false));
  std::ofstream(fs::path(dir()) / "notes.txt") << "mine";
  // A 64-character chunk-like name the cache never recorded: clear deletes it, while notes.txt
  // stays.
  std::ofstream(fs::path(dir()) / std::string(64, 'e')) << "a chunk file the cache never knew";
  origin.hold = true;
  auto inFlight = std::async(std::launch::async, [&] { return get(cache, "K", 9 * 4096, 4096); });
  ASSERT_TRUE(origin.waitHeld(1));
  // Cleared while the chunk at 9 × 4096 is still at the gate; once released, that fetch records
  // its chunk, and its file is written.
  cache.clear();
  EXPECT_EQ(cache.TEST_counts().known, 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});
  origin.release();
  ASSERT_TRUE(inFlight.get());
  cache.flush();
  EXPECT_EQ(cache.TEST_counts().known, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{fs::path(file("K", 9 * 4096, 4096)).filename().string(), "notes.txt"}));
  ASSERT_TRUE(get(cache, "K", 0, 4096));
  // 4 initial fetches + the one in flight + chunk 0 fetched again after clearing = 6.
  EXPECT_EQ(origin.fetches, 6) << "a cleared chunk is fetched again";
}

// A reader has its chunk before the disk has it: the file follows from the
// writer. Chunks waiting for the writer keep their bytes in memory beyond
// the limit, a full queue makes the next reader wait for the disk, and a
// chunk cleared or forgotten before its write leaves no file behind.
TEST_F(RangeCacheTest, ChunkFilesAreWrittenAfterTheAnswer) {
  constexpr std::int64_t kLen = 64;
  // A memory limit of 2 with writes held shows that queued chunks keep their bytes beyond the
  // limit: eight are held in memory.
  cache.TEST_setLimits(RangeCache::kKnown, 2);
  cache.TEST_holdWrites(true);
  const auto n = static_cast<std::int64_t>(RangeCache::kPendingWrites);
  for (std::int64_t i = 0; i < n; ++i) {
    auto got = get(cache, "K", i * kLen, kLen);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytesOf(i * kLen, kLen));
  }
  EXPECT_TRUE(names().empty()) << "answered while the disk stalls";
  auto c = cache.TEST_counts();
  EXPECT_EQ(c.queued, RangeCache::kPendingWrites);
  EXPECT_EQ(c.inMemory, RangeCache::kPendingWrites) << "bytes waiting for the disk stay in memory";

  // The queue is full: the next reader has its bytes fetched, then waits
  // for room; it goes on once the disk does.
  auto next = std::async(std::launch::async, [&] { return get(cache, "K", n * kLen, kLen); });
  ASSERT_TRUE(waitUntil("a reader waiting for the disk", [&] { return cache.TEST_counts().waitingRoom == 1; }, 30s));
  cache.TEST_holdWrites(false);
  ASSERT_TRUE(next.get());
  cache.flush();
  c = cache.TEST_counts();
  EXPECT_EQ(c.onDisk, RangeCache::kPendingWrites + 1);
  // Once every write is done, memory trims back to the limit of 2.
  EXPECT_EQ(c.inMemory, 2u) << "written chunks leave memory once on disk";
  EXPECT_EQ(names().size(), RangeCache::kPendingWrites + 1);

  // Cleared, or forgotten beyond the limit, while waiting to be written:
  // no file is left for them.
  cache.clear();
  cache.TEST_holdWrites(true);
  ASSERT_TRUE(get(cache, "L", 0, kLen));
  // Chunk L at 0 is cleared while its write is queued, so no file appears for it.
  cache.clear();
  ASSERT_TRUE(get(cache, "L", kLen, kLen));
  ASSERT_TRUE(get(cache, "L", 2 * kLen, kLen));
  // A known limit of 1 forgets L at kLen before its held write runs; only the newest chunk's file
  // is written.
  cache.TEST_setLimits(1, 2);
  cache.TEST_holdWrites(false);
  cache.flush();
  EXPECT_EQ(names(), std::vector<std::string>{fs::path(file("L", 2 * kLen, kLen)).filename().string()});
  EXPECT_EQ(cache.TEST_counts().onDisk, 1u);
}

}  // namespace
}  // namespace corvane::engine
