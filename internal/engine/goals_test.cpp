// Goals, the acquisition tasks and demand downloads against real origins.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/acquire_json.h"
#include "engine/engine.h"
#include "engine/shelf_test.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/log_watch.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
auto bg = Context::background();

struct Www {
  TempDir dir;
  std::unique_ptr<NginxOrigin> nginx;
  Www() {
    auto n = NginxOrigin::Start({.root = dir.path(), .server_extra = ""});
    EXPECT_TRUE(n) << n.error().message();
    nginx = std::move(*n);
  }
  void put(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << body;
  }
  // One file and m.json listing it alone, with its size.
  void putOneFile(const std::string& name, const std::string& body) {
    put(name, body);
    put("m.json", R"({"version":"1","entries":[{"name":")" + name + R"(","type":"file","url":")" + name +
                      R"(","size":)" + std::to_string(body.size()) + "}]}");
  }
};

TEST(Goals, SubmitIsIdempotentAndChecksThePlan) {
  Www www;
  www.putOneFile("a.bin", std::string(1000, 'a'));
  Shelf s;
  s.open(www.nginx->url("/m.json"));

  auto sel = s.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{s.id("a.bin"), "selected", ""}}, {});
  auto waiting = s.e->Estimate(bg, sel->ID, 0, "download_now");
  auto refused = s.e->Submit(bg, waiting->ID, "k0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "conflict: plan status is awaiting_authorization (authorization_required)");
  EXPECT_EQ(s.e->GetPlan(bg, waiting->ID)->Status, "awaiting_authorization");
  EXPECT_EQ(s.e->Submit(bg, waiting->ID, "").error().message(), "idempotency key required");

  auto p1 = s.approved({"a.bin"});
  auto g1 = s.e->Submit(bg, p1.ID, "key-1");
  ASSERT_TRUE(g1) << g1.error().message();
  EXPECT_EQ(g1->State, "queued");
  EXPECT_EQ(s.e->GetPlan(bg, p1.ID)->Status, "submitted");
  auto p2 = s.approved({"a.bin"});
  auto again = s.e->Submit(bg, p2.ID, "key-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, g1->ID) << "the key decides, whatever the plan";
  EXPECT_EQ(s.e->GetPlan(bg, p2.ID)->Status, "approved");
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM goals"), std::vector<std::string>{"1"});
}

TEST(Goals, WorkersCompleteVerifyAndCloseGoals) {
  Www www;
  const std::string good(3000, 'g');
  www.put("good.bin", good);
  www.put("also.bin", "also");
  www.put("bad.bin", "tampered");
  www.put("m.json", R"({"version":"1","entries":[
      {"name":"good.bin","type":"file","url":"good.bin","size":3000},
      {"name":"also.bin","type":"file","url":"also.bin"},
      {"name":"bad.bin","type":"file","url":"bad.bin","sha256":")" +
                        std::string(64, '0') + R"("}]})");
  Shelf s;
  s.open(www.nginx->url("/m.json"));
  ASSERT_TRUE(s.e->Start(bg));
  auto plan = s.approved({"good.bin", "also.bin", "bad.bin"}, "keep_local");
  auto g = s.e->Submit(bg, plan.ID, "k");
  ASSERT_TRUE(g);
  auto done = s.waitDone(g->ID);
  EXPECT_EQ(done.State, "partially_completed");
  EXPECT_EQ(done.Summary.CompletedLocally, 2);
  EXPECT_EQ(done.Summary.Failed, 1);
  for (const auto& m : done.Members) {
    if (m.Path == "bad.bin") {
      EXPECT_EQ(m.State, "integrity_failure");
      EXPECT_FALSE(m.Error.empty());
    } else {
      EXPECT_EQ(m.State, "completed_locally") << m.Path << ": " << m.Error;
    }
  }
  // The event follows the state change.
  EXPECT_TRUE(waitUntil("the goal's event",
                        [&] { return !s.texts("SELECT 1 FROM events WHERE kind = 'goal.partially_completed'").empty(); }));
  EXPECT_EQ(s.texts("SELECT detail FROM events WHERE kind = 'goal.partially_completed'"),
            std::vector<std::string>{R"({"members":3,"ok":2})"});
  auto local = s.e->Entry(bg, s.id("good.bin"));
  ASSERT_TRUE(local->Residency.Complete);
  std::ifstream in(local->Residency.LocalPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good);
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM keep_rules WHERE goal_id = '" + g->ID + "' AND active = 1"),
            std::vector<std::string>{"3"});
  nlohmann::ordered_json j = done;
  EXPECT_EQ(j["summary"]["total"], 3);
  EXPECT_TRUE(s.e->Close());
}

