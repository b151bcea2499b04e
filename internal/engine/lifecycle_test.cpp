// The acquisition lifecycle under stops, cancels, kills and failures: what
// a stop of the engine, a cancelled transfer, a failed demand download, a
// kill at the wrong moment and freeing space leave behind.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "engine/engine.h"
#include "engine/transfer_test_support.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using transfer_testing::bg;
using transfer_testing::content;
using transfer_testing::MiB;
using transfer_testing::rangeAnswer;

std::string sha256Hex(const std::string& data) { return transfer_testing::digestHex(data, EVP_sha256()); }

// A manifest listing files of the given sizes (and digests, when given).
std::string manifest(const std::vector<std::tuple<std::string, std::int64_t, std::string>>& files) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, size, sha] : files) {
    nlohmann::json e = {{"name", name}, {"type", "file"}, {"url", name}, {"size", size}};
    if (!sha.empty()) e["sha256"] = sha;
    entries.push_back(e);
  }
  return nlohmann::json{{"version", "1"}, {"entries", entries}}.dump();
}

// Waits, on the file system's change notices for dir, until done() holds
// or the limit passes; done() as it is then.
bool waitInFolder(const std::string& dir, const std::function<bool()>& done, std::chrono::seconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  (void)::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ok = done();
  }
  ::close(fd);
  return ok;
}

}  // namespace

class LifecycleTest : public ::testing::Test {
 protected:
  // Opens (or opens again) the engine on the test's data folder.
  void open(Config cfg = {}) {
    cfg.DataDir = data.path();
    auto opened = Engine::Open(bg, cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
  }

  void attach(const std::string& manifestURL) {
    auto s = e->AttachSource(bg, manifestURL, "Shelf");
    ASSERT_TRUE(s) << s.error().message();
    src = *s;
    while (e->prepOne(bg).did) {
    }
  }

  EntryView entry(const std::string& path) {
    auto v = e->EntryByPath(bg, src.ID, path);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : EntryView{};
  }

  Plan approved(const std::vector<std::string>& paths, const std::string& intent = "download_now") {
    std::vector<MemberInput> in;
    for (const auto& p : paths) in.push_back({entry(p).ID, "selected", ""});
    auto s = e->CreateSelection(bg, "manual", "", in, {});
    EXPECT_TRUE(s) << s.error().message();
    auto p = e->Estimate(bg, s->ID, 0, intent);
    EXPECT_TRUE(p) << p.error().message();
    auto a = e->Approve(bg, p->ID, "test");
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }

  // Waits for the goal to reach a final state, woken whenever a goal closes.
  Goal waitGoal(const std::string& id, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto ends = e->TEST_acquisition().goalEnds();
      auto g = e->GoalStatus(bg, id);
      EXPECT_TRUE(g);
      if (!g) return {};
      if ((g->State != "queued" && g->State != "running") || std::chrono::steady_clock::now() > until) return *g;
      e->TEST_acquisition().waitGoalEnd(bg, ends, until);
    }
  }

  std::vector<std::string> texts(const std::string& sql) {
    auto c = e->db().lock();
    auto r = c->texts(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<std::string>{};
  }

  Transfers& transfers() { return e->TEST_transfers(); }
  Acquisition& acquisition() { return e->TEST_acquisition(); }
  Result<void> transfer(const Context& ctx, const EntryView& v) { return transfers().transfer(ctx, v.ID, v.VersionID); }
  std::string staging(const EntryView& v) { return transfers().stagingPath(v); }
  std::string object(const EntryView& v) { return transfers().objectPath(v); }

  Result<bool> claim(const std::string& goal, const std::string& entryID) { return acquisition().claim(goal, entryID); }
  MemberOutcome work(const std::string& goal, const EntryView& v) {
    return acquisition().work(bg, bg, goal, v.ID, v.VersionID);
  }
  void settle(const std::string& goal, const EntryView& v, const MemberOutcome& o) {
    acquisition().settle(bg, goal, v.ID, v.VersionID, o);
  }
  void beforeEvict(std::function<void(const std::string&)> f) { e->TEST_beforeEvict(std::move(f)); }
  static std::vector<std::string> claimQueries() {
    return {std::string(Acquisition::busySourcesQuery()), Acquisition::claimQuery(0), Acquisition::claimQuery(2)};
  }

  TempDir data;
  std::unique_ptr<Engine> e;
  SourceInfo src;
};

// A stop of the engine is not a cancel: a member cut by it is queued again
// at the next start and its file arrives, resumed where it stopped, with
// its keep rule in force.
TEST_F(LifecycleTest, AStopIsNotACancel) {
  auto origin = ScriptedOrigin::StartConcurrent();
  ASSERT_TRUE(origin);
  const std::string body = content(3 * MiB, 1);
  std::atomic<bool> slow{true};
  std::promise<void> second;
  std::atomic<bool> told{false};
  (*origin)->set_handler([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      ScriptedResponse m;
      m.body = manifest({{"big.bin", static_cast<std::int64_t>(body.size()), sha256Hex(body)}});
      return m;
    }
    auto a = rangeAnswer(r, body, "\"v1\"");
    if (slow && r.header("Range") != "bytes=0-1048575") {
      a.piece = 4096;
      a.pause = 100ms;
      if (!told.exchange(true)) second.set_value();
    }
    return a;
  });
  open({.AcquireConcurrency = 2});
  attach((*origin)->url("/m.json"));
  const auto big = entry("big.bin");
  ASSERT_TRUE(e->Start(bg));
  auto goal = e->KeepEntries(bg, "manual", std::vector<std::string>{big.ID}, "test");
  ASSERT_TRUE(goal) << goal.error().message();
  ASSERT_EQ(second.get_future().wait_for(30s), std::future_status::ready);

