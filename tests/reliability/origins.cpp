// Misbehaving origins: a real corvaned reads collections from origins of our
// own that hang after their headers, cut bodies short, answer ranges with
// the whole file, change their ETags, answer 429 and 503 in storms, redirect
// in loops, name entries with hostile names and serve oversized pages. Each
// case checks that every wait ends within the origin time limit, that no
// answer mixes two versions of a file, and that nothing is written outside
// the data folder; all the while a checker reads a healthy nginx source and
// counts its failures and its slowest read.
//
// The limits under test: every origin request of the HTTP manifest driver
// ends after 60 s (a whole-file body after 60 s without a byte); a listing
// that fails as unavailable is tried 3 times; a goal member waiting for its
// source is tried again 5 s after it failed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/reliability/scenario.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/wait.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using corvane::reliability::Scenario;
using corvane::testing::DaemonProcess;
using corvane::testing::HTTPAnswer;
using nlohmann::json;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The HTTP manifest driver's limit for one origin request.
constexpr auto kOriginLimit = 60s;
// What a loaded two-core machine running sanitized programs may add to it.
constexpr auto kSlack = 25s;
constexpr auto kBound = kOriginLimit + kSlack;
// A goal member that found its source unavailable waits this long.
constexpr auto kSourceRetry = 5s;
constexpr std::int64_t kMiB = 1 << 20;
// Larger than the whole-file limit (8 MiB), so reads go to the origin.
constexpr std::int64_t kBig = 10 * kMiB;

std::int64_t msSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// ---- Origin answers

json fileEntry(const std::string& name, const std::string& url, std::int64_t size, const std::string& sha = "") {
  json e = {{"name", name}, {"type", "file"}, {"url", url}, {"size", size}};
  if (!sha.empty()) e["sha256"] = sha;
  return e;
}

json dirEntry(const std::string& name, const std::string& list) {
  return {{"name", name}, {"type", "dir"}, {"list", list}};
}

ScriptedResponse manifest(const json& entries, const std::string& next = "") {
  json m = {{"version", "1"}, {"entries", entries}};
  if (!next.empty()) m["next"] = next;
  ScriptedResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = m.dump();
  return r;
}

ScriptedResponse status(int code) {
  ScriptedResponse r;
  r.status = code;
  r.body = fmt::format("status {}", code);
  return r;
}

struct ByteRange {
  std::int64_t start = 0, end = 0;  // inclusive
};

std::optional<ByteRange> requestedRange(const RecordedRequest& req, std::int64_t size) {
  auto h = req.header("Range");
  if (!h || !h->starts_with("bytes=")) return std::nullopt;
  auto dash = h->find('-');
  if (dash == std::string::npos) return std::nullopt;
  ByteRange r;
  r.start = std::stoll(h->substr(6, dash - 6));
  r.end = dash + 1 < h->size() ? std::stoll(h->substr(dash + 1)) : size - 1;
  r.end = std::min(r.end, size - 1);
  return r;
}

enum class Ranges { honour, ignoreIfRange, ignore };

// What a well-behaved origin answers for a file: 206 for a range (200 when
// If-Range names another representation), 416 past the end. The other
// modes ignore If-Range, or Range altogether.
ScriptedResponse serveBytes(const RecordedRequest& req, const std::string& bytes, const std::string& etag,
                            Ranges mode = Ranges::honour) {
  ScriptedResponse r;
  r.headers = {{"ETag", etag}, {"Accept-Ranges", "bytes"}};
  const auto size = static_cast<std::int64_t>(bytes.size());
  auto range = mode != Ranges::ignore ? requestedRange(req, size) : std::nullopt;
  if (auto ifRange = req.header("If-Range"); mode == Ranges::honour && range && ifRange && *ifRange != etag) {
    range.reset();
  }
  if (!range) {
    r.body = bytes;
    return r;
  }
  if (range->start >= size) return status(416);
  r.status = 206;
  r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
  r.body = bytes.substr(static_cast<std::size_t>(range->start), static_cast<std::size_t>(range->end - range->start + 1));
  return r;
}

// Headers, then nothing until the origin stops.
ScriptedResponse hangAfterHeaders(ScriptedResponse r) {
  if (r.body.empty()) r.body = "x";
  r.piece = r.body.size();
  r.pause = 3600s;
  return r;
}

// Announces the whole body but sends only its first half.
ScriptedResponse cutShort(ScriptedResponse r) {
  r.content_length = r.body.size();
  r.body.resize(r.body.size() / 2);
  return r;
}

ScriptedResponse redirect(const std::string& to) {
  ScriptedResponse r;
  r.status = 302;
  r.headers = {{"Location", to}};
  return r;
}

// ---- The run's shared state

struct Run {
  Scenario& sc;
  DaemonProcess& d;
  std::atomic<std::int64_t> worstBoundMs{0};  // longest wait for a fault to end

  void observe(std::int64_t ms) {
    auto cur = worstBoundMs.load();
    while (ms > cur && !worstBoundMs.compare_exchange_weak(cur, ms)) {
    }
  }
};

// One case: its faults are counted apart so that it passes or fails alone.
class Case {
 public:
  Case(Run& run, std::string name) : run_(run), name_(std::move(name)) {}
  bool check(bool ok, std::string_view what) {
    if (!ok) ++faults_;
    return run_.sc.check(ok, fmt::format("{}: {}", name_, what));
  }
  bool passed() const { return faults_ == 0; }
  const std::string& name() const { return name_; }
  Run& run() { return run_; }
  DaemonProcess& d() { return run_.d; }

  std::unique_ptr<ScriptedOrigin> origin(ScriptedOrigin::Handler h) {
    auto o = ScriptedOrigin::StartConcurrent();
    if (!check(o.has_value(), "origin did not start")) return nullptr;
    (*o)->set_handler(std::move(h));
    return std::move(*o);
  }

