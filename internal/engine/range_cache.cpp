#include "engine/range_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/clock.h"
#include "base/fd.h"

namespace corvane::engine {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDigestSize = 32;
constexpr std::string_view kPartialPrefix = "partial-";

bool digestOf(const std::string& bytes, unsigned char out[kDigestSize]) {
  unsigned int n = 0;
  return EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr) == 1 && n == kDigestSize;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// A chunk file's name: 64 lowercase hexadecimal digits.
bool isChunkName(std::string_view name) {
  return name.size() == 2 * kDigestSize &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads exactly n bytes at offset; false on an error or an early end.
bool preadAll(int fd, char* p, std::size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

std::string RangeCache::chunkName(std::string_view key, std::int64_t start, std::int64_t length) {
  const std::string text = fmt::format("{}:{}:{}", key, start, length);
  unsigned char d[kDigestSize];
  if (!digestOf(text, d)) return {};
  return hex(d, kDigestSize);
}

Result<void> RangeCache::init(const std::string& dir) {
  dir_ = dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errorf("mkdir {}: {}", dir, ec.message()));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(errorf("chmod {}: {}", dir, ec.message()));

  MutexLock l(mu_);
  entries_.clear();
  flights_.clear();
  inMemory_ = 0;
  // Chunk files are known, their bytes unread; the order of use starts
  // from when each was stored. A temporary file is a write that a stop cut
  // short: nobody finishes it, so it goes.
  const auto nowSteady = SteadyClock::now();
  const auto nowSystem = std::chrono::system_clock::now();
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail(errorf("list {}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(errorf("list {}: {}", dir, ec.message()));
    const std::string name = it->path().filename().string();
    std::error_code fe;
    if (name.starts_with(kPartialPrefix)) {
      fs::remove(it->path(), fe);
      continue;
    }
    if (!isChunkName(name) || !it->is_regular_file(fe)) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const auto stored = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto age = std::chrono::duration_cast<SteadyClock::duration>(nowSystem - stored);
    entries_[name] = Cached{.used = nowSteady - age, .data = nullptr, .onDisk = true};
  }
  trim();
  if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
  return ok();
}

RangeCache::~RangeCache() {
  {
    MutexLock l(mu_);
    stopping_ = true;
    queued_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

void RangeCache::queueWrite(MutexLock& l, const std::string& name) {
  if (!writer_.joinable()) return;
  ++waitingRoom_;
  l.wait(written_, [&]() REQUIRES(mu_) { return writes_.size() < kPendingWrites || stopping_; });
  --waitingRoom_;
  auto it = entries_.find(name);
  if (stopping_ || it == entries_.end() || !it->second.data || it->second.onDisk || it->second.storing != 0) return;
  it->second.storing = ++tickets_;
  writes_.push_back(Write{.name = name, .data = it->second.data, .ticket = it->second.storing});
  queued_.notify_one();
}

void RangeCache::writeLoop() {
  MutexLock l(mu_);
  for (;;) {
    l.wait(queued_, [&]() REQUIRES(mu_) { return stopping_ || (!writes_.empty() && !held_); });
    if (writes_.empty()) return;  // stopping, and every write done
    Write w = std::move(writes_.front());
    writes_.pop_front();
    auto it = entries_.find(w.name);
    if (it == entries_.end() || it->second.storing != w.ticket) {
      written_.notify_all();  // forgotten or cleared meanwhile: nothing to keep
      continue;
    }
    writing_ = true;
    l.unlock();
    const bool stored = store(w.name, *w.data);
    l.lock();
    writing_ = false;
    it = entries_.find(w.name);
    if (it != entries_.end() && it->second.storing == w.ticket) {
      it->second.storing = 0;
      it->second.onDisk = stored;
      trim();
    } else if (stored) {
      // Forgotten or cleared while it was written: its file goes too. The
      // writer is the only one that writes, so no newer file is lost here.
      std::error_code ec;
      fs::remove(fs::path(dir_) / w.name, ec);
    }
    written_.notify_all();
  }
}

void RangeCache::flush() {
  MutexLock l(mu_);
  l.wait(written_, [&]() REQUIRES(mu_) { return writes_.empty() && !writing_; });
}

std::optional<std::string> RangeCache::load(const std::string& name, std::int64_t length) const {
  UniqueFd fd(::open((fs::path(dir_) / name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(length) + static_cast<off_t>(kDigestSize)) {
    return std::nullopt;
  }
  unsigned char stored[kDigestSize];
  if (!preadAll(fd.get(), reinterpret_cast<char*>(stored), kDigestSize, 0)) return std::nullopt;
  std::string bytes;
  bool read = false;
  bytes.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* p, std::size_t n) {
    read = preadAll(fd.get(), p, n, static_cast<off_t>(kDigestSize));
    return n;
  });
  unsigned char d[kDigestSize];
  if (!read || !digestOf(bytes, d) || !std::equal(d, d + kDigestSize, stored)) return std::nullopt;
  return bytes;
}

bool RangeCache::store(const std::string& name, const std::string& bytes) const {
  unsigned char d[kDigestSize];
  if (!digestOf(bytes, d)) return false;
  std::string tmp;
  UniqueFd fd;
  for (int tries = 0; tries < 8 && !fd; ++tries) {
    const std::string r = randomBytes(8);
    std::uint64_t n = 0;
    for (unsigned char c : r) n = n << 8 | c;
    tmp = (fs::path(dir_) / fmt::format("{}{}", kPartialPrefix, n)).string();
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;
  bool ok = writeAll(fd.get(), reinterpret_cast<const char*>(d), kDigestSize) &&
            writeAll(fd.get(), bytes.data(), bytes.size());
  ok = ::close(fd.release()) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), (fs::path(dir_) / name).c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

Result<RangeCache::Bytes> RangeCache::get(const Context& ctx, std::string_view key, std::int64_t start,
                                          std::int64_t length, bool mayStore, const Fetch& fetch) {
  const std::string name = chunkName(key, start, length);
  if (name.empty()) return fail(Error("range cache: no digest"));
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    MutexLock l(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) {
      if (it->second.data) {
        if (std::ssize(*it->second.data) == length) {
          it->second.used = SteadyClock::now();
          Bytes out = it->second.data;
          trim();
          return out;
        }
        forget(name);
      } else if (it->second.onDisk) {
        // The disk file is read and checked outside the lock; what it
        // holds is used only when it is whole and its digest agrees.
        l.unlock();
        auto bytes = load(name, length);
        l.lock();
        auto now = entries_.find(name);
        if (bytes) {
          auto shared = std::make_shared<const std::string>(std::move(*bytes));
          if (now != entries_.end()) {
            if (!now->second.data) {
              now->second.data = shared;
              ++inMemory_;
            }
            now->second.used = SteadyClock::now();
            trim();
          }
          return Bytes(std::move(shared));
        }
        // Unreadable, truncated or corrupted: a miss. The file goes unless
        // the chunk was stored afresh meanwhile.
        if (now != entries_.end() && !now->second.data) {
          forget(name);
          std::error_code ec;
          fs::remove(fs::path(dir_) / name, ec);
        }
        continue;
      } else {
        forget(name);
      }
    }
    auto flight = flights_.find(name);
    if (flight == flights_.end() || flight->second->abandoned) {
      // Nobody fetches it, or its reader went away: this reader does.
      auto mine = std::make_shared<Flight>();
      flights_[name] = mine;
      l.unlock();
      return fetchAs(ctx, name, length, mayStore, fetch, mine);
    }
    // Another reader fetches it: wait for that fetch, or until that reader
    // goes away, or this one does.
    auto theirs = flight->second;
    ++waiting_;
    const bool ended =
        !ctx.waitUntil(l.native(), changed_, std::nullopt, [&] { return theirs->finished || theirs->abandoned; });
    --waiting_;
    if (ended) return fail(ctx.err().value_or(Error(ErrCanceled)));
  }
}

Result<RangeCache::Bytes> RangeCache::fetchAs(const Context& ctx, const std::string& name, std::int64_t length,
                                              bool mayStore, const Fetch& fetch,
                                              const std::shared_ptr<Flight>& flight) {
  // When this reader's context ends, its waiters stop waiting for it at
  // once: the fetch may take a while to wind down.
  auto hook = ctx.onCancel([this, flight] {
    MutexLock l(mu_);
    flight->abandoned = true;
    changed_.notify_all();
  });
  auto got = fetch(ctx);
  hook.reset();
  if (got && std::ssize(*got) != length) got = fail(Error("unexpected EOF"));

  MutexLock l(mu_);
  Bytes shared;
  if (got) {
    shared = std::make_shared<const std::string>(std::move(*got));
    auto& c = entries_[name];
    if (!c.data) ++inMemory_;
    c.data = shared;
    c.used = SteadyClock::now();
    trim();
  }
  flight->finished = true;
  if (auto it = flights_.find(name); it != flights_.end() && it->second == flight) flights_.erase(it);
  changed_.notify_all();
  if (!got) return fail(got.error());
  if (mayStore) queueWrite(l, name);
  return shared;
}

void RangeCache::forget(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  if (it->second.data) --inMemory_;
  entries_.erase(it);
}

void RangeCache::trim() {
  if (entries_.size() <= knownLimit_ && inMemory_ <= memoryLimit_) return;
  std::vector<std::map<std::string, Cached>::iterator> order;
  order.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->second.used > b->second.used; });
  std::size_t held = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = order[i];
    if (i >= knownLimit_) {
      if (it->second.onDisk) {
        std::error_code ec;
        fs::remove(fs::path(dir_) / it->first, ec);
      }
      forget(it->first);
      continue;
    }
    // A chunk waiting for the writer keeps its bytes until it is on disk.
    if (!it->second.data || it->second.storing != 0) continue;
    if (++held <= memoryLimit_) continue;
    // Dropped from memory; a chunk with no disk file is then unknown.
    if (it->second.onDisk) {
      it->second.data.reset();
      --inMemory_;
    } else {
      forget(it->first);
    }
  }
}

void RangeCache::clear() {
  MutexLock l(mu_);
  for (const auto& [name, c] : entries_) {
    if (!c.onDisk) continue;
    std::error_code ec;
    fs::remove(fs::path(dir_) / name, ec);
  }
  entries_.clear();
  inMemory_ = 0;
  // Queued writes are dropped; one being written removes its own file once
  // done, which is waited for so that the folder is empty on return.
  writes_.clear();
  written_.notify_all();
  l.wait(written_, [&]() REQUIRES(mu_) { return !writing_; });
  // Chunk files nobody knows (put there behind the cache's back, or by a
  // fetch that records its chunk only now) go too: clearing empties the
  // folder of chunks. Temporary files belong to writes in progress.
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fe;
    if (isChunkName(name) && it->is_regular_file(fe)) fs::remove(it->path(), fe);
  }
}

RangeCache::Counts RangeCache::TEST_counts() {
  MutexLock l(mu_);
  Counts c{.known = entries_.size(),
           .inMemory = inMemory_,
           .onDisk = 0,
           .flights = flights_.size(),
           .waiting = waiting_,
           .queued = writes_.size(),
           .waitingRoom = waitingRoom_};
  for (const auto& [name, e] : entries_) c.onDisk += e.onDisk ? 1 : 0;
  return c;
}

void RangeCache::TEST_holdWrites(bool hold) {
  MutexLock l(mu_);
  held_ = hold;
  queued_.notify_all();
}

void RangeCache::TEST_setLimits(std::size_t known, std::size_t inMemory) {
  MutexLock l(mu_);
  knownLimit_ = known;
  memoryLimit_ = inMemory;
  trim();
}

}  // namespace corvane::engine
