// Backups of the person's decisions: the document as exported, the files
// a backup leaves (modes, names, pruning, a consistent database copy, also
// while the engine writes), two backups at once, the backup task, and
// imports that land whole or not at all.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "store/db.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// One background context is shared by every engine call in these tests.
const Context bg = Context::background();

// Two valid content IDs (version 1 and version 0).
const std::string kCIDa = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
const std::string kCIDb = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

// Returns the sorted names of the files directly in dir, so comparisons do not depend on directory
// order. The error_code form gives an empty list for a missing folder instead of throwing.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fixed clock: every backup names the same second unless the engine
// moves it on.
std::chrono::system_clock::time_point fixedNoon() {
  // The 250 ms show up as .25 in an export's written_at and are dropped from backup file names,
  // which carry whole seconds only.
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 250ms;
}

// SetUp gives each test its own temporary data folder and an engine opened on it. TearDown closes
// whatever engine the test left in e and ignores the result.
class Backups : public ::testing::Test {
 protected:
  TempDir data;
  std::unique_ptr<Engine> e;

  void SetUp() override { open(); }
  void TearDown() override {
    if (e) (void)e->Close();
  }

  // Uses the fixed clock unless cfg brings its own, so file names and written_at are predictable.
  // The folder and IPFS settings are overwritten on every call.
  void open(Config cfg = {}) {
    cfg.DataDir = data.path();
    cfg.ExternalIPFS = true;  // no node is started or asked
    if (!cfg.backupClock) cfg.backupClock = fixedNoon;
    auto opened = Engine::Open(bg, std::move(cfg));
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
  }

