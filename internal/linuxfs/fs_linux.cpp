// The FUSE side of the mount on the libfuse3 low-level API: the node table,
// the operations (every one replies exactly once), the mount options and the
// multi-threaded session loop.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "linuxfs/fs.h"

extern char** environ;

namespace corvane::linuxfs {

namespace {

using driveclient::Entry;

constexpr double kCacheSeconds = 1.0;           // attribute and entry caches
constexpr auto kListingLife = std::chrono::seconds(1);
constexpr unsigned kMaxIO = 1 << 20;            // largest read and read-ahead
constexpr unsigned kMaxThreads = 64;            // reads in flight at once
constexpr unsigned kIdleThreads = 16;
constexpr unsigned kMaxBackground = 64;         // kernel read-ahead requests in flight
// How long a read the engine failed answers a request for the same bytes
// at once: the kernel asks again, right away, for a page its read-ahead
// could not get.
constexpr auto kFailedReadLife = std::chrono::seconds(1);

// One folder listing as fetched: the children in the engine's order and an
// index by projected name (views into the children, which never move: a
// deque keeps its elements in place as it grows).
struct Listing {
  std::deque<Entry> children;
  std::unordered_map<std::string_view, std::size_t> byName;
};

// One inode the kernel knows about.
struct Node {
  Node(fuse_ino_t i, fuse_ino_t p, Entry e) : ino(i), parent(p), entry(std::move(e)) {}
  const fuse_ino_t ino;
  const fuse_ino_t parent;
  const Entry entry;  // as it was when the node was looked up
  std::uint64_t lookups = 0;  // guarded by the node table's lock
  // The engine answered 409 for this version: opens fail at once rather than
  // serve pages of a representation the origin no longer has.
  std::atomic<bool> stale{false};

  std::mutex mu;  // guards the listing cache; held across its fetch
  std::shared_ptr<const Listing> listing;
  Clock::time_point expiry{};
};

// An open file, pinned to the entry version and size confirmed at open.
struct OpenFile {
  std::shared_ptr<Node> node;
  Entry entry;
  std::int64_t size = 0;
  // The engine's complete copy of that version, open for reading; none when
  // reads go to the engine.
  UniqueFd local;

  // Reads the engine answered with a failure (EIO) in the last
  // kFailedReadLife. The kernel's second try for a page of one would wait
  // as long as the first (a source that gives up only at its limit), so it
  // gets the same answer.
  // A leaf lock, held only to read or change the list.
  struct FailedRead {
    std::int64_t begin, end;
    Clock::time_point until;
  };
  Mutex failedMu;
  std::vector<FailedRead> failed GUARDED_BY(failedMu);

