// Range reads of IPFS content through the range cache, against the test
// IPFS peer: one cat per chunk however small the reads, none after a
// restart, damaged chunk files fetched again, a full disk that leaves the
// cache in memory, and freeing space.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IPFSPeer;

constexpr std::int64_t kMiB = 1 << 20;

std::string content(std::int64_t size, int seed) {
  std::string s(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class IPFSRanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = IPFSPeer::Start();
    ASSERT_TRUE(p) << p.error().message();
    peer_ = p->release();
  }
  static void TearDownTestSuite() { delete peer_; }

  void SetUp() override { ASSERT_TRUE(peer_); }
  void TearDown() override {
    if (e) (void)e->Close();
    e.reset();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    mounted_.clear();
  }

  void open(std::int64_t floor = 0) {
    if (e) (void)e->Close();
    e.reset();
    Config cfg;
    cfg.DataDir = dataDir();
    cfg.IPFSAPI = peer_->api();
    cfg.ProviderRouters = std::vector<std::string>{};  // no outside routers
    cfg.FreeSpaceFloor = floor;
    cfg.WholeFileLimit = 1024;  // files this size are read by range, not downloaded whole
    auto opened = Engine::Open(Context::background(), cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    ASSERT_TRUE(e->Start(Context::background()));
  }
  std::string dataDir() const { return (fs::path(data.path()) / "corvane").string(); }
  std::string rangesDir() const { return (fs::path(dataDir()) / "cache" / "ranges").string(); }

  // The data folder on a tmpfs of this size.
  bool smallDisk(const std::string& size) {
    fs::create_directories(dataDir());
    if (::mount("tmpfs", dataDir().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounted_ = dataDir();
    return true;
  }

  // A one-file folder on the peer, attached; the file's entry.
  EntryView attachFile(const std::string& name, const std::string& bytes) {
    source::NodeRPC rpc(peer_->api(), std::make_shared<source::HTTPClient>(Clock::duration::zero()));
    auto f = testing::AddFolder(rpc, name, {{"f.bin", bytes}});
    EXPECT_TRUE(f) << f.error().message();
    if (!f) return {};
    auto s = e->AttachSource(Context::background(), f->root, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    EXPECT_TRUE(waitUntil("preparation", [&] {
      auto now = e->Source(Context::background(), s->ID);
      return now && now->Coverage.DirsPending == 0;
    }, 60s));
    auto v = e->EntryByPath(Context::background(), s->ID, "f.bin");
    EXPECT_TRUE(v);
    return v ? *v : EntryView{};
  }

  static int cats() {
    auto c = peer_->counts();
    return c && c->contains("cat") ? (*c)["cat"].get<int>() : 0;
  }

  Result<std::string> read(const EntryView& v, std::int64_t offset, std::int64_t length) {
    source::StringWriter w;
    auto got = e->ReadRangeVersion(Context::background(), v.ID, v.VersionID, offset, length, w);
    if (got.err) return fail(*got.err);
    if (got.n != std::ssize(w.bytes)) return fail(errorf("counted {} of {} bytes", got.n, w.bytes.size()));
    return w.bytes;
  }
  // The whole file in reads of step bytes.
  std::string readAll(const EntryView& v, std::int64_t size, std::int64_t step) {
    std::string out;
    for (std::int64_t at = 0; at < size; at += step) {
      auto got = read(v, at, step);
      EXPECT_TRUE(got) << "at " << at << ": " << got.error().message();
      if (!got) break;
      out += *got;
    }
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(rangesDir(), ec)) out.push_back(f.path().filename().string());
    return out;
  }

  static IPFSPeer* peer_;
  TempDir data;
  std::unique_ptr<Engine> e;
  std::string mounted_;
};

IPFSPeer* IPFSRanges::peer_ = nullptr;

TEST_F(IPFSRanges, SmallReadsCostOneCatPerChunkAndNoneAfterARestart) {
  open();
  const std::int64_t size = 5 * kMiB + 12345;
  const auto bytes = content(size, 1);
  auto v = attachFile("five", bytes);
  ASSERT_FALSE(v.ID.empty());

  const int before = cats();
  EXPECT_EQ(readAll(v, size, 4096), bytes);
  EXPECT_EQ(cats(), before + 6) << "one cat per 1 MiB chunk";
  EXPECT_EQ(files().size(), 6u);
  auto ledger = e->Storage(Context::background());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->RangesBytes, 5 * (kMiB + 32) + 12345 + 32);

  open();
  EXPECT_EQ(readAll(v, size, 65536), bytes);
  EXPECT_EQ(cats(), before + 6) << "served from the chunk files after the restart";

  // Past the end: nothing, and no question to the node.
  auto end = read(v, size, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  EXPECT_EQ(cats(), before + 6);

  // Freeing space clears the chunks; a read across a chunk border then
  // fetches both chunks again.
  auto freed = e->FreeUpSpace(Context::background());
  ASSERT_TRUE(freed);
  EXPECT_TRUE(files().empty());
  ledger = e->Storage(Context::background());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->RangesBytes, 0);
  auto across = read(v, kMiB - 6, 20);
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, bytes.substr(kMiB - 6, 20));
  EXPECT_EQ(cats(), before + 8);
}

TEST_F(IPFSRanges, ACorruptedChunkFileIsFetchedAgain) {
  open();
  const std::int64_t size = 3 * kMiB;
  const auto bytes = content(size, 2);
  auto v = attachFile("three", bytes);
  ASSERT_FALSE(v.ID.empty());
  EXPECT_EQ(readAll(v, size, kMiB), bytes);
  const int before = cats();

  // The middle chunk's file gets one byte changed while the daemon is down.
  (void)e->Close();
  e.reset();
  const auto name = RangeCache::chunkName(v.VersionID, kMiB, kMiB);
  const auto path = fs::path(rangesDir()) / name;
  ASSERT_TRUE(fs::exists(path)) << "the chunk is named by its content ID, start and length";
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 4096);
    f.put(static_cast<char>(bytes[kMiB + 4096] ^ 0x5a));
  }
  open();
  EXPECT_EQ(readAll(v, size, 4096), bytes) << "nothing wrong is returned";
  EXPECT_EQ(cats(), before + 1) << "only the damaged chunk is fetched again";
}

