/*
 * Exercises the SQLite-backed store through DB::Open and its connections: migrations up to
 * kLatestVersion and upgrades from older versions, the connection settings, the triggers that keep
 * the projection_changes feed, catalogue_counts and the search index up to date, foreign keys,
 * statement binding, and the tx, batch, read and reader scopes. Each test works in its own
 * TempDir, seeds rows with add_source and raw SQL through exec, and reads them back with texts or
 * count. Upgrade tests open a file at an older target version inside a block, so the DB closes at
 * the block's end, and then reopen it at the latest version.
 */
#include "store/db.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::store {
namespace {

// One background context, shared by every Open call in this file.
auto bg = Context::background();

// Opens the file migrated up to target. On failure it records a non-fatal failure with the error
// text and returns null, so each caller asserts on the pointer itself.
std::unique_ptr<DB> open_db(const std::string& path, int target = kLatestVersion) {
  auto db = DB::Open(bg, path, target);
  if (!db) ADD_FAILURE() << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// Runs sql under the DB's lock and collects column 0 of every row as text. A failed prepare is
// reported and gives an empty vector, because the loop checks st before each step.
std::vector<std::string> texts(DB& db, const std::string& sql) {
  auto c = db.lock();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  std::vector<std::string> out;
  while (st && *st->step()) out.push_back(st->text(0));
  return out;
}

// Reads column 0 of the first row as an integer, or -1 when prepare fails.
std::int64_t count(DB& db, const std::string& sql) {
  auto c = db.lock();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st && *st->step()) << sql;
  return st ? st->int64(0) : -1;
}

// Runs a script that may hold several statements. The fatal assertion only returns from this
// helper, so the calling test goes on after a failed script.
void exec(DB& db, const std::string& sql) {
  auto c = db.lock();
  auto r = c->execScript(sql);
  ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
}

// One source with a root folder and two files.
void add_source(DB& db, const std::string& src) {
  // Builds one script by concatenation: the source row in state prepared, its snapshot snap-<src>,
  // and three entries. These are <src>-root (a dir with no parent), <src>-a (a file with NULL
  // size) and <src>-b (a file of size 3). Each entry insert is expected to add a feed revision in
  // this order: root, a, b.
  exec(db, "INSERT INTO sources(id, kind, input, label, state, created_at) VALUES ('" + src +
               "', 'http-manifest', 'https://h/" + src + "', 'L', 'prepared', 't');"
               "INSERT INTO snapshots VALUES ('snap-" + src + "', '" + src + "', '{}', 't');"
               "INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, size,"
               " locator, version_id, norm_name) VALUES"
               " ('" + src + "-root', '" + src + "', 'snap-" + src + "', NULL, '', '', '', 'dir', NULL, 'https://h/" +
               src + "', 'v', ''),"
               " ('" + src + "-a', '" + src + "', 'snap-" + src + "', '" + src +
               "-root', 'a', 'a', 'a', 'file', NULL, '{}', 'v1', 'a'),"
               " ('" + src + "-b', '" + src + "', 'snap-" + src + "', '" + src +
               "-root', 'b', 'b', 'b', 'file', 3, '{}', 'v1', 'b');");
}

// The change feed as entry ids in revision order. There is one row per entry, so an entry that
// changes again moves to the end instead of appearing twice.
std::vector<std::string> feed(DB& db) {
  return texts(db, "SELECT entry_id FROM projection_changes ORDER BY revision");
}

TEST(Store, FreshFileEndsAtLatestVersionWithItsSettings) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  ASSERT_TRUE(db);
  std::vector<std::string> all;
  // Expected versions as text, "1" up to kLatestVersion. They are compared in rowid order, so the
  // migrations must be recorded in the order they ran.
  for (int v = 1; v <= kLatestVersion; ++v) all.push_back(std::to_string(v));
  EXPECT_EQ(texts(*db, "SELECT version FROM schema_version ORDER BY rowid"), all);
  EXPECT_EQ(texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(*db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(count(*db, "PRAGMA synchronous"), 1) << "NORMAL";
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 19);
  EXPECT_EQ(db->Path(), dir / "corvane.db");

  // Opening again applies nothing.
  db.reset();
  // Reopening after the first DB is destroyed must find every version already recorded and add no
  // rows.
  db = open_db(dir / "corvane.db");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_version"), kLatestVersion);
}

// A database stamped with a version newer than this build knows opens without error, and
// schema_version is left as it was.
TEST(Store, VersionAboveLatestIsLeftAlone) {
  TempDir dir;
  {
    auto db = open_db(dir / "corvane.db");
    // Writes kLatestVersion + 1 by hand. The block's end closes the DB before the reopen.
    exec(*db, "INSERT INTO schema_version VALUES (" + std::to_string(kLatestVersion + 1) + ")");
  }
  auto db = open_db(dir / "corvane.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(count(*db, "SELECT MAX(version) FROM schema_version"), kLatestVersion + 1);
}

// Opening at target 13 records versions 1 to 13 only. The reopen must append 14 onward, so the
// rows above 12 read 13..kLatestVersion with no duplicates. The feed ends with one revision per
// existing entry in insertion order: 1:s1-root through 6:s2-b.
TEST(Store, UpgradeFromVersion13AppliesOnlyTheNewMigrationsAndSeedsTheFeed) {
  TempDir dir;
  {
    auto db = open_db(dir / "corvane.db", 13);
    ASSERT_TRUE(db);
    add_source(*db, "s1");
    add_source(*db, "s2");
  }
  auto db = open_db(dir / "corvane.db");
  ASSERT_TRUE(db);
  std::vector<std::string> later;
  for (int v = 13; v <= kLatestVersion; ++v) later.push_back(std::to_string(v));
  EXPECT_EQ(texts(*db, "SELECT version FROM schema_version WHERE version > 12 ORDER BY rowid"), later);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_version"), kLatestVersion);
  EXPECT_EQ(texts(*db, "SELECT revision || ':' || entry_id FROM projection_changes ORDER BY revision"),
            (std::vector<std::string>{"1:s1-root", "2:s1-a", "3:s1-b", "4:s2-root", "5:s2-a", "6:s2-b"}));
}

// A database of the build before the kept counts and the search index: the
// upgrade counts what is there and indexes every entry, and the triggers
// keep both in step from then on.
TEST(Store, UpgradeCountsTheCatalogueAndIndexesItForSearch) {
  TempDir dir;
  {
    // At target 16 the two sources get frontier rows: s1's root is complete and s2's root is in
    // error. s2-b also gets a search name, all before the upgrade runs.
    auto db = open_db(dir / "corvane.db", 16);
    ASSERT_TRUE(db);
    add_source(*db, "s1");
    add_source(*db, "s2");
    exec(*db, "INSERT INTO prep_frontier VALUES ('s1-root', 's1', 'complete', NULL, 0, NULL, 't');"
              "INSERT INTO prep_frontier VALUES ('s2-root', 's2', 'error', NULL, 3, 'gone', 't');"
              "UPDATE entries SET norm_name = 'super mario 3' WHERE id = 's2-b'");
  }
  auto db = open_db(dir / "corvane.db");
  ASSERT_TRUE(db);
  // Each row reads source:entries,files,dirs_complete,dirs_pending,dirs_error. For s2 after the
  // upgrade: three entries, two of them files, and its root's frontier row in error, which gives
  // s2:3,2,0,0,1.
  const std::string counts =
      "SELECT source_id || ':' || entries || ',' || files || ',' || dirs_complete || ',' || dirs_pending || ',' || "
      "dirs_error FROM catalogue_counts ORDER BY source_id";
  EXPECT_EQ(texts(*db, counts), (std::vector<std::string>{"s1:3,2,1,0,0", "s2:3,2,0,0,1"}));
  // Two quoted phrases that both lie inside 'super mario 3', "rio" within mario and "o 3" across
  // the space. Only s2-b's norm_name holds both, so it is the single hit.
  const std::string found =
      "SELECT e.id FROM entries_search JOIN entries e ON e.rowid = entries_search.rowid "
      "WHERE entries_search MATCH '\"rio\" AND \"o 3\"'";
  EXPECT_EQ(texts(*db, found), std::vector<std::string>{"s2-b"});

  // Each change must reach the counts and the index through the triggers. Deleting s2-b leaves s2
  // with 2 entries and 1 file. s1-a's frontier row moves from pending to listing and is still
  // counted as pending. s2-root moving from error to complete shifts s2 from dirs_error to
  // dirs_complete. The rename re-indexes s1-a.
  exec(*db, "DELETE FROM entries WHERE id = 's2-b';"
            "INSERT INTO prep_frontier VALUES ('s1-a', 's1', 'pending', '', 0, NULL, 't');"
            "UPDATE prep_frontier SET state = 'listing' WHERE entry_id = 's1-a';"
            "UPDATE prep_frontier SET state = 'complete' WHERE entry_id = 's2-root';"
            "UPDATE entries SET norm_name = 'mario kart' WHERE id = 's1-a'");
  EXPECT_EQ(texts(*db, counts), (std::vector<std::string>{"s1:3,2,1,1,0", "s2:2,1,1,0,0"}));
  EXPECT_EQ(texts(*db, found), std::vector<std::string>{}) << "a deleted entry leaves the index";
  EXPECT_EQ(texts(*db, "SELECT e.id FROM entries_search JOIN entries e ON e.rowid = entries_search.rowid "
                       "WHERE entries_search MATCH '\"kar\"'"),
            std::vector<std::string>{"s1-a"})
      << "a renamed entry is found under its new search form";
  // "mar" now hits exactly one row: s2-b's 'super mario 3' is gone and s1-a's 'mario kart'
  // remains.
  EXPECT_EQ(texts(*db, "SELECT COUNT(*) FROM entries_search WHERE entries_search MATCH '\"mar\"'"),
            std::vector<std::string>{"1"});
  // A new source starts with zero counts before it has entries.
  exec(*db, "INSERT INTO sources(id, kind, input, label, state, created_at) VALUES "
            "('s3', 'http-manifest', 'https://h/s3', 'L', 'preparing', 't')");
  // The counts row exists as soon as the source row is inserted, and ordering by source_id puts s3
  // last.
  EXPECT_EQ(texts(*db, counts).back(), "s3:0,0,0,0,0");
}

// Migrating from version 1 fills the newer columns of existing sources. identity reads kind|input
// for s1 but ipfs| with an empty second part for the orphan, which has no snapshot or entries.
// description copies the label, and sort_order follows rowid, 1 then 2.
TEST(Store, OldSourcesGetIdentityDescriptionAndOrderOnUpgrade) {
  TempDir dir;
  {
    auto db = open_db(dir / "corvane.db", 1);
    add_source(*db, "s1");
    exec(*db, "INSERT INTO sources(id, kind, input, label, state, created_at) "
              "VALUES ('orphan', 'ipfs', 'x', 'Orphan', 'pending', 't')");
  }
  auto db = open_db(dir / "corvane.db");
  EXPECT_EQ(texts(*db, "SELECT identity || ',' || description || ',' || sort_order FROM sources ORDER BY rowid"),
            (std::vector<std::string>{"http-manifest|https://h/s1,L,1", "ipfs|,Orphan,2"}));
}

// A failed migration reports its number with the SQLite message and leaves schema_version at the
// last good version. It also undoes the statements it ran before the failing one.
TEST(Store, FailingMigrationKeepsVersionAndNamesItsNumber) {
  TempDir dir;
  {
    auto db = open_db(dir / "corvane.db", 11);
    // Migration 12 creates this table without IF NOT EXISTS.
    exec(*db, "CREATE TABLE collection_providers (x TEXT)");
  }
  // Open at the latest version must stop at migration 12, because the table created at version 11
  // is in its way.
  auto failed = DB::Open(bg, dir / "corvane.db");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "migration 12: table collection_providers already exists");

  // Reopening at target 11 applies nothing more, so the file can be inspected as the failed
  // upgrade left it.
  auto db = open_db(dir / "corvane.db", 11);
  EXPECT_EQ(count(*db, "SELECT MAX(version) FROM schema_version"), 11);
  // peer_cache.failures is a column that migration 12 adds. Its absence shows that the whole
  // migration was undone, not just its failing statement.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pragma_table_info('peer_cache') WHERE name = 'failures'"), 0)
      << "the failed migration's earlier statements are rolled back";
}

TEST(Store, CorruptFileFailsToOpen) {
  TempDir dir;
  {
    // Plain text is written at the database path. SQLite rejects it when it reads the header, and
    // Open passes that error text through unchanged.
    std::FILE* f = std::fopen((dir / "corvane.db").c_str(), "w");
    std::fputs("this is not a database, just some text that is long enough to look like a header", f);
    std::fclose(f);
  }
  auto db = DB::Open(bg, dir / "corvane.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "file is not a database");
}

// Each case runs one change on a fresh database holding source s1 (root, a,
// b, all in the feed) and says which entries the feed then ends with, in
// revision order.
TEST(Store, ChangeFeedTriggers) {
  // One trigger scenario: setup runs before the baseline feed is read, and change runs after it.
  struct Case {
    const char* name;
    const char* setup;
    const char* change;
    std::vector<std::string> tail;  // the last entries of the feed after the change
    bool moves;                     // false: the feed must be unchanged
  };
  // Two residency rows for s1-a that differ in the fourth column, the complete flag, 0 then 1.
  // Only a row that is or was complete is expected to touch the feed.
  const char* resident = "INSERT INTO residency VALUES ('s1-a', 'v1', 'd', 0, 0, 'none', NULL, 't');";
  const char* complete = "INSERT INTO residency VALUES ('s1-a', 'v1', 'd', 1, 5, 'none', NULL, 't');";
  // Read together, the cases say this. Only a real change to size, version_id, parent_id,
  // projected_name or kind moves an entry, and neither a same-value update nor NULL to NULL does.
  // Entering or leaving detached moves every entry of the source, while partial moves none. A
  // projection moves its entry on insert or on a real rename.
  const Case cases[] = {
      {"name only", "", "UPDATE entries SET name = 'z' WHERE id = 's1-b'", {}, false},
      {"locator only", "", "UPDATE entries SET locator = 'x' WHERE id = 's1-b'", {}, false},
      {"size null to null", "", "UPDATE entries SET size = NULL WHERE id = 's1-a'", {}, false},
      {"size null to 5", "", "UPDATE entries SET size = 5 WHERE id = 's1-a'", {"s1-a"}, true},
      {"size same value", "", "UPDATE entries SET size = 3 WHERE id = 's1-b'", {}, false},
      {"version", "", "UPDATE entries SET version_id = 'v2' WHERE id = 's1-a'", {"s1-a"}, true},
      {"parent", "", "UPDATE entries SET parent_id = NULL WHERE id = 's1-a'", {"s1-a"}, true},
      {"projected name", "", "UPDATE entries SET projected_name = 'q' WHERE id = 's1-a'", {"s1-a"}, true},
      {"kind", "", "UPDATE entries SET kind = 'dir' WHERE id = 's1-a'", {"s1-a"}, true},
      {"delete keeps id in feed", "", "DELETE FROM entries WHERE id = 's1-a'", {"s1-a"}, true},
      {"prepared to partial", "", "UPDATE sources SET state = 'partial' WHERE id = 's1'", {}, false},
      {"prepared to detached", "", "UPDATE sources SET state = 'detached' WHERE id = 's1'",
       {"s1-root", "s1-a", "s1-b"}, true},
      {"detached back to prepared", "UPDATE sources SET state = 'detached' WHERE id = 's1';",
       "UPDATE sources SET state = 'prepared' WHERE id = 's1'", {"s1-root", "s1-a", "s1-b"}, true},
      {"projection insert", "", "INSERT INTO projections VALUES ('s1-root', 'L', 't')", {"s1-root"}, true},
      {"projection same name", "INSERT INTO projections VALUES ('s1-root', 'L', 't');",
       "UPDATE projections SET projected_name = 'L' WHERE entry_id = 's1-root'", {}, false},
      {"projection rename", "INSERT INTO projections VALUES ('s1-root', 'L', 't');",
       "UPDATE projections SET projected_name = 'L 2' WHERE entry_id = 's1-root'", {"s1-root"}, true},
      {"incomplete residency insert", "", resident, {}, false},
      {"complete residency insert", "", complete, {"s1-a"}, true},
      {"residency becomes complete", resident, "UPDATE residency SET complete = 1 WHERE entry_id = 's1-a'",
       {"s1-a"}, true},
      {"residency bytes only", resident, "UPDATE residency SET bytes_local = 9 WHERE entry_id = 's1-a'", {}, false},
      {"complete residency deleted", complete, "DELETE FROM residency WHERE entry_id = 's1-a'", {"s1-a"}, true},
      {"incomplete residency deleted", resident, "DELETE FROM residency WHERE entry_id = 's1-a'", {}, false},
  };
  // Each case gets its own directory and database, so no case sees another's changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_db(dir / "corvane.db");
    add_source(*db, "s1");
    // s2 is added so that s1's entries are not last in the feed to begin with. A tail of s1
    // entries can then only come from moving them.
    add_source(*db, "s2");
    exec(*db, c.setup);
    auto before = feed(*db);
    // The highest revision before the change, used to prove that the moved entries were given
    // newer revisions.
    auto top_before = count(*db, "SELECT MAX(revision) FROM projection_changes");
    exec(*db, c.change);
    auto after = feed(*db);
    if (!c.moves) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Moving an entry replaces its row instead of adding one, so the length stays the same. This
    // holds even for a deleted entry, which stays in the feed.
    EXPECT_EQ(after.size(), before.size()) << "one row per entry";
    ASSERT_GE(after.size(), c.tail.size());
    // Compares the last tail.size() ids. For the detached case these must be s1-root, s1-a, s1-b
    // in that order.
    EXPECT_EQ(std::vector<std::string>(after.end() - static_cast<std::ptrdiff_t>(c.tail.size()), after.end()),
              c.tail);
    // Finds the ids that hold the top tail.size() revisions and requires the lowest of their
    // revisions to exceed top_before.
    EXPECT_GT(count(*db, "SELECT MIN(revision) FROM projection_changes WHERE entry_id IN (SELECT entry_id FROM "
                         "projection_changes ORDER BY revision DESC LIMIT " +
                             std::to_string(c.tail.size()) + ")"),
              top_before)
        << "moved entries get revisions above every earlier one";
  }
}

// Deleting a parent row removes its dependents: the share's two shared_cids rows, and the
// collection_providers row whose second column holds peer p1.
TEST(Store, ForeignKeyCascades) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  exec(*db,
       "INSERT INTO shared_items(id, identity, link, label, created_at, updated_at) VALUES ('share-1', 'i', 'l', 'L', "
       "'t', 't');"
       "INSERT INTO shared_cids(share_id, cid, kind) VALUES ('share-1', 'c1', 'file'), ('share-1', 'c2', 'dir');"
       "INSERT INTO peer_cache(peer_id, addrs, last_seen) VALUES ('p1', '[]', 't');"
       "INSERT INTO collection_providers VALUES ('r', 'p1', 'x', 't', 't');"
       "DELETE FROM shared_items WHERE id = 'share-1';"
       "DELETE FROM peer_cache WHERE peer_id = 'p1';");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM shared_cids"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM collection_providers"), 0);
  auto c = db->lock();
  // A snapshot whose source does not exist must be refused, which needs foreign keys on for this
  // connection.
  auto bad = c->exec("INSERT INTO snapshots VALUES ('snap-x', 'no-such-source', '{}', 't')");
  ASSERT_FALSE(bad) << "foreign keys are enforced";
}

