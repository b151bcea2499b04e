// Read-ahead against real origins: which following files it fetches, the
// free-space condition, the slots, and a clean stop with the engine.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/shelf_test.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
auto bg = Context::background();

// Files listed flat in one manifest: (name, size).
using Listing = std::vector<std::pair<std::string, std::int64_t>>;

std::string manifest(const Listing& files) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, size] : files) entries.push_back({{"name", name}, {"type", "file"}, {"url", name}, {"size", size}});
  return nlohmann::json{{"version", "1"}, {"entries", entries}}.dump();
}

// nginx serving the listed files, each of its size in one repeated letter.
struct Www {
  TempDir dir;
  std::unique_ptr<NginxOrigin> nginx;
  explicit Www(const Listing& files) {
    for (const auto& [name, size] : files) {
      std::ofstream(dir / name, std::ios::binary) << std::string(static_cast<std::size_t>(size), name.back());
    }
    std::ofstream(dir / "m.json") << manifest(files);
    auto n = NginxOrigin::Start({.root = dir.path(), .server_extra = ""});
    EXPECT_TRUE(n) << n.error().message();
    nginx = std::move(*n);
  }
};

// The names whose files are complete here, in listing order.
std::vector<std::string> localNames(Shelf& s, const Listing& files) {
  std::vector<std::string> out;
  for (const auto& [name, size] : files) {
    if (s.local(name)) out.push_back(name);
  }
  return out;
}

// Waits until no read-ahead task is left.
void idle(Shelf& s) {
  auto [ctx, cancel] = withTimeout(bg, 60s);
  EXPECT_TRUE(s.e->readAhead().waitUntil(ctx, [](const auto& active) { return active.empty(); }));
  cancel();
}

// A started engine over the manifest.
void openStarted(Shelf& s, const std::string& manifestURL, Config cfg = {}) {
  s.open(manifestURL, cfg);
  s.start();
}

// How many goals the file was a member of.
std::int64_t goalsFor(Shelf& s, const std::string& name) {
  const auto entryID = s.id(name);
  auto c = s.e->db().lock();
  auto st = c->prepare("SELECT COUNT(*) FROM goal_members WHERE entry_id = ?");
  st->bind(entryID);
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

// The goals the named files were members of.
std::set<std::string> goalsOf(Shelf& s, const std::vector<std::string>& names) {
  std::set<std::string> out;
  auto c = s.e->db().lock();
  for (const auto& name : names) {
    auto st = c->prepare("SELECT goal_id FROM goal_members WHERE entry_id = ?");
    st->bind(s.id(name));
    while (*st->step()) out.insert(st->text(0));
  }
  return out;
}

// The goals not closed yet.
std::int64_t openGoals(Shelf& s) {
  auto c = s.e->db().lock();
  auto st = c->prepare("SELECT COUNT(*) FROM goals WHERE state IN ('queued', 'running')");
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

// The whole of a small file read by range is downloaded, and the small files
// after it follow: at most the next six, none larger than the whole-file
// limit; the last file of the folder finds nothing to fetch. The files one
// lookup takes share one goal.
TEST(ReadAhead, FetchesTheSmallFilesThatFollowARead) {
  const Listing files{{"a0", 100}, {"a1", 100}, {"a2", 100}, {"a3", 100}, {"a4", 5000},
                      {"a5", 100}, {"a6", 100}, {"a7", 100}};
  Www www(files);
  Shelf s;
  openStarted(s, www.nginx->url("/m.json"), {.WholeFileLimit = 4096});

  source::StringWriter w;
  auto got = s.e->ReadRangeVersion(bg, s.id("a0"), "", 10, 20, w);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(w.bytes, std::string(20, '0'));
  idle(s);
  EXPECT_EQ(localNames(s, files), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a5", "a6"}))
      << "a4 is over the limit, a7 is the seventh after a0";
  auto ahead = s.eventNames("read.ahead");
  std::sort(ahead.begin(), ahead.end());
  EXPECT_EQ(ahead, (std::vector<std::string>{"a1", "a2", "a3", "a5", "a6"}));
  EXPECT_TRUE(s.eventNames("read.ahead_failed").empty());
  EXPECT_EQ(goalsOf(s, {"a1", "a2", "a3", "a5", "a6"}).size(), 1u) << "one admission for the lookup's files";
  EXPECT_EQ(openGoals(s), 0);

  // The last file: a lookup that finds nothing after it.
  s.e->WarmAfter(s.id("a7"));
  idle(s);
  EXPECT_FALSE(s.local("a7"));
  EXPECT_EQ(s.eventNames("read.ahead").size(), 5u);

  // A read of a file that is local already starts nothing.
  source::StringWriter again;
  ASSERT_FALSE(s.e->ReadRangeVersion(bg, s.id("a6"), "", 0, 10, again).err);
  idle(s);
  EXPECT_FALSE(s.local("a7"));
  EXPECT_TRUE(s.e->Close());
}

// A file of a lookup that cannot be downloaded (gone from the origin, or
// shorter than the catalogue holds) fails alone: the others of its lookup
// arrive, the failure is recorded for that file, and their shared goal
// closes as partly done.
TEST(ReadAhead, AFileThatFailsLeavesTheRestOfItsLookup) {
  const Listing files{{"c0", 100}, {"c1", 100}, {"c2", 100}, {"c3", 100}, {"c4", 100}};
  Www www(files);
  fs::remove(www.dir / "c2");
  std::ofstream(www.dir / "c3", std::ios::binary) << std::string(50, '3');
  Shelf s;
  openStarted(s, www.nginx->url("/m.json"));

  s.e->WarmAfter(s.id("c0"));
  idle(s);
  EXPECT_EQ(localNames(s, files), (std::vector<std::string>{"c1", "c4"}));
  auto ahead = s.eventNames("read.ahead");
  std::sort(ahead.begin(), ahead.end());
  EXPECT_EQ(ahead, (std::vector<std::string>{"c1", "c4"}));
  auto failed = s.eventNames("read.ahead_failed");
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"c2", "c3"}));
  const auto goals = goalsOf(s, {"c1", "c2", "c3", "c4"});
  ASSERT_EQ(goals.size(), 1u);
  auto goal = s.e->GoalStatus(bg, *goals.begin());
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->State, "partially_completed");
  EXPECT_EQ(openGoals(s), 0);

  // A second lookup tries only the failed files again, and closes its goal.
  s.e->WarmAfter(s.id("c0"));
  idle(s);
  EXPECT_EQ(s.eventNames("read.ahead").size(), 2u);
  EXPECT_EQ(goalsOf(s, {"c1", "c4"}).size(), 1u) << "nothing admitted again for the files here";
  EXPECT_EQ(openGoals(s), 0);
  EXPECT_TRUE(s.e->Close());
}