  bool failedLately(std::int64_t off, std::int64_t n) EXCLUDES(failedMu) {
    MutexLock l(failedMu);
    const auto now = Clock::now();
    std::erase_if(failed, [&](const FailedRead& r) { return r.until <= now; });
    return std::ranges::any_of(failed, [&](const FailedRead& r) { return r.begin <= off && off + n <= r.end; });
  }
  void readFailed(std::int64_t off, std::int64_t n) EXCLUDES(failedMu) {
    MutexLock l(failedMu);
    // Read-ahead has at most kMaxBackground requests out at once.
    if (failed.size() >= kMaxBackground) failed.erase(failed.begin());
    failed.push_back({off, off + n, Clock::now() + kFailedReadLife});
  }
};

// The engine's complete copy of an entry version, opened when the engine
// named one and it is a regular file of the version's size; none otherwise (a
// copy freed meanwhile, or one this process may not read). A copy's path
// names its version and copies are only ever put in place whole, so the
// file opened is that version's bytes even if it is freed afterwards.
UniqueFd openLocalCopy(const Entry& e, std::int64_t size) {
  if (e.localPath.empty() || e.localPath.front() != '/') return {};
  UniqueFd fd(::open(e.localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return {};
  return fd;
}

// Reads n bytes at off of the local copy into buf; false when the copy gave
// fewer (the engine is asked instead).
bool readLocalCopy(int fd, char* buf, std::size_t n, off_t off) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, off + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// An open folder: the listing its reading started from, so that a listing
// read in several calls is one consistent snapshot.
struct OpenDir {
  std::shared_ptr<const Listing> listing;
};

// Open files or folders, owned here: the kernel's release frees one, and
// those it never releases (the mount ended while they were open) go with
// the server.
template <class T>
class Handles {
 public:
  std::uint64_t add(std::unique_ptr<T> h) {
    std::lock_guard g(mu_);
    T* p = h.get();
    owned_.emplace(p, std::move(h));
    return reinterpret_cast<std::uint64_t>(p);
  }
  void release(std::uint64_t fh) {
    std::unique_ptr<T> gone;
    std::lock_guard g(mu_);
    if (auto it = owned_.find(reinterpret_cast<T*>(fh)); it != owned_.end()) {
      gone = std::move(it->second);
      owned_.erase(it);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<T*, std::unique_ptr<T>> owned_;
};

// The context of one kernel request, cancelled when the kernel interrupts
// the request (the reader got a signal). Destroy it before replying: the
// reply frees the request. The operations scope it in a lambda around the
// call to the engine.
class Call {
 public:
  Call(fuse_req_t req, const Context& parent) : req_(req), run_(withCancel(parent)) {
    fuse_req_interrupt_func(req_, &Call::interrupted, this);
  }
  ~Call() { fuse_req_interrupt_func(req_, nullptr, nullptr); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  const Context& ctx() const { return run_.ctx; }

 private:
  static void interrupted(fuse_req_t, void* self) { static_cast<Call*>(self)->run_.cancel(); }
  fuse_req_t req_;
  WithCancel run_;
};

Status makeFolder(const std::string& path) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(path)) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return fail(wrap(sysError(errno), "mkdir {}", built.string()));
  }
  return ok();
}

Status checkEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(wrap(sysError(errno), "open {}", path));
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) return fail(Error("mount folder must be empty"));
  return ok();
}

// Runs fusermount3 with the arguments and the signals unblocked; false when
// it could not run or failed.
bool fusermount(std::vector<std::string> args) {
  args.insert(args.begin(), "fusermount3");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "fusermount3", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The kernel sizes read-ahead by the smaller of the file system's
// max_readahead and its backing device's read_ahead_kb, which starts at
// 128 KiB; raise the latter so that sequential reads go out as 1 MiB
// requests, several at once. Needs root; without it reads stay smaller.
void raiseReadAhead(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return;
  std::ofstream f(fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(st.st_dev), minor(st.st_dev)));
  if (f) f << (kMaxIO / 1024) * 4 << '\n';
}

}  // namespace

// ---- Pure helpers

std::uint64_t InodeNumber(std::string_view id, std::string_view version) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  };
  for (unsigned char c : id) mix(c);
  mix(0);
  for (unsigned char c : version) mix(c);
  return h | (1ULL << 63);
}

bool SafeName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

Status CheckNames(const std::vector<Entry>& children) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(children.size());
  for (const auto& c : children) {
    const std::string& n = c.name;
    if (!SafeName(n)) return fail(Error("unsafe projected filename"));
    if (!seen.insert(n).second) return fail(Error("duplicate projected filename"));
  }
  return ok();
}

int ErrnoOf(const Error& err) {
  if (is(err, ErrCanceled)) return EINTR;
  if (is(err, ErrDeadlineExceeded)) return ETIMEDOUT;
  switch (driveclient::EngineStatus(err)) {
    case 404:
      return ENOENT;
    case 409:
      return ESTALE;
    case 507:
      return ENOSPC;
    default:
      return EIO;
  }
}

// ---- The engine client as a Reader