TEST(Store, StatementsBindAndReadValues) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  auto c = db->lock();
  // exec binds its arguments by position from mixed string types. Text containing a quote is
  // stored as a plain value and never becomes part of the SQL.
  ASSERT_TRUE(c->exec("INSERT INTO settings(key, value) VALUES (?, ?), (?, ?)", "a", std::string("x'; DROP TABLE"),
                      std::string_view("b"), "2"));
  auto st = c->prepare("SELECT key, value FROM settings WHERE key >= ? ORDER BY key");
  ASSERT_TRUE(st);
  st->bind("a");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(1), "x'; DROP TABLE");
  // The same text while the first is still in use gets its own statement.
  auto nested = c->prepare("SELECT key, value FROM settings WHERE key >= ? ORDER BY key");
  ASSERT_TRUE(nested);
  nested->bind("b");
  ASSERT_TRUE(*nested->step());
  EXPECT_EQ(nested->text(0), "b");
  // The outer statement keeps its place after the nested one ran: it returns b next and then
  // reports no more rows.
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "b");
  EXPECT_FALSE(*st->step());

  // An empty optional binds as NULL. The row is refused because no entry 'e' exists.
  std::optional<std::string> none;
  EXPECT_FALSE(c->exec("INSERT INTO residency VALUES ('e', 'v', 'd', ?, ?, 'none', ?, 't')", true, std::int64_t{7},
                       none))
      << "foreign key to entries refuses the row";
}