  // Attaches a link and waits until preparation settles (prepared or
  // partial, no folder pending); the source's last record.
  json attach(const std::string& link, std::chrono::milliseconds limit) {
    auto src = d().callJSON("POST", "/v1/sources", {{"input", link}}, 201);
    if (!check(src.has_value(), "attach: " + (src ? "" : src.error().message()))) return json();
    auto id = src->value("source_id", "");
    auto t0 = Steady::now();
    json last;
    waitUntil(
        "the source's preparation to settle",
        [&] {
          auto s = d().get("/v1/sources/" + id);
          if (!s) return false;
          last = *s;
          auto st = last.value("state", "");
          return (st == "prepared" || st == "partial") && last["coverage"].value("dirs_pending", 1) == 0;
        },
        limit);
    run_.observe(msSince(t0));
    auto st = last.value("state", "");
    check(st == "prepared" || st == "partial",
          fmt::format("source still {} after {} s", st, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return last;
  }

  std::map<std::string, json> tree(const std::string& sourceID) {
    auto t = d().tree(sourceID);
    check(t.has_value(), "tree: " + (t ? "" : t.error().message()));
    return t ? *t : std::map<std::string, json>{};
  }

  // A range read through the API; its answer and how long it took.
  std::pair<HTTPAnswer, std::int64_t> read(const std::string& entryID, std::int64_t offset, std::int64_t length,
                                           std::chrono::milliseconds limit = kBound + 30s) {
    auto t0 = Steady::now();
    auto a = d().call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", entryID, offset, length), "",
                      static_cast<long>(limit.count()));
    return {a, msSince(t0)};
  }

  // A read that the origin's fault must turn into an error within the
  // bound; true when it did.
  bool readFails(const std::string& entryID, std::int64_t offset, std::int64_t length, std::string_view why) {
    auto [a, ms] = read(entryID, offset, length);
    run_.observe(ms);
    bool inTime = check(ms <= std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count(),
                        fmt::format("{}: read took {} ms", why, ms));
    bool failed = check(a.status != 200 || !a.error.empty(),
                        fmt::format("{}: read answered 200 with {} bytes", why, a.body.size()));
    return inTime && failed;
  }

  // A goal of these entries, submitted; its ID.
  std::string download(const std::vector<std::string>& ids) {
    static std::atomic<int> n{0};
    auto g = d().submitDownload(ids, fmt::format("origins-{}-{}", name_, n++));
    check(g.has_value(), "submit: " + (g ? "" : g.error().message()));
    return g ? *g : "";
  }

  // Polls the goal until pred holds; the last record, or nothing at the limit.
  std::optional<json> waitGoal(const std::string& goalID, std::chrono::milliseconds limit,
                               const std::function<bool(const json&)>& pred) {
    std::optional<json> last;
    waitUntil(
        "the goal",
        [&] {
          auto g = d().get("/v1/goals/" + goalID);
          if (g && pred(*g)) last = *g;
          return last.has_value();
        },
        limit);
    return last;
  }

  static bool closed(const json& g) {
    auto s = g.value("state", "");
    return s != "queued" && s != "running";
  }

  // The bytes of a complete local copy, read straight from the data folder.
  std::optional<std::string> localCopy(const std::string& entryID) {
    auto e = d().get("/v1/entries/" + entryID);
    if (!e) return std::nullopt;
    const auto& r = (*e)["residency"];
    if (!r.value("complete", false)) return std::nullopt;
    return readFile(r.value("local_path", ""));
  }

 private:
  Run& run_;
  std::string name_;
  int faults_ = 0;
};

std::string entryID(Case& c, const std::map<std::string, json>& tree, const std::string& path) {
  auto it = tree.find(path);
  if (!c.check(it != tree.end(), "no entry " + path)) return "";
  return it->second.value("entry_id", "");
}

// ---- Cases

// A file whose range answers stop after their headers: each read ends in an
// error once the origin limit passes; a goal's members go to wait for their
// source and the goal can still be canceled at once.
void hangAfterHeadersCase(Case& c, bool isShort) {
  const std::string big = reliability::randomBytes(kBig, 11);
  const std::string small = reliability::randomBytes(100 << 10, 12);
  const int members = 10;  // more than the acquisition tasks
  std::atomic<int> big2Calls{0};
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      json entries = json::array({fileEntry("big.bin", "big.bin", kBig), fileEntry("big2.bin", "big2.bin", kBig),
                                  {{"name", "nosize.bin"}, {"type", "file"}, {"url", "s0.bin"}}});
      for (int i = 0; i < members; ++i) {
        entries.push_back(fileEntry(fmt::format("s{}.bin", i), fmt::format("s{}.bin", i), std::ssize(small)));
      }
      return manifest(entries);
    }
    if (r.target == "/big.bin") return hangAfterHeaders(serveBytes(r, big, "\"big\""));
    // Whole at first, so that later reads of its version are streamed.
    if (r.target == "/big2.bin") return big2Calls++ == 0 ? serveBytes(r, big, "\"big2\"") : hangAfterHeaders(serveBytes(r, big, "\"big2\""));
    return hangAfterHeaders(serveBytes(r, small, "\"small\""));
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 30s);
  auto tree = c.tree(src.value("source_id", ""));
  auto bigID = entryID(c, tree, "big.bin");

  // Reads at once: each ends by itself.
  std::vector<std::thread> readers;
  for (int i = 0; i < (isShort ? 2 : 4); ++i) {
    readers.emplace_back([&, i] { c.readFails(bigID, i * kMiB, kMiB, "hanging range"); });
  }
  // A streamed read (its version's validators are known) whose origin
  // stalls after the headers: the client's answer ends, short.
  auto big2ID = entryID(c, tree, "big2.bin");
  auto [first, firstMs] = c.read(big2ID, 0, 1000);
  c.check(first.status == 200 && first.body == big.substr(0, 1000), "first read of big2.bin");
  readers.emplace_back([&] { c.readFails(big2ID, 3 * kMiB, kMiB, "hanging streamed range"); });
  // A goal of more members than there are acquisition tasks, and one file
  // of unknown size, which is fetched whole.
  std::vector<std::string> ids;
  for (int i = 0; i < members; ++i) ids.push_back(entryID(c, tree, fmt::format("s{}.bin", i)));
  ids.push_back(entryID(c, tree, "nosize.bin"));
  auto goal = c.download(ids);
  auto t0 = Steady::now();
  // Every claimed member gives up on its origin within the limit and waits
  // for its source; the first to do so shows the bound.
  auto waited = c.waitGoal(goal, kBound, [&](const json& g) { return g["summary"].value("waiting_for_source", 0) > 0; });
  c.run().observe(msSince(t0));
  c.check(waited.has_value(), "no goal member fell back to waiting_for_source within the origin limit");
  if (waited) {
    c.check(msSince(t0) >= std::chrono::duration_cast<std::chrono::milliseconds>(kOriginLimit).count() - 2000,
            fmt::format("a member gave up on a hanging origin after {} ms, before the limit", msSince(t0)));
    for (const auto& m : (*waited)["members"]) {
      if (m.value("state", "") == "waiting_for_source") {
        c.check(m.value("error", "").starts_with("source unavailable"), "member error: " + m.value("error", ""));
      }
    }
  }
  auto t1 = Steady::now();
  auto cancel = c.d().callJSON("POST", "/v1/goals/" + goal + "/cancel", json::object(), 200);
  c.check(cancel.has_value(), "cancel: " + (cancel ? "" : cancel.error().message()));
  auto canceled = c.waitGoal(goal, 10s, [](const json& g) { return g.value("state", "") == "canceled"; });
  c.check(canceled && msSince(t1) < 10000, "a goal waiting on a hanging origin was not canceled within 10 s");
  for (auto& t : readers) t.join();
  for (const auto& id : ids) c.check(!c.localCopy(id), "a member of the hanging origin became local");
}