// Read-ahead needs more than four times the free-space floor free on the
// cache's disk; the floors here sit well below and well above a quarter of
// what this disk has free.
TEST(ReadAhead, NeedsFourTimesTheFloorFree) {
  const Listing files{{"b0", 100}, {"b1", 100}, {"b2", 100}};
  Www www(files);
  TempDir probe;
  const std::int64_t free = Engine::diskFree(probe.path());
  constexpr std::int64_t margin = 256LL << 20;
  if (free < 8 * margin) GTEST_SKIP() << "the disk has too little free space to place the floors";
  struct Case {
    std::int64_t floor;
    bool fetched;
  };
  for (const Case& c : {Case{free / 4 + margin, false}, Case{free / 4 - margin, true}}) {
    SCOPED_TRACE(c.floor);
    Shelf s;
    openStarted(s, www.nginx->url("/m.json"), {.FreeSpaceFloor = c.floor});
    s.e->WarmAfter(s.id("b0"));
    idle(s);
    EXPECT_EQ(s.local("b1"), c.fetched);
    EXPECT_EQ(s.local("b2"), c.fetched);
    EXPECT_EQ(s.eventNames("read.ahead").size(), c.fetched ? 2u : 0u);
    EXPECT_TRUE(s.e->Close());
  }
}

const Listing kTen{{"s0", 10}, {"s1", 10}, {"s2", 10}, {"s3", 10}, {"s4", 10},
                   {"s5", 10}, {"s6", 10}, {"s7", 10}, {"s8", 10}, {"s9", 10}};

// A started engine over an origin of ten small files whose requests wait at
// the origin's gate until the test releases them (each connection has its
// own thread). The engine closes before the origin stops, which ends the
// requests it left waiting.
struct GatedShelf {
  std::unique_ptr<ScriptedOrigin> origin;
  Shelf s;

  GatedShelf() {
    auto o = ScriptedOrigin::StartConcurrent();
    EXPECT_TRUE(o) << o.error().message();
    if (!o) return;
    origin = std::move(*o);
    origin->set_handler([](const RecordedRequest& r) {
      ScriptedResponse resp;
      if (r.target == "/m.json") {
        resp.body = manifest(kTen);
        return resp;
      }
      for (const auto& [name, size] : kTen) {
        if (r.target == "/" + name) resp.body = std::string(static_cast<std::size_t>(size), 'x');
      }
      return resp;
    });
    for (const auto& [name, size] : kTen) origin->hold("/" + name);
  }
  void open() { openStarted(s, origin->url("/m.json")); }
  void release() {
    for (const auto& [name, size] : kTen) origin->release("/" + name);
  }
  // The name of a file whose request waits at the gate.
  std::string waitHeld() {
    std::string held;
    EXPECT_TRUE(waitUntil("a download at the origin's gate", [&] {
      for (const auto& [name, size] : kTen) {
        if (origin->heldNow("/" + name) > 0) held = name;
      }
      return !held.empty();
    }));
    return held;
  }
};