// tx runs the callback in one transaction and rolls back when the callback returns a failure, so
// the first insert is never seen. A Result that carries a value commits and hands the value back.
TEST(Store, TransactionRollsBackOnFailure) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  auto r = db->tx([](Conn& c) -> Status {
    if (auto e = c.exec("INSERT INTO settings VALUES ('k', 'v')"); !e) return e;
    return fail(errorf("changed my mind"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 0);
  auto n = db->tx([](Conn& c) -> Result<int> {
    if (auto e = c.exec("INSERT INTO settings VALUES ('k', 'v')"); !e) return fail(e.error());
    return 42;
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 42);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 1);
}


// A batch makes its statements and the transactions of what it calls one
// transaction: nothing is visible to another connection before the commit,
// and a nested transaction that fails is undone alone.
TEST(Store, BatchIsOneTransactionWithNestedOnesInside) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  // A second DB on the same file is a separate connection, so it sees only committed data.
  auto other = open_db(dir / "corvane.db");
  auto keys = [&] { return texts(*other, "SELECT key FROM settings ORDER BY key"); };
  {
    auto batch = db->batch();
    ASSERT_TRUE(batch) << batch.error().message();
    // While the batch is open, plain statements through lock() and tx calls both run inside it.
    ASSERT_TRUE(db->lock()->exec("INSERT INTO settings VALUES ('a', '1')"));
    ASSERT_TRUE(db->tx([](Conn& c) { return c.exec("INSERT INTO settings VALUES ('b', '2')"); }));
    // This tx fails after its insert, so c must not appear, while a and b from the same batch
    // survive.
    EXPECT_FALSE(db->tx([](Conn& c) -> Status {
      if (auto e = c.exec("INSERT INTO settings VALUES ('c', '3')"); !e) return e;
      return fail(errorf("changed my mind"));
    }));
    // A batch opened inside a batch does not commit on its own. Its commit leaves the work pending
    // for the outer batch.
    auto inner = db->batch();
    ASSERT_TRUE(inner);
    ASSERT_TRUE(db->lock()->exec("INSERT INTO settings VALUES ('d', '4')"));
    ASSERT_TRUE(inner->commit()) << "an inner batch joins the outer one";
    EXPECT_EQ(keys(), std::vector<std::string>{}) << "nothing is visible before the commit";
    ASSERT_TRUE(batch->commit());
  }
  // Only after the outer commit does the other connection see a, b and d. c was undone together
  // with its failed tx.
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "d"}));

  {
    // Leaving the scope without commit rolls e back when the batch is destroyed.
    auto batch = db->batch();
    ASSERT_TRUE(batch);
    ASSERT_TRUE(db->lock()->exec("INSERT INTO settings VALUES ('e', '5')"));
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "d"})) << "a batch not committed rolls back";
}

