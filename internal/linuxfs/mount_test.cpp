// Real mounts served from this process, with a Reader whose catalogue the
// test sets: the node operations seen through ordinary system calls.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "linuxfs/fs.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::linuxfs {
namespace {

using driveclient::Entry;
using namespace std::chrono_literals;

// Why real mounts cannot run here, or empty when they can.
std::string fuseMissing() {
  // Only access to /dev/fuse is checked here; any other mount failure is reported by
  // Mounted::mount as a test failure.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is missing on this machine (/dev/fuse cannot be opened)";
  return "";
}

// A macro rather than a function, so that GTEST_SKIP returns from the calling test body.
#define SKIP_WITHOUT_FUSE()                                              \
  do {                                                                   \
    if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;     \
  } while (0)

// This has the same shape as the engine's HTTP failures, so the file system maps statuses such as
// 404, 409 and 500 to errno values.
Error engineErr(int status) {
  return errorf("engine HTTP {}: x", status).withPayload(std::make_shared<driveclient::EngineError>(status, "x"));
}

// Folders carry the fixed version "dir", and that version feeds their inode number.
Entry dir(std::string id, std::string name) {
  Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.kind = "dir";
  e.version = "dir";
  return e;
}
// A size of nullopt is a file the engine has not sized yet; the mount lists it, but lookup answers
// EAGAIN.
Entry file(std::string id, std::string name, std::optional<std::string> size, std::string version = "v1") {
  Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.kind = "file";
  e.size = std::move(size);
  e.version = std::move(version);
  return e;
}

// This records one ReadRange call as the fake received it; length is the buffer size that was
// asked for.
struct RangeCall {
  std::string id, version;
  std::int64_t offset, length;
};

// The engine as the test scripts it.
class FakeReader : public Reader {
 public:
  // An unknown folder ID answers 404, as the engine does, and the mount maps that to ENOENT.
  Result<std::vector<driveclient::Entry>> Children(const Context&, std::string_view id) override {
    std::lock_guard g(mu);
    ++childrenCalls;
    auto it = tree.find(std::string(id));
    if (it == tree.end()) return fail(engineErr(404));
    return it->second;
  }
  // This searches every folder's children by ID, so a replace() is seen by the next lookup; the
  // call counter shows which operations reach the engine.
  Result<driveclient::Entry> Entry(const Context&, std::string_view id) override {
    std::lock_guard g(mu);
    ++entryCalls;
    for (const auto& [_, kids] : tree) {
      for (const auto& k : kids) {
        if (k.id == id) return k;
      }
    }
    return fail(engineErr(404));
  }
  // The request is recorded before its answer is decided, so tests can count ranges even for reads
  // that fail or block.
  Status ReadRange(const Context& ctx, std::string_view id, std::string_view version, std::int64_t offset,
                   std::span<char> out) override {
    bool block;
    {
      std::lock_guard g(mu);
      ranges.push_back({std::string(id), std::string(version), offset, static_cast<std::int64_t>(out.size())});
      block = blockReads;
    }
    // The lock is released before the wait, so other calls proceed while this read waits up to 30
    // seconds for its context to end; the error is wrapped like a real GET so that ErrnoOf still
    // sees the cancellation.
    if (block) {
      readStarted = true;
      ctx.waitFor(30s);
      readEnded = true;
      if (auto e = ctx.err()) return fail(wrap(*e, "GET range"));
      // This is reached only if the wait ran out without cancellation, so the failure is distinct
      // from EINTR.
      return fail(Error("not interrupted"));
    }
    std::lock_guard g(mu);
    // A vanished version is checked first, so a 409 wins over a failing ID or missing bytes.
    if (gone.contains(std::string(version))) return fail(engineErr(409));
    if (failing.contains(std::string(id))) return fail(engineErr(500));
    // operator[] turns an ID with no content into empty bytes, so any nonzero read of that ID
    // fails below.
    const std::string& bytes = content[std::string(id)];
    // A range past the stored bytes fails like a truncated body and maps to EIO.
    if (offset + static_cast<std::int64_t>(out.size()) > static_cast<std::int64_t>(bytes.size())) {
      return fail(Error("unexpected EOF"));
    }
    std::copy_n(bytes.data() + offset, out.size(), out.data());
    return ok();
  }