// A complete row whose file is gone is no copy: a later goal fetches the
// file again instead of calling it already local.
TEST(Goals, AlreadyLocalOnlyWithItsFile) {
  Www www;
  www.put("kept.bin", "kept bytes");
  www.put("lost.bin", "lost bytes");
  www.put("m.json", R"({"version":"1","entries":[
      {"name":"kept.bin","type":"file","url":"kept.bin","size":10},
      {"name":"lost.bin","type":"file","url":"lost.bin","size":10}]})");
  Shelf s;
  s.open(www.nginx->url("/m.json"));
  ASSERT_TRUE(s.e->Start(bg));
  auto first = s.e->Submit(bg, s.approved({"kept.bin", "lost.bin"}).ID, "k1");
  ASSERT_TRUE(first);
  ASSERT_EQ(s.waitDone(first->ID).State, "completed");
  const auto lost = s.e->Entry(bg, s.id("lost.bin"))->Residency.LocalPath;
  ASSERT_TRUE(fs::remove(lost));

  auto second = s.e->Submit(bg, s.approved({"kept.bin", "lost.bin"}).ID, "k2");
  ASSERT_TRUE(second);
  auto done = s.waitDone(second->ID);
  EXPECT_EQ(done.State, "completed");
  std::map<std::string, std::string> states;
  for (const auto& m : done.Members) states[m.Path] = m.State;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"kept.bin", "already_local"}, {"lost.bin", "completed_locally"}}));
  auto again = s.e->Entry(bg, s.id("lost.bin"));
  ASSERT_TRUE(again->Residency.Complete);
  std::ifstream in(again->Residency.LocalPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "lost bytes");
  EXPECT_TRUE(s.e->Close());
}