// Other threads wait for the batch to end: a statement of theirs never runs
// inside it, so the batch's rollback cannot take their writes with it.
TEST(Store, OtherThreadsWaitForTheBatch) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  std::thread writer;
  {
    auto batch = db->batch();
    ASSERT_TRUE(batch);
    // The writer records its kernel thread id so the main thread can read its scheduler state.
    std::atomic<pid_t> tid{0};
    writer = std::thread([&] {
      tid = ::gettid();
      EXPECT_TRUE(db->lock()->exec("INSERT INTO settings VALUES ('theirs', '1')"));
    });
    // The writer is asleep: it waits for the batch.
    EXPECT_TRUE(waitUntil("the writer to wait", [&] {
      if (tid == 0) return false;
      std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      // The state letter follows the last ") ", because the command name in parentheses may itself
      // contain spaces or parentheses.
      auto at = all.rfind(") ");
      return at != std::string::npos && all.compare(at + 2, 1, "S") == 0;
    }));
    // Written inside the batch, then rolled back when the batch is destroyed without a commit.
    ASSERT_TRUE(db->lock()->exec("INSERT INTO settings VALUES ('mine', '1')"));
  }
  // The writer's insert runs only after the batch has ended, so 'theirs' commits on its own and
  // 'mine' is gone.
  writer.join();
  EXPECT_EQ(texts(*db, "SELECT key FROM settings"), std::vector<std::string>{"theirs"});
}