  ASSERT_TRUE(e->Close());
  open({.AcquireConcurrency = 2});
  EXPECT_EQ(texts("SELECT state FROM goal_members"), std::vector<std::string>{"queued"})
      << "a member cut by the stop waits for the next start";
  EXPECT_EQ(texts("SELECT state FROM goals"), std::vector<std::string>{"running"});

  slow = false;
  ASSERT_TRUE(e->Start(bg));
  auto done = waitGoal(goal->ID);
  EXPECT_EQ(done.State, "completed");
  ASSERT_EQ(done.Members.size(), 1u);
  EXPECT_EQ(done.Members[0].State, "completed_locally") << done.Members[0].Error;
  EXPECT_EQ(texts("SELECT active FROM keep_rules"), std::vector<std::string>{"1"});
  auto res = e->Entry(bg, big.ID)->Residency;
  EXPECT_TRUE(res.Complete);
  EXPECT_EQ(res.Integrity, "whole_file_verified");
  EXPECT_TRUE(readFile(res.LocalPath) == body);
  // The download went on from the staged bytes, pinned to their validator.
  const auto reqs = (*origin)->requests();
  bool resumed = false;
  for (const auto& r : reqs) {
    auto range = r.header("Range");
    if (range && *range != "bytes=0-1048575" && r.header("If-Range") == "\"v1\"" &&
        std::stoll(range->substr(6)) > MiB) {
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(e->Close());
}

// A transfer cancelled with its last waiter is never joined: a member of
// another goal that comes for the same file while the cancelled transfer
// winds down gets a transfer of its own, after that one ends.
TEST_F(LifecycleTest, ACancelledTransferIsNeverJoined) {
  TempDir www;
  const std::string body = content(200000, 2);
  writeFile(www / "f.bin", body);
  writeFile(www / "m.json", manifest({{"f.bin", static_cast<std::int64_t>(body.size()), ""}}));
  auto nginx = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
  ASSERT_TRUE(nginx);
  open();
  attach((*nginx)->url("/m.json"));
  const auto f = entry("f.bin");
  auto a = e->Submit(bg, approved({"f.bin"}).ID, "a");
  auto b = e->Submit(bg, approved({"f.bin"}).ID, "b");
  ASSERT_TRUE(a && b);

  // Goal a's transfer, still winding down after its cancel.
  const std::string key = f.ID + "|" + f.VersionID;
  auto old = std::make_shared<Flight>();
  old->key = key;
  auto [oldCtx, oldCancel] = withCancel(bg);
  old->cancel = oldCancel;
  old->waiters.insert(a->ID);
  transfers().TEST_putFlight(old);
  ASSERT_TRUE(e->CancelGoal(bg, a->ID, false));
  EXPECT_TRUE(oldCtx.done()) << "the transfer lost its last waiter";

  ASSERT_TRUE(*claim(b->ID, f.ID));
  auto outcome = std::async(std::launch::async, [&] { return work(b->ID, f); });
  // Goal b's member has chosen its transfer once it waits in one.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (bool waiting = false; !waiting && std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
    waiting = transfers().TEST_waitsIn(key, b->ID);
  }
  transfers().TEST_removeFlight(old);
  old->finish(Error(ErrCanceled), true);
  const auto got = outcome.get();
  EXPECT_EQ(text(got.state), "completed_locally") << (got.err ? got.err->message() : "");
  EXPECT_TRUE(readFile(object(f)) == body);
}

// Every goal reaches a final state, also one with nothing to work.
TEST_F(LifecycleTest, GoalsWithNothingToWorkClose) {
  TempDir www;
  writeFile(www / "a.bin", "aaaa");
  writeFile(www / "m.json", manifest({{"a.bin", 4, ""}}));
  auto nginx = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
  ASSERT_TRUE(nginx);
  open();
  attach((*nginx)->url("/m.json"));
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool moveVersion;
    std::string state, event;
  };
  const Case cases[] = {
      {"no members", {}, false, "completed", R"({"members":0,"ok":0})"},
      {"every member's version moved", {"a.bin"}, true, "failed", R"({"members":1,"ok":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = approved(c.paths);
    if (c.moveVersion) texts("UPDATE entries SET version_id = version_id || '-moved' WHERE name = 'a.bin' RETURNING id");
    auto g = e->Submit(bg, plan.ID, "k-" + c.name);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->State, c.state);
    EXPECT_EQ(texts("SELECT detail FROM events WHERE kind = 'goal." + c.state + "' AND subject = '" + g->ID + "'"),
              std::vector<std::string>{c.event});
  }
  // A goal left open that way by an older engine is closed at start.
  texts("INSERT INTO goals SELECT 'goal-old', plan_id, 'k-old', intent, device_id, 'queued', created_at, updated_at "
        "FROM goals LIMIT 1 RETURNING id");
  ASSERT_TRUE(e->Close());
  open();
  auto [ended, cancel] = withCancel(bg);
  cancel();
  ASSERT_TRUE(e->Start(ended));
  EXPECT_EQ(e->GoalStatus(bg, "goal-old")->State, "completed");
  EXPECT_EQ(texts("SELECT COUNT(*) FROM goals WHERE state IN ('queued', 'running')"), std::vector<std::string>{"0"});
}