// A listing that hangs after its headers holds up preparation for at most
// the origin limit; the next try lists the folder.
void cutListingCase(Case& c) {
  std::atomic<int> calls{0};
  auto o = c.origin([&](const RecordedRequest& r) {
    auto whole = manifest(json::array({fileEntry("a.bin", "a.bin", 10)}));
    if (r.target == "/m.json" && calls++ == 0) return cutShort(whole);
    return whole;
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 30s);
  c.check(src.value("state", "") == "prepared", "state " + src.value("state", "") + " after a listing cut short once");
}

void hangingListingCase(Case& c) {
  std::atomic<int> calls{0};
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/m.json" && calls++ == 0) return hangAfterHeaders(manifest(json::array()));
    return manifest(json::array({fileEntry("a.bin", "a.bin", 10)}));
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), kBound);
  c.check(src.value("state", "") == "prepared", "state " + src.value("state", "") + " after a listing hang");
}

// Bodies that end before their announced length: the first read of a
// version fails with nothing served; later, streamed reads end short and
// the client sees the cut; a goal resumes the staged bytes once the origin
// recovers and verifies the whole file.
void cutShortCase(Case& c) {
  const std::string big = reliability::randomBytes(kBig, 21);
  std::vector<std::string> smalls;
  for (int i = 0; i < 3; ++i) smalls.push_back(reliability::randomBytes(2 * kMiB + 1000 * i, 22 + i));
  std::atomic<int> bigCalls{0}, smallCuts{0};
  std::atomic<bool> cutBig{true};
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      json entries = json::array({fileEntry("big.bin", "big.bin", kBig)});
      for (int i = 0; i < 3; ++i) {
        entries.push_back(fileEntry(fmt::format("s{}.bin", i), fmt::format("s{}.bin", i), std::ssize(smalls[i])));
      }
      return manifest(entries);
    }
    if (r.target == "/big.bin") {
      auto n = bigCalls++;
      // The first answer is whole (its validators are recorded); later
      // ones are cut while cutBig holds.
      if (n == 0 || !cutBig) return serveBytes(r, big, "\"big\"");
      return cutShort(serveBytes(r, big, "\"big\""));
    }
    int i = r.target[2] - '0';
    // The first answers of every small file are cut after a part of the
    // first chunk; the rest are whole.
    if (smallCuts++ < 6) return cutShort(serveBytes(r, smalls[i], "\"s\""));
    return serveBytes(r, smalls[i], "\"s\"");
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 30s);
  auto tree = c.tree(src.value("source_id", ""));
  auto bigID = entryID(c, tree, "big.bin");

  auto [first, ms0] = c.read(bigID, 0, kMiB);
  c.check(first.status == 200 && first.error.empty() && first.body == big.substr(0, kMiB), "first whole read");
  for (int i = 1; i <= 4; ++i) {
    auto off = i * 2 * kMiB + 17;
    auto [a, ms] = c.read(bigID, off, kMiB);
    c.run().observe(ms);
    auto want = big.substr(static_cast<std::size_t>(off), kMiB);
    c.check(want.starts_with(a.status == 200 ? a.body : std::string()), "a cut read served bytes of no version");
    c.check(a.status != 200 || !a.error.empty() || a.body.size() < want.size(),
            fmt::format("a cut origin answer reached the client as a whole answer (status {})", a.status));
  }
  cutBig = false;
  auto [good, ms1] = c.read(bigID, 3 * kMiB, kMiB);
  c.check(good.status == 200 && good.body == big.substr(3 * kMiB, kMiB), "read after the origin recovered");

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(entryID(c, tree, fmt::format("s{}.bin", i)));
  auto goal = c.download(ids);
  auto t0 = Steady::now();
  auto done = c.waitGoal(goal, kBound, Case::closed);
  c.run().observe(msSince(t0));
  if (!done) {
    auto g = c.d().get("/v1/goals/" + goal);
    std::fprintf(stderr, "cut-short goal: %s\n", g ? g->dump().c_str() : "?");
  }
  if (c.check(done.has_value(), "goal over a cutting origin did not close")) {
    c.check(done->value("state", "") == "completed", "goal ended " + done->dump());
  }
  for (int i = 0; i < 3; ++i) {
    auto local = c.localCopy(ids[i]);
    c.check(local && *local == smalls[i], fmt::format("s{}.bin: local copy differs from the origin's", i));
  }
}

