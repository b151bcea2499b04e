// Load: a collection of mixed file sizes on nginx (files up to the daemon's
// whole-file limit, which are fetched whole on their first read, and larger
// ones read by ranges), read for --seconds by 64 readers through the mount
// (pread at random offsets and lengths, some with O_DIRECT so that they
// reach the daemon every time, and some whole-file reads) and by 64 readers
// of the API's range route. Every byte is compared with the origin's.
//
// Bounds: each read is given 60 s (API readers time out; a mount reader
// still blocked 60 s after the end is a fault, and ending the mount
// releases it); setting up is bounded by the helpers' own limits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "tests/reliability/scenario.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/programs.h"

namespace {

using namespace corvane;
using namespace corvane::reliability;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMountReaders = 64;
constexpr int kAPIReaders = 64;
constexpr std::int64_t kWholeFileLimit = 8 << 20;  // the daemon's default
constexpr auto kReadLimit = 60s;

struct File {
  std::string path;  // below the collection's root
  std::string bytes;
  std::string id, version;
  std::string mounted;  // its path in the mount
};

// What one reader saw.
struct Tally {
  std::int64_t served = 0, errors = 0, bytes = 0;
  std::vector<double> ms;  // latency of each request
};

// The collection: an empty file, many small ones in a few folders, some of
// a few MiB, both sides of the whole-file limit, and large files.
std::map<std::string, std::string> collection(bool small) {
  std::map<std::string, std::string> files;
  std::mt19937_64 gen(12);
  std::uint64_t seed = 100;
  auto add = [&](const std::string& path, std::size_t n) { files[path] = randomBytes(n, seed++); };
  add("empty.bin", 0);
  const char* folders[] = {"a", "b", "c/d", "c/e/f"};
  int smallCount = small ? 24 : 96;
  for (int i = 0; i < smallCount; ++i) {
    add(fmt::format("{}/small-{:03}.bin", folders[i % 4], i), std::uniform_int_distribution<std::size_t>(1, 512 << 10)(gen));
  }
  for (int i = 0; i < (small ? 4 : 8); ++i) {
    add(fmt::format("mid/mid-{}.bin", i), std::uniform_int_distribution<std::size_t>(1 << 20, 4 << 20)(gen));
  }
  add("edge/at-limit.bin", kWholeFileLimit);
  add("edge/above-limit.bin", kWholeFileLimit + 1);
  std::vector<std::size_t> large = small ? std::vector<std::size_t>{12 << 20, 20 << 20}
                                         : std::vector<std::size_t>{24 << 20, 40 << 20, 64 << 20, (64 << 20) + 12345};
  for (std::size_t i = 0; i < large.size(); ++i) add(fmt::format("large/large-{}.bin", i), large[i]);
  return files;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One keep-alive connection to the daemon's API.
class RangeClient {
 public:
  RangeClient(std::string base, const std::string& token)
      : base_(std::move(base)), easy_(curl_easy_init()), headers_(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str())) {}
  ~RangeClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  struct Answer {
    long status = 0;
    std::string error, version, body;
  };

  Answer get(const File& f, std::int64_t offset, std::int64_t length) {
    Answer a;
    std::string url = fmt::format("{}/v1/entries/{}/range?offset={}&length={}&version={}", base_, f.id, offset, length, f.version);
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kReadLimit).count()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* u) {
      static_cast<Answer*>(u)->body.append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* u) {
      std::string_view line(p, s * n);
      constexpr std::string_view name = "x-corvane-version:";
      if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        auto v = line.substr(name.size());
        while (!v.empty() && (v.front() == ' ')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        static_cast<Answer*>(u)->version = std::string(v);
      }
      return s * n;
    });
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &a);
    if (CURLcode rc = curl_easy_perform(easy_); rc != CURLE_OK) {
      a.error = curl_easy_strerror(rc);
      return a;
    }
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }

 private:
  std::string base_;
  CURL* easy_;
  curl_slist* headers_;
};

// The expected bytes of a read at offset of at most length bytes.
std::string_view slice(const File& f, std::int64_t offset, std::int64_t length) {
  auto size = static_cast<std::int64_t>(f.bytes.size());
  if (offset >= size) return {};
  return std::string_view(f.bytes).substr(static_cast<std::size_t>(offset),
                                          static_cast<std::size_t>(std::min(length, size - offset)));
}

// Reads a whole file through the mount (the page cache and the kernel's
// read-ahead); the bytes or an error text.
std::pair<std::string, std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", fmt::format("open: {}", std::strerror(errno))};
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {"", fmt::format("read at {}: {}", out.size(), std::strerror(e))};
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {out, ""};
}

