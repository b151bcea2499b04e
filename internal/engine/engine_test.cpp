/*
 * Tests the engine: how config defaults are filled in, how Open builds its folders and database,
 * and how settings rows supply router and host defaults. They also cover how Start recovers
 * interrupted goals and listings, how events are recorded at once or queued, how a failed event
 * write is logged, and WorkTracker progress. The helpers reach SQLite through the engine's locked
 * connection, so tests can seed rows and read results directly. Several tests close an engine and
 * reopen the same DataDir to check what was written to disk.
 */
#include "engine/engine.h"

#include <filesystem>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
// Shared, never-cancelled context passed to Open, event and Start throughout.
auto bg = Context::background();

// A failed Open is reported as a non-fatal failure and yields nullptr, so the caller's own
// ASSERT_TRUE(e) is what stops the test.
std::unique_ptr<Engine> open_engine(Config cfg) {
  auto e = Engine::Open(bg, std::move(cfg));
  if (!e) ADD_FAILURE() << e.error().message();
  return e ? std::move(*e) : nullptr;
}

// The lock guard lives until return, so the statement is prepared and stepped under the connection
// lock. Column 0 of every row is collected as text, and a failed prepare yields an empty vector.
std::vector<std::string> texts(Engine& e, const std::string& sql) {
  auto c = e.db().lock();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  std::vector<std::string> out;
  while (st && *st->step()) out.push_back(st->text(0));
  return out;
}