// Range requests answered with the whole file: a read at offset 0 takes its
// first bytes, a read further in is refused, and a download falls back to
// one whole-file request.
void wholeForRangeCase(Case& c) {
  const std::string big = reliability::randomBytes(kBig, 31);
  const std::string mid = reliability::randomBytes(3 * kMiB + 5, 32);
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      return manifest(json::array({fileEntry("big.bin", "big.bin", kBig), fileEntry("mid.bin", "mid.bin", std::ssize(mid))}));
    }
    return serveBytes(r, r.target == "/big.bin" ? big : mid, "\"w\"", Ranges::ignore);
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 30s);
  auto tree = c.tree(src.value("source_id", ""));
  auto bigID = entryID(c, tree, "big.bin");
  auto [a, ms] = c.read(bigID, 0, 1000);
  c.check(a.status == 200 && a.error.empty() && a.body == big.substr(0, 1000), "read at 0 from a 200 answer");
  auto [b, ms2] = c.read(bigID, 5 * kMiB, 1000);
  c.run().observe(ms2);
  c.check(b.status != 200 && b.body.find("does not serve parts of files") != std::string::npos,
          fmt::format("read at 5 MiB: status {} body {:.200}", b.status, b.body));

  auto midID = entryID(c, tree, "mid.bin");
  auto goal = c.download({midID});
  auto done = c.waitGoal(goal, kBound, Case::closed);
  if (c.check(done.has_value(), "goal did not close")) {
    c.check(done->value("state", "") == "completed", "goal ended " + done->dump());
  }
  auto local = c.localCopy(midID);
  c.check(local && *local == mid, "mid.bin: local copy differs from the origin's");
}

// An origin whose file changes (new bytes, new ETag) between requests:
// every answer holds one version's bytes, reads after the change are 409,
// and a download never completes with bytes other than the ones readers
// were already given.
void etagChangeCase(Case& c) {
  const std::string a = reliability::randomBytes(kBig, 41), b = reliability::randomBytes(kBig, 42);
  const std::string ma = reliability::randomBytes(3 * kMiB, 43), mb = reliability::randomBytes(3 * kMiB, 44);
  std::atomic<int> bigCalls{0}, midCalls{0}, mid2Calls{0};
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      return manifest(json::array({fileEntry("big.bin", "big.bin", kBig), fileEntry("mid.bin", "mid.bin", 3 * kMiB),
                                   fileEntry("mid2.bin", "mid2.bin", 3 * kMiB)}));
    }
    if (r.target == "/big.bin") {
      // Two answers of version a, then b for good.
      return bigCalls++ < 2 ? serveBytes(r, a, "\"a\"") : serveBytes(r, b, "\"b\"");
    }
    // mid.bin changes after its first chunk and honours If-Range; mid2.bin
    // changes too but ignores If-Range and answers the new bytes as a range.
    if (r.target == "/mid.bin") return midCalls++ == 0 ? serveBytes(r, ma, "\"ma\"") : serveBytes(r, mb, "\"mb\"");
    return mid2Calls++ == 0 ? serveBytes(r, ma, "\"ma\"") : serveBytes(r, mb, "\"mb\"", Ranges::ignoreIfRange);
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 30s);
  auto tree = c.tree(src.value("source_id", ""));
  auto bigID = entryID(c, tree, "big.bin");

  int served = 0, changed = 0;
  for (int i = 0; i < 6; ++i) {
    const std::int64_t off = i * 1500 * 1000;
    auto [ans, ms] = c.read(bigID, off, 300 * 1000);
    c.run().observe(ms);
    auto wantA = a.substr(static_cast<std::size_t>(off), 300 * 1000);
    auto wantB = b.substr(static_cast<std::size_t>(off), 300 * 1000);
    if (ans.status == 200) {
      ++served;
      c.check(ans.body == wantA, ans.body == wantB ? "a read served the new version after the old one was pinned"
                                                    : "a read served bytes of no one version");
    } else {
      ++changed;
      c.check(ans.status == 409 && ans.body.find("file version is no longer available") != std::string::npos,
              fmt::format("read after the change: status {} body {:.200}", ans.status, ans.body));
    }
  }
  c.check(served >= 1 && changed >= 1, fmt::format("{} reads served, {} refused", served, changed));

  // The readers were given version a; a download now may only fail or
  // hold a's bytes.
  auto goal = c.download({bigID});
  auto done = c.waitGoal(goal, kBound, Case::closed);
  if (c.check(done.has_value(), "big.bin goal did not close")) {
    auto local = c.localCopy(bigID);
    if (local) {
      c.check(*local == a, *local == b ? "big.bin was downloaded as the new version after readers got the old one"
                                       : "big.bin's local copy mixes versions");
      auto [ans, ms] = c.read(bigID, 0, 1000);
      c.check(ans.status != 200 || ans.body == a.substr(0, 1000), "a read after the download served another version");
    } else {
      c.check(done->value("state", "") == "failed", "big.bin goal ended " + done->dump());
    }
  }

  // Downloads across a change in the middle: the member ends as
  // source_version_changed and nothing is kept.
  for (const char* name : {"mid.bin", "mid2.bin"}) {
    auto id = entryID(c, tree, name);
    auto g = c.download({id});
    auto d = c.waitGoal(g, kBound, Case::closed);
    if (!c.check(d.has_value(), std::string(name) + " goal did not close")) continue;
    auto local = c.localCopy(id);
    c.check(!local || *local == ma || *local == mb, std::string(name) + ": local copy mixes two versions");
    if (!local) {
      c.check((*d)["members"][0].value("state", "") == "source_version_changed",
              std::string(name) + " member ended " + (*d)["members"][0].dump());
    }
  }
}