// The lookup holds one of the six slots, so five downloads run at once and
// the sixth following file is not read ahead.
TEST(ReadAhead, SixSlotsForTheLookupAndItsDownloads) {
  GatedShelf gated;
  ASSERT_TRUE(gated.origin);
  gated.open();
  Shelf& s = gated.s;

  const std::string lookup = "lookup:" + s.id("s0");
  s.e->WarmAfter(s.id("s0"));
  std::set<std::string> seen;
  {
    auto [ctx, cancel] = withTimeout(bg, 60s);
    ASSERT_TRUE(s.e->readAhead().waitUntil(ctx, [&](const std::set<std::string>& active) {
      seen = active;
      return !active.contains(lookup);
    }));
    cancel();
  }
  std::set<std::string> five;
  for (const auto* n : {"s1", "s2", "s3", "s4", "s5"}) five.insert(s.id(n));
  EXPECT_EQ(seen, five);
  // Five downloads leave one slot: a sixth task takes it, a seventh none.
  EXPECT_TRUE(s.e->readAhead().take("sixth"));
  EXPECT_FALSE(s.e->readAhead().take("seventh"));
  s.e->readAhead().done("sixth");

  gated.release();
  idle(s);
  EXPECT_EQ(localNames(s, kTen), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  EXPECT_EQ(s.eventNames("read.ahead").size(), 5u);
  EXPECT_TRUE(s.e->Close());
}

// A reader of a file that read-ahead is downloading waits for that download
// (no goal of its own) and gets its bytes once it is through; another reader
// of it that is interrupted meanwhile ends only its own wait, and the
// download goes on.
TEST(ReadAhead, AReaderOfAFileBeingReadAheadGetsItsBytes) {
  GatedShelf gated;
  ASSERT_TRUE(gated.origin);
  gated.open();
  Shelf& s = gated.s;

  s.e->WarmAfter(s.id("s0"));
  // A download that reached the origin (they need not come in order).
  const std::string name = gated.waitHeld();
  ASSERT_FALSE(name.empty());
  auto [interrupted, interrupt] = withCancel(bg);
  source::Fetched first, second;
  source::StringWriter bytes, none;
  std::thread reader([&] { first = s.e->ReadRangeVersion(bg, s.id(name), "", 0, 10, bytes); });
  std::thread leaver([&] { second = s.e->ReadRangeVersion(interrupted, s.id(name), "", 0, 10, none); });
  interrupt();
  leaver.join();
  ASSERT_TRUE(second.err);
  EXPECT_NE(second.err->message().find("context canceled"), std::string::npos) << second.err->message();
  gated.release();
  reader.join();
  ASSERT_FALSE(first.err) << first.err->message();
  EXPECT_EQ(bytes.bytes, std::string(10, 'x'));
  EXPECT_EQ(goalsFor(s, name), 1) << "the readers admitted no download of their own";
  idle(s);
  EXPECT_TRUE(s.local(name)) << "the download the interrupted reader waited for went on";
  EXPECT_TRUE(s.e->Close());
}

// Closing the engine while read-ahead downloads hang at the origin cancels
// them and returns: their goals end canceled, nothing is left in the object
// store, and nothing is started afterwards.
TEST(ReadAhead, StopsCleanlyWithTheEngine) {
  GatedShelf gated;
  ASSERT_TRUE(gated.origin);
  gated.open();
  Shelf& s = gated.s;

  const std::string lookup = "lookup:" + s.id("s0");
  s.e->WarmAfter(s.id("s0"));
  {
    auto [ctx, cancel] = withTimeout(bg, 60s);
    ASSERT_TRUE(s.e->readAhead().waitUntil(ctx, [&](const std::set<std::string>& active) {
      return active.size() == 5 && !active.contains(lookup);
    }));
    cancel();
  }
  ASSERT_TRUE(s.e->Close());
  EXPECT_FALSE(s.e->readAhead().take("after close"));

  auto again = Engine::Open(bg, {.DataDir = s.data.path()});
  ASSERT_TRUE(again);
  auto c = (*again)->db().lock();
  auto st = c->prepare("SELECT COUNT(*) FROM goals WHERE state NOT IN ('canceled', 'completed', 'failed')");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0) << "every read-ahead goal ended";
  auto members = c->prepare("SELECT COUNT(*) FROM goal_members WHERE state IN ('queued', 'downloading', 'verifying')");
  ASSERT_TRUE(*members->step());
  EXPECT_EQ(members->int64(0), 0);
  std::size_t objects = 0;
  for (const auto& f : fs::recursive_directory_iterator(fs::path(s.data.path()) / "cache" / "objects")) objects += f.is_regular_file();
  EXPECT_EQ(objects, 0u) << "no object from a cut download";
}

}  // namespace
}  // namespace corvane::engine