  // Runs raw SQL under the connection lock, for rows the engine's API is not asked to make here,
  // such as shared items and never-serve decisions.
  void exec(const std::string& sql) {
    auto c = e->db().lock();
    auto r = c->execScript(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Returns the first text of the first row. A failed query or a missing row records a non-fatal
  // failure and returns an empty string.
  std::string one(const std::string& sql) {
    auto c = e->db().lock();
    auto r = c->texts(sql);
    EXPECT_TRUE(r && !r->empty()) << sql;
    return r && !r->empty() ? r->front() : "";
  }
  // What the person decided, as the tables hold it.
  std::string decisions() {
    std::string out;
    auto c = e->db().lock();
    // Each query is ordered by a key rather than by insertion, and each table's block ends with
    // "--". Two engines holding the same rows in another order therefore give the same text.
    // Detached sources are left out.
    for (const char* sql : {"SELECT identity || ' ' || description FROM sources WHERE state != 'detached' "
                            "ORDER BY identity",
                            "SELECT identity || ' ' || link || ' ' || cid || ' ' || path || ' ' || label || ' ' || "
                            "COALESCE(origin_path, '-') || ' ' || created_at FROM shared_items ORDER BY identity",
                            "SELECT cid || ' ' || label || ' ' || created_at FROM never_serve ORDER BY cid"}) {
      auto rows = c->texts(sql);
      EXPECT_TRUE(rows) << sql;
      for (const auto& r : rows ? *rows : std::vector<std::string>{}) out += r + "\n";
      out += "--\n";
    }
    return out;
  }

  // Sources (one detached), two shared items and two never-serve rows.
  void decide() {
    ASSERT_TRUE(e->AttachSource(bg, "https://127.0.0.1:9/games/m.json", "Games"));
    ASSERT_TRUE(e->AttachSource(bg, "ipfs://" + kCIDa + "/docs", ""));
    // The third source is attached and then detached, so it stays in the table but must be absent
    // from exports and from decisions().
    auto gone = e->AttachSource(bg, "https://127.0.0.1:9/old/m.json", "Old");
    ASSERT_TRUE(gone);
    ASSERT_TRUE(e->Detach(bg, gone->ID));
    // share-1 is hosted here (provision 1, backing owned, with an origin path). share-2 is a bare
    // link with empty cid and path and a NULL origin_path. The first never-serve time has a
    // fractional second that must survive export.
    exec("INSERT INTO shared_items(id, identity, link, cid, path, label, origin_path, provision, backing, "
         "created_at, updated_at) VALUES "
         "('share-1', 'ipfs|" + kCIDa + "|notes.txt', 'https://ipfs.io/ipfs/" + kCIDa + "/notes.txt', '" + kCIDa +
         "', 'notes.txt', 'Notes', '/home/p/notes.txt', 1, 'owned', '2026-01-02T03:04:05Z', '2026-01-02T03:04:05Z'),"
         "('share-2', 'http|https://127.0.0.1:9/games/m.json', 'https://127.0.0.1:9/games/m.json', '', '', "
         "'Games', NULL, 0, 'none', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
         "INSERT INTO never_serve(cid, identity, label, created_at) VALUES "
         "('" + kCIDb + "', 'ipfs|x|', 'Private', '2026-02-01T00:00:00.5Z'), ('" + kCIDa + "', '', 'Mine', "
         "'2026-02-02T00:00:00Z');");
  }
};

TEST_F(Backups, ExportOfAFreshEngineHasNullLists) {
  // With nothing decided, all three lists come out as null, and written_at is the fixed clock's
  // time with its fraction.
  auto doc = e->ExportState(bg);
  ASSERT_TRUE(doc) << doc.error().message();
  ordered_json j = *doc;
  EXPECT_EQ(j.dump(), R"({"version":1,"written_at":"2026-03-04T05:06:07.25Z","device_id":"device-local",)"
                      R"("sources":null,"shared":null,"never_serve":null})");
}

TEST_F(Backups, ExportListsTheDecisionsInTheirOrder) {
  decide();
  // title is set in the table directly, because AttachSource only takes the description.
  exec("UPDATE sources SET title = 'The games' WHERE description = 'Games'");
  auto doc = e->ExportState(bg);
  ASSERT_TRUE(doc) << doc.error().message();
  ordered_json j = *doc;
  // Sources in display order (the detached one left out), title only when
  // there is one; shared items and never-serve rows oldest first.
  ASSERT_EQ(j["sources"].size(), 2u);
  // The engine sets added_at when attaching, so it is only checked to parse and then copied into
  // the expected object.
  EXPECT_TRUE(parseTime(j["sources"][0]["added_at"].get<std::string>()));
  EXPECT_EQ(j["sources"][0].dump(), (ordered_json{{"link", "https://127.0.0.1:9/games/m.json"},
                                                  {"description", "Games"},
                                                  {"title", "The games"},
                                                  {"added_at", j["sources"][0]["added_at"]}})
                                        .dump());
  EXPECT_EQ(j["sources"][1].dump(), (ordered_json{{"link", "ipfs://" + kCIDa + "/docs"},
                                                  {"description", ""},
                                                  {"added_at", j["sources"][1]["added_at"]}})
                                        .dump());
  // share-2 was created first, so it comes first, and its NULL origin_path leaves the key out.
  // share-1 carries origin_path and shared_from_here true.
  EXPECT_EQ(j["shared"].dump(),
            (ordered_json::array({ordered_json{{"link", "https://127.0.0.1:9/games/m.json"},
                                               {"cid", ""},
                                               {"label", "Games"},
                                               {"shared_from_here", false},
                                               {"created_at", "2026-01-01T00:00:00Z"}},
                                  ordered_json{{"link", "https://ipfs.io/ipfs/" + kCIDa + "/notes.txt"},
                                               {"cid", kCIDa},
                                               {"label", "Notes"},
                                               {"origin_path", "/home/p/notes.txt"},
                                               {"shared_from_here", true},
                                               {"created_at", "2026-01-02T03:04:05Z"}}}))
                .dump());
  // The first never-serve time keeps its .5 second exactly as stored.
  EXPECT_EQ(j["never_serve"].dump(),
            (ordered_json::array({ordered_json{{"cid", kCIDb}, {"label", "Private"}, {"decided_at", "2026-02-01T00:00:00.5Z"}},
                                  ordered_json{{"cid", kCIDa}, {"label", "Mine"}, {"decided_at", "2026-02-02T00:00:00Z"}}}))
                .dump());
}

TEST_F(Backups, ABackupIsTwoPrivateFilesAndAConsistentCopy) {
  decide();
  const mode_t old = ::umask(0);  // the process's umask must not decide who reads a backup
  auto path = e->BackupNow(bg);
  ::umask(old);
  ASSERT_TRUE(path) << path.error().message();
  const std::string dir = data / "backups";
  // BackupNow returns the JSON file's path. The database copy shares its stamp, which is the fixed
  // clock's time cut to whole seconds.
  EXPECT_EQ(*path, dir + "/decisions-20260304T050607Z.json");
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"corvane-20260304T050607Z.db", "decisions-20260304T050607Z.json"}));
  // With the umask at zero, these restrictive modes can only come from the engine itself.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(dir + "/corvane-20260304T050607Z.db"), 0600u);

  // The document as exported, indented by two spaces.
  auto doc = e->ExportState(bg);
  ASSERT_TRUE(doc);
  // The file holds the two-space dump followed by one newline.
  EXPECT_EQ(readFile(*path), ordered_json(*doc).dump(2) + "\n");

  // The copy is a whole database holding the same decisions, its search
  // index in step with its entries.
  const std::string before = decisions();
  auto copy = store::DB::Open(bg, dir + "/corvane-20260304T050607Z.db");
  ASSERT_TRUE(copy) << copy.error().message();
  {
    auto c = (*copy)->lock();
    EXPECT_EQ(*c->texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Inserting 'integrity-check' into an FTS5 table's own column makes SQLite compare the index
    // with its content; the insert fails when they differ.
    EXPECT_TRUE(c->exec("INSERT INTO entries_search(entries_search) VALUES ('integrity-check')"));
  }
  // The copy and the engine are both closed before the copy is opened again elsewhere.
  ASSERT_TRUE((*copy)->Close());
  (void)e->Close();
  e.reset();
  // An engine opened on the copy sees every decision.
  TempDir other;
  // Placed as corvane.db in a fresh folder, the copy becomes that engine's database.
  fs::copy_file(dir + "/corvane-20260304T050607Z.db", other / "corvane.db");
  auto reopened = Engine::Open(bg, Config{.DataDir = other.path(), .ExternalIPFS = true});
  ASSERT_TRUE(reopened) << reopened.error().message();
  e = std::move(*reopened);
  EXPECT_EQ(decisions(), before);
}

