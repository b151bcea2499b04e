// Full disk: the daemon's cache on a small tmpfs. A first goal completes;
// a second one, which fits the estimate, is submitted and then the tmpfs is
// filled with a ballast file, so the disk runs full while its files arrive.
// Members that fail must name the full disk, complete files must stay
// byte-exact and nothing half-written may count as complete. Then the
// ballast goes, POST /v1/free-up-space frees the objects, and a retry of the
// failed members completes. Last, a second daemon keeps its whole data
// folder (the database too) on a tmpfs that runs full the same way: its goal
// must still close once the room comes back.
//
// Bounded: everything waits against one deadline (170 s with --short,
// 400 s otherwise); the tmpfs is unmounted on every way out.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/reliability/downloads.h"
#include "tests/reliability/scenario.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
using reliability::Scenario;
using testing::DaemonProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB;
// The engine keeps this much free on the cache's disk; the tmpfs is this
// plus the room the scenario plays with.
constexpr std::int64_t kFloor = 512 * MiB;
constexpr std::int64_t kRoom = 64 * MiB;
// What the ballast leaves free once the second goal runs.
constexpr std::int64_t kLeftFree = 6 * MiB;

std::int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// A tmpfs mounted on a folder for as long as this lives.
struct Tmpfs {
  std::string dir;
  bool mounted = false;
  std::string error;
  Tmpfs(std::string d, std::int64_t bytes) : dir(std::move(d)) {
    fs::create_directories(dir);
    const auto opts = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted = true;
    } else {
      error = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// Fills the file system of path until about leave bytes are free. The
// downloads running meanwhile take room too, so a refused size is tried
// again against the free space then.
bool writeBallast(const std::string& path, std::int64_t leave) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = false;
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    struct stat st {};
    ::fstat(fd, &st);
    const auto have = freeBytes(fs::path(path).parent_path().string());
    ok = have <= leave || ::posix_fallocate(fd, 0, st.st_size + have - leave) == 0;
  }
  ::close(fd);
  return ok;
}

// The cause at the end of an error text: "write /x: No space left on
// device" gives "No space left on device".
std::string cause(const std::string& err) {
  auto at = err.rfind(": ");
  return at == std::string::npos ? err : err.substr(at + 2);
}

}  // namespace