// ASSERT_TRUE inside a void helper returns only from this helper; the calling test keeps running
// after a failed script.
void exec(Engine& e, const std::string& sql) {
  auto c = e.db().lock();
  auto r = c->execScript(sql);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(Engine, ConfigDefaults) {
  // Each case gives an input Config and the values withDefaults should produce; providerWait falls
  // back to the 45 s default for cases that do not name it.
  struct Case {
    Config in;
    int prep, acquire;
    std::int64_t floor, whole;
    std::string device;
    std::chrono::milliseconds providerWait = std::chrono::seconds(45);
  };
  // 512LL << 20 is 536870912 bytes (512 MiB) and 8LL << 20 is 8 MiB. Non-positive concurrency
  // becomes 1 or 8, a FreeSpaceFloor of -1 gets the default, and a WholeFileLimit of -1 is kept as
  // -1.
  const Case cases[] = {
      {{}, 1, 8, 512LL << 20, 8LL << 20, "device-local"},
      {{.DeviceID = "mine", .PrepConcurrency = -3, .AcquireConcurrency = 0}, 1, 8, 512LL << 20, 8LL << 20, "mine"},
      {{.PrepConcurrency = 2, .AcquireConcurrency = 3, .FreeSpaceFloor = -1, .WholeFileLimit = -1},
       2, 3, 512LL << 20, -1, "device-local"},
      {{.FreeSpaceFloor = 10, .WholeFileLimit = 5}, 1, 8, 10, 5, "device-local"},
      {{.ProviderWait = std::chrono::milliseconds(-1)}, 1, 8, 512LL << 20, 8LL << 20, "device-local"},
      {{.ProviderWait = std::chrono::seconds(3)}, 1, 8, 512LL << 20, 8LL << 20, "device-local", std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    auto got = withDefaults(c.in);
    EXPECT_EQ(got.PrepConcurrency, c.prep);
    EXPECT_EQ(got.AcquireConcurrency, c.acquire);
    EXPECT_EQ(got.FreeSpaceFloor, c.floor);
    EXPECT_EQ(got.WholeFileLimit, c.whole);
    EXPECT_EQ(got.DeviceID, c.device);
    EXPECT_EQ(got.ProviderWait, c.providerWait);
    // Every case leaves Logger unset, so it must always point at the process-wide stdLogger.
    EXPECT_EQ(got.Logger, &stdLogger());
  }
}

TEST(Engine, OpenRequiresDataDir) {
  auto e = Engine::Open(bg, Config{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "DataDir required");
}

TEST(Engine, OpenMakesFoldersAndDatabase) {
  TempDir dir;
  // Neither "nested" nor "data" exists yet, so Open must create the whole chain of parent folders.
  auto data = dir / "nested/data";
  auto e = open_engine({.DataDir = data});
  ASSERT_TRUE(e);
  for (auto sub : {"cache", "cache/staging", "cache/objects", "corvane.db"}) {
    EXPECT_TRUE(fs::exists(fs::path(data) / sub)) << sub;
  }
  // A fresh database must be migrated all the way up to store::kLatestVersion.
  EXPECT_EQ(texts(*e, "SELECT MAX(version) FROM schema_version"),
            std::vector<std::string>{std::to_string(store::kLatestVersion)});
  EXPECT_EQ(e->cacheDir(), data + "/cache");
  EXPECT_GT(e->cacheFree(), 0);
  // diskFree reports -1 rather than failing when the path does not exist.
  EXPECT_EQ(Engine::diskFree(dir / "no/such/folder"), -1);
}

TEST(Engine, OpenFailsOnUnusableFolders) {
  TempDir dir;
  {
    // A plain file at the DataDir path makes directory creation fail, and the error text must name
    // mkdir.
    std::FILE* f = std::fopen((dir / "file").c_str(), "w");
    std::fclose(f);
  }
  auto e = Engine::Open(bg, {.DataDir = dir / "file"});
  ASSERT_FALSE(e) << "a data directory that is a file";
  EXPECT_NE(e.error().message().find("mkdir"), std::string::npos) << e.error().message();
}

TEST(Engine, ProviderRoutersDefaultComesFromSettings) {
  TempDir dir;
  {
    auto e = open_engine({.DataDir = dir.path()});
    ASSERT_EQ(e->config().ProviderRouters, std::vector<std::string>{"https://delegated-ipfs.dev/routing/v1"});
    // These rows only take effect on the next Open, which is why the block closes this engine and
    // a second one is opened below.
    exec(*e, "INSERT INTO settings VALUES ('delegated_routing_default', 'http://127.0.0.1:9/routing/v1'),"
             "('internet_archive_hosts', ' a.test , b.test,,')");
  }
  auto e = open_engine({.DataDir = dir.path()});
  EXPECT_EQ(e->config().ProviderRouters, std::vector<std::string>{"http://127.0.0.1:9/routing/v1"});
  // ' a.test , b.test,,' is split on commas, trimmed, and stripped of empty items, giving exactly
  // {a.test, b.test}.
  EXPECT_EQ(e->hosts().internetArchiveHosts, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(e->hosts().productSite, "https://corvane.app");

  // An explicitly given empty list is kept instead of being replaced by the built-in router
  // default.
  auto empty = open_engine({.DataDir = dir / "other", .ProviderRouters = std::vector<std::string>{}});
  EXPECT_EQ(empty->config().ProviderRouters, std::vector<std::string>{}) << "an empty list stays empty";
}

TEST(Engine, StartPutsInterruptedWorkBackInTheQueue) {
  TempDir dir;
  {
    auto e = open_engine({.DataDir = dir.path()});
    // Seeds a mid-flight state: running goals with members in transit or already finished, and a
    // listing frontier row holding a cursor.
    exec(*e, R"sql(
      INSERT INTO sources(id, kind, input, label, state, created_at) VALUES ('src-1', 'http-manifest', 'u', 'L', 'preparing', 't');
      INSERT INTO snapshots VALUES ('snap-1', 'src-1', '{}', 't');
      INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, locator, version_id, norm_name)
        VALUES ('ent-root', 'src-1', 'snap-1', NULL, '', '', '', 'dir', 'u', 'v', ''),
               ('ent-sub', 'src-1', 'snap-1', 'ent-root', 's', 's', 's', 'dir', 'u/s', 'v', 's'),
               ('ent-a', 'src-1', 'snap-1', 'ent-root', 'a', 'a', 'a', 'file', '{}', 'v', 'a'),
               ('ent-b', 'src-1', 'snap-1', 'ent-root', 'b', 'b', 'b', 'file', '{}', 'v', 'b'),
               ('ent-c', 'src-1', 'snap-1', 'ent-root', 'c', 'c', 'c', 'file', '{}', 'v', 'c');
      INSERT INTO prep_frontier VALUES ('ent-root', 'src-1', 'complete', NULL, 0, NULL, 'old'),
                                       ('ent-sub', 'src-1', 'listing', 'cur', 1, NULL, 'old');
      INSERT INTO selections VALUES ('sel-1', 1, 'manual', '{}', 't', 't');
      INSERT INTO plans VALUES ('plan-1', 'sel-1', 1, 'device-local', 'download_now', '[]', '{}', 'submitted', NULL, 't', 't');
      INSERT INTO goals VALUES ('goal-1', 'plan-1', 'k1', 'download_now', 'device-local', 'running', 't', 'old'),
                               ('goal-2', 'plan-1', 'k2', 'download_now', 'device-local', 'completed', 't', 'old'),
                               ('goal-3', 'plan-1', 'k3', 'download_now', 'device-local', 'running', 't', 'old'),
                               ('goal-4', 'plan-1', 'k4', 'download_now', 'device-local', 'running', 't', 'old');
      INSERT INTO goal_members VALUES ('goal-1', 'ent-a', 'v', 'downloading', 10, NULL, 'old'),
                                      ('goal-1', 'ent-b', 'v', 'verifying', 10, NULL, 'old'),
                                      ('goal-1', 'ent-c', 'v', 'completed_locally', 10, NULL, 'old'),
                                      ('goal-3', 'ent-a', 'v', 'completed_locally', 10, NULL, 'old'),
                                      ('goal-3', 'ent-b', 'v', 'integrity_failure', 0, 'disk full', 'old'),
                                      ('goal-4', 'ent-c', 'v', 'waiting_for_source', 0, NULL, 'old');
    )sql");
  }
  // Reopening the same DataDir is what makes the seeded rows look interrupted to Start.
  auto e = open_engine({.DataDir = dir.path()});
  // Started with an ended context the background tasks stop at once, so
  // what recovery wrote stays to be seen.
  auto [ended, cancel] = withCancel(bg);
  cancel();
  ASSERT_TRUE(e->Start(ended));
  // (updated_at != 'old') yields 1 only for rewritten rows. Goals 1 and 4 still have unfinished
  // members and go back to queued. Goal-3's members all ended, one of them completed_locally, so
  // it closes as partially_completed. Goal-2 is untouched.
  EXPECT_EQ(texts(*e, "SELECT id || ':' || state || ':' || (updated_at != 'old') FROM goals ORDER BY id"),
            (std::vector<std::string>{"goal-1:queued:1", "goal-2:completed:0", "goal-3:partially_completed:1",
                                      "goal-4:queued:1"}))
      << "a running goal whose members all finished was cut before its close and is closed now";
  // Only goal-3's close emits an event; its detail counts 2 members and 1 success.
  EXPECT_EQ(texts(*e, "SELECT subject || ':' || kind || ':' || detail FROM events WHERE kind LIKE 'goal.%'"),
            (std::vector<std::string>{R"(goal-3:goal.partially_completed:{"members":2,"ok":1})"}));
  // Only downloading and verifying members are reset to queued. Finished, failed and waiting
  // members keep their state and their old timestamp.
  EXPECT_EQ(texts(*e, "SELECT entry_id || ':' || state || ':' || (updated_at != 'old') FROM goal_members ORDER BY "
                      "goal_id, entry_id"),
            (std::vector<std::string>{"ent-a:queued:1", "ent-b:queued:1", "ent-c:completed_locally:0",
                                      "ent-a:completed_locally:0", "ent-b:integrity_failure:0",
                                      "ent-c:waiting_for_source:0"}));
  // The frontier row that was listing goes back to pending, while the complete one is left alone.
  EXPECT_EQ(texts(*e, "SELECT entry_id || ':' || state || ':' || COALESCE(cursor, '') FROM prep_frontier ORDER BY entry_id"),
            (std::vector<std::string>{"ent-root:complete:", "ent-sub:pending:cur"}))
      << "the cursor is kept so the listing resumes where it stopped";
  EXPECT_TRUE(e->Close());
  // Close must succeed when repeated.
  EXPECT_TRUE(e->Close()) << "a second close is harmless";
}

TEST(Engine, CloseWithoutStart) {
  TempDir dir;
  auto e = open_engine({.DataDir = dir.path()});
  EXPECT_TRUE(e->Close());
}

TEST(Engine, EventsRecordDetailAsJson) {
  TempDir dir;
  auto e = open_engine({.DataDir = dir.path()});
  // An event written without detail is stored as JSON null.
  e->event(bg, "node.start_failed", "node");
  nlohmann::ordered_json detail = {{"error", "boom <x>"}, {"attempt", 2}};
  // ordered_json keeps insertion order, so the stored text lists "error" before "attempt", and '<'
  // appears unescaped.
  e->event(bg, "goal.admitted", "goal-1", detail);
  EXPECT_EQ(texts(*e, "SELECT kind || '|' || subject || '|' || detail FROM events ORDER BY seq"),
            (std::vector<std::string>{"node.start_failed|node|null",
                                      R"(goal.admitted|goal-1|{"error":"boom <x>","attempt":2})"}));
  auto at = texts(*e, "SELECT at FROM events")[0];
  // Event timestamps are written in UTC, ending in 'Z'.
  EXPECT_EQ(at.back(), 'Z');
}

TEST(Engine, QueuedEventsReachTheLogSoonAndAtClose) {
  TempDir dir;
  auto e = open_engine({.DataDir = dir.path()});
  ASSERT_TRUE(e->Start(bg));
  // eventSoon only queues the event; the event task started by Start writes it later.
  e->eventSoon("read.range", "ent-1", {{"offset", 0}, {"length", 4}, {"served", 4}});
  // The node task records its own events meanwhile (no node here).
  const std::string sql =
      "SELECT kind || '|' || subject || '|' || detail FROM events WHERE kind = 'read.range' ORDER BY seq";
  std::vector<std::string> rows;
  // Polls for up to 3 s because the write happens asynchronously.
  EXPECT_TRUE(waitUntil("the event in the log", [&] {
    rows = texts(*e, sql);
    return !rows.empty();
  }, std::chrono::seconds(3)));
  EXPECT_EQ(rows, (std::vector<std::string>{R"(read.range|ent-1|{"offset":0,"length":4,"served":4})"}))
      << "the event task writes a queued event within its delay";

  // Queued right before Close, so only Close's flush can get it into the table.
  e->eventSoon("read.range", "ent-2", {{"offset", 4}, {"length", 4}, {"served", 2}});
  ASSERT_TRUE(e->Close());
  // Read through a fresh engine because the closed one can no longer be queried.
  auto again = open_engine({.DataDir = dir.path()});
  EXPECT_EQ(texts(*again, sql), (std::vector<std::string>{R"(read.range|ent-1|{"offset":0,"length":4,"served":4})",
                                                          R"(read.range|ent-2|{"offset":4,"length":4,"served":2})"}))
      << "Close writes what is still queued";
}

TEST(Engine, FailedEventWriteIsLoggedNotReturned) {
  TempDir dir;
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream gathers logger output in memory; buf and len are only valid after fclose, and
  // buf must then be freed.
  FILE* out = open_memstream(&buf, &len);
  Logger logger(out, "test ");
  {
    auto e = open_engine({.DataDir = dir.path(), .Logger = &logger});
    // Dropping the table makes the next event insert fail inside the engine.
    exec(*e, "DROP TABLE events");
    // Returns nothing, so the failure is visible only through the logger.
    e->event(bg, "source.attached", "src-1");
  }
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  EXPECT_NE(text.find("event write failed: no such table: events"), std::string::npos) << text;
  // rfind with position 0 checks that the output starts with the logger's prefix.
  EXPECT_EQ(text.rfind("test ", 0), 0u);
}

TEST(WorkTracker, PercentAndLifecycle) {
  WorkTracker w;
  // IDs take the form kind-N from one shared counter, starting at 1.
  auto a = w.begin("publish", "Games", 1000);
  auto b = w.begin("publish", "Unknown size", 0);
  EXPECT_EQ(a, "publish-1");
  EXPECT_EQ(b, "publish-2");

  // The percent is done*100/total, rounded down and capped at 99: 10 gives 1, 999 gives 99 (99.9
  // rounded down), and 1000 and 2000 both give 99.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {5, 0}, {10, 1}, {999, 99}, {1000, 99}, {2000, 99}};
  for (auto [done, pct] : cases) {
    w.advance(a, done);
    for (const auto& item : w.list()) {
      if (item.ID == a) {
        EXPECT_EQ(item.Percent, pct) << done;
        EXPECT_EQ(item.Done, done);
      } else {
        // Item b was begun with total 0, so its Percent stays empty.
        EXPECT_FALSE(item.Percent) << "no percent without a known total";
      }
    }
  }
  w.advance("publish-99", 5);  // unknown IDs are ignored
  // end removes the item from list, leaving only b.
  w.end(a);
  ASSERT_EQ(w.list().size(), 1u);
  EXPECT_EQ(w.list()[0].ID, b);
  EXPECT_EQ(w.begin("publish", "next", 1), "publish-3") << "one counter, never reused";
}

}  // namespace
}  // namespace corvane::engine