// A download that runs out of disk keeps the failed state callers know,
// but says the disk is full, in the member's error and in the goal's events.
TEST(Goals, FullDiskIsReportedAsNoSpaceNotAsBadBytes) {
  Www www;
  www.putOneFile("big.bin", std::string((1 << 20) + 1, 'b'));
  Shelf s;
  s.open(www.nginx->url("/m.json"));
  const std::string stagingDir = s.data / "cache/staging";
  if (::mount("tmpfs", stagingDir.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{stagingDir};
  ASSERT_TRUE(s.e->Start(bg));
  auto g = s.e->Submit(bg, s.approved({"big.bin"}).ID, "k");
  ASSERT_TRUE(g) << g.error().message();
  auto done = s.waitDone(g->ID);
  EXPECT_EQ(done.State, "failed");
  ASSERT_EQ(done.Members.size(), 1u);
  const auto& m = done.Members[0];
  EXPECT_EQ(m.State, "integrity_failure");
  EXPECT_TRUE(m.Error.starts_with("not enough free space: ")) << m.Error;
  EXPECT_NE(m.Error.find("No space left on device"), std::string::npos) << m.Error;
  const nlohmann::json detail = {{"entry_id", s.id("big.bin")}, {"error", m.Error}};
  EXPECT_EQ(s.texts("SELECT detail FROM events WHERE subject = '" + g->ID + "' AND kind = 'goal.storage_full'"),
            std::vector<std::string>{detail.dump()});
  EXPECT_TRUE(s.e->Close());
}

// A database that refuses writes for a while (its disk full): the member's
// outcome and the goal's close are written once it takes them again, and
// the goal does not stay open for good.
TEST(Goals, OutcomeWrittenOnceTheDatabaseTakesWritesAgain) {
  Www www;
  www.putOneFile("f.bin", "some bytes");
  LogWatch log;
  Shelf s;
  s.open(www.nginx->url("/m.json"), {.Logger = log.logger()});
  {
    auto c = s.e->db().lock();
    ASSERT_TRUE(c->execScript(R"sql(
      CREATE TABLE full_disk(x);
      INSERT INTO full_disk VALUES (1);
      CREATE TRIGGER refuse_outcome BEFORE UPDATE OF state ON goal_members
        WHEN NEW.state != 'downloading' AND EXISTS (SELECT 1 FROM full_disk)
        BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
    )sql"));
  }
  ASSERT_TRUE(s.e->Start(bg));
  auto g = s.e->Submit(bg, s.approved({"f.bin"}).ID, "k");
  ASSERT_TRUE(g);
  // Refused, and tried again every second from then on.
  ASSERT_TRUE(log.waitFor("is not recorded yet"));
  EXPECT_TRUE(s.e->Entry(bg, s.id("f.bin"))->Residency.Complete);
  auto stuck = s.e->GoalStatus(bg, g->ID);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->Members[0].State, "downloading") << "the outcome cannot be written yet";

  {
    auto c = s.e->db().lock();
    ASSERT_TRUE(c->exec("DELETE FROM full_disk"));
  }
  auto done = s.waitDone(g->ID, 10s);
  EXPECT_EQ(done.State, "completed");
  EXPECT_EQ(done.Members[0].State, "completed_locally");
  EXPECT_TRUE(s.e->Close());
}

TEST(Goals, UnavailableOriginIsRetriedAfterAPause) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  std::atomic<int> fileRequests{0};
  std::vector<std::chrono::steady_clock::time_point> times;
  std::mutex tm;
  (*origin)->set_handler([&](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/m.json") {
      resp.body = R"({"version":"1","entries":[{"name":"f","type":"file","url":"f","size":4}]})";
      return resp;
    }
    {
      std::lock_guard g(tm);
      times.push_back(std::chrono::steady_clock::now());
    }
    if (++fileRequests == 1) {
      resp.status = 503;
      return resp;
    }
    resp.body = "data";
    return resp;
  });
  Shelf s;
  s.open((*origin)->url("/m.json"));
  ASSERT_TRUE(s.e->Start(bg));
  auto g = s.e->Submit(bg, s.approved({"f"}).ID, "k");
  ASSERT_TRUE(g);
  EXPECT_TRUE(waitUntil("the member to wait for its source",
                        [&] { return s.e->GoalStatus(bg, g->ID)->Members[0].State == "waiting_for_source"; }));
  auto done = s.waitDone(g->ID);
  EXPECT_EQ(done.State, "completed");
  std::lock_guard lk(tm);
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times.back() - times.front(), 4900ms) << "no sooner than five seconds later";
  EXPECT_TRUE(s.e->Close());
}

// An origin whose manifest lists four-byte files of these names, all at
// "f", which sends its headers and then hangs for an hour; every connection
// is served on its own thread.
std::unique_ptr<ScriptedOrigin> hangingOrigin(std::vector<std::string> names) {
  auto o = ScriptedOrigin::StartConcurrent();
  if (!o) return nullptr;
  (*o)->set_handler([names](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/m.json") {
      nlohmann::json entries = nlohmann::json::array();
      for (const auto& n : names) entries.push_back({{"name", n}, {"type", "file"}, {"url", "f"}, {"size", 4}});
      resp.body = nlohmann::json{{"version", "1"}, {"entries", entries}}.dump();
      return resp;
    }
    resp.body = "data";
    resp.piece = 4;
    resp.pause = 3600s;
    return resp;
  });
  return std::move(*o);
}