TEST_F(Backups, TwoBackupsInOneSecondKeepBoth) {
  decide();
  // Twice at once and once more: the clock names the same second each time.
  Result<std::string> first = fail(Error("not run")), second = fail(Error("not run"));
  std::thread t([&] { first = e->BackupNow(bg); });
  second = e->BackupNow(bg);
  t.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  auto third = e->BackupNow(bg);
  ASSERT_TRUE(third) << third.error().message();
  // The two concurrent calls must not share a name or overwrite each other's files.
  EXPECT_NE(*first, *second);
  const std::string dir = data / "backups";
  // Each taken name moves the next backup one second on, so the three stamps are the fixed second
  // and the two seconds after it.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{
                              "corvane-20260304T050607Z.db", "corvane-20260304T050608Z.db",
                              "corvane-20260304T050609Z.db", "decisions-20260304T050607Z.json",
                              "decisions-20260304T050608Z.json", "decisions-20260304T050609Z.json"}));
  EXPECT_EQ(*third, dir + "/decisions-20260304T050609Z.json");
  // Every file must be private, each database copy must pass integrity_check, and each JSON file
  // must parse.
  for (const auto& name : namesIn(dir)) {
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
    if (name.ends_with(".db")) {
      auto copy = store::DB::Open(bg, dir + "/" + name);
      ASSERT_TRUE(copy) << name << ": " << copy.error().message();
      EXPECT_EQ(*(*copy)->lock()->texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << name;
    } else {
      EXPECT_TRUE(json::accept(readFile(dir + "/" + name))) << name;
    }
  }
  // One state.backed_up event is written per successful backup.
  EXPECT_EQ(one("SELECT COUNT(*) FROM events WHERE kind = 'state.backed_up'"), "3");
}

TEST_F(Backups, NineBackupsLeaveTheSevenNewestOfEach) {
  const std::string dir = data / "backups";
  fs::create_directories(dir);
  // Files a stopped backup left behind, and a file of the person's own.
  std::ofstream(dir + "/partial-corvane-20260101T000000Z.db") << "half";
  std::ofstream(dir + "/notes.txt") << "mine";
  std::vector<std::string> written;
  // With the clock fixed, the nine backups get nine consecutive seconds, so written[0] and
  // written[1] are the two oldest.
  for (int i = 0; i < 9; ++i) {
    auto p = e->BackupNow(bg);
    ASSERT_TRUE(p) << p.error().message();
    written.push_back(fs::path(*p).filename().string());
  }
  std::vector<std::string> want{"notes.txt"};
  // Only the last seven of each kind are expected; notes.txt stays and the partial- leftover goes.
  // Each database name is rebuilt from the 16-character stamp after the 10-character "decisions-"
  // prefix.
  for (int i = 2; i < 9; ++i) {
    want.push_back(written[i]);
    want.push_back("corvane-" + written[i].substr(std::string("decisions-").size(), 16) + ".db");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(dir), want);
}