namespace {

class DriveClientReader final : public Reader {
 public:
  explicit DriveClientReader(const driveclient::Client& c) : c_(c) {}
  Result<std::vector<driveclient::Entry>> Children(const Context& ctx, std::string_view id) override {
    return c_.Children(ctx, id);
  }
  Status EachChild(const Context& ctx, std::string_view id, const driveclient::Client::EachEntry& each) override {
    return c_.EachChild(ctx, id, each);
  }
  Result<driveclient::Entry> Entry(const Context& ctx, std::string_view id) override { return c_.Entry(ctx, id); }
  Result<driveclient::Entry> EntryToRead(const Context& ctx, std::string_view id) override {
    return c_.EntryToRead(ctx, id);
  }
  Status ReadRange(const Context& ctx, std::string_view id, std::string_view version, std::int64_t offset,
                   std::span<char> out) override {
    return c_.ReadRange(ctx, id, version, offset, out);
  }

 private:
  const driveclient::Client& c_;
};

}  // namespace

std::unique_ptr<Reader> ClientReader(const driveclient::Client& client) {
  return std::make_unique<DriveClientReader>(client);
}

// ---- The file system

struct Server::Impl {
  Impl(std::string f, Reader& r) : folder(std::move(f)), reader(r), run(withCancel(Context::background())) {
    Entry rootEntry;
    rootEntry.kind = "dir";
    auto root = std::make_shared<Node>(FUSE_ROOT_ID, FUSE_ROOT_ID, std::move(rootEntry));
    root->lookups = 1;  // the kernel never forgets the root
    nodes.emplace(FUSE_ROOT_ID, std::move(root));
  }

  std::string folder;
  Reader& reader;
  WithCancel run;  // parent of every request's context; ends at unmount
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  fuse_session* se = nullptr;
  std::thread loop;

  std::mutex mu;  // guards nodes
  std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes;
  Handles<OpenFile> files;
  Handles<OpenDir> dirs;

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // the session loop has ended

  static Impl* of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

  std::shared_ptr<Node> node(fuse_ino_t ino) {
    std::lock_guard g(mu);
    auto it = nodes.find(ino);
    return it == nodes.end() ? nullptr : it->second;
  }

  // The node for a looked-up entry, counted once more; null when another
  // entry already holds that number.
  std::shared_ptr<Node> ref(fuse_ino_t ino, fuse_ino_t parent, const Entry& e) {
    std::lock_guard g(mu);
    auto& slot = nodes[ino];
    if (!slot) slot = std::make_shared<Node>(ino, parent, e);
    if (slot->entry.id != e.id || slot->entry.version != e.version) return nullptr;
    ++slot->lookups;
    return slot;
  }

  void forget(fuse_ino_t ino, std::uint64_t n) {
    std::shared_ptr<Node> dropped;  // freed outside the lock
    std::lock_guard g(mu);
    auto it = nodes.find(ino);
    if (it == nodes.end() || ino == FUSE_ROOT_ID) return;
    auto& left = it->second->lookups;
    left -= std::min(left, n);
    if (left == 0) {
      dropped = std::move(it->second);
      nodes.erase(it);
    }
  }

  // The folder's children, from the one-second cache or fetched afresh
  // under the node's lock (so concurrent listings wait for one fetch).
  Result<std::shared_ptr<const Listing>> list(const Context& ctx, Node& n) {
    std::lock_guard g(n.mu);
    if (n.listing && Clock::now() < n.expiry) return n.listing;
    // Each child is checked and indexed as it arrives: the answer is
    // never held whole, only the entries.
    auto l = std::make_shared<Listing>();
    // The folder's last size is the best guess at its next: the index is
    // not rebuilt as it grows.
    if (n.listing) l->byName.reserve(n.listing->children.size());
    auto st = reader.EachChild(ctx, n.entry.id, [&](Entry&& e) -> Status {
      if (!SafeName(e.name)) return fail(Error("unsafe projected filename"));
      // Keys the file system never reads are not kept for every child.
      e.parent.reset();
      e.coverage.reset();
      const auto& kept = l->children.emplace_back(std::move(e));
      if (!l->byName.emplace(kept.name, l->children.size() - 1).second) {
        return fail(Error("duplicate projected filename"));
      }
      return ok();
    });
    if (!st) return fail(st.error());
    n.listing = l;
    n.expiry = Clock::now() + kListingLife;
    return std::shared_ptr<const Listing>(std::move(l));
  }