// An origin that hangs after its headers holds at most three quarters of
// the acquisition tasks; a goal of another source is worked meanwhile.
TEST(Goals, HangingSourceLeavesTasksForOthers) {
  auto hanging = hangingOrigin({"a", "b", "c", "d"});
  ASSERT_TRUE(hanging);
  Www www;
  www.putOneFile("g.bin", "good");

  Shelf s;
  s.open(hanging->url("/m.json"), {.AcquireConcurrency = 4});
  auto healthy = s.e->AttachSource(bg, www.nginx->url("/m.json"), "Healthy");
  ASSERT_TRUE(healthy);
  while (s.e->prepOne(bg).did) {
  }
  ASSERT_TRUE(s.e->Start(bg));
  auto stuck = s.e->Submit(bg, s.approved({"a", "b", "c", "d"}).ID, "stuck");
  ASSERT_TRUE(stuck);
  const auto downloading = "SELECT COUNT(*) FROM goal_members WHERE goal_id = '" + stuck->ID + "' AND state = 'downloading'";
  // Idle tasks look for work every five seconds; give them two rounds.
  EXPECT_TRUE(waitUntil("three members downloading", [&] { return s.texts(downloading) == std::vector<std::string>{"3"}; },
                        12s));
  ASSERT_EQ(s.texts(downloading), std::vector<std::string>{"3"});
  std::vector<MemberInput> in{{s.e->EntryByPath(bg, healthy->ID, "g.bin")->ID, "selected", ""}};
  auto sel = s.e->CreateSelection(bg, "manual", "", in, {});
  auto plan = s.e->Approve(bg, s.e->Estimate(bg, sel->ID, 0, "download_now")->ID, "test");
  ASSERT_TRUE(plan);
  auto g = s.e->Submit(bg, plan->ID, "healthy");
  ASSERT_TRUE(g);
  EXPECT_EQ(s.waitDone(g->ID, 10s).State, "completed");
  EXPECT_EQ(s.texts(downloading), std::vector<std::string>{"3"});
  EXPECT_TRUE(s.e->Close());
}

// A goal's members go to as many tasks as may take them the moment it is
// submitted, not one now and the rest at the idle tasks' next look (every
// five seconds).
TEST(Goals, MembersSpreadOverTheTasksAtOnce) {
  auto hanging = hangingOrigin({"a", "b", "c", "d"});
  ASSERT_TRUE(hanging);
  Shelf s;
  s.open(hanging->url("/m.json"), {.AcquireConcurrency = 4});
  ASSERT_TRUE(s.e->Start(bg));
  auto g = s.e->Submit(bg, s.approved({"a", "b", "c", "d"}).ID, "spread");
  ASSERT_TRUE(g);
  const auto downloading = "SELECT COUNT(*) FROM goal_members WHERE goal_id = '" + g->ID + "' AND state = 'downloading'";
  // Well inside the idle tasks' five seconds: three tasks (one source may
  // hold three of four) are on the goal.
  EXPECT_TRUE(waitUntil("three members downloading", [&] { return s.texts(downloading) == std::vector<std::string>{"3"}; },
                        4s));
  EXPECT_EQ(s.texts(downloading), std::vector<std::string>{"3"});
  EXPECT_TRUE(s.e->Close());
}