TEST_F(Backups, ACopyTakenWhileTheEngineWritesIsConsistent) {
  decide();
  std::atomic<bool> stop{false};
  std::atomic<int> attached{0};
  // Attaches sources and writes events without pause until stop is set, so the backups below run
  // while the database is being written.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      auto s = e->AttachSource(bg, "https://127.0.0.1:9/w" + std::to_string(i) + "/m.json", "W");
      if (s) ++attached;
      e->event(bg, "test.write", "w", ordered_json{{"i", i}});
    }
  });
  // Backups start only after several attaches have landed, so each copy holds rows written
  // concurrently.
  ASSERT_TRUE(waitUntil("the writer to attach", [&] { return attached > 5; }));
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto p = e->BackupNow(bg);
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(*p);
  }
  stop = true;
  writer.join();
  for (const auto& p : paths) {
    // The stem without its "decisions-" prefix is the stamp that the database copy shares.
    const auto db = fs::path(p).parent_path() / ("corvane-" + fs::path(p).stem().string().substr(10) + ".db");
    auto copy = store::DB::Open(bg, db.string());
    ASSERT_TRUE(copy) << copy.error().message();
    auto c = (*copy)->lock();
    EXPECT_EQ(*c->texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // An empty foreign_key_check result means no row points at a missing parent.
    EXPECT_EQ(*c->texts("PRAGMA foreign_key_check"), std::vector<std::string>{});
    // Every source has its root entry and its counts: no half-written attach.
    EXPECT_EQ(*c->texts("SELECT COUNT(*) FROM sources s WHERE NOT EXISTS "
                        "(SELECT 1 FROM entries e WHERE e.source_id = s.id AND e.parent_id IS NULL)"),
              std::vector<std::string>{"0"});
  }
}

TEST_F(Backups, TheTaskBacksUpAfterItsDelayAndRecordsFailures) {
  (void)e->Close();
  e.reset();
  // The first backup runs 1 ms after Start and the next one an hour later, so exactly one is
  // expected during the test.
  open(Config{.backupFirst = 1ms, .backupEvery = 1h, .backupClock = fixedNoon});
  ASSERT_TRUE(e->Start(bg));
  const std::string dir = data / "backups";
  ASSERT_TRUE(waitUntil("the first backup", [&] {
    return one("SELECT COUNT(*) FROM events WHERE kind = 'state.backed_up'") == "1";
  }));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"corvane-20260304T050607Z.db", "decisions-20260304T050607Z.json"}));
  // The event's detail names the JSON file that was written.
  EXPECT_EQ(one("SELECT detail FROM events WHERE kind = 'state.backed_up'"),
            ordered_json({{"path", dir + "/decisions-20260304T050607Z.json"}}).dump());
  (void)e->Close();
  e.reset();

  // A backup folder that cannot be made: the task records why.
  fs::remove_all(dir);
  std::ofstream(dir) << "a file in the way";
  open(Config{.backupFirst = 1ms, .backupEvery = 1h, .backupClock = fixedNoon});
  ASSERT_TRUE(e->Start(bg));
  ASSERT_TRUE(waitUntil("the failure's event", [&] {
    return one("SELECT COUNT(*) FROM events WHERE kind = 'state.backup_failed'") == "1";
  }));
  // The failure's detail mentions the folder that could not be made.
  EXPECT_NE(one("SELECT detail FROM events WHERE kind = 'state.backup_failed'").find("backups"), std::string::npos);
}

TEST_F(Backups, AnExportImportedElsewhereRestoresEveryDecisionOnce) {
  decide();
  auto doc = e->ExportState(bg);
  ASSERT_TRUE(doc);
  const std::string want = decisions();
  // Through the document's text, as a client carries it.
  auto parsed = parseBackup(json::parse(ordered_json(*doc).dump()));
  ASSERT_TRUE(parsed) << parsed.error().message();
  (void)e->Close();
  e.reset();

  TempDir fresh;
  // A fresh folder holds none of the earlier decisions, so every one must come from the document.
  auto opened = Engine::Open(bg, Config{.DataDir = fresh.path(), .ExternalIPFS = true});
  ASSERT_TRUE(opened);
  e = std::move(*opened);
  auto r = e->ImportState(bg, *parsed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ordered_json(*r).dump(),
            R"({"sources_added":2,"sources_already_saved":0,"never_serve_restored":2,"failed":0,"shared_restored":2})");
  // Same identities, links, labels and times; hosting is not turned on by
  // an import, and what was hosted is a link until the person hosts it.
  EXPECT_EQ(decisions(), want);
  // Both restored shared items are plain links (provision 0, backing none), whatever the original
  // rows held.
  EXPECT_EQ(one("SELECT COUNT(*) FROM shared_items WHERE provision = 0 AND backing = 'none'"), "2");
  EXPECT_EQ(one("SELECT detail FROM events WHERE kind = 'state.imported'"),
            R"({"sources":2,"shared":2,"never_serve":2})");

  // A second import adds nothing.
  auto again = e->ImportState(bg, *parsed);
  ASSERT_TRUE(again) << again.error().message();
  // Sources already present count as already saved, and never-serve rows count as restored again.
  // Shared items add nothing.
  EXPECT_EQ(ordered_json(*again).dump(),
            R"({"sources_added":0,"sources_already_saved":2,"never_serve_restored":2,"failed":0,"shared_restored":0})");
  EXPECT_EQ(decisions(), want);
}