  Result<struct stat> attrOf(const Entry& e, fuse_ino_t ino) const {
    struct stat st{};
    st.st_ino = ino;
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_blksize = 4096;
    if (e.IsDir()) {
      st.st_mode = S_IFDIR | 0555;
      st.st_nlink = 2;
      return st;
    }
    auto n = e.Bytes();
    if (!n) return fail(n.error());
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = *n;
    st.st_blocks = (*n + 511) / 512;
    return st;
  }

  // The error number for err; failures that are not the reader's own doing
  // are logged, since the program reading sees only EIO.
  static int errnoOf(const Error& err, std::string_view what, std::string_view id) {
    int e = ErrnoOf(err);
    if (e == EIO) stdLogger().printf("{} {}: {}", what, id.empty() ? "/" : id, err);
    return e;
  }

  void serve() {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 1);
    fuse_loop_cfg_set_max_threads(cfg, kMaxThreads);
    fuse_loop_cfg_set_idle_threads(cfg, kIdleThreads);
    if (int rc = fuse_session_loop_mt(se, cfg); rc != 0) {
      stdLogger().printf("fuse session loop: {}", rc < 0 ? sysError(-rc).message() : fmt::format("signal {}", rc));
    }
    fuse_loop_cfg_destroy(cfg);
    std::lock_guard g(doneMu);
    done = true;
    doneCv.notify_all();
  }

  bool served() {
    std::lock_guard g(doneMu);
    return done;
  }
};

namespace {

using Impl = Server::Impl;

void opInit(void*, fuse_conn_info* conn) {
  conn->max_write = kMaxIO;  // also makes libfuse ask for 1 MiB requests (max_pages)
  conn->max_readahead = kMaxIO;
  conn->max_background = kMaxBackground;
  conn->congestion_threshold = kMaxBackground * 3 / 4;
  // Direct reads sent as background requests could not be interrupted; as
  // plain requests a reader's signal cancels them.
  conn->want &= ~FUSE_CAP_ASYNC_DIO;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Impl* fs = Impl::of(req);
  auto dir = fs->node(parent);
  if (!dir) return (void)fuse_reply_err(req, ENOENT);
  auto listing = [&] {
    Call call(req, fs->run.ctx);
    return fs->list(call.ctx(), *dir);
  }();
  if (!listing) return (void)fuse_reply_err(req, Impl::errnoOf(listing.error(), "list", dir->entry.id));
  auto it = (*listing)->byName.find(name);
  if (it == (*listing)->byName.end()) return (void)fuse_reply_err(req, ENOENT);
  const Entry& child = (*listing)->children[it->second];
  const fuse_ino_t ino = InodeNumber(child.id, child.version);
  auto st = fs->attrOf(child, ino);
  if (!st) return (void)fuse_reply_err(req, EAGAIN);
  if (!fs->ref(ino, parent, child)) {
    stdLogger().printf("lookup {}: inode number {} is taken by another entry", child.id, ino);
    return (void)fuse_reply_err(req, EIO);
  }
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = *st;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  if (fuse_reply_entry(req, &e) != 0) fs->forget(ino, 1);  // the kernel did not take it
}

void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
  Impl::of(req)->forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  Impl* fs = Impl::of(req);
  for (std::size_t i = 0; i < count; ++i) fs->forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Impl* fs = Impl::of(req);
  auto n = fs->node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  auto st = fs->attrOf(n->entry, ino);
  if (!st) return (void)fuse_reply_err(req, EAGAIN);
  fuse_reply_attr(req, &*st, kCacheSeconds);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & (O_TRUNC | O_APPEND)) != 0) {
    return (void)fuse_reply_err(req, EROFS);
  }
  Impl* fs = Impl::of(req);
  auto n = fs->node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (n->entry.IsDir()) return (void)fuse_reply_err(req, EISDIR);
  auto fresh = [&] {
    Call call(req, fs->run.ctx);
    return fs->reader.EntryToRead(call.ctx(), n->entry.id);
  }();
  if (!fresh) return (void)fuse_reply_err(req, Impl::errnoOf(fresh.error(), "open", n->entry.id));
  if (fresh->version != n->entry.version || n->stale) return (void)fuse_reply_err(req, ESTALE);
  auto size = fresh->Bytes();
  if (!size) return (void)fuse_reply_err(req, EAGAIN);
  auto f = std::make_unique<OpenFile>();
  f->node = n;
  f->local = openLocalCopy(*fresh, *size);
  f->entry = std::move(*fresh);
  f->size = *size;
  fi->fh = fs->files.add(std::move(f));
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) fs->files.release(fi->fh);
}

void opRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  Impl* fs = Impl::of(req);
  auto* f = reinterpret_cast<OpenFile*>(fi->fh);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  if (off >= f->size || size == 0) return (void)fuse_reply_buf(req, nullptr, 0);
  // One range request for exactly the kernel's bytes, clipped at the end.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(f->size - off, static_cast<std::int64_t>(size)));
  // Each loop thread keeps its buffer: no fresh pages to fault in and zero
  // for every megabyte read.
  thread_local std::unique_ptr<char[]> buf;
  thread_local std::size_t cap = 0;
  if (cap < n) {
    cap = std::max<std::size_t>(n, kMaxIO);
    buf = std::make_unique_for_overwrite<char[]>(cap);
  }
  if (f->local && readLocalCopy(f->local.get(), buf.get(), n, off)) return (void)fuse_reply_buf(req, buf.get(), n);
  if (f->failedLately(off, static_cast<std::int64_t>(n))) return (void)fuse_reply_err(req, EIO);
  auto got = [&] {
    Call call(req, fs->run.ctx);
    return fs->reader.ReadRange(call.ctx(), f->entry.id, f->entry.version, off, std::span<char>(buf.get(), n));
  }();
  if (!got) {
    int e = Impl::errnoOf(got.error(), "read", f->entry.id);
    if (e == ESTALE) f->node->stale = true;
    // Only the engine's own answer is remembered: an engine that could not
    // be reached may be back (restarted) by the next request.
    if (e == EIO && driveclient::EngineStatus(got.error()) != 0) f->readFailed(off, static_cast<std::int64_t>(n));
    return (void)fuse_reply_err(req, e);
  }
  fuse_reply_buf(req, buf.get(), n);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Impl::of(req)->files.release(fi->fh);
  fuse_reply_err(req, 0);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* fs = Impl::of(req);
  auto n = fs->node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (!n->entry.IsDir()) return (void)fuse_reply_err(req, ENOTDIR);
  fi->fh = fs->dirs.add(std::make_unique<OpenDir>());
  if (fuse_reply_open(req, fi) != 0) fs->dirs.release(fi->fh);
}