TEST(Goals, SharedTransferCanceledOnlyWithItsLastWaiter) {
  auto origin = ScriptedOrigin::StartConcurrent();
  ASSERT_TRUE(origin);
  const std::string body(64 * 1024, 'x');
  (*origin)->set_handler([&](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/m.json") {
      resp.body = R"({"version":"1","entries":[{"name":"f","type":"file","url":"f","size":65536}]})";
      return resp;
    }
    resp.body = body;
    return resp;
  });
  // The file's request is held at the origin: the transfer stays in flight.
  (*origin)->hold("/f");
  Shelf s;
  s.open((*origin)->url("/m.json"), {.AcquireConcurrency = 4});
  ASSERT_TRUE(s.e->Start(bg));
  // The first goal's task starts the transfer and waits for it in one step;
  // the second goal's joins it.
  auto g1 = s.e->Submit(bg, s.approved({"f"}, "keep_local").ID, "k1");
  ASSERT_TRUE(g1);
  ASSERT_TRUE((*origin)->waitHeld("/f"));
  auto g2 = s.e->Submit(bg, s.approved({"f"}, "keep_local").ID, "k2");
  ASSERT_TRUE(g2);
  ASSERT_TRUE(waitUntil("the second goal's member downloading",
                        [&] { return s.e->GoalStatus(bg, g2->ID)->Members[0].State == "downloading"; }));

  ASSERT_TRUE(s.e->CancelGoal(bg, g2->ID, true));
  EXPECT_EQ(s.e->GoalStatus(bg, g1->ID)->Members[0].State, "downloading") << "the other goal still waits";
  EXPECT_EQ((*origin)->heldNow("/f"), 1u) << "the transfer goes on";
  EXPECT_EQ(s.texts("SELECT active FROM keep_rules WHERE goal_id = '" + g2->ID + "'"), std::vector<std::string>{"0"});
  std::size_t fileRequests = 0;
  for (const auto& r : (*origin)->requests()) fileRequests += r.target == "/f";
  EXPECT_EQ(fileRequests, 1u) << "two goals, one transfer";

  auto canceled = s.e->CancelGoal(bg, g1->ID, false);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->State, "canceled");
  EXPECT_EQ(canceled->Members[0].State, "canceled");
  EXPECT_EQ(s.texts("SELECT active FROM keep_rules WHERE goal_id = '" + g1->ID + "'"), std::vector<std::string>{"1"});
  // Whether the second goal's task joined before or after its cancel.
  EXPECT_TRUE((*origin)->waitAbandoned("/f")) << "the transfer ends with its last waiter";
  EXPECT_FALSE(s.e->Entry(bg, s.id("f"))->Residency.Complete);
  EXPECT_TRUE(s.e->Close());
}