// 429 and 503 storms: listings give up after three tries, reads fail at
// once (small files too, whose reads first try a whole download), goal
// members wait and retry no faster than their pause, and once the storm
// ends the goal completes with the right bytes.
void stormCase(Case& c) {
  const std::string big = reliability::randomBytes(kBig, 51);
  std::vector<std::string> smalls;
  for (int i = 0; i < 3; ++i) smalls.push_back(reliability::randomBytes(200 << 10, 52 + i));
  std::atomic<bool> storm{true};
  std::atomic<int> stormRequests{0}, listingRequests{0};
  std::array<std::atomic<int>, 3> smallTries{};  // storm answers per small file
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/dead/m.json") {
      ++listingRequests;
      return status(listingRequests % 2 ? 429 : 503);
    }
    if (r.target == "/m.json") {
      json entries = json::array({fileEntry("big.bin", "big.bin", kBig), dirEntry("sub", "sub/m.json")});
      for (int i = 0; i < 3; ++i) {
        entries.push_back(fileEntry(fmt::format("s{}.bin", i), fmt::format("s{}.bin", i), std::ssize(smalls[i])));
      }
      return manifest(entries);
    }
    if (r.target == "/sub/m.json") return status(503);
    if (storm) {
      ++stormRequests;
      if (r.target.starts_with("/s") && r.target.ends_with(".bin")) ++smallTries[static_cast<std::size_t>(r.target[2] - '0')];
      return status(stormRequests % 2 ? 503 : 429);
    }
    if (r.target == "/big.bin") return serveBytes(r, big, "\"big\"");
    return serveBytes(r, smalls[static_cast<std::size_t>(r.target[2] - '0')], "\"s\"");
  });
  if (!o) return;
  auto dead = c.attach(o->url("/dead/m.json"), 30s);
  c.check(dead.value("state", "") == "partial", "a source whose listing always fails ended " + dead.value("state", ""));
  auto src = c.attach(o->url("/m.json"), 30s);
  c.check(src.value("state", "") == "partial", "a source with one failing folder ended " + src.value("state", ""));
  // Preparation has gone on to the next source since: a fourth try would
  // have come before it.
  c.check(listingRequests == 3, fmt::format("{} tries of a listing that always fails (want 3)", listingRequests.load()));
  auto tree = c.tree(src.value("source_id", ""));
  c.readFails(entryID(c, tree, "big.bin"), kMiB, kMiB, "big file in a storm");
  c.readFails(entryID(c, tree, "s0.bin"), 0, 1000, "small file in a storm");

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(entryID(c, tree, fmt::format("s{}.bin", i)));
  const int before = stormRequests;
  std::array<int, 3> triesBefore{};
  for (int i = 0; i < 3; ++i) triesBefore[i] = smallTries[i];
  const auto stormFrom = Steady::now();
  auto goal = c.download(ids);
  // Until every member has tried, waited its pause and tried again.
  c.check(waitUntil(
              "every member to retry in the storm",
              [&] {
                for (int i = 0; i < 3; ++i) {
                  if (smallTries[i] - triesBefore[i] < 2) return false;
                }
                return true;
              },
              30s),
          "members did not retry within 30 s of storm");
  const auto stormFor = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - stormFrom);
  const int during = stormRequests - before;
  // Each member tries once, then once per pause at most.
  const int most = 3 * (1 + static_cast<int>(stormFor / kSourceRetry) + 1);
  c.check(during <= most, fmt::format("{} origin requests from 3 members in {} ms of storm (at most {})", during,
                                      stormFor.count(), most));
  auto g = c.d().get("/v1/goals/" + goal);
  c.check(g && (*g)["summary"].value("waiting_for_source", 0) + (*g)["summary"].value("in_progress", 0) == 3,
          "members in a storm: " + (g ? g->dump() : std::string("?")));
  storm = false;
  auto t0 = Steady::now();
  auto done = c.waitGoal(goal, 30s, Case::closed);
  c.run().observe(msSince(t0));
  if (c.check(done.has_value(), "goal did not close after the storm")) {
    c.check(done->value("state", "") == "completed", "goal ended " + done->dump());
  }
  for (int i = 0; i < 3; ++i) {
    auto local = c.localCopy(ids[i]);
    c.check(local && *local == smalls[i], fmt::format("s{}.bin: local copy differs", i));
  }
}

// Redirect loops end as errors; a redirect to a file: URL is not followed.
void redirectCase(Case& c) {
  std::atomic<int> loops{0};
  auto o = c.origin([&](const RecordedRequest& r) {
    if (r.target == "/loop/m.json") {
      ++loops;
      return redirect("/loop/m.json");
    }
    if (r.target == "/m.json") {
      return manifest(json::array({fileEntry("loop.bin", "loop.bin", kBig), fileEntry("passwd", "passwd", kBig),
                                   fileEntry("small.bin", "small.bin", 1000)}));
    }
    if (r.target == "/loop.bin") return redirect("/loop.bin");
    if (r.target == "/small.bin") return redirect("/small.bin?again");
    if (r.target == "/small.bin?again") return redirect("/small.bin");
    return redirect("file:///etc/passwd");
  });
  if (!o) return;
  auto loop = c.attach(o->url("/loop/m.json"), 60s);
  c.check(loop.value("state", "") == "partial", "a listing in a redirect loop ended " + loop.value("state", ""));
  c.check(loops <= 3 * 12, fmt::format("{} requests for a looping listing", loops.load()));

  auto src = c.attach(o->url("/m.json"), 30s);
  auto tree = c.tree(src.value("source_id", ""));
  c.readFails(entryID(c, tree, "loop.bin"), 0, 1000, "redirect loop");
  c.readFails(entryID(c, tree, "small.bin"), 0, 1000, "redirect loop of a small file");
  const std::string passwd = readFile("/etc/passwd");
  auto [a, ms] = c.read(entryID(c, tree, "passwd"), 0, 1000);
  c.check(a.status != 200 || (a.body.empty() || passwd.find(a.body) == std::string::npos),
          "a redirect to a file: URL was followed");
}