// A read batch sees one state of the database while another connection
// writes, and the write once it ends.
TEST(Store, ReadSeesOneState) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  auto other = open_db(dir / "corvane.db");
  {
    // While the read is open, counts through db keep seeing the state at its start. The other
    // connection's committed insert only becomes visible once the read ends.
    auto snapshot = db->read();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 0);
    exec(*other, "INSERT INTO settings VALUES ('k', 'v')");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 0);
    ASSERT_TRUE(snapshot->commit());
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM settings"), 1);
}

// Reads through a reader never wait for the writer's transaction: they see
// the last committed state, and the writer's rows once it commits. The
// thread inside the transaction reads its own writes; a read inside a read
// shares its connection.
TEST(Store, ReadersDoNotWaitForTheWriter) {
  TempDir dir;
  auto db = open_db(dir / "corvane.db");
  exec(*db, "INSERT INTO settings VALUES ('before', '1')");
  auto keys = [&] {
    // Each call takes a reader and returns its rows, or an empty list when the query fails.
    auto r = db->reader();
    auto got = r->texts("SELECT key FROM settings ORDER BY key");
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<std::string>{};
  };
  {
    auto batch = db->batch();
    ASSERT_TRUE(batch);
    ASSERT_TRUE(db->lock()->exec("INSERT INTO settings VALUES ('during', '1')"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"before", "during"})) << "the writer's own thread sees its writes";
    // Several readers at once, more than the pool holds, each on its own
    // thread, while the batch stays open.
    std::vector<std::future<std::vector<std::string>>> reads;
    // Six concurrent readers on other threads must all finish while the batch is still open, and
    // each sees only the committed 'before'.
    for (int i = 0; i < 6; ++i) reads.push_back(std::async(std::launch::async, keys));
    for (auto& r : reads) {
      // The 20 second limit turns a reader that is blocked on the batch into a failed assertion.
      ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a reader waited for the batch";
      EXPECT_EQ(r.get(), std::vector<std::string>{"before"});
    }
    ASSERT_TRUE(batch->commit());
  }
  // After the commit, a reader on another thread sees 'during'.
  EXPECT_EQ(std::async(std::launch::async, keys).get(), (std::vector<std::string>{"before", "during"}));

  // A reader keeps one state to its end; a reader taken inside it shares it.
  auto outer = db->reader();
  // outer keeps the state with two keys. keys() on this thread takes a reader inside outer and
  // shares it, so the later insert of 'after' stays unseen.
  EXPECT_EQ(outer->texts("SELECT COUNT(*) FROM settings")->front(), "2");
  exec(*db, "INSERT INTO settings VALUES ('after', '1')");
  EXPECT_EQ(keys(), (std::vector<std::string>{"before", "during"}));
  auto bad = outer->exec("INSERT INTO settings VALUES ('reader', '1')");
  ASSERT_FALSE(bad) << "a reader never writes";
}