// A data folder on a small disk: with the default free-space floor no chunk
// goes to disk at all; with a floor of one byte chunks are written until
// the disk is full, and the rest stay in memory. Reads are right either way.
TEST_F(IPFSRanges, AFullDiskLeavesTheCacheInMemoryAndReadsRight) {
  struct Case {
    std::string name;
    std::int64_t floor;
    bool someOnDisk;
  };
  const std::vector<Case> cases = {{"default floor", 0, false}, {"floor of one byte", 1, true}};
  int seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(dataDir());
    if (!smallDisk("8m")) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
    open(c.floor);
    const std::int64_t size = 10 * kMiB;
    const auto bytes = content(size, ++seed);
    auto v = attachFile("small-disk-" + std::to_string(seed), bytes);
    ASSERT_FALSE(v.ID.empty());
    const int before = cats();
    EXPECT_EQ(readAll(v, size, 65536), bytes);
    EXPECT_EQ(cats(), before + 10);
    const auto names = files();
    for (const auto& n : names) EXPECT_FALSE(n.starts_with("partial-")) << n;
    if (c.someOnDisk) {
      EXPECT_GT(names.size(), 0u);
      EXPECT_LT(names.size(), 10u) << "the disk cannot hold them all";
    } else {
      EXPECT_EQ(names.size(), 0u);
    }
    EXPECT_EQ(readAll(v, size, 4096), bytes);
    EXPECT_EQ(cats(), before + 10) << "every chunk held in memory or on disk";
  }
}

}  // namespace
}  // namespace corvane::engine