// Hostile names: pages naming "..", "a/b", NUL or "." are refused whole,
// the other folders are listed, odd names are projected safely, and
// downloads of very long names and deeply nested files stay inside the
// data folder.
void hostileNamesCase(Case& c, bool isShort) {
  const std::string body = reliability::randomBytes(5000, 61);
  const std::string longName = "EVIL-" + std::string(10000 - 9, 'n') + ".bin";
  const std::string name300 = "EVIL-" + std::string(300, 'm');
  const int depth = isShort ? 40 : 120;
  const std::vector<std::string> oddNames = {"EVIL\\..\\..\\x", "EVIL:colon", "EVIL\nnewline", "-EVIL-dash",
                                             "%2e%2e", " EVIL spaces ", "EVIL\xC3\xA9t\xC3\xA9", "...",
                                             "EVIL\x01\x1f"};
  auto o = c.origin([&](const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t == "/m.json") {
      json e = json::array({dirEntry("dotdot", "dotdot/m.json"), dirEntry("slash", "slash/m.json"),
                            dirEntry("nul", "nul/m.json"), dirEntry("dot", "dot/m.json"),
                            dirEntry("long", "long/m.json"), dirEntry("odd", "odd/m.json"),
                            dirEntry("deep", "deep/0/m.json")});
      return manifest(e);
    }
    auto withBad = [&](const std::string& bad) {
      return manifest(json::array({fileEntry("fine.bin", "/f", 5000), fileEntry(bad, "/f", 5000)}));
    };
    if (t == "/dotdot/m.json") return withBad("..");
    if (t == "/slash/m.json") return withBad("../../EVIL-slash");
    if (t == "/nul/m.json") return withBad(std::string("EVIL\0nul", 8));
    if (t == "/dot/m.json") return withBad(".");
    if (t == "/long/m.json") {
      return manifest(json::array({fileEntry(longName, "/f", 5000), fileEntry(name300, "/f", 5000)}));
    }
    if (t == "/odd/m.json") {
      json e = json::array();
      for (const auto& n : oddNames) e.push_back(fileEntry(n, "/f", 5000));
      return manifest(e);
    }
    if (t.starts_with("/deep/")) {
      int level = std::stoi(t.substr(6));
      if (level + 1 < depth) {
        return manifest(json::array({dirEntry("EVIL-d" + std::to_string(level + 1), fmt::format("/deep/{}/m.json", level + 1))}));
      }
      return manifest(json::array({fileEntry("bottom.bin", "/f", 5000)}));
    }
    if (t == "/f") return serveBytes(r, body, "\"f\"");
    return status(404);
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 120s);
  c.check(src.value("state", "") == "partial", "a source with hostile pages ended " + src.value("state", ""));
  c.check(src["coverage"].value("dirs_error", 0) == 4,
          "folders in error: " + src["coverage"].dump());
  auto tree = c.tree(src.value("source_id", ""));
  std::vector<std::string> files;
  for (const auto& [path, e] : tree) {
    const auto name = e.value("name", ""), projected = e.value("projected_name", "");
    c.check(projected.find('/') == std::string::npos && projected.find('\0') == std::string::npos &&
                projected != "." && projected != ".." && !projected.empty(),
            fmt::format("unsafe projected name {:?}", projected.substr(0, 80)));
    c.check(name != ".." && name != "." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
            fmt::format("a refused name was catalogued: {:?}", name.substr(0, 80)));
    if (path.starts_with("dotdot/") || path.starts_with("slash/") || path.starts_with("nul/") || path.starts_with("dot/")) {
      c.check(false, "an entry of a refused page was catalogued: " + path);
    }
    if (e.value("kind", "") == "file") files.push_back(e.value("entry_id", ""));
  }
  c.check(tree.contains("long/" + longName), "the 10,000-character name is not listed");
  std::string deepPath = "deep";
  for (int i = 1; i < depth; ++i) deepPath += "/EVIL-d" + std::to_string(i);
  c.check(tree.contains(deepPath + "/bottom.bin"), fmt::format("the file {} levels down is not listed", depth));
  c.check(std::ssize(files) == 2 + std::ssize(oddNames) + 1, fmt::format("{} files listed", files.size()));

  for (const auto& id : files) {
    auto [a, ms] = c.read(id, 100, 1000);
    c.check(a.status == 200 && a.body == body.substr(100, 1000),
            fmt::format("read of {}: status {} {:.200}", id, a.status, a.status == 200 ? "" : a.body));
  }
  auto goal = c.download(files);
  auto done = c.waitGoal(goal, kBound, Case::closed);
  if (c.check(done.has_value(), "goal of hostile names did not close")) {
    for (const auto& m : (*done)["members"]) {
      auto st = m.value("state", "");
      c.check(st == "completed_locally" || st == "already_local",
              fmt::format("{:.120}: {} {:.300}", m.value("original_path", ""), st, m.value("error", "")));
    }
  }
  for (const auto& id : files) {
    auto local = c.localCopy(id);
    c.check(local && *local == body, "a hostile-named file's local copy differs");
  }
}