  // Replaces one entry of the catalogue (found by ID).
  void replace(const driveclient::Entry& e) {
    std::lock_guard g(mu);
    for (auto& [_, kids] : tree) {
      for (auto& k : kids) {
        if (k.id == e.id) k = e;
      }
    }
  }

  // This guards the plain fields, because the server's threads call the fake while tests read and
  // change it.
  std::mutex mu;
  std::map<std::string, std::vector<driveclient::Entry>> tree;  // children by folder ID; "" is the top
  std::map<std::string, std::string> content;
  std::set<std::string> gone;  // versions answered 409
  std::set<std::string> failing;  // entries whose reads the engine fails (500)
  bool blockReads = false;     // reads wait for their context to end
  std::atomic<bool> readStarted{false}, readEnded{false};
  int childrenCalls = 0, entryCalls = 0;
  std::vector<RangeCall> ranges;
};

// The sample catalogue: two collections, folders, files of several sizes.
void fill(FakeReader& r) {
  // Top-level collections sit under the "" key; s1 mixes a large file, a subfolder, an empty file
  // and one of unknown size.
  r.tree[""] = {dir("s1", "Games"), dir("s2", "Docs")};
  r.tree["s1"] = {file("f1", "game.rom", "300000"), dir("d1", "saves"), file("f2", "empty.bin", "0"),
                  file("f3", "pending.bin", std::nullopt)};
  r.tree["d1"] = {file("f4", "slot1.sav", "5")};
  r.tree["s2"] = {file("f5", "readme.txt", "15")};
  std::string rom(300000, '\0');
  // A deterministic pattern spread over many pages, so a read at a wrong offset shows up as a
  // content mismatch.
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<char>((i * 7919) >> 3);
  r.content["f1"] = rom;
  r.content["f4"] = "slot1";
  r.content["f5"] = "Read me first.\n";
}

// The destructor drops the server before the fake it reads from and the temporary folder are
// destroyed.
struct Mounted {
  TempDir tmp;
  FakeReader reader;
  std::string folder;
  std::unique_ptr<Server> server;

  explicit Mounted(bool withFill = true) {
    if (withFill) fill(reader);
    folder = tmp / "mnt/Corvane";  // a folder that does not exist yet
  }
  ::testing::AssertionResult mount() {
    auto s = Server::Mount(folder, reader);
    if (!s) return ::testing::AssertionFailure() << s.error().message();
    server = std::move(*s);
    return ::testing::AssertionSuccess();
  }
  std::string at(const std::string& rel) const { return folder + "/" + rel; }
  ~Mounted() { server.reset(); }
};

// Entries come in readdir order, and *err receives errno from opendir or from the end of readdir.
std::vector<std::string> names(const std::string& path, int* err = nullptr) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (err) *err = errno;
    return out;
  }
  // errno is cleared because readdir sets it only on failure, so a clean end of the listing leaves
  // 0.
  errno = 0;
  while (dirent* e = ::readdir(d)) out.push_back(e->d_name);
  if (err) *err = errno;
  ::closedir(d);
  return out;
}

TEST(Mount, CreatesTheFolderAndShowsTheTree) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  // After . and .. the names follow the catalogue's own order.
  EXPECT_EQ(names(m.folder), (std::vector<std::string>{".", "..", "Games", "Docs"}));
  EXPECT_EQ(names(m.at("Games")),
            (std::vector<std::string>{".", "..", "game.rom", "saves", "empty.bin", "pending.bin"}));

  struct stat st{};
  ASSERT_EQ(::stat(m.at("Games/game.rom").c_str(), &st), 0);
  // Blocks are counted in 512-byte units, so 300000 bytes round down from 300511/512 to 586.
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_blocks, (300000 + 511) / 512);
  EXPECT_EQ(st.st_ino, InodeNumber("f1", "v1"));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  // Entries carry no modification time, so times read as the epoch.
  EXPECT_EQ(st.st_mtime, 0);
  ASSERT_EQ(::stat(m.at("Games/saves").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
  // A folder reports two links and size zero, and its inode uses the fixed "dir" version.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_ino, InodeNumber("d1", "dir"));

  EXPECT_EQ(readFile(m.at("Docs/readme.txt")), "Read me first.\n");
  EXPECT_EQ(readFile(m.at("Games/saves/slot1.sav")), "slot1");
  EXPECT_EQ(readFile(m.at("Games/game.rom")), m.reader.content["f1"]);
  EXPECT_EQ(readFile(m.at("Games/empty.bin")), "");

  struct stat none{};
  EXPECT_EQ(::stat(m.at("Games/nothing").c_str(), &none), -1);
  EXPECT_EQ(errno, ENOENT);

  // The mount as the system sees it.
  std::ifstream mounts("/proc/self/mounts");
  std::string line, found;
  while (std::getline(mounts, line)) {
    // The spaces around the folder avoid matching a longer path that only begins with it; the last
    // matching line wins.
    if (line.find(" " + m.folder + " ") != std::string::npos) found = line;
  }
  // The line must begin with the expected source name, the folder and the fuse type, with ro as
  // the first option.
  EXPECT_EQ(found.rfind("Corvane " + m.folder + " fuse.corvane ro,", 0), 0u) << found;
}

TEST(Mount, RefusesAFolderThatHoldsAnything) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  // Even a single hidden file makes the folder count as not empty.
  std::filesystem::create_directories(m.folder);
  std::ofstream(m.at(".hidden")) << "x";
  auto s = Server::Mount(m.folder, m.reader);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mount folder must be empty");
}