TEST_F(Backups, AMalformedDocumentChangesNothingAndNamesTheField) {
  decide();
  const std::string before = decisions();
  const std::string events = one("SELECT COUNT(*) FROM events");
  const std::string good = R"({"link":"https://127.0.0.1:9/new/m.json","description":"New"})";
  struct Case {
    std::string doc, error;
  };
  // Most cases put a valid source first, so an import that wrote part of the document would leave
  // it behind and change decisions().
  for (const auto& c : std::vector<Case>{
           {R"([])", "the state document must be a JSON object"},
           {R"({"version":"1"})", "version: must be an integer"},
           {R"({"sources":{}})", "sources: must be a list"},
           {R"({"sources":[)" + good + R"(,"x"]})", "sources[1]: must be an object"},
           {R"({"sources":[)" + good + R"(,{"description":"no link"}]})", "sources[1].link: must be a non-empty string"},
           {R"({"sources":[)" + good + R"(,{"link":7}]})", "sources[1].link: must be a string"},
           {R"({"sources":[)" + good + R"(,{"link":"not a link at all"}]})", "sources[1].link: "},
           {R"({"sources":[)" + good + R"(,{"link":"https://127.0.0.1:9/x.json","added_at":"yesterday"}]})",
            "sources[1].added_at: must be an RFC 3339 time"},
           {R"({"sources":[)" + good + R"(],"shared":[{"link":"https://127.0.0.1:9/s","shared_from_here":"yes"}]})",
            "shared[0].shared_from_here: must be true or false"},
           {R"({"sources":[)" + good + R"(],"shared":[{"link":"nonsense"}]})", "shared[0].link: "},
           {R"({"sources":[)" + good + R"(],"never_serve":[{"cid":")" + kCIDa + R"("},{"cid":["x"]}]})",
            "never_serve[1].cid: must be a string"},
       }) {
    SCOPED_TRACE(c.doc);
    auto doc = parseBackup(json::parse(c.doc));
    // A parse failure is wrapped in the same Result type, so both kinds of failure are checked
    // alike. The link cases pass parseBackup, which accepts any non-empty string, and are refused
    // by ImportState; only the prefix of that message is fixed here.
    Result<ImportResult> r = doc ? e->ImportState(bg, *doc) : Result<ImportResult>(fail(doc.error()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrInvalidInput)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(decisions(), before);
    // A refused import writes no event either.
    EXPECT_EQ(one("SELECT COUNT(*) FROM events"), events);
  }
}

TEST_F(Backups, AnImportThatFailsPartWayLeavesNothingBehind) {
  // The database refuses one never-serve row, after the sources and shared
  // items of the document were written.
  exec("CREATE TRIGGER refuse_one BEFORE INSERT ON never_serve WHEN NEW.cid = '" + kCIDb +
       "' BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;");
  const std::string before = decisions();
  auto doc = parseBackup(json::parse(
      R"({"sources":[{"link":"https://127.0.0.1:9/a/m.json"},{"link":"ipfs://)" + kCIDa + R"("}],)"
      R"("shared":[{"link":"https://127.0.0.1:9/a/m.json","label":"A"}],)"
      R"("never_serve":[{"cid":")" + kCIDa + R"(","label":"ok"},{"cid":")" + kCIDb + R"(","label":"refused"}]})"));
  ASSERT_TRUE(doc) << doc.error().message();
  auto r = e->ImportState(bg, *doc);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused for the test"), std::string::npos) << r.error().message();
  EXPECT_EQ(decisions(), before);
  // Neither the root entries of the two attached sources nor any event survives the failed import.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entries"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM events"), "0");
}

}  // namespace
}  // namespace corvane::engine