int main(int argc, char** argv) {
  Scenario sc("disk", argc, argv);
  const bool shortRun = sc.isShort();
  reliability::DownloadRun run(sc, shortRun ? 170s : 400s);
  auto left = [&] { return run.left(); };

  int completed = 0, failed = 0, retried = 0;
  std::int64_t freed = 0, recovered = 0;
  std::map<std::string, int> reasons;
  // The second daemon, whose database shares the full disk.
  int wholeCompleted = 0, wholeFailed = 0;
  std::map<std::string, int> wholeReasons;
  auto figures = [&] {
    auto list = [](const std::map<std::string, int>& m) {
      std::string rs;
      for (const auto& [r, n] : m) rs += fmt::format("{}{:?} x{}", rs.empty() ? "" : ", ", r, n);
      return rs.empty() ? std::string("none") : rs;
    };
    return fmt::format("members completed {}, failed {} (reasons: {}), retried and completed {}, bytes freed {}, "
                       "free after recovery {} MiB; database on the full disk too: completed {}, failed {} "
                       "(reasons: {})",
                       completed, failed, list(reasons), retried, freed, recovered / MiB, wholeCompleted, wholeFailed,
                       list(wholeReasons));
  };

  // Earlier downloads (complete before the disk fills) and the goal that
  // fills it: a few small files and large ones that cannot all fit.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> sha;
  std::vector<std::string> earlier, filling;
  const int large = shortRun ? 6 : 10;
  for (int i = 0; i < 6; ++i) {
    const auto p = fmt::format("earlier/e{}.bin", i);
    files[p] = reliability::randomBytes(static_cast<std::size_t>((i % 2 ? 1 : 0) * MiB + 40 * KiB * (i + 1)), 100 + i);
    earlier.push_back(p);
  }
  for (int i = 0; i < 4; ++i) {
    const auto p = fmt::format("filling/s{}.bin", i);
    files[p] = reliability::randomBytes(static_cast<std::size_t>(20 * KiB * (i + 1)), 200 + i);
    filling.push_back(p);
  }
  for (int i = 0; i < large; ++i) {
    const auto p = fmt::format("filling/big{}.bin", i);
    files[p] = reliability::randomBytes(static_cast<std::size_t>(4 * MiB + 123 * KiB * i), 300 + i);
    filling.push_back(p);
  }
  for (std::size_t i = 0; i < filling.size(); i += 2) sha[filling[i]] = reliability::sha256Hex(files[filling[i]]);

  const std::string www = sc.work() + "/www", data = sc.work() + "/data", cache = data + "/cache";
  // A rate per request keeps the filling goal's transfers running while the
  // ballast is written.
  auto nginx = run.serve(www, "Disk shelf", files, sha, "limit_rate 2m;");
  if (!nginx) return sc.finish(figures());

  Tmpfs tmpfs(cache, kFloor + kRoom);
  if (!sc.check(tmpfs.mounted, "cannot mount a tmpfs on the cache: " + tmpfs.error)) return sc.finish(figures());
  const std::string ballast = cache + "/ballast";

  auto daemon = run.startDaemon(data);
  if (!daemon) return sc.finish(figures());
  auto catalogue = run.attach(*daemon, *nginx, files);
  if (!catalogue) return sc.finish(figures());
  std::map<std::string, std::string> idOf = catalogue->files;
  auto ids = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(idOf[p]);
    return out;
  };
  auto residency = [&](const std::string& path) {
    auto e = daemon->get("/v1/entries/" + idOf[path]);
    return e ? (*e)["residency"] : json();
  };
  // A complete file is byte-exact in the object store.
  auto intact = [&](const std::string& path, const std::string& when) {
    auto r = residency(path);
    const auto local = r.value("local_path", "");
    return sc.check(r.value("complete", false), fmt::format("{}: {} not complete: {}", when, path, r.dump())) &&
           sc.check(local.rfind(cache + "/objects/", 0) == 0, fmt::format("{}: {} lies at {}", when, path, local)) &&
           sc.check(readFile(local) == files[path], fmt::format("{}: {} differs from the origin", when, path));
  };

  // 1. Earlier downloads complete while there is room.
  auto first = daemon->submitDownload(ids(earlier), "disk-earlier");
  if (!sc.check(static_cast<bool>(first), "submit: " + (first ? "" : first.error().message()))) return sc.finish(figures());
  auto firstDone = daemon->waitGoal(*first, left());
  if (!sc.check(firstDone && firstDone->value("state", "") == "completed",
                "earlier goal: " + (firstDone ? firstDone->dump() : firstDone.error().message()))) {
    return sc.finish(figures());
  }

  // 2. The filling goal fits the estimate; the ballast then takes the room.
  std::int64_t fillingBytes = 0;
  for (const auto& p : filling) fillingBytes += static_cast<std::int64_t>(files[p].size());
  sc.check(fillingBytes > kLeftFree + 8 * MiB && fillingBytes < freeBytes(cache) - kFloor,
           fmt::format("the filling goal ({} bytes) must fit the estimate but not the disk", fillingBytes));
  auto second = daemon->submitDownload(ids(filling), "disk-filling");
  if (!sc.check(static_cast<bool>(second), "submit: " + (second ? "" : second.error().message()))) {
    return sc.finish(figures());
  }
  sc.check(writeBallast(ballast, kLeftFree), "ballast: " + std::string(std::strerror(errno)));
  auto secondDone = daemon->waitGoal(*second, left());
  if (!sc.check(static_cast<bool>(secondDone), "filling goal: " + (secondDone ? "" : secondDone.error().message()))) {
    return sc.finish(figures());
  }
  const auto state = secondDone->value("state", "");
  sc.check(state == "partially_completed" || state == "failed", "the filling goal ended " + state);

  std::vector<std::string> failedPaths, completedPaths;
  std::map<std::string, std::string> pathOf;
  for (const auto& [p, id] : idOf) pathOf[id] = p;
  for (const auto& m : (*secondDone)["members"]) {
    const auto path = pathOf[m.value("entry_id", "")];
    const auto st = m.value("state", "");
    if (st == "completed_locally") {
      ++completed;
      completedPaths.push_back(path);
      intact(path, "filling goal");
      continue;
    }
    ++failed;
    failedPaths.push_back(path);
    const auto err = m.value("error", "");
    ++reasons[cause(err)];
    sc.check(st == "integrity_failure", fmt::format("{} ended {}", path, st));
    sc.check(err.find("No space left on device") != std::string::npos,
             fmt::format("{}: the reason does not name the full disk: {:?}", path, err));
    // Nothing half-written counts as complete, and what is staged is the
    // origin's prefix.
    auto r = residency(path);
    sc.check(!r.value("complete", true), fmt::format("{} failed but counts as complete: {}", path, r.dump()));
    sc.check(!r.contains("local_path"), fmt::format("{} failed but has a local path: {}", path, r.dump()));
  }
  sc.check(failed > 0, "the disk never ran full");
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(cache + "/staging", ec)) {
    const auto name = f.path().filename().string();
    if (!name.ends_with(".partial")) continue;
    const auto path = pathOf[name.substr(0, name.find('.'))];
    const auto staged = readFile(f.path().string());
    sc.check(!path.empty() && staged.size() < files[path].size() && files[path].compare(0, staged.size(), staged) == 0,
             "staged bytes of " + name + " are not the origin's prefix");
  }
  for (const auto& p : earlier) intact(p, "disk full");

  // Readers still get every file: complete ones from their copies, the
  // others from the origin, since no download fits.
  std::vector<std::string> reads = {earlier.front(), earlier.back()};
  for (std::size_t i = 0; i < failedPaths.size() && i < 2; ++i) reads.push_back(failedPaths[i]);
  for (const auto& p : reads) {
    const auto& e = catalogue->entries.at(p);
    auto a = daemon->call("GET", fmt::format("/v1/entries/{}/range?offset=0&length={}&version={}", idOf[p],
                                             files[p].size(), e.value("entry_version", "")));
    sc.check(a.status == 200 && a.body == files[p],
             fmt::format("disk full: reading {} gave status {} and {} bytes{}", p, a.status, a.body.size(),
                         a.status == 200 ? "" : ": " + a.body + a.error));
  }

  // While the disk is full a new goal for the failed files is refused.
  if (!failedPaths.empty()) {
    auto refused = daemon->submitDownload(ids(failedPaths), "disk-refused");
    sc.check(!refused && refused.error().message().find("status 507") != std::string::npos &&
                 refused.error().message().find("not enough free space") != std::string::npos,
             "a goal on a full disk: " + (refused ? "admitted " + *refused : refused.error().message()));
  }

  // 3. Space comes back: the ballast goes, free-up-space evicts the objects.
  fs::remove(ballast, ec);
  // What the failed downloads staged is freed too: nothing goes on from it.
  std::int64_t stagedBytes = 0;
  for (const auto& f : fs::directory_iterator(cache + "/staging", ec))
    if (f.is_regular_file()) stagedBytes += static_cast<std::int64_t>(f.file_size());
  const auto before = freeBytes(cache);
  auto plan = daemon->callJSON("POST", "/v1/free-up-space", nullptr, 200);
  if (sc.check(static_cast<bool>(plan), "free-up-space: " + (plan ? "" : plan.error().message()))) {
    freed = std::stoll(plan->value("reclaim_bytes", "0"));
    std::int64_t objectBytes = 0;
    for (const auto& p : earlier) objectBytes += static_cast<std::int64_t>(files[p].size());
    for (const auto& p : completedPaths) objectBytes += static_cast<std::int64_t>(files[p].size());
    sc.check(freed == objectBytes + stagedBytes,
             fmt::format("free-up-space freed {} bytes, the complete files held {} and the staged ones {}", freed,
                         objectBytes, stagedBytes));
    for (const auto& item : (*plan)["eligible"]) {
      auto r = residency(pathOf[item.value("entry_id", "")]);
      sc.check(!r.value("complete", true), "evicted but still complete: " + item.dump());
    }
  }
  recovered = freeBytes(cache);
  sc.check(recovered - before >= freed, fmt::format("free space grew by {} bytes, {} were freed", recovered - before, freed));
  auto storage = daemon->get("/v1/storage");
  sc.check(storage && storage->value("objects_bytes", "") == "0",
           "objects left after free-up-space: " + (storage ? storage->dump() : storage.error().message()));

  // 4. A retry of the failed members completes, byte-exact.
  if (!failedPaths.empty()) {
    auto retry = daemon->submitDownload(ids(failedPaths), "disk-retry");
    if (sc.check(static_cast<bool>(retry), "retry: " + (retry ? "" : retry.error().message()))) {
      auto done = daemon->waitGoal(*retry, left());
      sc.check(done && done->value("state", "") == "completed",
               "retry: " + (done ? done->dump() : done.error().message()));
      for (const auto& p : failedPaths) {
        if (intact(p, "retry")) ++retried;
      }
    }
  }
  for (const auto& f : fs::directory_iterator(cache + "/staging", ec)) {
    sc.check(false, "staging file left: " + f.path().filename().string());
  }
  auto stopped = daemon->stop();
  sc.check(static_cast<bool>(stopped), "stop: " + (stopped ? "" : stopped.error().message()));
  daemon.reset();

  // 5. The database's disk full too: the whole data folder of a second
  // daemon on a tmpfs. While there is no room the members' outcomes cannot
  // be written; once the ballast goes, every member ends with its outcome,
  // the goal closes, and a retry completes.
  {
    const std::string whole = sc.work() + "/whole";
    Tmpfs wholeFs(whole, kFloor + kRoom);
    if (!sc.check(wholeFs.mounted, "cannot mount a tmpfs on a data folder: " + wholeFs.error)) {
      return sc.finish(figures());
    }
    auto d = run.startDaemon(whole);
    if (!d) return sc.finish(figures());
    auto catalogue2 = run.attach(*d, *nginx, files);
    if (!catalogue2) return sc.finish(figures());
    std::vector<std::string> fillIDs;
    std::map<std::string, std::string> pathOf2;
    for (const auto& p : filling) {
      fillIDs.push_back(catalogue2->files.at(p));
      pathOf2[fillIDs.back()] = p;
    }
    auto goal = d->submitDownload(fillIDs, "whole-filling");
    if (!sc.check(static_cast<bool>(goal), "submit: " + (goal ? "" : goal.error().message()))) {
      return sc.finish(figures());
    }
    const std::string wholeBallast = whole + "/ballast";
    sc.check(writeBallast(wholeBallast, kLeftFree), "ballast: " + std::string(std::strerror(errno)));
    // The goal closes while the disk is full, or an outcome waits for room
    // (the daemon says so); either way the room comes back.
    waitUntil(
        "the goal to close or an outcome to wait for room",
        [&] {
          if (d->err().find("is not recorded yet") != std::string::npos) return true;
          auto g = d->get("/v1/goals/" + *goal);
          return g && g->value("state", "") != "queued" && g->value("state", "") != "running";
        },
        run.left(15s));
    fs::remove(wholeBallast, ec);
    auto closed = d->waitGoal(*goal, left());
    if (sc.check(static_cast<bool>(closed), "goal on the full data disk: " + (closed ? "" : closed.error().message()))) {
      std::vector<std::string> again;
      for (const auto& m : (*closed)["members"]) {
        const auto path = pathOf2[m.value("entry_id", "")];
        const auto st = m.value("state", "");
        if (st == "completed_locally") {
          ++wholeCompleted;
          auto e = d->get("/v1/entries/" + m.value("entry_id", ""));
          sc.check(e && readFile((*e)["residency"].value("local_path", "")) == files[path],
                   "full data disk: " + path + " differs from the origin");
          continue;
        }
        ++wholeFailed;
        again.push_back(m.value("entry_id", ""));
        const auto err = m.value("error", "");
        ++wholeReasons[cause(err)];
        sc.check(err.find("No space left on device") != std::string::npos || err.find("disk is full") != std::string::npos,
                 fmt::format("full data disk: {} ended {}: {:?}", path, st, err));
      }
      if (!again.empty()) {
        auto retry = d->submitDownload(again, "whole-retry");
        if (sc.check(static_cast<bool>(retry), "full data disk, retry: " + (retry ? "" : retry.error().message()))) {
          auto done = d->waitGoal(*retry, left());
          sc.check(done && done->value("state", "") == "completed",
                   "full data disk, retry: " + (done ? done->dump() : done.error().message()));
        }
      }
    }
    auto s2 = d->stop();
    sc.check(static_cast<bool>(s2), "stop: " + (s2 ? "" : s2.error().message()));
  }
  return sc.finish(figures());
}
