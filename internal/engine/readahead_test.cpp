// Read-ahead against real origins: which following files it fetches, the
// free-space condition, the slots, and a clean stop with the engine.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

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

// An engine, started, over one manifest source.
struct Shelf {
  TempDir data;
  std::unique_ptr<Engine> e;
  SourceInfo src;

  void open(const std::string& manifestURL, Config cfg = {}) {
    cfg.DataDir = data.path();
    auto opened = Engine::Open(bg, cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    auto s = e->AttachSource(bg, manifestURL, "Shelf");
    ASSERT_TRUE(s) << s.error().message();
    src = *s;
    while (e->prepOne(bg).did) {
    }
    ASSERT_TRUE(e->Start(bg));
  }

  std::string id(const std::string& name) { return e->EntryByPath(bg, src.ID, name)->ID; }
  bool local(const std::string& name) { return e->EntryByPath(bg, src.ID, name)->Residency.Complete; }

  // The names whose files are complete here, in listing order.
  std::vector<std::string> localNames(const Listing& files) {
    std::vector<std::string> out;
    for (const auto& [name, size] : files) {
      if (local(name)) out.push_back(name);
    }
    return out;
  }

  // Names of the subjects of the events of this kind, in log order.
  std::vector<std::string> events(const std::string& kind) {
    std::vector<std::string> out;
    auto c = e->db().lock();
    auto st = c->prepare("SELECT e.name FROM events v JOIN entries e ON e.id = v.subject WHERE v.kind = ? ORDER BY v.seq");
    st->bind(kind);
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  // Waits until no read-ahead task is left.
  void idle() {
    auto [ctx, cancel] = withTimeout(bg, 60s);
    ASSERT_TRUE(e->readAhead().waitUntil(ctx, [](const auto& active) { return active.empty(); }));
    cancel();
  }
};

// The whole of a small file read by range is downloaded, and the small files
// after it follow: at most the next six, none larger than the whole-file
// limit; the last file of the folder finds nothing to fetch.
TEST(ReadAhead, FetchesTheSmallFilesThatFollowARead) {
  const Listing files{{"a0", 100}, {"a1", 100}, {"a2", 100}, {"a3", 100}, {"a4", 5000},
                      {"a5", 100}, {"a6", 100}, {"a7", 100}};
  Www www(files);
  Shelf s;
  s.open(www.nginx->url("/m.json"), {.WholeFileLimit = 4096});

  source::StringWriter w;
  auto got = s.e->ReadRangeVersion(bg, s.id("a0"), "", 10, 20, w);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(w.bytes, std::string(20, '0'));
  s.idle();
  EXPECT_EQ(s.localNames(files), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a5", "a6"}))
      << "a4 is over the limit, a7 is the seventh after a0";
  auto ahead = s.events("read.ahead");
  std::sort(ahead.begin(), ahead.end());
  EXPECT_EQ(ahead, (std::vector<std::string>{"a1", "a2", "a3", "a5", "a6"}));
  EXPECT_TRUE(s.events("read.ahead_failed").empty());

  // The last file: a lookup that finds nothing after it.
  s.e->WarmAfter(s.id("a7"));
  s.idle();
  EXPECT_FALSE(s.local("a7"));
  EXPECT_EQ(s.events("read.ahead").size(), 5u);

  // A read of a file that is local already starts nothing.
  source::StringWriter again;
  ASSERT_FALSE(s.e->ReadRangeVersion(bg, s.id("a6"), "", 0, 10, again).err);
  s.idle();
  EXPECT_FALSE(s.local("a7"));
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
    s.open(www.nginx->url("/m.json"), {.FreeSpaceFloor = c.floor});
    s.e->WarmAfter(s.id("b0"));
    s.idle();
    EXPECT_EQ(s.local("b1"), c.fetched);
    EXPECT_EQ(s.local("b2"), c.fetched);
    EXPECT_EQ(s.events("read.ahead").size(), c.fetched ? 2u : 0u);
    EXPECT_TRUE(s.e->Close());
  }
}

// An origin that lists small files and holds every file request until the
// test opens its gate; each connection has its own thread.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::set<std::string> arrived;  // targets of the file requests held so far
  void release() {
    {
      std::lock_guard g(m);
      open = true;
    }
    cv.notify_all();
  }
};

std::unique_ptr<ScriptedOrigin> gatedOrigin(const Listing& files, std::shared_ptr<Gate> gate) {
  auto o = ScriptedOrigin::StartConcurrent();
  if (!o) return nullptr;
  (*o)->set_handler([files, gate](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/m.json") {
      resp.body = manifest(files);
      return resp;
    }
    {
      std::unique_lock lk(gate->m);
      gate->arrived.insert(r.target);
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->open; });
    }
    for (const auto& [name, size] : files) {
      if (r.target == "/" + name) resp.body = std::string(static_cast<std::size_t>(size), 'x');
    }
    return resp;
  });
  return std::move(*o);
}

const Listing kTen{{"s0", 10}, {"s1", 10}, {"s2", 10}, {"s3", 10}, {"s4", 10},
                   {"s5", 10}, {"s6", 10}, {"s7", 10}, {"s8", 10}, {"s9", 10}};

// A shelf on the gated origin of ten small files. Members go in this order
// so that the engine closes first, then the gate opens for whatever it
// left hanging, then the origin stops.
struct GatedShelf {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<ScriptedOrigin> origin = gatedOrigin(kTen, gate);
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->release(); }
  } opener{gate};
  Shelf s;
  void open() { s.open(origin->url("/m.json")); }
};

// The lookup holds one of the six slots, so five downloads run at once and
// the sixth following file is not read ahead.
TEST(ReadAhead, SixSlotsForTheLookupAndItsDownloads) {
  GatedShelf gated;
  ASSERT_TRUE(gated.origin);
  gated.open();
  auto& gate = gated.gate;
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

  gate->release();
  s.idle();
  EXPECT_EQ(s.localNames(kTen), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  EXPECT_EQ(s.events("read.ahead").size(), 5u);
  EXPECT_TRUE(s.e->Close());
}

// A reader of a file that read-ahead is downloading gets its bytes once the
// download is through; another reader of it that is interrupted meanwhile
// ends only its own wait, and the download goes on.
TEST(ReadAhead, AReaderOfAFileBeingReadAheadGetsItsBytes) {
  GatedShelf gated;
  ASSERT_TRUE(gated.origin);
  gated.open();
  auto& gate = gated.gate;
  Shelf& s = gated.s;

  s.e->WarmAfter(s.id("s0"));
  // The first download to reach the origin (they need not come in order).
  std::string name;
  {
    std::unique_lock lk(gate->m);
    gate->cv.wait(lk, [&] { return !gate->arrived.empty(); });
    name = gate->arrived.begin()->substr(1);
  }
  auto [interrupted, interrupt] = withCancel(bg);
  source::Fetched first, second;
  source::StringWriter bytes, none;
  std::thread reader([&] { first = s.e->ReadRangeVersion(bg, s.id(name), "", 0, 10, bytes); });
  std::thread leaver([&] { second = s.e->ReadRangeVersion(interrupted, s.id(name), "", 0, 10, none); });
  interrupt();
  leaver.join();
  ASSERT_TRUE(second.err);
  EXPECT_NE(second.err->message().find("context canceled"), std::string::npos) << second.err->message();
  gate->release();
  reader.join();
  ASSERT_FALSE(first.err) << first.err->message();
  EXPECT_EQ(bytes.bytes, std::string(10, 'x'));
  s.idle();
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
