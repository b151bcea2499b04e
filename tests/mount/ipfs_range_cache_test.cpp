// Small reads of a large IPFS file through a real mount, corvaned and the
// test IPFS peer: the node is asked once per 1 MiB chunk (its own request
// count says so), and not at all once the daemon has restarted.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/programs.h"
#include "tests/support/tempdir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::IPFSPeer;
using testing::MountProcess;

// Sizes here are in bytes; the 64 MiB file below spans 64 whole 1 MiB units, which is what the cat
// counts are checked against.
constexpr std::int64_t kMiB = 1 << 20;

// Fills size bytes from an xorshift generator with a fixed seed, keeping the low byte of each
// state, so every call with the same size gives the same bytes and both daemon runs check against
// one string.
std::string content(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = 88172645u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The peer's count of "cat" requests, or 0 when the counts cannot be read or have no "cat" key;
// callers compare it with a baseline, not an absolute value.
int cats(const IPFSPeer& peer) {
  auto c = peer.counts();
  return c && c->contains("cat") ? (*c)["cat"].get<int>() : 0;
}

// The one file below the mount's one source folder.
std::string onlyFile(const std::string& mount) {
  std::error_code ec;
  // Errors go into ec instead of throwing, so a missing or unreadable mount gives an empty string,
  // which the test asserts against.
  for (const auto& e : fs::recursive_directory_iterator(mount, ec)) {
    if (e.is_regular_file()) return e.path().string();
  }
  return {};
}

// Reads the file 4 KiB at a time, front to back; false at the first read
// that fails or differs.
::testing::AssertionResult readsAsWritten(const std::string& path, const std::string& want) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ::testing::AssertionFailure() << "open " << path << ": " << strerror(errno);
  std::string buf(4096, '\0');
  // Each pread names its own offset, so no file position is shared between reads.
  for (std::size_t at = 0; at < want.size(); at += buf.size()) {
    ssize_t got = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(at));
    // Only the last read may be short: for a 5000-byte want, the read at 4096 expects 904 bytes;
    // the 64 MiB file is a multiple of 4096, so every read there expects a full buffer.
    const auto expect = std::min(buf.size(), want.size() - at);
    if (got != static_cast<ssize_t>(expect)) {
      return ::testing::AssertionFailure() << "read at " << at << " gave " << got << ": " << strerror(errno);
    }
    if (buf.compare(0, expect, want, at, expect) != 0) return ::testing::AssertionFailure() << "bytes differ at " << at;
  }
  return ::testing::AssertionSuccess();
}

TEST(IPFSRangeCacheMount, FourKiBReadsCostOneCatPerChunkAndNoneAfterARestart) {
  if (auto why = testing::fuseMissing(); !why.empty()) GTEST_SKIP() << why;
  auto peer = IPFSPeer::Start();
  ASSERT_TRUE(peer) << peer.error().message();
  const auto bytes = content(64 * kMiB);
  source::NodeRPC rpc((*peer)->api(), std::make_shared<source::HTTPClient>(Clock::duration::zero()));
  auto folder = testing::AddFolder(rpc, "large", {{"disk.img", bytes}});
  ASSERT_TRUE(folder) << folder.error().message();

  TempDir data, home;
  // The same arguments go to both daemon starts, so the restart differs only in having the data
  // directory already filled.
  const std::vector<std::string> args = {"-ai=false", "-provider-routers", "", "-ipfs-api", (*peer)->api()};
  auto daemon = DaemonProcess::Start({.data = data.path(), .args = args, .startLimit = 120s});
  ASSERT_TRUE(daemon) << daemon.error().message();
  ASSERT_TRUE((*daemon)->attach(folder->root, 120s));
  const std::string at = (fs::path(home.path()) / "Corvane").string();
  fs::create_directories(at);

  // Baseline taken before the mount exists, so only requests made by reads through it are counted.
  const int before = cats(**peer);
  {
    auto mount = MountProcess::Start(at, (*daemon)->endpoint());
    ASSERT_TRUE(mount) << mount.error().message();
    const auto file = onlyFile(at);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(readsAsWritten(file, bytes));
    // 16384 reads of 4 KiB cover 64 MiB, and must cost 64 cats in all, one per 1 MiB.
    EXPECT_EQ(cats(**peer), before + 64) << "one cat per 1 MiB chunk";
    EXPECT_EQ((*mount)->stop(), 0);
  }
  auto ledger = (*daemon)->get("/v1/storage");
  ASSERT_TRUE(ledger) << ledger.error().message();
  // The ledger reports bytes as a string: 64 × (1048576 + 32) = 67110912.
  EXPECT_EQ((*ledger)["ranges_bytes"], std::to_string(64 * (kMiB + 32)));
  ASSERT_TRUE((*daemon)->stop());
  // The first daemon object is released before another is started on the same data directory.
  daemon->reset();

  auto again = DaemonProcess::Start({.data = data.path(), .args = args, .startLimit = 120s});
  ASSERT_TRUE(again) << again.error().message();
  {
    auto mount = MountProcess::Start(at, (*again)->endpoint());
    ASSERT_TRUE(mount) << mount.error().message();
    const auto file = onlyFile(at);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(readsAsWritten(file, bytes));
    EXPECT_EQ(cats(**peer), before + 64) << "the restarted daemon serves every chunk from disk";
    EXPECT_EQ((*mount)->stop(), 0);
  }

  // Freeing space takes the chunks with it.
  auto freed = (*again)->callJSON("POST", "/v1/free-up-space", nlohmann::json::object(), 200);
  ASSERT_TRUE(freed) << freed.error().message();
  ledger = (*again)->get("/v1/storage");
  ASSERT_TRUE(ledger) << ledger.error().message();
  EXPECT_EQ((*ledger)["ranges_bytes"], "0");
  std::size_t left = 0;
  // Counts regular files left in data/cache/ranges; this iterator throws if that folder does not
  // exist.
  for (const auto& f : fs::directory_iterator(fs::path(data.path()) / "cache" / "ranges")) left += f.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace corvane