TEST(Mount, WritesAreRefusedWithoutAskingTheEngine) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  struct stat st{};
  ASSERT_EQ(::stat(m.at("Docs/readme.txt").c_str(), &st), 0);
  // The count is taken after stat, so lookups are already done; none of the refusals below may add
  // a call.
  int before = m.reader.entryCalls;
  // O_TRUNC counts as a write even with O_RDONLY.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND, O_WRONLY | O_CREAT}) {
    EXPECT_EQ(::open(m.at("Docs/readme.txt").c_str(), flags, 0644), -1) << flags;
    EXPECT_EQ(errno, EROFS) << flags;
  }
  EXPECT_EQ(::mkdir(m.at("Docs/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(m.reader.entryCalls, before);
}

TEST(Mount, AFileOfUnknownSizeIsListedButCannotBeLookedUp) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  auto kids = names(m.at("Games"));
  EXPECT_NE(std::find(kids.begin(), kids.end(), "pending.bin"), kids.end());
  struct stat st{};
  // The name appears in the listing, but a lookup answers EAGAIN, so neither stat nor open gets an
  // inode.
  EXPECT_EQ(::stat(m.at("Games/pending.bin").c_str(), &st), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(::open(m.at("Games/pending.bin").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Mount, ReadsAreOneRangeEachClippedAtTheEnd) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  // Direct reads reach the file system as they are, without read-ahead.
  int fd = ::open(m.at("Games/game.rom").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << strerror(errno);
  // O_DIRECT needs an aligned buffer, and static keeps 64 KiB off the stack.
  alignas(4096) static char buf[1 << 16];
  m.reader.ranges.clear();
  // Reads at or past the end return 0 without asking the engine.
  EXPECT_EQ(::pread(fd, buf, 4096, 300000), 0);
  EXPECT_EQ(::pread(fd, buf, 4096, 400000), 0);
  EXPECT_TRUE(m.reader.ranges.empty());
  // Asking for 8192 bytes from 100 before the end yields exactly one range, offset 299900 and
  // length 100, clipped to the file's size.
  ASSERT_EQ(::pread(fd, buf, 8192, 300000 - 100), 100);
  EXPECT_EQ(std::string(buf, 100), m.reader.content["f1"].substr(300000 - 100));
  ASSERT_EQ(m.reader.ranges.size(), 1u);
  EXPECT_EQ(m.reader.ranges[0].id, "f1");
  EXPECT_EQ(m.reader.ranges[0].version, "v1");
  EXPECT_EQ(m.reader.ranges[0].offset, 300000 - 100);
  EXPECT_EQ(m.reader.ranges[0].length, 100);
  ::close(fd);
}

TEST(Mount, ListingsAreCachedForASecond) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  names(m.at("Games"));
  int calls = m.reader.childrenCalls;
  // A second listing within the second is served from the cache.
  names(m.at("Games"));
  EXPECT_EQ(m.reader.childrenCalls, calls);
  {
    std::lock_guard g(m.reader.mu);
    // The change is made under the lock because the server may call Children at the same moment.
    m.reader.tree["s1"].push_back(file("f9", "new.bin", "1"));
  }
  // Seen once the folder's one-second listing cache expires.
  EXPECT_TRUE(waitUntil("the new file listed", [&] { return names(m.at("Games")).back() == "new.bin"; }, 5s));
}

TEST(Mount, DuplicateOrUnsafeNamesFailTheListing) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  // Docs gets one name twice and Games gets a ".." entry; either one fails the whole listing
  // rather than hiding the bad name.
  m.reader.tree["s2"] = {file("a", "same", "1"), file("b", "same", "1")};
  m.reader.tree["s1"] = {file("c", "..", "1")};
  ASSERT_TRUE(m.mount());
  int err = 0;
  names(m.at("Docs"), &err);
  EXPECT_EQ(err, EIO);
  err = 0;
  names(m.at("Games"), &err);
  EXPECT_EQ(err, EIO);
}

TEST(Mount, AChangedVersionIsStaleAtOpen) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  // Held by an O_PATH descriptor, the old inode is opened again without a
  // fresh lookup, as a program does within the one-second entry cache.
  int held = ::open(m.at("Docs/readme.txt").c_str(), O_PATH);
  ASSERT_GE(held, 0);
  // Same ID and size but a new version, while the held inode was numbered from v1.
  m.reader.replace(file("f5", "readme.txt", "15", "v2"));
  auto viaHeld = "/proc/self/fd/" + std::to_string(held);
  // Reopening through /proc reaches the held v1 inode, whose version no longer matches the current
  // entry.
  EXPECT_EQ(::open(viaHeld.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ESTALE);
  ::close(held);
  // After the caches expire the path leads to the new version's inode.
  EXPECT_TRUE(waitUntil("the new version's inode", [&] {
    struct stat st{};
    return ::stat(m.at("Docs/readme.txt").c_str(), &st) == 0 && st.st_ino == InodeNumber("f5", "v2");
  }, 5s));
  // The content is unchanged; only the inode moved to the new version.
  EXPECT_EQ(readFile(m.at("Docs/readme.txt")), "Read me first.\n");
}

TEST(Mount, AVanishedVersionIsStaleAtReadAndAtTheNextOpen) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  // This marks v1 as gone for every entry at v1. It happens after the mount, so the open below
  // still succeeds and the first read gets the 409.
  m.reader.gone.insert("v1");
  int fd = ::open(m.at("Games/saves/slot1.sav").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ESTALE);
  ::close(fd);
  // The next open of the same path also gets ESTALE.
  EXPECT_EQ(::open(m.at("Games/saves/slot1.sav").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ESTALE);
}

// A read the engine failed is not asked again by the kernel's own second
// try for the page it needed (after its read-ahead failed): against a
// source that gives up only at its limit, the reader would wait twice.
TEST(Mount, AFailedReadIsNotAskedForAgainAtOnce) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  ASSERT_TRUE(m.mount());
  m.reader.failing.insert("f1");
  int fd = ::open(m.at("Games/game.rom").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char buf[4096];
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 100000), -1);
  EXPECT_EQ(errno, EIO);
  // This counts requests whose range covers offset 100000, whether from read-ahead or a retry;
  // exactly one is allowed.
  auto asked = [&] {
    std::lock_guard g(m.reader.mu);
    return std::count_if(m.reader.ranges.begin(), m.reader.ranges.end(),
                         [](const RangeCall& r) { return r.offset <= 100000 && 100000 < r.offset + r.length; });
  };
  EXPECT_EQ(asked(), 1);
  ::close(fd);
}

