// Crash during downloads: one goal over a collection of mixed sizes on
// nginx, while corvaned is killed with SIGKILL at random moments and
// restarted on the same data folder. After every kill the database must
// pass its integrity check and every residency it calls complete must hold
// the origin's bytes; each restart must resume a staged file exactly where
// its bytes end; at the end every file is complete and byte-exact, no staging
// file is left, every goal is closed, and nothing in cache/ is left that no
// row accounts for. Each resume may fetch again at most 1 MiB of what the
// killed daemon had fetched (counted in nginx's log). A last kill cuts
// free-up-space, and a goal over every file afterwards must leave each one
// whole again.
//
// Bounded: everything waits against one deadline (170 s with --short,
// 600 s otherwise); each daemon start is limited to 30 s.
// CORVANE_CRASH_SEED repeats a run's random choices.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/reliability/downloads.h"
#include "tests/reliability/scenario.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
using reliability::Scenario;
using reliability::sqlite;
using testing::DaemonProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// The collection: many small files, some of a few MiB, a few large ones so
// that transfers are always in flight; every other file carries its sha256.
struct Collection {
  std::map<std::string, std::string> files;  // path -> bytes
  std::map<std::string, std::string> sha256;
};

Collection makeCollection(bool shortRun, std::mt19937_64& rng) {
  struct Band {
    const char* folder;
    int count;
    std::size_t lo, hi;
  };
  const std::vector<Band> bands = shortRun ? std::vector<Band>{{"small", 16, 1, 300 * KiB},
                                                                {"medium", 6, 1 * MiB, 3 * MiB},
                                                                {"large/deep", 4, 4 * MiB, 7 * MiB}}
                                           : std::vector<Band>{{"small", 40, 1, 300 * KiB},
                                                               {"medium", 16, 1 * MiB, 3 * MiB},
                                                               {"large/deep", 16, 4 * MiB, 12 * MiB}};
  Collection c;
  int n = 0;
  for (const auto& b : bands) {
    for (int i = 0; i < b.count; ++i, ++n) {
      const auto size = std::uniform_int_distribution<std::size_t>(b.lo, b.hi)(rng);
      const std::string path = fmt::format("{}/f{:03}.bin", b.folder, n);
      c.files[path] = reliability::randomBytes(size, rng());
      if (n % 2 == 0) c.sha256[path] = reliability::sha256Hex(c.files[path]);
    }
  }
  return c;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// One access-log line: "<uri> <status> "<Range>" "<If-Range>" <body bytes>".
struct Request {
  std::string uri;
  int status = 0;
  std::optional<std::int64_t> rangeStart;
  std::string ifRange;
  std::int64_t sent = 0;
};

std::optional<Request> parseRequest(const std::string& line) {
  Request r;
  std::istringstream in(line);
  std::string range, ifRange;
  if (!(in >> r.uri >> r.status)) return std::nullopt;
  auto quoted = [&](std::string& out) {
    in >> std::ws;
    if (in.get() != '"') return false;
    return static_cast<bool>(std::getline(in, out, '"'));
  };
  if (!quoted(range) || !quoted(ifRange) || !(in >> r.sent)) return std::nullopt;
  if (range.rfind("bytes=", 0) == 0) r.rangeStart = std::strtoll(range.c_str() + 6, nullptr, 10);
  r.ifRange = ifRange == "-" ? "" : ifRange;
  return r;
}

// The access log's length once nginx holds no connection, so that every
// request of a killed daemon is logged before the next one starts.
std::size_t settledLogLength(Scenario& sc, const NginxOrigin& nginx) {
  sc.check(nginx.waitIdle(), "nginx still holds a connection of the killed daemon after 20 s");
  return nginx.access_log().size();
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Scenario sc("crash", argc, argv);
  const bool shortRun = sc.isShort();
  reliability::DownloadRun run(sc, shortRun ? 170s : 600s);
  auto left = [&] { return run.left(); };
  std::mt19937_64 rng(run.seed("CORVANE_CRASH_SEED"));
  const int killsWanted = shortRun ? 5 : 20;

  int kills = 0, restarts = 0, verified = 0, resumed = 0, resumesChecked = 0;
  // Bytes fetched again after a kill: the most for one file in one resume,
  // and in all.
  std::int64_t refetchMost = 0, refetchAll = 0;
  // After the kill that cut free-up-space: files still local, and rows whose
  // file was already gone.
  int stillLocal = 0, orphanRows = 0;
  double secondsToFinish = -1;
  auto figures = [&] {
    return fmt::format("kills {}, restarts {}, files verified {}, resumed transfers {} ({} resume points checked), "
                       "fetched again after kills {:.2f} MiB (at most {:.2f} MiB per resume, limit 1), "
                       "time to finish {:.1f} s; free-up-space cut by a kill left {} files complete, {} of them "
                       "rows without their file",
                       kills, restarts, verified, resumed, resumesChecked, refetchAll / double(MiB),
                       refetchMost / double(MiB), secondsToFinish, stillLocal, orphanRows);
  };

  const auto coll = makeCollection(shortRun, rng);
  const std::string www = sc.work() + "/www", data = sc.work() + "/data";
  // A rate per request keeps large transfers in flight long enough to be
  // cut; the log names each request's range and validator.
  auto nginx = run.serve(www, "Crash shelf", coll.files, coll.sha256, "limit_rate 1m;",
                         "log_format ranges '$uri $status \"$http_range\" \"$http_if_range\" $body_bytes_sent';",
                         "ranges");
  if (!nginx) return sc.finish(figures());

  auto start = [&] { return run.startDaemon(data); };
  auto daemon = start();
  if (!daemon) return sc.finish(figures());

  auto catalogue = run.attach(*daemon, *nginx, coll.files);
  if (!catalogue) return sc.finish(figures());
  const std::map<std::string, std::string>& idOf = catalogue->files;  // path -> entry ID

  std::vector<std::string> ids;
  std::map<std::string, std::string> pathOf;  // entry ID -> path
  for (const auto& [path, id] : idOf) {
    ids.push_back(id);
    pathOf[id] = path;
  }
  const auto submitted = Clock::now();
  auto goal = daemon->submitDownload(ids, "crash-goal");
  if (!sc.check(static_cast<bool>(goal), "submit: " + (goal ? "" : goal.error().message()))) return sc.finish(figures());

  const std::string db = data + "/corvane.db";
  const std::string staging = data + "/cache/staging", objects = data + "/cache/objects";

  // What a killed daemon left: the database must be sound, and every file it
  // calls complete must be whole. Staged files with a resume record are where
  // the next daemon must continue. Returns path -> the offset a resumed
  // transfer must ask for first.
  // Bytes each file holds after each kill (staged, or its size when complete).
  std::vector<std::map<std::string, std::int64_t>> heldAfterKill;
  auto afterKill = [&]() {
    std::map<std::string, std::int64_t> expected, held;
    auto integrity = sqlite(db, "PRAGMA integrity_check;");
    sc.check(integrity && *integrity == "ok\n",
             fmt::format("integrity_check after kill {}: {}", kills, integrity.value_or("sqlite3 failed")));
    auto complete = sqlite(db, "SELECT entry_id || '|' || COALESCE(local_path, '') FROM residency WHERE complete = 1;");
    sc.check(complete.has_value(), "residency query failed after a kill");
    for (const auto& l : lines(complete.value_or(""))) {
      auto bar = l.find('|');
      const auto id = l.substr(0, bar), local = l.substr(bar + 1);
      auto it = pathOf.find(id);
      if (!sc.check(it != pathOf.end(), "complete residency of an unknown entry " + id)) continue;
      held[it->second] = static_cast<std::int64_t>(coll.files.at(it->second).size());
      sc.check(readFile(local) == coll.files.at(it->second),
               fmt::format("after kill {}: {} is called complete but {} does not hold its bytes", kills, it->second, local));
    }
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(staging, ec)) {
      const auto name = f.path().filename().string();
      if (!name.ends_with(".partial")) continue;
      const auto id = name.substr(0, name.find('.'));
      auto it = pathOf.find(id);
      if (!sc.check(it != pathOf.end(), "staging file of an unknown entry: " + name)) continue;
      const auto have = sizeOf(f.path().string());
      const auto meta = json::parse(readFile(f.path().string() + ".meta"), nullptr, false);
      const bool pinned = meta.is_object() && !meta.value("etag", "").empty();
      const auto size = static_cast<std::int64_t>(coll.files.at(it->second).size());
      if (have > 0 && have < size) expected[it->second] = pinned ? have : 0;
      if (!held.contains(it->second)) held[it->second] = have;
      // The staged bytes are the origin's, whatever the kill cut.
      sc.check(have <= size && coll.files.at(it->second).compare(0, static_cast<std::size_t>(have),
                                                                   readFile(f.path().string())) == 0,
               fmt::format("after kill {}: staged bytes of {} differ from the origin's", kills, it->second));
    }
    heldAfterKill.push_back(std::move(held));
    return expected;
  };

  // The first range request for each file in one daemon's life.
  auto firstRequests = [&](std::size_t from, std::size_t to) {
    std::map<std::string, Request> first;
    const auto log = nginx->access_log();
    for (const auto& l : lines(log.substr(from, to - from))) {
      auto r = parseRequest(l);
      if (!r || !r->rangeStart) continue;
      const auto path = r->uri.substr(1);
      if (!first.contains(path)) first[path] = *r;
    }
    return first;
  };

  struct Life {
    std::size_t logFrom;
    std::map<std::string, std::int64_t> expected;  // path -> first offset
  };
  std::vector<Life> lives;
  bool closedEarly = false;
  for (int round = 0; round < killsWanted && left() > 20s; ++round) {
    // One kill in four lands while the new daemon recovers and claims its
    // first members; the others anywhere in the next 2.5 s. The pause is
    // the scenario's random input (when the kill lands), not a wait for
    // something to happen.
    const auto wait = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                          ? std::uniform_int_distribution<int>(0, 100)(rng)
                          : std::uniform_int_distribution<int>(0, 2500)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    auto g = daemon->get("/v1/goals/" + *goal);
    if (g && g->value("state", "") != "queued" && g->value("state", "") != "running") {
      closedEarly = true;
      break;
    }
    daemon->kill();
    ++kills;
    auto expected = afterKill();
    const auto logAt = settledLogLength(sc, *nginx);
    daemon = start();
    if (!daemon) return sc.finish(figures());
    ++restarts;
    lives.push_back({logAt, std::move(expected)});
    auto again = daemon->get("/v1/goals/" + *goal);
    sc.check(static_cast<bool>(again), fmt::format("goal unreadable after restart {}", restarts));
    if (restarts == 1) {
      // The goal was admitted once: its key names it across the crash.
      auto same = daemon->submitDownload(ids, "crash-goal");
      sc.check(same && *same == *goal,
               "a second submit with the goal's key: " + (same ? *same : same.error().message()));
    }
  }
  if (closedEarly) std::fprintf(stderr, "crash: the goal closed after %d kills\n", kills);

  auto closed = daemon->waitGoal(*goal, left());
  secondsToFinish = std::chrono::duration<double>(Clock::now() - submitted).count();
  if (!sc.check(static_cast<bool>(closed), "goal did not close: " + (closed ? "" : closed.error().message()))) {
    return sc.finish(figures());
  }
  sc.check(closed->value("state", "") == "completed", "goal ended " + closed->dump());
  for (const auto& m : (*closed)["members"]) {
    const auto st = m.value("state", "");
    sc.check(st == "completed_locally" || st == "already_local", "member " + m.dump());
  }

  // Each file: complete, its object inside the store and byte-exact, its
  // staging files gone.
  std::set<std::string> objectFiles;
  for (const auto& [path, bytes] : coll.files) {
    const auto id = idOf.at(path);
    auto e = daemon->get("/v1/entries/" + id);
    if (!sc.check(static_cast<bool>(e), "entry " + path)) continue;
    const auto& res = (*e)["residency"];
    const auto local = res.value("local_path", "");
    const bool ok = sc.check(res.value("complete", false), path + " not complete: " + res.dump()) &&
                    sc.check(local.rfind(objects + "/", 0) == 0, path + " outside the object store: " + local) &&
                    sc.check(readFile(local) == bytes, path + ": local copy differs from the origin");
    if (coll.sha256.contains(path)) {
      sc.check(res.value("integrity", "") == "whole_file_verified", path + " integrity " + res.value("integrity", ""));
    }
    objectFiles.insert(local);
    if (ok) ++verified;
  }
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(objects, ec)) {
    if (f.is_regular_file()) sc.check(objectFiles.contains(f.path().string()), "stray object " + f.path().string());
  }
  for (const auto& f : fs::directory_iterator(staging, ec)) {
    sc.check(false, "staging file left: " + f.path().filename().string());
  }
  auto activity = daemon->get("/v1/activity");
  if (sc.check(static_cast<bool>(activity), "activity")) {
    for (const auto& a : *activity) {
      const auto st = a.value("state", "");
      sc.check(st != "queued" && st != "running", "goal still open: " + a.dump());
    }
  }

  // The last life's requests end with the kill below, which cuts no
  // download: the log is read up to there.
  std::size_t logEnd = 0;
  // A kill while space is freed: files leave one by one with their rows, so
  // the kill may part a row from its file. A goal over every file afterwards
  // must fetch again whatever lost its copy, never call it already local.
  {
    // Files come and go under the walk; a walk cut short counts as a change.
    auto objectCount = [&] {
      int n = 0;
      std::error_code ec, kind;
      for (fs::recursive_directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
        n += it->is_regular_file(kind) ? 1 : 0;
      }
      return ec ? -1 : n;
    };
    const int before = objectCount();
    std::thread freeing([&d = *daemon] { (void)d.call("POST", "/v1/free-up-space", "", 30000); });
    // The kill follows the first file out as closely as it can.
    for (auto until = Clock::now() + 10s; objectCount() == before && Clock::now() < until;) {
    }
    daemon->kill();
    freeing.join();
    ++kills;
    logEnd = settledLogLength(sc, *nginx);
    auto integrity = sqlite(db, "PRAGMA integrity_check;");
    sc.check(integrity && *integrity == "ok\n", "integrity_check after the kill while freeing space: " +
                                                     integrity.value_or("sqlite3 failed"));
    daemon = start();
    if (!daemon) return sc.finish(figures());
    ++restarts;
    for (const auto& [path, id] : idOf) {
      auto e = daemon->get("/v1/entries/" + id);
      if (!e) continue;
      const auto& res = (*e)["residency"];
      if (res.value("complete", false)) {
        ++stillLocal;
        if (!fs::exists(res.value("local_path", ""))) ++orphanRows;
      }
    }
    auto refill = daemon->submitDownload(ids, "crash-refill");
    if (sc.check(static_cast<bool>(refill), "refill submit: " + (refill ? "" : refill.error().message()))) {
      auto done = daemon->waitGoal(*refill, left());
      sc.check(done && done->value("state", "") == "completed",
               "refill goal: " + (done ? done->dump() : done.error().message()));
      for (const auto& [path, bytes] : coll.files) {
        auto e = daemon->get("/v1/entries/" + idOf.at(path));
        if (!sc.check(static_cast<bool>(e), "entry " + path)) continue;
        const auto& res = (*e)["residency"];
        sc.check(res.value("complete", false) && readFile(res.value("local_path", "")) == bytes,
                 "after the refill " + path + " is not whole: " + res.dump());
      }
    }
  }

  // Each restart resumed its staged files where their bytes end, pinned to
  // the validator it recorded.
  for (std::size_t i = 0; i < lives.size(); ++i) {
    const auto to = i + 1 < lives.size() ? lives[i + 1].logFrom : logEnd;
    const auto first = firstRequests(lives[i].logFrom, to);
    for (const auto& [path, offset] : lives[i].expected) {
      auto it = first.find(path);
      if (it == first.end()) continue;  // not reached before the next kill
      ++resumesChecked;
      sc.check(*it->second.rangeStart == offset,
               fmt::format("restart {}: {} resumed at {}, its staging file held {}", i + 1, path,
                           *it->second.rangeStart, offset));
      if (offset > 0) {
        ++resumed;
        sc.check(!it->second.ifRange.empty(), fmt::format("restart {}: {} resumed without If-Range", i + 1, path));
      }
    }
  }

  // What each daemon's life fetched beyond what its files gained was lost
  // to the kill that ended it: the next life fetches it again.
  for (std::size_t i = 0; i < lives.size() && i < heldAfterKill.size(); ++i) {
    const std::size_t from = i == 0 ? 0 : lives[i - 1].logFrom, to = lives[i].logFrom;
    std::map<std::string, std::int64_t> sent;
    const auto log = nginx->access_log();
    for (const auto& l : lines(log.substr(from, to - from))) {
      auto r = parseRequest(l);
      if (r && coll.files.contains(r->uri.substr(1))) sent[r->uri.substr(1)] += r->sent;
    }
    for (const auto& [path, bytes] : sent) {
      const auto at = [&](const std::map<std::string, std::int64_t>& m) {
        auto it = m.find(path);
        return it == m.end() ? std::int64_t{0} : it->second;
      };
      const auto before = i == 0 ? std::int64_t{0} : at(heldAfterKill[i - 1]);
      const auto lost = bytes - std::max<std::int64_t>(0, at(heldAfterKill[i]) - before);
      if (lost <= 0) continue;
      refetchAll += lost;
      refetchMost = std::max(refetchMost, lost);
      sc.check(lost <= static_cast<std::int64_t>(MiB),
               fmt::format("kill {}: {} lost {} fetched bytes, which the next start fetches again", i + 1, path, lost));
    }
  }

  auto stopped = daemon->stop();
  sc.check(static_cast<bool>(stopped), "stop: " + (stopped ? "" : stopped.error().message()));
  daemon.reset();
  auto integrity = sqlite(db, "PRAGMA integrity_check;");
  sc.check(integrity && *integrity == "ok\n", "integrity_check at the end: " + integrity.value_or("sqlite3 failed"));
  auto open = sqlite(db, "SELECT COUNT(*) FROM goals WHERE state IN ('queued', 'running');");
  sc.check(open && *open == "0\n", "goals still open in the database: " + open.value_or("sqlite3 failed"));
  return sc.finish(figures());
}