// Readdir and readdirplus: the folder's listing from offset off into one
// reply of at most size bytes. Offsets: 1 after ".", 2 after "..", 2 + i + 1
// after child i. With plus, each child comes with its attributes and counts
// as a lookup, which saves the kernel one lookup per name (ls -l).
void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Impl* fs = Impl::of(req);
  auto* d = reinterpret_cast<OpenDir*>(fi->fh);
  auto n = fs->node(ino);
  if (!n) return (void)fuse_reply_err(req, ENOENT);
  if (off == 0 || !d->listing) {
    auto listing = [&] {
      Call call(req, fs->run.ctx);
      return fs->list(call.ctx(), *n);
    }();
    if (!listing) return (void)fuse_reply_err(req, Impl::errnoOf(listing.error(), "list", n->entry.id));
    d->listing = std::move(*listing);
  }
  const auto& kids = d->listing->children;
  std::vector<char> buf(size);
  std::size_t used = 0;
  std::vector<fuse_ino_t> counted;  // lookups to take back if the reply fails
  for (auto i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < kids.size() + 2; ++i) {
    fuse_entry_param e{};
    const char* name;
    const Entry* child = nullptr;
    if (i < 2) {
      name = i == 0 ? "." : "..";
      e.attr.st_ino = i == 0 ? ino : n->parent;
      e.attr.st_mode = S_IFDIR;
    } else {
      child = &kids[i - 2];
      name = child->name.c_str();
      e.attr.st_ino = InodeNumber(child->id, child->version);
      e.attr.st_mode = child->IsDir() ? S_IFDIR : S_IFREG;
    }
    const auto next = static_cast<off_t>(i + 1);
    if (!plus) {
      std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &e.attr, next);
      if (need > size - used) break;
      used += need;
      continue;
    }
    if (fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0) > size - used) break;
    if (child) {
      // A name whose attributes cannot be had goes out without them
      // (inode 0 in the entry): the kernel looks it up when asked.
      auto st = fs->attrOf(*child, e.attr.st_ino);
      if (st && fs->ref(e.attr.st_ino, ino, *child)) {
        e.ino = e.attr.st_ino;
        e.attr = *st;
        e.attr_timeout = kCacheSeconds;
        e.entry_timeout = kCacheSeconds;
        counted.push_back(e.ino);
      }
    }
    used += fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next);
  }
  if (fuse_reply_buf(req, buf.data(), used) != 0) {
    for (auto c : counted) fs->forget(c, 1);
  }
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  readdir(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  readdir(req, ino, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Impl::of(req)->dirs.release(fi->fh);
  fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.open = opOpen;
  ops.read = opRead;
  ops.release = opRelease;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  // No getxattr or listxattr: the kernel is told ENOSYS once and stops asking.
  return ops;
}();

}  // namespace

// ---- Server

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Mount(const std::string& folder, Reader& reader) {
  if (auto st = makeFolder(folder); !st) return fail(st.error());
  if (auto st = checkEmpty(folder); !st) return fail(st.error());
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return fail(wrap(sysError(errno), "open /dev/fuse"));

  auto impl = std::make_unique<Impl>(folder, reader);
  std::vector<std::string> argv = {"corvane-mount", "-o", "ro,fsname=Corvane,subtype=corvane"};
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(ptrs.size()), ptrs.data());
  impl->se = fuse_session_new(&args, &kOps, sizeof kOps, impl.get());
  fuse_opt_free_args(&args);
  if (!impl->se) return fail(Error("fuse: cannot create a session"));
  if (fuse_session_mount(impl->se, folder.c_str()) != 0) {
    fuse_session_destroy(impl->se);
    impl->se = nullptr;
    return fail(errorf("fuse: cannot mount {} (see the message above)", folder));
  }
  Impl* p = impl.get();
  p->loop = std::thread([p] { p->serve(); });
  raiseReadAhead(folder);  // its stat is answered by the loop
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  if (!impl_->served()) {
    // Lazily: whatever still uses the folder keeps its errors, the loop ends.
    if (::geteuid() == 0) {
      (void)::umount2(impl_->folder.c_str(), MNT_DETACH);
    } else {
      (void)fusermount({"-u", "-q", "-z", "--", impl_->folder});
    }
  }
  impl_->run.cancel();
  if (impl_->loop.joinable()) impl_->loop.join();
  fuse_session_unmount(impl_->se);
  fuse_session_destroy(impl_->se);
}

void Server::Wait() {
  std::unique_lock lk(impl_->doneMu);
  impl_->doneCv.wait(lk, [&] { return impl_->done; });
}

Status Server::Unmount() {
  if (::geteuid() == 0) {
    if (::umount2(impl_->folder.c_str(), 0) != 0) return fail(wrap(sysError(errno), "unmount {}", impl_->folder));
  } else if (!fusermount({"-u", "-q", "--", impl_->folder})) {
    return fail(errorf("fusermount3 -u {} failed", impl_->folder));
  }
  // Requests still running answer a kernel that has let go of them.
  impl_->run.cancel();
  return ok();
}

const std::string& Server::folder() const { return impl_->folder; }

}  // namespace corvane::linuxfs