TEST(Demand, EnsureLocalDownloadsOnceAndAgainWhenTheCopyVanishes) {
  Www www;
  www.put("f.bin", "demand bytes");
  www.put("m.json", R"({"version":"1","entries":[{"name":"f.bin","type":"file","url":"f.bin","size":12},
                                                 {"name":"d","type":"dir","list":"d.json"}]})");
  www.put("d.json", R"({"version":"1","entries":[]})");
  Shelf s;
  s.open(www.nginx->url("/m.json"));
  ASSERT_TRUE(s.e->Start(bg));

  auto path = s.e->EnsureLocal(bg, s.id("f.bin"));
  ASSERT_TRUE(path) << path.error().message();
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "demand bytes");
  EXPECT_EQ(s.texts("SELECT origin || '|' || interpretation FROM selections"),
            std::vector<std::string>{R"(demand|{"origin":"native_read"})"});
  EXPECT_EQ(s.texts("SELECT approval_ref FROM plans"), std::vector<std::string>{"native-demand"});
  EXPECT_EQ(s.texts("SELECT idempotency_key = 'demand-' || plan_id FROM goals"), std::vector<std::string>{"1"});

  EXPECT_EQ(*s.e->EnsureLocal(bg, s.id("f.bin")), *path) << "a complete copy is used as it is";
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM goals"), std::vector<std::string>{"1"});

  fs::remove(*path);
  auto again = s.e->EnsureLocal(bg, s.id("f.bin"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(fs::exists(*again));
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM goals"), std::vector<std::string>{"2"});

  EXPECT_EQ(s.e->EnsureLocal(bg, s.id("d")).error().message(), "not a file");
  EXPECT_TRUE(s.e->Close());
}

// A range read of a small file is answered from its download as soon as
// the file is in place (the writer is flushed with every byte), and the
// goal is closed by the time the read returns; the next read is local.
// A reader's writer that remembers what it held when it was flushed.
struct Recorder final : source::ByteWriter {
  std::string bytes, flushed;
  Result<void> write(const char* data, std::size_t n) override {
    bytes.append(data, n);
    return ok();
  }
  Result<void> flush() override {
    flushed = bytes;
    return ok();
  }
};

// A started engine over nginx serving one file of 16 bytes, f.bin.
struct SixteenBytes {
  Www www;
  Shelf s;
  std::string id, version;
  SixteenBytes() {
    www.putOneFile("f.bin", "0123456789abcdef");
    s.open(www.nginx->url("/m.json"));
    EXPECT_TRUE(s.e->Start(bg));
    id = s.id("f.bin");
    version = s.e->Entry(bg, id)->VersionID;
  }
};

TEST(Demand, RangeReadIsAnsweredFromTheDownloadBeforeTheGoalCloses) {
  SixteenBytes f;
  auto& s = f.s;
  const auto& id = f.id;
  const auto& version = f.version;
  Recorder first;
  auto got = s.e->ReadRangeVersion(bg, id, version, 4, 8, first);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(got.n, 8);
  EXPECT_EQ(first.bytes, "456789ab");
  EXPECT_EQ(first.flushed, "456789ab") << "answered before the goal's bookkeeping";
  EXPECT_EQ(s.texts("SELECT state FROM goals"), std::vector<std::string>{"completed"});
  EXPECT_EQ(s.texts("SELECT state FROM goal_members"), std::vector<std::string>{"completed_locally"});
  EXPECT_TRUE(s.e->Entry(bg, id)->Residency.Complete);

  Recorder again;
  got = s.e->ReadRangeVersion(bg, id, version, 0, 16, again);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(again.bytes, "0123456789abcdef");
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM goals"), std::vector<std::string>{"1"}) << "read from the local copy";

  Recorder stale;
  got = s.e->ReadRangeVersion(bg, id, "another version", 0, 4, stale);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(is(*got.err, source::ErrRepresentationChanged));
  EXPECT_EQ(stale.bytes, "");
  EXPECT_TRUE(s.e->Close());
}

// The reader is answered from the verified staged bytes, before they are
// moved into place: when the move then fails, the reader still has its
// bytes, the goal fails, and the staged file stays with its progress row.
TEST(Demand, RangeReadIsAnsweredFromTheVerifiedBytesBeforeTheyMove) {
  SixteenBytes f;
  auto& s = f.s;
  const auto& id = f.id;
  const auto& version = f.version;
  // A file where the object's folder has to go.
  std::filesystem::create_directories(s.data / "cache/objects");
  std::ofstream(s.data / ("cache/objects/" + id)) << "in the way";

  Recorder r;
  auto got = s.e->ReadRangeVersion(bg, id, version, 4, 8, r);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(r.bytes, "456789ab");
  EXPECT_EQ(r.flushed, "456789ab") << "answered from the download, not from the origin afterwards";
  EXPECT_EQ(s.texts("SELECT state FROM goals"), std::vector<std::string>{"failed"});
  EXPECT_EQ(s.texts("SELECT complete || ' ' || bytes_local FROM residency"), std::vector<std::string>{"0 16"});
  std::vector<std::string> staged;
  for (const auto& f : std::filesystem::directory_iterator(s.data / "cache/staging")) {
    if (f.path().extension() != ".partial") continue;
    std::ifstream in(f.path());
    staged.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(staged, std::vector<std::string>{"0123456789abcdef"}) << "kept for the next attempt";
  EXPECT_TRUE(s.e->Close());
}

TEST(Demand, NoRoomFailsBeforeAnyGoal) {
  Www www;
  www.put("m.json", R"({"version":"1","entries":[{"name":"huge","type":"file","url":"huge","size":9000000000000000}]})");
  Shelf s;
  s.open(www.nginx->url("/m.json"));
  auto r = s.e->EnsureLocal(bg, s.id("huge"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotEnoughFreeSpace));
  EXPECT_EQ(r.error().message(), "not enough free space: there is not enough free space on this disk to download \"huge\"");
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM goals"), std::vector<std::string>{"0"});
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM plans"), std::vector<std::string>{"1"});
}

// A reader does not wait out the retries of a source that fails: the first
// failure ends the demand with the origin's error and the goal with it.
TEST(Demand, FailingSourceEndsTheDemandAtOnce) {
  for (int status : {503, 429}) {
    auto origin = ScriptedOrigin::Start();
    ASSERT_TRUE(origin);
    std::atomic<int> fileRequests{0};
    (*origin)->set_handler([&](const RecordedRequest& r) {
      ScriptedResponse resp;
      if (r.target == "/m.json") {
        resp.body = R"({"version":"1","entries":[{"name":"f","type":"file","url":"f","size":4}]})";
        return resp;
      }
      ++fileRequests;
      resp.status = status;
      return resp;
    });
    Shelf s;
    s.open((*origin)->url("/m.json"));
    ASSERT_TRUE(s.e->Start(bg));
    // Well before the first retry, five seconds after the failure.
    auto [ctx, cancel] = withTimeout(bg, 4s);
    auto r = s.e->EnsureLocal(ctx, s.id("f"));
    ASSERT_FALSE(r) << status;
    EXPECT_FALSE(is(r.error(), ErrDeadlineExceeded)) << "the reader waited for the retry";
    EXPECT_TRUE(is(r.error(), source::ErrSourceUnavailable)) << r.error().message();
    EXPECT_NE(r.error().message().find(std::to_string(status)), std::string::npos) << r.error().message();
    EXPECT_EQ(s.texts("SELECT state FROM goals"), std::vector<std::string>{"canceled"});
    // Not waiting for its source: no task takes the member up again.
    EXPECT_EQ(s.texts("SELECT state FROM goal_members"), std::vector<std::string>{"canceled"})
        << "a canceled demand is not tried again";
    EXPECT_EQ(fileRequests, 1);
    EXPECT_TRUE(s.e->Close());
  }
}

// A reader's download does not wait for an acquisition task while every
// task is held by transfers from an origin that hangs after its headers.
TEST(Demand, ReaderDoesNotWaitBehindHangingDownloads) {
  auto hanging = hangingOrigin({"a", "b", "c"});
  ASSERT_TRUE(hanging);
  Www www;
  www.putOneFile("g.bin", "good");

  Shelf s;
  s.open(hanging->url("/m.json"), {.AcquireConcurrency = 2});
  auto healthy = s.e->AttachSource(bg, www.nginx->url("/m.json"), "Healthy");
  ASSERT_TRUE(healthy);
  while (s.e->prepOne(bg).did) {
  }
  ASSERT_TRUE(s.e->Start(bg));
  auto g = s.e->Submit(bg, s.approved({"a", "b", "c"}).ID, "k");
  ASSERT_TRUE(g);
  EXPECT_TRUE(waitUntil("both tasks downloading", [&] {
    return s.texts("SELECT COUNT(*) FROM goal_members WHERE state = 'downloading'") == std::vector<std::string>{"2"};
  }));
  ASSERT_EQ(s.texts("SELECT COUNT(*) FROM goal_members WHERE state = 'downloading'"), std::vector<std::string>{"2"})
      << "both tasks are held by the hanging origin";

  auto [ctx, cancel] = withTimeout(bg, 10s);
  auto path = s.e->EnsureLocal(ctx, s.e->EntryByPath(bg, healthy->ID, "g.bin")->ID);
  ASSERT_TRUE(path) << path.error().message();
  std::ifstream in(*path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "good");
  EXPECT_EQ(s.texts("SELECT COUNT(*) FROM goal_members WHERE state = 'downloading'"), std::vector<std::string>{"2"});
  EXPECT_TRUE(s.e->Close());
}

TEST(Demand, CallerGivingUpCancelsItsGoal) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  (*origin)->set_handler([&](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/m.json") {
      resp.body = R"({"version":"1","entries":[{"name":"f","type":"file","url":"f","size":40000}]})";
      return resp;
    }
    resp.body = std::string(40000, 'z');
    resp.piece = 1000;
    resp.pause = 100ms;
    return resp;
  });
  Shelf s;
  s.open((*origin)->url("/m.json"));
  ASSERT_TRUE(s.e->Start(bg));
  auto [ctx, cancel] = withTimeout(bg, 100ms);
  auto r = s.e->EnsureLocal(ctx, s.id("f"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(s.texts("SELECT state FROM goals"), std::vector<std::string>{"canceled"});
  EXPECT_TRUE(s.e->Close());
}

}  // namespace
}  // namespace corvane::engine