// The resume record is written with the first bytes staged, so a kill in
// the first range resumes from them too.
TEST_F(LifecycleTest, TheResumeRecordComesWithTheFirstBytes) {
  auto origin = ScriptedOrigin::StartConcurrent();
  ASSERT_TRUE(origin);
  const std::string body = content(3 * MiB, 3);
  (*origin)->set_handler([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      ScriptedResponse m;
      m.body = manifest({{"f.bin", static_cast<std::int64_t>(body.size()), ""}});
      return m;
    }
    // A slow first range: the transfer is still in it when its first
    // bytes are staged.
    auto a = rangeAnswer(r, body, "\"v1\"");
    a.piece = 16 * 1024;
    a.pause = 200ms;
    return a;
  });
  open();
  attach((*origin)->url("/m.json"));
  const auto f = entry("f.bin");
  auto [ctx, cancel] = withCancel(bg);
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return transfer(ctx, f); });
  const auto partial = staging(f);
  ASSERT_TRUE(waitInFolder(fs::path(partial).parent_path(), [&] {
    std::error_code ec;
    return fs::file_size(partial, ec) > 0 && !ec;
  }, 30s));
  EXPECT_EQ(readFile(partial + ".meta"), R"({"etag":"\"v1\"","last_modified":""})")
      << "staged bytes without their validator cannot be resumed after a kill";
  cancel();
  EXPECT_FALSE(running.get());
}