// Oversized pages are refused whole; a page whose next link loops back, or
// a folder that lists the root again, does not keep preparation busy for
// ever.
void oversizedCase(Case& c) {
  std::atomic<int> loopCalls{0};
  auto o = c.origin([&](const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t == "/m.json") {
      return manifest(json::array({dirEntry("huge", "huge/m.json"), dirEntry("many", "many/m.json"),
                                   dirEntry("selfnext", "selfnext/m.json"), dirEntry("cycle", "cycle/a.json"),
                                   dirEntry("recurse", "/m.json"), fileEntry("ok.bin", "/f", 10)}));
    }
    if (t == "/huge/m.json") {
      ScriptedResponse h = manifest(json::array({fileEntry("x", "/f", 10)}));
      // Valid JSON of 9 MiB: a long version text.
      json m = {{"version", std::string(9 * kMiB, 'v')}, {"entries", json::array({fileEntry("x", "/f", 10)})}};
      h.body = m.dump();
      return h;
    }
    if (t == "/many/m.json") {
      json e = json::array();
      for (int i = 0; i < 1001; ++i) e.push_back(fileEntry(fmt::format("f{}", i), "/f", 10));
      return manifest(e);
    }
    if (t == "/selfnext/m.json") {
      ++loopCalls;
      return manifest(json::array({fileEntry("s", "/f", 10)}), "m.json");
    }
    if (t == "/cycle/a.json") {
      ++loopCalls;
      return manifest(json::array({fileEntry("a", "/f", 10)}), "b.json");
    }
    if (t == "/cycle/b.json") {
      ++loopCalls;
      return manifest(json::array({fileEntry("b", "/f", 10)}), "a.json");
    }
    if (t == "/f") return serveBytes(r, "0123456789", "\"f\"");
    if (t == "/later/m.json") return manifest(json::array({fileEntry("later.bin", "/f", 10)}));
    return status(404);
  });
  if (!o) return;
  auto src = c.attach(o->url("/m.json"), 60s);
  c.check(src.value("state", "") == "partial", "a source with oversized pages ended " + src.value("state", ""));
  auto tree = c.tree(src.value("source_id", ""));
  c.check(!tree.contains("huge/x") && !tree.contains("many/f0"), "an entry of an oversized page was catalogued");
  c.check(tree.contains("ok.bin"), "the root's own file is missing");
  c.check(tree.contains("recurse") && !tree.contains("recurse/ok.bin"), "a folder listing the root was listed");
  c.check(src["coverage"].value("dirs_error", 0) == 5, "folders in error: " + src["coverage"].dump());
  // Preparation goes on to a later source: a looping folder still in the
  // queue would be listed before it.
  const int calls = loopCalls;
  auto later = c.attach(o->url("/later/m.json"), 60s);
  c.check(later.value("state", "") == "prepared", "a later source ended " + later.value("state", ""));
  c.check(loopCalls - calls == 0, fmt::format("looping next links still listed: {} more requests after the source "
                                               "settled", loopCalls - calls));
}

// ---- The healthy source and its checker

struct Healthy {
  std::string sourceID;
  std::string bigID;
  std::string big;
  std::vector<std::pair<std::string, std::string>> smalls;  // entry ID, bytes
};

struct CheckerFigures {
  std::atomic<int> served{0}, failed{0};
  std::atomic<std::int64_t> worstMs{0};
};

void checker(Scenario& sc, DaemonProcess& d, const Healthy& h, std::atomic<bool>& stop, CheckerFigures& f) {
  std::mt19937_64 gen(7);
  std::size_t nextSmall = 0;
  for (int i = 0; !stop; ++i) {
    auto t0 = Steady::now();
    bool ok = false;
    std::string what;
    if (i % 10 == 9) {
      auto kids = d.get("/v1/entries/" + h.bigID);
      ok = kids.has_value();
      what = "entry";
    } else if (i % 25 == 24 && !h.smalls.empty()) {
      // A small file's first read is a demand download through the
      // acquisition tasks that the faulty origins keep busy.
      const auto& [id, bytes] = h.smalls[nextSmall++ % h.smalls.size()];
      auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset=0&length={}", id, bytes.size()), "", 120000);
      ok = a.status == 200 && a.error.empty() && a.body == bytes;
      what = fmt::format("small read: status {} {}{:.200}", a.status, a.error, a.status == 200 ? "" : a.body);
    } else {
      const std::int64_t off = static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(h.big.size() - 1));
      const std::int64_t len = std::min<std::int64_t>(1 + static_cast<std::int64_t>(gen() % (512 << 10)),
                                                      std::ssize(h.big) - off);
      auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", h.bigID, off, len), "", 120000);
      ok = a.status == 200 && a.error.empty() && a.body == h.big.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
      what = fmt::format("range read: status {} {}{:.200}", a.status, a.error, a.status == 200 ? "" : a.body);
    }
    auto ms = msSince(t0);
    auto cur = f.worstMs.load();
    while (ms > cur && !f.worstMs.compare_exchange_weak(cur, ms)) {
    }
    if (ok) {
      ++f.served;
    } else {
      ++f.failed;
      sc.check(false, "healthy source: " + what);
    }
    sc.check(ms < 20000, fmt::format("healthy source: a read took {} ms", ms));
    std::this_thread::sleep_for(20ms);
  }
}

// ---- The filesystem around the data folder

// Every path below root (not following links), except below skip.
std::set<std::string> listTree(const std::string& root, const std::string& skip) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto p = it->path().string();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(p);
  }
  return out;
}

// Files below the data folder that are links or whose real path leaves it.
std::vector<std::string> escapes(const std::string& data) {
  std::vector<std::string> bad;
  std::error_code ec;
  const auto real = fs::canonical(data, ec).string();
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) {
      bad.push_back(it->path().string() + " is a link");
      continue;
    }
    auto r = fs::weakly_canonical(it->path(), ec).string();
    if (!r.starts_with(real + "/")) bad.push_back(r);
  }
  return bad;
}