// The feed keyed by rowid keeps every revision, deletion and the sequence
// of the feed it replaces; a rowid that a deleted entry freed and a new one
// took reports both.
TEST(Store, UpgradeKeepsTheChangeFeed) {
  TempDir dir;
  std::vector<std::string> before;
  std::int64_t top = 0;
  {
    // Trace of the expected feed at target 17. The six inserts take revisions 1 to 6. Deleting
    // s1-a gives 7 and resizing s1-b gives 8. The two version changes on s2-b give 9 and then 10.
    // Each change moves the entry's single row, so only the latest revision per entry is left.
    auto db = open_db(dir / "corvane.db", 17);
    ASSERT_TRUE(db);
    add_source(*db, "s1");
    add_source(*db, "s2");
    exec(*db, "DELETE FROM entries WHERE id = 's1-a'; UPDATE entries SET size = 9 WHERE id = 's1-b';"
              "UPDATE entries SET version_id = 'v2' WHERE id = 's2-b'; UPDATE entries SET version_id = 'v3' WHERE id = 's2-b'");
    before = texts(*db, "SELECT revision || ':' || entry_id FROM projection_changes ORDER BY revision");
    // The old feed's AUTOINCREMENT counter: the highest revision handed out so far. New revisions
    // must continue from it.
    top = count(*db, "SELECT seq FROM sqlite_sequence WHERE name = 'projection_changes'");
  }
  ASSERT_EQ(before, (std::vector<std::string>{"1:s1-root", "4:s2-root", "5:s2-a", "7:s1-a", "8:s1-b", "10:s2-b"}));
  auto db = open_db(dir / "corvane.db");
  ASSERT_TRUE(db);
  // The upgraded feed must list the same revisions and ids as before.
  EXPECT_EQ(texts(*db, "SELECT revision || ':' || entry_id FROM projection_changes ORDER BY revision"), before);
  // The deleted entry is kept in projection_log by its id alone, with no entry rowid.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM projection_log WHERE gone_id = 's1-a' AND entry_rowid IS NULL"), 1);

  // The entry with the largest rowid goes, and a new one takes its rowid.
  exec(*db, "DELETE FROM entries WHERE id = 's2-b';"
            "INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, size,"
            " locator, version_id, norm_name) VALUES ('s2-c', 's2', 'snap-s2', 's2-root', 'c', 'c', 'c', 'file',"
            " NULL, '{}', 'v1', 'c')");
  // Without AUTOINCREMENT, SQLite gives a new row one above the current largest rowid. Once s2-b's
  // rowid 6 is freed, s2-c takes 6 again.
  EXPECT_EQ(count(*db, "SELECT rowid FROM entries WHERE id = 's2-c'"), 6);
  // The deletion and the new entry share rowid 6, yet each gets its own revision, top + 1 and top
  // + 2.
  EXPECT_EQ(texts(*db, "SELECT revision || ':' || entry_id FROM projection_changes WHERE revision > " +
                           std::to_string(top) + " ORDER BY revision"),
            (std::vector<std::string>{std::to_string(top + 1) + ":s2-b", std::to_string(top + 2) + ":s2-c"}))
      << "revisions go on from the old sequence";
}

}  // namespace
}  // namespace corvane::store
