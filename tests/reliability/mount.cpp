// Mount resilience: corvaned is stopped (and, in alternate rounds, killed
// with SIGKILL) under a live mount while readers are busy, some of them
// blocked mid-read on a slow origin, then started again on the same data
// folder, which gives it a new token and a new port (or, in some rounds,
// its old port back). Readers must get clean
// errors (EIO and the like) within the bound while the daemon is away, never
// wrong bytes, and the same mount must serve correct bytes again, through
// fresh opens and through files kept open across the restart, as soon as
// the daemon is back.
//
// Bounds: a read that takes longer than kReadBound after the daemon went
// away is a fault; the mount must serve again within kBackBound of the
// daemon's "listening" line; the daemon's stop and start have their own
// limits (15 s, 30 s). A reader still blocked at the end of a round is
// released by ending the mount.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/reliability/scenario.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/wait.h"

namespace {

using namespace corvane;
using namespace corvane::reliability;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadBound = 15s;  // longest a read may wait once the daemon is gone
constexpr auto kBackBound = 10s;  // longest the mount may take to serve again
constexpr std::int64_t kSlowSize = 20 << 20;       // above the whole-file limit: read by ranges
constexpr std::int64_t kSlowSmallSize = 64 << 10;  // fetched whole on its first read

struct File {
  std::string path;  // in the mount
  std::string bytes;
};

// The slow origin's file: every byte known without keeping it.
char slowByte(std::int64_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }

// One pread through the mount with O_DIRECT, so that it reaches the daemon
// whatever the page cache holds. The bytes, or the error number.
struct ReadResult {
  std::string bytes;
  int err = 0;
  std::string what;
};

ReadResult preadAt(int fd, std::int64_t offset, std::size_t length) {
  ReadResult r;
  std::size_t cap = std::max<std::size_t>((length + 4095) / 4096 * 4096, 4096);
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(4096, cap)), &std::free);
  while (r.bytes.size() < length) {
    ssize_t n = ::pread(fd, buf.get(), length - r.bytes.size(), static_cast<off_t>(offset + static_cast<std::int64_t>(r.bytes.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      r.what = "pread";
      return r;
    }
    if (n == 0) break;
    r.bytes.append(buf.get(), static_cast<std::size_t>(n));
  }
  return r;
}

ReadResult openAndRead(const std::string& path, std::int64_t offset, std::size_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd < 0) return {"", errno, "open"};
  auto r = preadAt(fd, offset, length);
  ::close(fd);
  return r;
}

// A whole file read with read() through the page cache, after its cached
// pages were dropped.
ReadResult readThroughCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", errno, "open"};
  ReadResult r;
  if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) r.what = "fadvise";
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      r.what = "read";
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// Errors a reader may see while the daemon is away: they say "try again
// later" and name nothing false about the file.
bool cleanError(int e) { return e == EIO || e == EAGAIN || e == ETIMEDOUT || e == ENOTCONN || e == ECONNREFUSED; }