// One pread of length bytes at offset through the mount, with O_DIRECT when
// direct (so that it goes to the daemon whatever the page cache holds).
std::pair<std::string, std::string> preadOnce(const std::string& path, std::int64_t offset, std::size_t length, bool direct) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) return {"", fmt::format("open: {}", std::strerror(errno))};
  std::size_t cap = (length + 4095) / 4096 * 4096;
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(4096, std::max<std::size_t>(cap, 4096))), &std::free);
  std::string out;
  // A pread may return fewer bytes than asked (a direct read is split into
  // the kernel's request size); read on until the length or the end.
  while (out.size() < length) {
    ssize_t n = ::pread(fd, buf.get(), length - out.size(), static_cast<off_t>(offset + static_cast<std::int64_t>(out.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {"", fmt::format("pread {}+{}: {}", offset + static_cast<std::int64_t>(out.size()), length - out.size(), std::strerror(e))};
    }
    if (n == 0) break;
    out.append(buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {out, ""};
}

}  // namespace

int main(int argc, char** argv) {
  Scenario sc("load", argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (auto why = testing::fuseMissing(); !why.empty()) {
    sc.check(false, why);
    return sc.finish("no mount");
  }

  // The origin.
  const std::string root = sc.work() + "/origin";
  auto bytes = collection(sc.isShort());
  writeCollection(root, "Load", bytes);
  std::int64_t total = 0;
  for (const auto& [p, b] : bytes) total += static_cast<std::int64_t>(b.size());
  auto nginx = NginxOrigin::Start({.root = root, .server_extra = ""});
  if (!sc.check(nginx.has_value(), "nginx: " + (nginx ? "" : nginx.error().message()))) return sc.finish("no origin");

  // The daemon, the source and the mount.
  auto daemon = testing::DaemonProcess::Start({.data = sc.work() + "/data"});
  if (!sc.check(daemon.has_value(), daemon ? "" : daemon.error().message())) return sc.finish("no daemon");
  auto& d = **daemon;
  auto src = d.attach((*nginx)->url("/m.json"));
  if (!sc.check(src.has_value(), src ? "" : src.error().message())) return sc.finish("no source");
  auto tree = d.tree(*src);
  auto info = d.get("/v1/sources/" + *src);
  auto top = d.get("/v1/projection/root");
  if (!sc.check(tree && info && top, "reading the catalogue failed")) return sc.finish("no catalogue");
  std::string topName;
  for (const auto& e : *top) {
    if (e.value("entry_id", "") == info->value("root_entry_id", "")) topName = e.value("projected_name", "");
  }
  auto mount = testing::MountProcess::Start(sc.work() + "/mnt", d.endpoint());
  if (!sc.check(mount.has_value(), mount ? "" : mount.error().message())) return sc.finish("no mount");

  std::vector<File> files;
  for (const auto& [path, b] : bytes) {
    auto it = tree->find(path);
    if (!sc.check(it != tree->end(), "the catalogue lacks " + path)) continue;
    files.push_back({path, b, it->second.value("entry_id", ""), it->second.value("entry_version", ""),
                     (*mount)->at(topName + "/" + path)});
  }
  if (!sc.check(files.size() == bytes.size() && !topName.empty(), "the catalogue is not the collection")) {
    return sc.finish("bad catalogue");
  }

  // The readers.
  std::atomic<bool> stop{false};
  std::mutex doneMu;
  std::condition_variable doneCv;
  int running = 0;
  std::vector<Tally> mountTally(kMountReaders), apiTally(kAPIReaders);
  std::vector<std::thread> threads;
  // Every error counts; the first few are told in full.
  std::atomic<int> told{0};
  auto report = [&](Tally& t, const std::string& what) {
    ++t.errors;
    if (told.fetch_add(1) < 20) std::fprintf(stderr, "load: error: %s\n", what.c_str());
  };
  auto finished = [&] {
    std::lock_guard g(doneMu);
    --running;
    doneCv.notify_all();
  };

  for (int r = 0; r < kMountReaders; ++r) {
    std::lock_guard g(doneMu);
    ++running;
    threads.emplace_back([&, r] {
      std::mt19937_64 gen(1000 + r);
      Tally& t = mountTally[r];
      while (!stop) {
        const File& f = files[gen() % files.size()];
        auto size = static_cast<std::int64_t>(f.bytes.size());
        auto t0 = Clock::now();
        std::string what, got, err;
        std::string_view want;
        if (gen() % 10 == 0) {
          what = "whole file";
          std::tie(got, err) = readWhole(f.mounted);
          want = f.bytes;
        } else {
          auto offset = std::uniform_int_distribution<std::int64_t>(0, size)(gen);
          auto length = std::uniform_int_distribution<std::size_t>(1, 2 << 20)(gen);
          bool direct = gen() % 4 != 0;
          what = fmt::format("pread{} {}+{}", direct ? " (direct)" : "", offset, length);
          std::tie(got, err) = preadOnce(f.mounted, offset, length, direct);
          want = slice(f, offset, static_cast<std::int64_t>(length));
        }
        t.ms.push_back(msSince(t0));
        ++t.served;
        if (!err.empty()) {
          report(t, fmt::format("mount {} {}: {}", f.path, what, err));
        } else if (got != want) {
          report(t, fmt::format("mount {} {}: {} bytes differ from the origin's {}", f.path, what, got.size(), want.size()));
        } else {
          t.bytes += static_cast<std::int64_t>(got.size());
        }
      }
      finished();
    });
  }
  for (int r = 0; r < kAPIReaders; ++r) {
    std::lock_guard g(doneMu);
    ++running;
    threads.emplace_back([&, r] {
      std::mt19937_64 gen(2000 + r);
      RangeClient client(d.base(), d.token());
      Tally& t = apiTally[r];
      while (!stop) {
        const File& f = files[gen() % files.size()];
        auto size = static_cast<std::int64_t>(f.bytes.size());
        if (size == 0) continue;
        auto offset = std::uniform_int_distribution<std::int64_t>(0, size - 1)(gen);
        auto length = std::uniform_int_distribution<std::int64_t>(1, 4 << 20)(gen);
        auto t0 = Clock::now();
        auto a = client.get(f, offset, length);
        t.ms.push_back(msSince(t0));
        ++t.served;
        auto want = slice(f, offset, length);
        std::string what = fmt::format("api {} {}+{}", f.path, offset, length);
        if (a.status != 200) {
          report(t, fmt::format("{}: status {} {} {}", what, a.status, a.error, a.body.substr(0, 200)));
        } else if (a.version != f.version) {
          report(t, fmt::format("{}: version {:?}, want {:?}", what, a.version, f.version));
        } else if (a.body != want) {
          report(t, fmt::format("{}: {} bytes differ from the origin's {}", what, a.body.size(), want.size()));
        } else {
          t.bytes += static_cast<std::int64_t>(a.body.size());
        }
      }
      finished();
    });
  }

  // The load runs for as long as it was asked to: its length, not a wait.
  std::this_thread::sleep_for(std::chrono::seconds(sc.seconds()));
  stop = true;
  bool allDone;
  {
    std::unique_lock lk(doneMu);
    allDone = doneCv.wait_for(lk, kReadLimit, [&] { return running == 0; });
  }
  if (!sc.check(allDone, fmt::format("{} readers still blocked {} s after the end", running, kReadLimit.count()))) {
    // Ending the mount releases readers blocked in it (ENOTCONN).
    mount->reset();
    std::unique_lock lk(doneMu);
    doneCv.wait_for(lk, kReadLimit, [&] { return running == 0; });
    if (running != 0) {
      std::fflush(stderr);
      std::printf("load: readers blocked beyond every bound -- FAIL\n");
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  for (auto& t : threads) t.join();

  // Files up to the whole-file limit were downloaded whole and are kept;
  // larger ones were read by ranges and are not.
  int keptWhole = 0;
  for (const auto& f : files) {
    if (f.bytes.empty()) continue;
    auto e = d.get("/v1/entries/" + f.id);
    if (!sc.check(e.has_value(), "entry " + f.path + ": " + (e ? "" : e.error().message()))) continue;
    bool complete = e->contains("residency") && (*e)["residency"].value("complete", false);
    bool small = static_cast<std::int64_t>(f.bytes.size()) <= kWholeFileLimit;
    keptWhole += complete;
    sc.check(complete == small, fmt::format("{} ({} bytes) is {}kept locally", f.path, f.bytes.size(), complete ? "" : "not "));
  }

  // Both programs end cleanly (the sanitizers report at exit).
  if (*mount) sc.check((*mount)->stop() == 0, "corvane-mount did not exit 0: " + (*mount)->err());
  sc.check(d.running(), "corvaned ended during the run: " + d.err());
  if (auto st = d.stop(); !st) sc.check(false, st.error().message());

  auto sum = [](std::vector<Tally>& ts) {
    Tally all;
    for (auto& t : ts) {
      all.served += t.served;
      all.errors += t.errors;
      all.bytes += t.bytes;
      all.ms.insert(all.ms.end(), t.ms.begin(), t.ms.end());
    }
    return all;
  };
  Tally m = sum(mountTally), a = sum(apiTally);
  sc.check(m.served > 0 && a.served > 0, "a path served nothing");
  sc.check(m.errors + a.errors == 0, fmt::format("{} reads failed or differed from the origin", m.errors + a.errors));
  return sc.finish(fmt::format(
      "{} files ({:.1f} MiB, {} kept whole), {}+{} readers for {} s: requests served {} (mount {}, api {}), errors {}, "
      "p50/p99 latency mount {:.1f}/{:.1f} ms, api {:.1f}/{:.1f} ms, bytes verified {:.1f} MiB",
      files.size(), static_cast<double>(total) / (1 << 20), keptWhole, kMountReaders, kAPIReaders, sc.seconds(),
      m.served + a.served, m.served, a.served, m.errors + a.errors, percentile(m.ms, 0.5), percentile(m.ms, 0.99),
      percentile(a.ms, 0.5), percentile(a.ms, 0.99), static_cast<double>(m.bytes + a.bytes) / (1 << 20)));
}