// A file whose complete copy the engine names is read from that copy, with
// no range request, when the copy is a regular file of the entry's size;
// otherwise, and for another version, the engine is asked.
TEST(Mount, ACompleteCopyIsReadFromItsFile) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  const std::string engineBytes = "engine's bytes\n";  // 15
  const std::string copyBytes = "copy's bytes..\n";    // 15 too, so a read shows its source
  std::ofstream(m.tmp / "copy", std::ios::binary) << copyBytes;
  std::ofstream(m.tmp / "short", std::ios::binary) << "short";
  std::filesystem::create_directory(m.tmp / "folder");
  struct Case {
    std::string name, localPath, want;
  };
  // Only the first case has a usable copy; each of the others fails one condition and falls back
  // to the engine.
  const std::vector<Case> cases{
      {"copy.txt", m.tmp / "copy", copyBytes},
      {"short.txt", m.tmp / "short", engineBytes},    // not of the entry's size
      {"gone.txt", m.tmp / "missing", engineBytes},   // freed meanwhile
      {"folder.txt", m.tmp / "folder", engineBytes},  // not a regular file
      {"relative.txt", "copy", engineBytes},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each entry is declared 15 bytes, which matches both sources, so only the choice of source
    // differs.
    auto e = file("c" + std::to_string(i), cases[i].name, "15");
    e.localPath = cases[i].localPath;
    m.reader.tree["s2"].push_back(e);
    m.reader.content[e.id] = engineBytes;
  }
  ASSERT_TRUE(m.mount());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::size_t before;
    {
      std::lock_guard g(m.reader.mu);
      before = m.reader.ranges.size();
    }
    EXPECT_EQ(readFile(m.at("Docs/" + cases[i].name)), cases[i].want);
    std::lock_guard g(m.reader.mu);
    // A range request is expected exactly when the engine's bytes are the answer.
    EXPECT_EQ(m.reader.ranges.size() > before, cases[i].want == engineBytes);
  }

  // A new version is not served from the old version's copy: the inode of
  // the old version is stale at open, copy or not.
  int held = ::open(m.at("Docs/copy.txt").c_str(), O_PATH);
  ASSERT_GE(held, 0);
  // The new version names no local copy, yet the held v1 inode is refused at open even though v1
  // had one.
  auto v2 = file("c0", "copy.txt", "15", "v2");
  m.reader.replace(v2);
  auto viaHeld = "/proc/self/fd/" + std::to_string(held);
  EXPECT_EQ(::open(viaHeld.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ESTALE);
  ::close(held);
}