// A kill between the rename into the object store and the residency row
// leaves an object nobody counts; start adopts it when it is the entry's
// current version and whole, and removes every other untracked file.
TEST_F(LifecycleTest, StartAdoptsOrRemovesUntrackedFiles) {
  TempDir www;
  const std::string a = content(300000, 4), b = content(5000, 5);
  writeFile(www / "a.bin", a);
  writeFile(www / "b.bin", b);
  writeFile(www / "m.json", manifest({{"a.bin", static_cast<std::int64_t>(a.size()), sha256Hex(a)},
                                      {"b.bin", static_cast<std::int64_t>(b.size()), ""}}));
  auto nginx = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
  ASSERT_TRUE(nginx);
  open();
  attach((*nginx)->url("/m.json"));
  const auto va = entry("a.bin"), vb = entry("b.bin");
  ASSERT_TRUE(transfer(bg, va));
  // The kill: the object is in place, its row and the meta file are not.
  texts("DELETE FROM residency RETURNING entry_id");
  writeFile(staging(va) + ".meta", R"({"etag":"x","last_modified":""})");
  // A short object of b, one of an entry that is gone, one of a replaced
  // version, and staged bytes of an entry that is gone.
  writeFile(object(vb), b.substr(0, 100));
  const std::string cache = data / "cache";
  writeFile(cache + "/objects/ent-gone/0123456789ab/x.bin", "gone");
  writeFile(fs::path(object(va)).parent_path().parent_path() / "ba9876543210" / "a.bin", a);
  writeFile(cache + "/staging/ent-gone.0123456789ab.partial", "partial");
  writeFile(cache + "/staging/ent-gone.0123456789ab.partial.meta", "{}");
  // A resume record a killed transfer was still writing.
  writeFile(staging(vb) + ".meta.tmp", R"({"etag":"x")");
  ASSERT_TRUE(e->Close());

  open();
  auto [ended, cancel] = withCancel(bg);
  cancel();
  ASSERT_TRUE(e->Start(ended));
  auto res = e->Entry(bg, va.ID)->Residency;
  EXPECT_TRUE(res.Complete);
  EXPECT_EQ(res.LocalPath, object(va));
  EXPECT_EQ(res.Integrity, "whole_file_verified");
  EXPECT_EQ(res.BytesLocal, static_cast<std::int64_t>(a.size()));
  EXPECT_TRUE(readFile(object(va)) == a);
  EXPECT_FALSE(e->Entry(bg, vb.ID)->Residency.Complete);
  std::vector<std::string> left;
  for (const auto& f : fs::recursive_directory_iterator(cache)) {
    if (f.is_regular_file()) left.push_back(fs::relative(f.path(), cache).string());
  }
  EXPECT_EQ(left, std::vector<std::string>{fs::relative(object(va), cache).string()});
  auto ledger = e->Storage(bg);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->ObjectsBytes, static_cast<std::int64_t>(a.size()));
  EXPECT_EQ(ledger->StagingBytes, 0);
}

// Staged bytes of downloads that stopped are freed on request, unless their
// transfer or an active member still needs them.
TEST_F(LifecycleTest, FreeUpSpaceReclaimsStagedBytesNothingNeeds) {
  auto origin = ScriptedOrigin::StartConcurrent();
  ASSERT_TRUE(origin);
  const std::string body = content(2 * MiB, 6);
  (*origin)->set_handler([&](const RecordedRequest& r) {
    if (r.target == "/m.json") {
      ScriptedResponse m;
      m.body = manifest({{"left.bin", static_cast<std::int64_t>(body.size()), ""},
                         {"pending.bin", static_cast<std::int64_t>(body.size()), ""}});
      return m;
    }
    if (r.header("Range") != "bytes=0-1048575") {
      ScriptedResponse down;
      down.status = 503;
      return down;
    }
    return rangeAnswer(r, body, "\"v1\"");
  });
  open();
  attach((*origin)->url("/m.json"));
  const auto left = entry("left.bin"), pending = entry("pending.bin");
  for (const auto& v : {left, pending}) {
    auto r = transfer(bg, v);
    ASSERT_FALSE(r);
    ASSERT_TRUE(is(r.error(), source::ErrSourceUnavailable)) << r.error().message();
    ASSERT_TRUE(fs::exists(staging(v)));
  }
  // pending's member waits in the queue (nothing works it here).
  ASSERT_TRUE(e->Submit(bg, approved({"pending.bin"}).ID, "k"));

  auto plan = e->PlanEviction(bg);
  ASSERT_TRUE(plan);
  const auto staged = static_cast<std::int64_t>(fs::file_size(staging(left)) + fs::file_size(staging(left) + ".meta"));
  ASSERT_EQ(plan->Eligible.size(), 1u);
  EXPECT_EQ(plan->Eligible[0].EntryID, left.ID);
  EXPECT_EQ(plan->Eligible[0].BytesLocal, staged);
  EXPECT_EQ(plan->ReclaimBytes, staged);
  ASSERT_EQ(plan->Protected.size(), 1u);
  EXPECT_EQ(plan->Protected[0].EntryID, pending.ID);
  EXPECT_EQ(plan->Protected[0].Reason, "in_flight");

  auto freed = e->FreeUpSpace(bg);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->ReclaimBytes, staged);
  EXPECT_FALSE(fs::exists(staging(left)));
  EXPECT_FALSE(fs::exists(staging(left) + ".meta"));
  EXPECT_TRUE(fs::exists(staging(pending)));
  EXPECT_EQ(e->Entry(bg, left.ID)->Residency.BytesLocal, 0);
  EXPECT_EQ(e->Storage(bg)->StagingBytes,
            static_cast<std::int64_t>(fs::file_size(staging(pending)) + fs::file_size(staging(pending) + ".meta")));
}