std::map<std::string, std::string> collection(bool small) {
  std::map<std::string, std::string> files;
  std::uint64_t seed = 500;
  int n = small ? 8 : 24;
  for (int i = 0; i < n; ++i) {
    files[fmt::format("{}/f-{:02}.bin", i % 2 ? "odd" : "even", i)] = randomBytes(static_cast<std::size_t>(64 << 10) * (1 + i % 8), seed++);
  }
  files["large/one.bin"] = randomBytes(12 << 20, seed++);
  files["large/two.bin"] = randomBytes((16 << 20) + 333, seed++);
  return files;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  Scenario sc("mount", argc, argv);
  if (auto why = testing::fuseMissing(); !why.empty()) {
    sc.check(false, why);
    return sc.finish("no mount");
  }
  const int rounds = sc.isShort() ? 2 : 6;
  const int fastReaders = sc.isShort() ? 8 : 16;
  const int slowReaders = 4;  // the last one waits for a whole-file download

  // Two origins: nginx for the bytes that are checked, and a slow one that
  // sends 16 bytes every 250 ms, so that its readers are mid-read when the
  // daemon goes away: a large file read by ranges and a small one that the
  // daemon downloads whole (a download still running at every restart).
  const std::string root = sc.work() + "/origin";
  auto bytes = collection(sc.isShort());
  writeCollection(root, "Fast", bytes);
  auto nginx = NginxOrigin::Start({.root = root, .server_extra = ""});
  if (!sc.check(nginx.has_value(), "nginx: " + (nginx ? "" : nginx.error().message()))) return sc.finish("no origin");
  auto slow = ScriptedOrigin::Start();
  if (!sc.check(slow.has_value(), "slow origin: " + (slow ? "" : slow.error().message()))) return sc.finish("no origin");
  (*slow)->set_handler([](const RecordedRequest& r) {
    ScriptedResponse a;
    if (r.target == "/slow.json") {
      a.body = nlohmann::json{{"version", "1"},
                              {"title", "Slow"},
                              {"entries",
                               {{{"name", "slow.bin"}, {"type", "file"}, {"url", "slow.bin"}, {"size", kSlowSize}},
                                {{"name", "small.bin"}, {"type", "file"}, {"url", "small.bin"}, {"size", kSlowSmallSize}}}}}
                   .dump();
      return a;
    }
    const bool small = r.target == "/small.bin";
    const std::int64_t size = small ? kSlowSmallSize : kSlowSize;
    std::int64_t first = 0, last = size - 1;
    a.headers = {{"ETag", small ? "\"small-1\"" : "\"slow-1\""}};
    if (auto range = r.header("Range")) {
      std::sscanf(range->c_str(), "bytes=%ld-%ld", &first, &last);
      last = std::min(last, size - 1);
      a.status = 206;
      a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    }
    for (std::int64_t i = first; i <= last; ++i) a.body += slowByte(i);
    a.piece = 16;
    a.pause = 250ms;
    return a;
  });

  const std::string data = sc.work() + "/data";
  auto started = testing::DaemonProcess::Start({.data = data});
  if (!sc.check(started.has_value(), started ? "" : started.error().message())) return sc.finish("no daemon");
  std::unique_ptr<testing::DaemonProcess> daemon = std::move(*started);
  const std::string endpoint = daemon->endpoint();
  auto fastSrc = daemon->attach((*nginx)->url("/m.json"));
  auto slowSrc = daemon->attach((*slow)->url("/slow.json"));
  if (!sc.check(fastSrc && slowSrc, "attach failed")) return sc.finish("no sources");
  // The top folder of each source in the mount.
  auto topOf = [&](const std::string& srcID) -> std::string {
    auto info = daemon->get("/v1/sources/" + srcID);
    auto top = daemon->get("/v1/projection/root");
    if (!info || !top) return "";
    for (const auto& e : *top) {
      if (e.value("entry_id", "") == info->value("root_entry_id", "")) return e.value("projected_name", "");
    }
    return "";
  };
  const std::string fastTop = topOf(*fastSrc), slowTop = topOf(*slowSrc);
  if (!sc.check(!fastTop.empty() && !slowTop.empty(), "the sources have no top folders")) return sc.finish("no tree");

  auto mount = testing::MountProcess::Start(sc.work() + "/mnt", endpoint);
  if (!sc.check(mount.has_value(), mount ? "" : mount.error().message())) return sc.finish("no mount");
  auto& m = **mount;
  std::vector<File> files;
  for (const auto& [p, b] : bytes) files.push_back({m.at(fastTop + "/" + p), b});
  const std::string slowPath = m.at(slowTop + "/slow.bin"), slowSmallPath = m.at(slowTop + "/small.bin");
  std::set<std::string> topNames;
  for (const auto& e : std::filesystem::directory_iterator(m.at(fastTop))) topNames.insert(e.path().filename().string());

  // Files kept open across every restart, one per fast reader.
  std::vector<int> kept(static_cast<std::size_t>(fastReaders), -1);
  for (int r = 0; r < fastReaders; ++r) {
    kept[static_cast<std::size_t>(r)] = ::open(files[static_cast<std::size_t>(r) % files.size()].path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    sc.check(kept[static_cast<std::size_t>(r)] >= 0, "open before the first restart failed");
  }

  int stops = 0, kills = 0, samePorts = 0;
  std::atomic<std::int64_t> failedClean{0}, correctAfter{0}, correctBefore{0};
  double longestWait[2] = {0, 0}, slowestBack = 0;  // wait: after a stop, after a kill
  std::mutex mu;  // guards longestWait and the reporting of faults in detail
  int told = 0, untold = 0;
  // Every fault counts; the first few are told in full.
  auto fault = [&](const std::string& what) {
    std::lock_guard g(mu);
    if (++told <= 20) {
      sc.check(false, what);
    } else {
      ++untold;
    }
  };

  for (int round = 0; round < rounds && sc.faults() == 0; ++round) {
    const bool killIt = round % 2 == 1;
    // Some restarts take the old port back: only the token tells the
    // daemons apart.
    const bool samePort = round % 3 == 1;
    const std::string oldAddress = daemon->base().substr(daemon->base().find("//") + 2);
    // Times of this round, written by the main thread before the readers
    // look at them (down stays max() until the daemon goes away).
    std::atomic<Clock::rep> down{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> up{Clock::time_point::max().time_since_epoch().count()};
    auto at = [](const std::atomic<Clock::rep>& t) { return Clock::time_point(Clock::duration(t.load())); };
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::atomic<Clock::rep>> inRead(static_cast<std::size_t>(fastReaders + slowReaders));
    for (auto& t : inRead) t = 0;
    // Each fast reader's reads judged in this round, and those of them that
    // started after the daemon went away and after it was back.
    std::vector<std::atomic<int>> judged(static_cast<std::size_t>(fastReaders));
    std::vector<std::atomic<int>> afterDown(static_cast<std::size_t>(fastReaders));
    std::vector<std::atomic<int>> afterUp(static_cast<std::size_t>(fastReaders));
    const auto everyFastReader = [&](const std::vector<std::atomic<int>>& counts, int n) {
      return std::all_of(counts.begin(), counts.end(), [n](const std::atomic<int>& c) { return c >= n; });
    };
    const std::size_t slowAsked = (*slow)->requests().size();

    // Judges one finished read that started at t0.
    auto judge = [&](const ReadResult& r, std::string_view want, Clock::time_point t0, const std::string& what) {
      auto t1 = Clock::now();
      auto goneAt = at(down), backAt = at(up);
      if (t1 > goneAt && t0 < backAt) {
        double w = seconds(t1 - std::max(t0, goneAt));
        std::lock_guard g(mu);
        longestWait[killIt] = std::max(longestWait[killIt], w);
      }
      if (r.err == 0) {
        if (r.bytes != want) return fault(fmt::format("{}: {} bytes differ from the origin's {}", what, r.bytes.size(), want.size()));
        (t0 >= backAt ? correctAfter : correctBefore)++;
        return;
      }
      if (t0 >= backAt) return fault(fmt::format("{} after the daemon was back: {}", what, std::strerror(r.err)));
      if (t1 < goneAt) return fault(fmt::format("{} before the daemon went away: {}", what, std::strerror(r.err)));
      if (!cleanError(r.err)) return fault(fmt::format("{} while the daemon was away: {}", what, std::strerror(r.err)));
      ++failedClean;
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < fastReaders; ++r) {
      ++running;
      threads.emplace_back([&, r] {
        std::mt19937_64 gen(static_cast<std::uint64_t>(round * 100 + r));
        auto& mark = inRead[static_cast<std::size_t>(r)];
        while (!stop) {
          // A pread through the file kept open, a pread through a fresh
          // open, or a whole file read through the page cache (its pages
          // dropped first, so that a short read cannot pass for the end).
          auto mode = gen() % 6;
          bool useKept = mode < 2, whole = mode == 2;
          const File& f = useKept ? files[static_cast<std::size_t>(r) % files.size()] : files[gen() % files.size()];
          auto size = static_cast<std::int64_t>(f.bytes.size());
          auto offset = whole ? 0 : std::uniform_int_distribution<std::int64_t>(0, size - 1)(gen);
          auto length = whole ? f.bytes.size() : std::uniform_int_distribution<std::size_t>(1, 256 << 10)(gen);
          auto t0 = Clock::now();
          mark = t0.time_since_epoch().count();
          auto res = useKept ? preadAt(kept[static_cast<std::size_t>(r)], offset, length)
                     : whole ? readThroughCache(f.path)
                             : openAndRead(f.path, offset, length);
          mark = 0;
          auto want = std::string_view(f.bytes).substr(static_cast<std::size_t>(offset), length);
          judge(res, want, t0, fmt::format("{} {} {}+{}", useKept ? "kept" : whole ? "whole" : "fresh", f.path, offset, length));
          const auto i = static_cast<std::size_t>(r);
          ++judged[i];
          if (t0 > at(down)) ++afterDown[i];
          if (t0 >= at(up)) ++afterUp[i];
          // Paces the reader: the daemon serves the others too.
          std::this_thread::sleep_for(20ms);
        }
        --running;
      });
    }
    // Slow readers: one read each, blocked on the slow origin until the
    // daemon goes away.
    for (int s = 0; s < slowReaders; ++s) {
      ++running;
      threads.emplace_back([&, s] {
        auto& mark = inRead[static_cast<std::size_t>(fastReaders + s)];
        const bool small = s == slowReaders - 1;
        std::int64_t offset = small ? 4096 : (round * slowReaders + s) % 16 * (1 << 20) + 4096;
        auto t0 = Clock::now();
        mark = t0.time_since_epoch().count();
        auto res = openAndRead(small ? slowSmallPath : slowPath, offset, 4096);
        mark = 0;
        std::string want;
        for (std::int64_t i = offset; i < offset + 4096; ++i) want += slowByte(i);
        judge(res, want, t0, fmt::format("slow {} {}+4096", small ? "small.bin" : "slow.bin", offset));
        --running;
      });
    }

    // Reads that outlast the bound after the daemon went away.
    std::set<std::size_t> overdue;
    auto checkOverdue = [&] {
      auto goneAt = at(down);
      for (std::size_t i = 0; i < inRead.size(); ++i) {
        auto s = inRead[i].load();
        if (s == 0) continue;
        auto since = std::max(Clock::time_point(Clock::duration(s)), goneAt);
        if (Clock::now() > goneAt && Clock::now() - since > kReadBound && overdue.insert(i).second) {
          fault(fmt::format("reader {} blocked for more than {} s after the daemon went away", i, kReadBound.count()));
        }
      }
    };
    // Waits until done() holds, watching the readers meanwhile; false at the
    // limit.
    auto watchUntil = [&](std::string_view what, const std::function<bool()>& done, std::chrono::milliseconds limit) {
      return waitUntil(what, [&] {
        checkOverdue();
        return done();
      }, limit);
    };

    // The fast readers read, the slow ones are blocked: every slow reader is
    // inside its read and the slow origin has their daemon's request.
    sc.check(watchUntil("fast reads, and slow readers on the slow origin", [&] {
      return everyFastReader(judged, 1) && (*slow)->requests().size() > slowAsked &&
             std::all_of(inRead.begin() + fastReaders, inRead.end(), [](const auto& t) { return t != 0; });
    }, 30s), "the readers did not get going before the daemon went away");
    int blocked = 0;
    for (int s = 0; s < slowReaders; ++s) blocked += inRead[static_cast<std::size_t>(fastReaders + s)] != 0;
    sc.check(blocked > 0, "no reader was blocked on the slow origin");

    sc.check(daemon->running(), "corvaned ended by itself: " + daemon->err());
    down = Clock::now().time_since_epoch().count();
    if (killIt) {
      daemon->kill();
      ++kills;
    } else {
      if (auto st = daemon->stop(); !st) sc.check(false, "stopping corvaned: " + st.error().message());
      ++stops;
    }
    daemon.reset();
    // Away: every fast reader reads while the daemon is gone, and must fail
    // cleanly.
    sc.check(watchUntil("a read of every fast reader while the daemon is away",
                        [&] { return everyFastReader(afterDown, 1); }, kReadBound + 5s),
             "the fast readers did not read while the daemon was away");

    testing::DaemonProcess::Options restart{.data = data};
    if (samePort) {
      restart.args = {"-listen", oldAddress};
      ++samePorts;
    }
    auto again = testing::DaemonProcess::Start(restart);
    if (sc.check(again.has_value(), "restart: " + (again ? "" : again.error().message()))) {
      daemon = std::move(*again);
      if (samePort) sc.check(daemon->base().ends_with("//" + oldAddress), "the daemon did not take its old port back");
      up = Clock::now().time_since_epoch().count();
    }

    // The mount serves again: one read of a known file, retried until the bound.
    auto t0 = Clock::now();
    const bool back = daemon && waitUntil("the mount to serve again", [&] {
      const File& f = files.front();
      auto r = openAndRead(f.path, 0, f.bytes.size());
      return r.err == 0 && r.bytes == f.bytes;
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kBackBound));
    slowestBack = std::max(slowestBack, seconds(Clock::now() - t0));
    if (daemon) {
      sc.check(back, fmt::format("the mount did not serve again within {} s of the restart", kBackBound.count()));
      std::set<std::string> namesNow;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(m.at(fastTop), ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        namesNow.insert(it->path().filename().string());
      }
      sc.check(!ec && namesNow == topNames, "the folder lists other names after the restart");
      // Back: every fast reader reads twice more, and every read must be right.
      sc.check(watchUntil("two reads of every fast reader after the restart",
                          [&] { return everyFastReader(afterUp, 2); }, 30s),
               "the fast readers did not read after the restart");
    }
    stop = true;
    // The slow readers have ended with the daemon that served them; a reader
    // still inside the mount now is overdue.
    watchUntil("the readers to return", [&] { return running == 0; }, kReadBound);
    if (running > 0) {
      sc.check(false, fmt::format("{} readers did not return at the end of round {}", running.load(), round));
      mount->reset();  // releases them (ENOTCONN)
      if (!waitUntil("readers released by the unmount", [&] { return running == 0; }, 30s)) {
        std::printf("mount: readers blocked beyond every bound -- FAIL\n");
        std::fflush(stdout);
        std::_Exit(1);
      }
      for (auto& t : threads) t.join();
      break;
    }
    for (auto& t : threads) t.join();
  }

  for (int fd : kept) {
    if (fd >= 0) ::close(fd);
  }
  if (*mount) sc.check((*mount)->stop() == 0, "corvane-mount did not exit 0: " + (*mount)->err());
  if (daemon) {
    sc.check(daemon->running(), "corvaned ended by itself: " + daemon->err());
    if (auto st = daemon->stop(); !st) sc.check(false, "stopping corvaned: " + st.error().message());
  }
  sc.check(correctAfter > 0, "no read was served after a restart");
  sc.check(untold == 0, fmt::format("{} more faults like those", untold));
  return sc.finish(fmt::format(
      "restarts {} ({} stopped, {} killed, {} on the old port), reads failed cleanly {}, longest wait {:.2f} s "
      "after a stop, {:.2f} s after a kill (bound {} s), mount back within {:.2f} s, reads correct after restart {} "
      "(before {})",
      stops + kills, stops, kills, samePorts, failedClean.load(), longestWait[0], longestWait[1], kReadBound.count(),
      slowestBack,
      correctAfter.load(), correctBefore.load()));
}