// The handler is empty because its only job is to interrupt the blocked system call.
void onSignal(int) {}

TEST(Mount, AnInterruptedReadIsCancelled) {
  SKIP_WITHOUT_FUSE();
  Mounted m;
  m.reader.blockReads = true;
  ASSERT_TRUE(m.mount());
  struct sigaction sa{};
  sa.sa_handler = onSignal;  // no SA_RESTART: the read returns EINTR
  struct sigaction old{};
  ::sigaction(SIGUSR1, &sa, &old);

  std::atomic<int> result{0}, err{0};
  std::atomic<bool> done{false};
  // The read runs on its own thread so that the signal can be aimed at the thread blocked in
  // pread.
  std::thread reader([&] {
    // O_DIRECT sends the read straight to the file system, so the blocked ReadRange belongs to
    // this pread.
    int fd = ::open(m.at("Games/game.rom").c_str(), O_RDONLY | O_DIRECT);
    alignas(4096) static char buf[4096];
    result = static_cast<int>(::pread(fd, buf, sizeof buf, 0));
    err = errno;
    ::close(fd);
    done = true;
  });
  // The signal is sent only after the fake has the read, so the interrupt hits a request that is
  // already in flight.
  ASSERT_TRUE(waitUntil("the read to reach the reader", [&] { return m.reader.readStarted.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  EXPECT_TRUE(waitUntil("the interrupted read to return", [&] { return done.load(); }, 3s));
  EXPECT_TRUE(m.reader.readEnded);
  // This is far below the fake's 30-second wait, so the context was ended by the interrupt and not
  // by the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EINTR);
}

TEST(Mount, UnmountWaitsForOpenFilesAndEndsTheServer) {
  SKIP_WITHOUT_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "a busy unmount is refused only for root's own mount calls";
  Mounted m;
  ASSERT_TRUE(m.mount());
  int fd = ::open(m.at("Docs/readme.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // With a file open, unmount fails as busy and the mount keeps serving.
  auto busy = m.server->Unmount();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("busy"), std::string::npos) << busy.error().message();
  char buf[32];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 15);  // still served
  ::close(fd);
  // Once the file is closed, unmount succeeds, and Wait returns when the server has stopped.
  ASSERT_TRUE(m.server->Unmount());
  m.server->Wait();
  // Only . and .. remain, because the empty folder under the mount is visible again.
  EXPECT_TRUE(names(m.folder).size() == 2u);  // the bare folder again
}

}  // namespace
}  // namespace corvane::linuxfs