std::set<std::string> tmpNamesWith(std::string_view marker) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(marker) != std::string::npos) out.insert(it->path().string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Scenario sc("origins", argc, argv);
  const bool isShort = sc.isShort();
  const auto started = Steady::now();

  // The daemon works inside a sandbox folder that is also its working
  // folder, so a write that escapes the data folder lands where it is seen.
  const std::string sandbox = sc.work() + "/sandbox";
  const std::string data = sandbox + "/data";
  fs::create_directories(sandbox);
  writeFile(sandbox + "/neighbour.txt", "untouched");
  if (::chdir(sandbox.c_str()) != 0) {
    sc.check(false, "chdir to the sandbox");
    return sc.finish("no run");
  }
  const auto tmpBefore = tmpNamesWith("EVIL");

  // The healthy source: a large file read by ranges from nginx and small
  // files that are downloaded whole on their first read.
  Healthy healthy;
  healthy.big = reliability::randomBytes(12 * kMiB, 1);
  std::map<std::string, std::string> files = {{"big.bin", healthy.big}};
  const int smallCount = isShort ? 60 : 150;
  for (int i = 0; i < smallCount; ++i) files[fmt::format("small/{:03}.bin", i)] = reliability::randomBytes(64 << 10, 100 + i);
  const std::string site = sc.work() + "/site";
  reliability::writeCollection(site, "healthy", files);
  auto nginx = NginxOrigin::Start({.root = site, .server_extra = ""});
  if (!sc.check(nginx.has_value(), "nginx did not start")) return sc.finish("no run");

  auto daemon = DaemonProcess::Start({.data = data, .args = {"-ai=false"}});
  if (!sc.check(daemon.has_value(), daemon ? "" : "corvaned: " + daemon.error().message())) return sc.finish("no run");
  DaemonProcess& d = **daemon;
  const auto around = listTree(sc.work(), data);

  auto hs = d.attach((*nginx)->url("/m.json"));
  if (!sc.check(hs.has_value(), "healthy attach")) return sc.finish("no run");
  healthy.sourceID = *hs;
  auto htree = d.tree(healthy.sourceID);
  if (!sc.check(htree.has_value(), "healthy tree")) return sc.finish("no run");
  healthy.bigID = (*htree)["big.bin"].value("entry_id", "");
  for (int i = 0; i < smallCount; ++i) {
    auto p = fmt::format("small/{:03}.bin", i);
    healthy.smalls.emplace_back((*htree)[p].value("entry_id", ""), files[p]);
  }

  std::atomic<bool> stop{false};
  CheckerFigures cf;
  std::thread check([&] { checker(sc, d, healthy, stop, cf); });

  Run run{sc, d};
  struct Entry {
    std::string name;
    std::function<void(Case&)> body;
  };
  // The cases that wait out the origin limit run beside the others.
  const std::vector<Entry> slow = {
      {"hang-after-headers", [&](Case& c) { hangAfterHeadersCase(c, isShort); }},
  };
  const std::vector<Entry> quick = {
      {"cut-short", cutShortCase},
      {"cut-short-listing", cutListingCase},
      {"200-for-range", wholeForRangeCase},
      {"etag-change", etagChangeCase},
      {"storm-429-503", stormCase},
      {"redirect-loops", redirectCase},
      {"hostile-names", [&](Case& c) { hostileNamesCase(c, isShort); }},
      {"oversized-pages", oversizedCase},
      // Last: it holds up preparation while its listing hangs.
      {"hanging-listing", hangingListingCase},
  };
  // CORVANE_ORIGINS_CASES="name,name" runs only those cases (for debugging).
  std::string only = std::getenv("CORVANE_ORIGINS_CASES") ? std::getenv("CORVANE_ORIGINS_CASES") : "";
  std::atomic<int> casesRun{0}, casesPassed{0};
  auto runCase = [&](const Entry& e) {
    if (!only.empty() && ("," + only + ",").find("," + e.name + ",") == std::string::npos) return;
    Case c(run, e.name);
    auto t0 = Steady::now();
    e.body(c);
    ++casesRun;
    if (c.passed()) ++casesPassed;
    std::fprintf(stderr, "origins: case %s %s in %lld ms\n", e.name.c_str(), c.passed() ? "passed" : "FAILED",
                 static_cast<long long>(msSince(t0)));
  };
  std::vector<std::thread> slowThreads;
  for (const auto& e : slow) slowThreads.emplace_back([&, e] { runCase(e); });
  for (const auto& e : quick) runCase(e);
  for (auto& t : slowThreads) t.join();

  // Some healthy reads after the faults, then the checks of the data
  // folder's surroundings.
  const int servedBefore = cf.served;
  sc.check(waitUntil("healthy reads after the faults", [&] { return cf.served >= servedBefore + 20 || cf.failed > 0; },
                     60s),
           "the checker served nothing after the faults");
  stop = true;
  check.join();
  sc.check(cf.served > 0, "the checker served nothing");
  sc.check(d.running(), "corvaned is not running after the faults");

  for (const auto& bad : escapes(data)) sc.check(false, "outside the data folder: " + bad);
  const auto after = listTree(sc.work(), data);
  for (const auto& p : after) {
    if (!around.contains(p) && !p.starts_with(sc.work() + "/site")) sc.check(false, "written outside the data folder: " + p);
  }
  for (const auto& p : around) {
    if (!after.contains(p)) sc.check(false, "removed outside the data folder: " + p);
  }
  sc.check(readFile(sandbox + "/neighbour.txt") == "untouched", "a file beside the data folder changed");
  for (const auto& p : tmpNamesWith("EVIL")) {
    if (!tmpBefore.contains(p)) sc.check(false, "written in /tmp: " + p);
  }
  sc.check(d.stop().has_value(), "corvaned did not stop cleanly");

  return sc.finish(fmt::format(
      "cases {} run, {} passed; worst wait on a faulty origin {:.1f} s (limit {} s, checked with {} s slack); healthy reads {} served, {} "
      "failed, worst {} ms; {:.0f} s",
      casesRun.load(), casesPassed.load(), static_cast<double>(run.worstBoundMs.load()) / 1000.0,
      kOriginLimit.count(), kSlack.count(), cf.served.load(), cf.failed.load(), cf.worstMs.load(),
      static_cast<double>(msSince(started)) / 1000.0));
}