// Freeing space judges a file and deletes it as one step: a keep goal
// admitted in between either keeps the file or gets it again, and is never
// told it is local while it is deleted.
TEST_F(LifecycleTest, AKeepAdmittedWhileSpaceIsFreedKeepsItsFile) {
  TempDir www;
  const std::string body = content(100000, 7);
  writeFile(www / "f.bin", body);
  writeFile(www / "m.json", manifest({{"f.bin", static_cast<std::int64_t>(body.size()), ""}}));
  auto nginx = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
  ASSERT_TRUE(nginx);
  open();
  attach((*nginx)->url("/m.json"));
  const auto f = entry("f.bin");
  ASSERT_TRUE(transfer(bg, f));

  std::optional<MemberOutcome> worked;
  std::string goalID;
  beforeEvict([&](const std::string& id) {
    if (id != f.ID || worked) return;
    auto g = e->KeepEntries(bg, "manual", std::vector<std::string>{f.ID}, "test");
    ASSERT_TRUE(g) << g.error().message();
    goalID = g->ID;
    ASSERT_TRUE(*claim(g->ID, f.ID));
    worked = work(g->ID, f);
    settle(g->ID, f, *worked);
  });
  auto freed = e->FreeUpSpace(bg);
  ASSERT_TRUE(freed);
  ASSERT_TRUE(worked);
  EXPECT_EQ(text(worked->state), "already_local");
  EXPECT_TRUE(freed->Eligible.empty()) << "the keep rule protects the file";
  auto res = e->Entry(bg, f.ID)->Residency;
  EXPECT_TRUE(res.Complete);
  EXPECT_TRUE(readFile(res.LocalPath) == body) << "a kept file said to be local is there";
  EXPECT_EQ(e->GoalStatus(bg, goalID)->State, "completed");
}

// A claim costs the same however many members were admitted before: it
// never walks the table of members or goals.
TEST_F(LifecycleTest, ClaimsSearchByState) {
  open();
  for (const auto& sql : claimQueries()) {
    SCOPED_TRACE(sql);
    auto c = e->db().lock();
    auto st = c->prepareOnce("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(st) << st.error().message();
    std::string steps;
    for (auto row = st->step(); row && *row; row = st->step()) steps += st->text(3) + "; ";
    EXPECT_EQ(steps.find("SCAN m"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("SCAN g"), std::string::npos) << steps;
  }
}

// A small file whose whole download failed is not downloaded again on every
// read, and bytes whose digest is known to be wrong are never served.
TEST_F(LifecycleTest, AFailedDemandDownloadIsRemembered) {
  TempDir www;
  const std::string body = content(50000, 8);
  writeFile(www / "bad.bin", body);
  writeFile(www / "roomless.bin", body);
  writeFile(www / "m.json", manifest({{"bad.bin", static_cast<std::int64_t>(body.size()), std::string(64, '0')},
                                      {"roomless.bin", static_cast<std::int64_t>(body.size()), ""}}));
  auto nginx = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
  ASSERT_TRUE(nginx);
  struct Case {
    std::string name;
    Config cfg;
    std::string file;
    bool served;         // the read gets the origin's bytes by range
    std::string prefix;  // of the read's error when it is not served
  };
  const Case cases[] = {
      {"digest mismatch", {}, "bad.bin", false, "integrity_failure: sha256 "},
      {"disk below the floor", {.FreeSpaceFloor = std::int64_t(1) << 61}, "roomless.bin", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    e.reset();
    Config cfg = c.cfg;
    cfg.DataDir = own.path();
    auto opened = Engine::Open(bg, cfg);
    ASSERT_TRUE(opened);
    e = std::move(*opened);
    attach((*nginx)->url("/m.json"));
    ASSERT_TRUE(e->Start(bg));
    const auto f = entry(c.file);
    for (int read = 0; read < 3; ++read) {
      SCOPED_TRACE(read);
      source::StringWriter w;
      auto got = e->ReadRangeVersion(bg, f.ID, "", 10, 100, w);
      if (c.served) {
        ASSERT_FALSE(got.err) << got.err->message();
        EXPECT_EQ(w.bytes, body.substr(10, 100));
      } else {
        ASSERT_TRUE(got.err);
        EXPECT_EQ(got.err->message().rfind(c.prefix, 0), 0u) << got.err->message();
        EXPECT_TRUE(w.bytes.empty());
      }
    }
    EXPECT_EQ(texts("SELECT COUNT(*) FROM selections"), std::vector<std::string>{"1"})
        << "later reads make no new selection, plan or goal";
    EXPECT_EQ(texts("SELECT COUNT(*) FROM plans"), std::vector<std::string>{"1"});
    EXPECT_TRUE(e->Close());
    e.reset();
  }
}

}  // namespace corvane::engine
