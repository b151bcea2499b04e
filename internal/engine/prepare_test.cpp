// Preparation against real origins: nginx serving manifest files, and a
// scripted origin for failures.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
// One context shared by every test; AStopIsNotAnAttempt derives a cancellable one from it for the
// runs it stops.
auto bg = Context::background();

// A fixture with an nginx origin serving the www directory and an engine keeping its data in the
// data directory. Members are built in declaration order and destroyed in reverse, so the engine
// goes first, then the origin, then the two directories.
struct Prep {
  TempDir data;
  TempDir www;
  std::unique_ptr<NginxOrigin> origin;
  std::unique_ptr<Engine> e;

  Prep() {
    auto o = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
    if (!o) ADD_FAILURE() << o.error().message();
    origin = std::move(*o);
    auto opened = Engine::Open(bg, {.DataDir = data.path()});
    if (!opened) ADD_FAILURE() << opened.error().message();
    e = std::move(*opened);
  }

  void write(const std::string& path, const std::string& body) {
    // Creates the parent directories so nested manifests such as c/disks/index.json can be served.
    // A later write to the same path replaces the body, which the relisting tests rely on.
    fs::create_directories(fs::path(www / path).parent_path());
    std::ofstream(www / path) << body;
  }

  // Runs units of work until there is none left.
  int drain() {
    // Counts only the units that did work. The unit that finds nothing is not counted, so a folder
    // with one page and no subfolders drains to 1.
    int units = 0;
    for (;;) {
      auto w = e->prepOne(bg);
      if (!w.did) return units;
      ++units;
      // Caps a listing that would never end: the test then sees 51 units and fails its count
      // instead of hanging.
      if (units > 50) return units;
    }
  }

  // Runs a query under the database lock and returns the first column of each row as text. It
  // binds at most one parameter.
  std::vector<std::string> texts(const std::string& sql, std::string_view arg = "") {
    auto c = e->db().lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    // Only binds when the SQL has a placeholder, so queries without one ignore arg.
    if (sql.find('?') != std::string::npos) st->bind(arg);
    std::vector<std::string> out;
    while (st && *st->step()) out.push_back(st->text(0));
    return out;
  }
};

// Walks a source whose root manifest has two pages and one subfolder. Relative links are resolved
// against the page that holds them. The work takes three units: page1, page2, then
// disks/index.json.
TEST(Preparation, PagedManifestWithFolders) {
  Prep p;
  p.write("c/page1.json", R"({"version": "7", "title": " Retro Shelf ", "next": "page2.json", "entries": [
      {"name": "a:b.bin", "type": "file", "url": "files/a.bin", "size": 0},
      {"name": "Disks", "type": "dir", "list": "disks/index.json"}]})");
  p.write("c/page2.json", R"({"version": "7", "entries": [
      {"name": "c.bin", "type": "file", "url": "/abs/c.bin", "sha256": "ab12"}]})");
  p.write("c/disks/index.json", R"({"version": "3", "entries": [
      {"name": "Disk 1.img", "type": "file", "url": "d1.img", "size": 1474560}]})");
  auto s = p.e->AttachSource(bg, p.origin->url("/c/page1.json"), "");
  ASSERT_TRUE(s) << s.error().message();

  auto first = p.e->prepOne(bg);
  EXPECT_TRUE(first.did);
  EXPECT_FALSE(first.err) << first.err->message();
  // The cursor is stored as an absolute URL: "page2.json", resolved against page1's URL, becomes
  // the origin's /c/page2.json.
  EXPECT_EQ(p.texts("SELECT state || '|' || cursor FROM prep_frontier WHERE entry_id = ?", s->RootID),
            std::vector<std::string>{"pending|" + p.origin->url("/c/page2.json")})
      << "a next page keeps the folder pending with its cursor";
  EXPECT_EQ(p.texts("SELECT name FROM entries WHERE parent_id = ? ORDER BY name", s->RootID),
            (std::vector<std::string>{"Disks", "a:b.bin"}))
      << "the first page is visible before the second is listed";
  // After one of three units, two folders are still to be listed, so coverage has not reached
  // complete.
  EXPECT_EQ(p.e->Source(bg, s->ID)->Coverage.State, "not_prepared");

  // Two more units remain: the root's second page and the Disks folder.
  EXPECT_EQ(p.drain(), 2);
  auto done = p.e->Source(bg, s->ID);
  EXPECT_EQ(done->State, "prepared");
  EXPECT_EQ(done->Coverage.State, "complete_for_scope");
  // DirsComplete counts the root and Disks. Entries counts the root's own row too: root, Disks,
  // a:b.bin, c.bin and Disk 1.img make 5. Of those, 3 are files.
  EXPECT_EQ(done->Coverage.DirsComplete, 2);
  EXPECT_EQ(done->Coverage.Entries, 5);
  EXPECT_EQ(done->Coverage.Files, 3);
  // The title " Retro Shelf " is stored trimmed.
  EXPECT_EQ(p.texts("SELECT title FROM sources WHERE id = ?", s->ID), std::vector<std::string>{"Retro Shelf"});
  // Each row is path|projected|kind|size|version|sha|norm. The ':' in a:b.bin is shown as '-'. A
  // file without sha256 gets version "listing:" plus its manifest's version (7 for the root, 3 for
  // disks), while c.bin's digest ab12 serves as its version. A missing size stays null, not 0.
  // norm_name lowercases and turns punctuation into spaces: "Disk 1.img" becomes "disk 1 img".
  EXPECT_EQ(p.texts("SELECT path || '|' || projected_name || '|' || kind || '|' || COALESCE(size, 'null') || '|' || "
                    "version_id || '|' || COALESCE(expected_sha256, 'null') || '|' || norm_name "
                    "FROM entries WHERE parent_id IS NOT NULL ORDER BY path"),
            (std::vector<std::string>{
                "Disks|Disks|dir|null|dir|null|disks",
                "Disks/Disk 1.img|Disk 1.img|file|1474560|listing:3|null|disk 1 img",
                "a:b.bin|a-b.bin|file|0|listing:7|null|a b bin",
                "c.bin|c.bin|file|null|ab12|ab12|c bin",
            }));
  // The root-relative URL /abs/c.bin is resolved against the origin and kept as JSON in the
  // locator.
  EXPECT_EQ(p.texts("SELECT locator FROM entries WHERE path = 'c.bin'"),
            std::vector<std::string>{R"({"url":")" + p.origin->url("/abs/c.bin") + R"("})"});
}

// The projected names of a folder's children, by name as listed.
std::map<std::string, std::string> shownNames(Engine& e, const std::string& dirID) {
  // Keyed by the name as listed, so the test's listed names must be distinct, which they are.
  std::map<std::string, std::string> out;
  auto kids = e.Children(bg, dirID);
  EXPECT_TRUE(kids);
  if (kids) {
    for (const auto& k : *kids) out[k.Name] = k.ProjectedName;
  }
  return out;
}

// The projected names must be valid file names, unique within the folder, and unchanged by a
// relisting or a restart. Names within a folder may still differ only in case: Games and games
// both keep their names.
TEST(Preparation, HostileNamesGetDistinctStableNames) {
  Prep p;
  p.write("m.json", R"({"version": "1", "title": "AC/DC Live", "next": "m2.json", "entries": [
      {"name": "a:b", "type": "file", "url": "1"},
      {"name": "a-b", "type": "file", "url": "2"},
      {"name": "Games", "type": "dir", "list": "g.json"},
      {"name": "games", "type": "dir", "list": "g.json"},
      {"name": "tab\there", "type": "file", "url": "3"},
      {"name": "bell\u0007", "type": "file", "url": "4"},
      {"name": " .. ", "type": "file", "url": "5"},
      {"name": "\n", "type": "file", "url": "6"}]})");
  p.write("m2.json", R"({"version": "1", "entries": [{"name": "a\\b", "type": "file", "url": "7"}]})");
  p.write("g.json", R"({"version": "1", "entries": []})");
  auto s = p.e->AttachSource(bg, p.origin->url("/m.json"), "");
  ASSERT_TRUE(s);
  p.drain();
  ASSERT_EQ(p.e->Source(bg, s->ID)->State, "prepared");
  // The numbers trace the clashes in listing order. "a:b" becomes "a-b". The listed "a-b" then
  // clashes and takes "a-b 2". The second page's "a\\b" takes "a-b 3". " .. " becomes "_", so "\n"
  // takes "_ 2". The tab becomes a space and the bell is dropped.
  const std::map<std::string, std::string> want{
      {"a:b", "a-b"},   {"a-b", "a-b 2"}, {"Games", "Games"}, {"games", "games"}, {"tab\there", "tab here"},
      {"bell\a", "bell"}, {" .. ", "_"},     {"\n", "_ 2"},     {"a\\b", "a-b 3"},
  };
  EXPECT_EQ(shownNames(*p.e, s->RootID), want);
  auto roots = p.e->RootChildren(bg);
  ASSERT_TRUE(roots);
  // The source folder is named from the title, with its '/' replaced by '-'.
  EXPECT_EQ(roots->at(0).ProjectedName, "AC-DC Live");

  // Every entry is reached under its shown name, and the name shown first
  // wins over a name as listed.
  for (const auto& [name, shown] : want) {
    auto r = p.e->ResolveProjectedPath(bg, std::vector<std::string>{"AC-DC Live", shown});
    ASSERT_TRUE(r) << shown;
    EXPECT_EQ(r->Entry.Name, name);
  }

  // Listed again, the folder keeps its names; so does a restarted engine.
  {
    // The braces release the connection before the engine's next calls, which lock the database
    // themselves.
    auto c = p.e->db().lock();
    // PrepareScope resets failed folders only, so the rows are marked as errors to force a
    // relisting.
    ASSERT_TRUE(c->exec("UPDATE prep_frontier SET state = 'error'"));
  }
  ASSERT_TRUE(p.e->PrepareScope(bg, s->RootID));
  p.drain();
  EXPECT_EQ(shownNames(*p.e, s->RootID), want);
  // Closes the engine and reopens it on the same data directory, so the names below come from
  // stored projections, not from memory.
  ASSERT_TRUE(p.e->Close());
  auto again = Engine::Open(bg, {.DataDir = p.data.path()});
  ASSERT_TRUE(again);
  EXPECT_EQ(shownNames(**again, s->RootID), want);
  EXPECT_EQ((*again)->RootChildren(bg)->at(0).ProjectedName, "AC-DC Live");
}

// After a relisting, an existing entry keeps its ID, size and version even though the manifest
// changed them; only a new name adds a row.
TEST(Preparation, RelistingAddsOnlyNewNames) {
  Prep p;
  p.write("m.json", R"({"version": "1", "entries": [{"name": "a", "type": "file", "url": "a", "size": 1}]})");
  auto s = p.e->AttachSource(bg, p.origin->url("/m.json"), "");
  ASSERT_TRUE(s);
  p.drain();
  auto before = p.texts("SELECT id || '|' || size || '|' || version_id FROM entries WHERE path = 'a'");

  p.write("m.json", R"({"version": "2", "entries": [{"name": "a", "type": "file", "url": "a", "size": 99},
                                                     {"name": "b", "type": "file", "url": "b"}]})");
  ASSERT_TRUE(p.e->PrepareScope(bg, s->RootID));
  // The root is complete, so asking again queues nothing.
  EXPECT_EQ(p.drain(), 0) << "a complete folder is not listed again by asking";

  {
    auto c = p.e->db().lock();
    ASSERT_TRUE(c->exec("UPDATE prep_frontier SET state = 'error' WHERE entry_id = ?", s->RootID));
  }
  ASSERT_TRUE(p.e->PrepareScope(bg, s->RootID));
  // One unit: the root has a single page and no subfolders.
  EXPECT_EQ(p.drain(), 1);
  EXPECT_EQ(p.texts("SELECT id || '|' || size || '|' || version_id FROM entries WHERE path = 'a'"), before)
      << "existing entries keep their IDs, sizes and versions";
  // The new entry takes the new manifest's version.
  EXPECT_EQ(p.texts("SELECT version_id FROM entries WHERE path = 'b'"), std::vector<std::string>{"listing:2"});
}

// A 503 is retried until the third attempt fails. A 404 or 403 gives up on the first.
TEST(Preparation, FailuresAndRetries) {
  struct Case {
    const char* name;
    int status;
    int units;             // units of work until the folder gives up
    std::string attempts;  // on the root's frontier row afterwards
  };
  const Case cases[] = {
      {"unavailable three times", 503, 3, "3"},
      {"not found", 404, 1, "1"},
      {"forbidden", 403, 1, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    auto origin = ScriptedOrigin::Start();
    ASSERT_TRUE(origin);
    (*origin)->set_handler([&](const RecordedRequest&) {
      ScriptedResponse r;
      r.status = c.status;
      return r;
    });
    auto e = Engine::Open(bg, {.DataDir = data.path()});
    ASSERT_TRUE(e);
    auto s = (*e)->AttachSource(bg, (*origin)->url("/m.json"), "Shelf");
    ASSERT_TRUE(s);
    int units = 0;
    std::optional<Error> last;
    // Runs units until none has work, keeping the last unit's error, which is the one that gave
    // up.
    for (auto w = (*e)->prepOne(bg); w.did; w = (*e)->prepOne(bg)) {
      ++units;
      last = w.err;
    }
    EXPECT_EQ(units, c.units);
    ASSERT_TRUE(last);
    // An rfind from position 0 that returns 0 is a prefix test on the message.
    EXPECT_EQ(last->message().rfind("list : ", 0), 0u) << last->message();
    auto c2 = (*e)->db().lock();
    auto st = c2->prepare("SELECT state || '|' || attempts || '|' || last_error FROM prep_frontier");
    ASSERT_TRUE(st && *st->step());
    // Eight characters cover "error|", one attempt digit and the separator, leaving the varying
    // last_error out of the comparison.
    EXPECT_EQ(st->text(0).substr(0, 8), "error|" + c.attempts + "|");
    st->step();
  }
}

// Ten subfolders, of which d4.json is never written. Its 404 gives up at once, so the source ends
// with 10 folders complete (the root and nine) and 1 in error. That makes the coverage
// source_errors and the state partial.
TEST(Preparation, CoverageDecidesSourceState) {
  Prep p;
  std::string entries;
  for (int i = 0; i < 10; ++i) {
    // Puts a comma before every object but the first.
    entries += (i ? "," : "") + std::string(R"({"name": "d)") + std::to_string(i) + R"(", "type": "dir", "list": "d)" +
               std::to_string(i) + R"(.json"})";
    if (i != 4) p.write("d" + std::to_string(i) + ".json", R"({"version": "1", "entries": []})");
  }
  p.write("root.json", R"({"version": "1", "entries": [)" + entries + "]}");
  auto s = p.e->AttachSource(bg, p.origin->url("/root.json"), "");
  ASSERT_TRUE(s);
  p.drain();
  auto broken = p.e->Source(bg, s->ID);
  EXPECT_EQ(broken->Coverage.DirsComplete, 10);
  EXPECT_EQ(broken->Coverage.DirsError, 1);
  EXPECT_EQ(broken->Coverage.State, "source_errors");
  EXPECT_EQ(broken->State, "partial");

  p.write("d4.json", R"({"version": "1", "entries": []})");
  // Asking for the root resets the failed d4 below it. Its listing then succeeds, and the source
  // becomes prepared.
  ASSERT_TRUE(p.e->PrepareScope(bg, s->RootID));
  p.drain();
  EXPECT_EQ(p.e->Source(bg, s->ID)->State, "prepared");
}

// The coverage is kept as rows change, not counted when asked: at every
// step of a preparation with pages, subfolders, a failure, a retry and a
// detach it equals a count of the rows themselves.
TEST(Preparation, KeptCoverageEqualsACountOfTheRows) {
  // Root page 2 links gone.json, which does not exist until later. This gives the failure, and the
  // retry after gone.json is written.
  Prep p;
  p.write("root.json", R"({"version": "1", "next": "root2.json", "entries": [
      {"name": "a.bin", "type": "file", "url": "a.bin"},
      {"name": "sub", "type": "dir", "list": "sub.json"}]})");
  p.write("root2.json", R"({"version": "1", "entries": [
      {"name": "b.bin", "type": "file", "url": "b.bin"},
      {"name": "gone", "type": "dir", "list": "gone.json"}]})");
  p.write("sub.json", R"({"version": "1", "entries": [
      {"name": "c.bin", "type": "file", "url": "c.bin"}, {"name": "deeper", "type": "dir", "list": "d.json"}]})");
  p.write("d.json", R"({"version": "1", "entries": []})");
  // A second source, attached first, checks that one source's kept counts never take in the
  // other's rows.
  auto other = p.e->AttachSource(bg, p.origin->url("/d.json"), "");
  auto s = p.e->AttachSource(bg, p.origin->url("/root.json"), "");
  ASSERT_TRUE(s && other);
  // Recounts from the rows. A folder being listed counts as pending, like one that waits.
  auto counted = [&](const std::string& src) {
    auto n = [&](const std::string& sql) { return std::stoll(p.texts(sql, src).at(0)); };
    Coverage c;
    c.DirsComplete = n("SELECT COUNT(*) FROM prep_frontier WHERE source_id = ? AND state = 'complete'");
    c.DirsPending = n("SELECT COUNT(*) FROM prep_frontier WHERE source_id = ? AND state IN ('pending', 'listing')");
    c.DirsError = n("SELECT COUNT(*) FROM prep_frontier WHERE source_id = ? AND state = 'error'");
    c.Entries = n("SELECT COUNT(*) FROM entries WHERE source_id = ?");
    c.Files = n("SELECT COUNT(*) FROM entries WHERE source_id = ? AND kind = 'file'");
    return c;
  };
  // Checks both sources after each step, labelled with the step for the failure message.
  auto same = [&](const std::string& step) {
    for (const auto& src : {s->ID, other->ID}) {
      auto kept = p.e->coverage(bg, src);
      ASSERT_TRUE(kept) << step;
      auto c = counted(src);
      EXPECT_EQ(kept->DirsComplete, c.DirsComplete) << step;
      EXPECT_EQ(kept->DirsPending, c.DirsPending) << step;
      EXPECT_EQ(kept->DirsError, c.DirsError) << step;
      EXPECT_EQ(kept->Entries, c.Entries) << step;
      EXPECT_EQ(kept->Files, c.Files) << step;
    }
  };
  same("attached");
  // Compares after every single unit, not only at the end.
  for (int step = 1; p.e->prepOne(bg).did; ++step) same("unit " + std::to_string(step));
  auto cov = p.e->coverage(bg, s->ID);
  // Seven entries: the root, a.bin, sub, b.bin, gone, c.bin and deeper. Three of them are files.
  EXPECT_EQ(cov->Entries, 7);
  EXPECT_EQ(cov->Files, 3);
  EXPECT_EQ(cov->DirsError, 1) << "gone.json is missing";
  EXPECT_EQ(cov->State, "source_errors");

  p.write("gone.json", R"({"version": "1", "entries": [{"name": "e.bin", "type": "file", "url": "e.bin"}]})");
  ASSERT_TRUE(p.e->PrepareScope(bg, s->RootID));
  // Resetting the failed folder moves it from error to pending; the kept counts must follow at
  // once.
  same("retry asked");
  p.drain();
  same("retried");
  EXPECT_EQ(p.e->Source(bg, s->ID)->State, "prepared");
  ASSERT_TRUE(p.e->Detach(bg, s->ID));
  same("detached");
  EXPECT_EQ(p.e->coverage(bg, s->ID)->State, "complete_for_scope");
  // 8: gone's listing added e.bin. Detach leaves the entries in place and the coverage complete.
  EXPECT_EQ(p.e->coverage(bg, s->ID)->Entries, 8) << "a detached source keeps its entries";
}

// The folder that has waited longest is listed next, whatever source it
// belongs to; folders queued by one page wait in the page's order.
TEST(Preparation, FrontierListsTheFolderWaitingLongestFirst) {
  // Source one lists z, a and m in that order, which is not alphabetical. Source two lists t.
  Prep p;
  p.write("one.json", R"({"version": "1", "entries": [
      {"name": "z", "type": "dir", "list": "z.json"}, {"name": "a", "type": "dir", "list": "a.json"},
      {"name": "m", "type": "dir", "list": "m.json"}]})");
  p.write("two.json", R"({"version": "1", "entries": [{"name": "t", "type": "dir", "list": "t.json"}]})");
  for (std::string f : {"z", "a", "m", "t"}) p.write(f + ".json", R"({"version": "1", "entries": []})");
  auto one = p.e->AttachSource(bg, p.origin->url("/one.json"), "");
  auto two = p.e->AttachSource(bg, p.origin->url("/two.json"), "");
  ASSERT_TRUE(one && two);
  std::vector<std::string> order;
  std::set<std::string> done;
  // After each unit, any newly completed folder is appended in completion order. A root's empty
  // path is recorded as "root". The loop stops after ten units.
  for (int i = 0; i < 10 && p.e->prepOne(bg).did; ++i) {
    for (const auto& row : p.texts("SELECT f.entry_id || '|' || e.path FROM prep_frontier f "
                                   "JOIN entries e ON e.id = f.entry_id WHERE f.state = 'complete'")) {
      auto path = row.substr(row.find('|') + 1);
      if (done.insert(row).second) order.push_back(path.empty() ? "root" : path);
    }
  }
  // Both roots come first, in attach order. Then one's folders in listing order, not by name, then
  // two's.
  EXPECT_EQ(order, (std::vector<std::string>{"root", "root", "z", "a", "m", "t"}))
      << "root of one, root of two, then one's folders in listing order, then two's";
}

// The origin always answers 503. A folder in error is inserted below the root, so one source has a
// pending root and a failed child at the same time.
TEST(Preparation, PendingRootWithErrorsIsStillPreparing) {
  TempDir data;
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  (*origin)->set_handler([](const RecordedRequest&) {
    ScriptedResponse r;
    r.status = 503;
    return r;
  });
  auto e = Engine::Open(bg, {.DataDir = data.path()});
  ASSERT_TRUE(e);
  auto s = (*e)->AttachSource(bg, (*origin)->url("/root.json"), "");
  ASSERT_TRUE(s);
  {
    auto c = (*e)->db().lock();
    // Copies the source and snapshot from the root's row, making x a child of the root, and
    // inserts its frontier row already in error.
    ASSERT_TRUE(c->execScript(
        "INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, locator, "
        "version_id, norm_name) SELECT 'ent-x', source_id, snapshot_id, id, 'x', 'x', 'x', 'dir', 'l', 'dir', 'x' "
        "FROM entries WHERE parent_id IS NULL;"
        "INSERT INTO prep_frontier SELECT 'ent-x', source_id, 'error', NULL, 1, 'boom', 't' FROM entries "
        "WHERE id = 'ent-x';"));
  }
  // A transient failure of the root keeps it pending and refreshes the
  // source's state, with one folder below in error.
  auto w = (*e)->prepOne(bg);
  // The 503 fails the first attempt only, so the root stays pending instead of giving up.
  ASSERT_TRUE(w.err);
  auto cov = (*e)->coverage(bg, s->ID);
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->DirsError, 1);
  EXPECT_EQ(cov->DirsPending, 1);
  // With the root still pending, the coverage is not_prepared and the source is preparing. It is
  // not partial, although one folder has failed.
  EXPECT_EQ(cov->State, "not_prepared");
  EXPECT_EQ((*e)->Source(bg, s->ID)->State, "preparing");
}

// Five failed folders are inserted by hand under the root, each with three attempts, and a rescan
// is asked for a_b.
TEST(Preparation, PrepareScopeResetsOnlyFailedFoldersBelow) {
  Prep p;
  auto s = p.e->AttachSource(bg, p.origin->url("/root.json"), "");
  ASSERT_TRUE(s);
  {
    auto c = p.e->db().lock();
    for (std::string path : {"a_b", "a_b/inner", "axb", "axb/inner", "A_B/upper"}) {
      auto id = "ent-" + path;
      ASSERT_TRUE(c->exec("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, "
                          "locator, version_id, norm_name) SELECT ?, source_id, snapshot_id, id, ?, ?, ?, 'dir', 'l', "
                          "'dir', 'n' FROM entries WHERE parent_id IS NULL",
                          id, path, path, path));
      // The values are the entry, the source, the state 'error', no cursor, 3 attempts and an
      // error text.
      ASSERT_TRUE(c->exec("INSERT INTO prep_frontier VALUES (?, ?, 'error', NULL, 3, 'boom', 't')", id, s->ID));
    }
  }
  ASSERT_TRUE(p.e->PrepareScope(bg, "ent-a_b"));
  // a_b, a_b/inner and A_B/upper are reset to pending with 0 attempts. axb and axb/inner keep
  // their errors: '_' is not a wildcard, and letters match without regard to case.
  EXPECT_EQ(p.texts("SELECT entry_id || ':' || state || ':' || attempts FROM prep_frontier WHERE entry_id != ? "
                    "ORDER BY entry_id",
                    s->RootID),
            (std::vector<std::string>{"ent-A_B/upper:pending:0", "ent-a_b:pending:0", "ent-a_b/inner:pending:0",
                                      "ent-axb:error:3", "ent-axb/inner:error:3"}))
      << "'_' matches itself only; letters match without regard to case";
  EXPECT_TRUE(is(p.e->PrepareScope(bg, "ent-nope").error(), ErrNotFound));
  // The root's row is not in error, and asking for it is still accepted.
  EXPECT_TRUE(p.e->PrepareScope(bg, s->RootID)) << "a folder being listed or done is accepted";
}

// sub.json lists root.json, the locator of a folder above it, and sub.json, its own. Neither is
// followed. Both are recorded as errors, so only two units run and the source ends partial.
TEST(Preparation, FolderListingAnAncestorIsNotFollowed) {
  Prep p;
  p.write("root.json", R"({"version": "1", "entries": [{"name": "again", "type": "dir", "list": "sub.json"}]})");
  p.write("sub.json", R"({"version": "1", "entries": [{"name": "up", "type": "dir", "list": "root.json"},
                                                       {"name": "self", "type": "dir", "list": "sub.json"},
                                                       {"name": "f", "type": "file", "url": "f"}]})");
  auto s = p.e->AttachSource(bg, p.origin->url("/root.json"), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(p.drain(), 2) << "the root and its one real folder";
  EXPECT_EQ(p.texts("SELECT e.path || '|' || f.state || '|' || COALESCE(f.last_error, '') FROM prep_frontier f "
                    "JOIN entries e ON e.id = f.entry_id WHERE e.path != '' ORDER BY e.path"),
            (std::vector<std::string>{"again|complete|", "again/self|error|the folder lists one of the folders above it",
                                      "again/up|error|the folder lists one of the folders above it"}));
  EXPECT_EQ(p.e->Source(bg, s->ID)->State, "partial");
}

// The pages form a loop: page1, page2, page3, then back to page2. The third unit finds the next
// page already listed and fails the folder, keeping the entries it had listed.
TEST(Preparation, PagesThatLeadBackEndTheListing) {
  Prep p;
  // page 2 -> page 3 -> page 2: longer than the one step the driver sees.
  p.write("c/page1.json",
          R"({"version": "1", "next": "page2.json", "entries": [{"name": "a", "type": "file", "url": "a"}]})");
  p.write("c/page2.json",
          R"({"version": "1", "next": "page3.json", "entries": [{"name": "b", "type": "file", "url": "b"}]})");
  p.write("c/page3.json",
          R"({"version": "1", "next": "page2.json", "entries": [{"name": "c", "type": "file", "url": "c"}]})");
  auto s = p.e->AttachSource(bg, p.origin->url("/c/page1.json"), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(p.drain(), 3);
  EXPECT_EQ(p.texts("SELECT state || '|' || last_error FROM prep_frontier WHERE entry_id = ?", s->RootID),
            std::vector<std::string>{"error|next page \"" + p.origin->url("/c/page2.json") + "\" was listed before"});
  EXPECT_EQ(p.texts("SELECT name FROM entries WHERE parent_id = ? ORDER BY name", s->RootID),
            (std::vector<std::string>{"a", "b", "c"}))
      << "what the pages listed stays";
  EXPECT_EQ(p.e->Source(bg, s->ID)->State, "partial");

  // Asked again, the folder is listed again from its first page.
  p.write("c/page3.json", R"({"version": "1", "entries": [{"name": "c", "type": "file", "url": "c"}]})");
  ASSERT_TRUE(p.e->PrepareScope(bg, s->RootID));
  // Three units again: the listing restarts from page1 rather than from the stored cursor. Page3,
  // now without a next link, ends it.
  EXPECT_EQ(p.drain(), 3);
  EXPECT_EQ(p.e->Source(bg, s->ID)->State, "prepared");
}

// The source is detached from inside the origin's handler, while prepOne waits for the response.
TEST(Preparation, DetachDuringAListingStopsTheSource) {
  TempDir data;
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  auto e = Engine::Open(bg, {.DataDir = data.path()});
  ASSERT_TRUE(e);
  auto s = (*e)->AttachSource(bg, (*origin)->url("/m.json"), "");
  ASSERT_TRUE(s);
  // The source is detached while its root page is on the way.
  (*origin)->set_handler([&](const RecordedRequest&) {
    // Detach runs on the origin's thread during prepOne's network call. It must not wait for
    // anything that prepOne holds across that call.
    EXPECT_TRUE((*e)->Detach(bg, s->ID));
    ScriptedResponse r;
    r.body = R"({"version": "1", "next": "m2.json", "entries": [{"name": "d", "type": "dir", "list": "d.json"},
                                                                 {"name": "f", "type": "file", "url": "f"}]})";
    return r;
  });
  auto w = (*e)->prepOne(bg);
  EXPECT_TRUE(w.did);
  // The page that arrives after the detach queues nothing. Its subfolder d and its next page
  // m2.json are both dropped.
  EXPECT_FALSE((*e)->prepOne(bg).did) << "no folder of the source is queued again";
  auto c = (*e)->db().lock();
  EXPECT_EQ(*c->texts("SELECT COUNT(*) FROM prep_frontier"), std::vector<std::string>{"0"});
  EXPECT_EQ(*c->texts("SELECT COUNT(*) FROM entries WHERE parent_id IS NOT NULL"), std::vector<std::string>{"0"})
      << "the page that came too late is dropped";
  // Only the root page was requested; no listing was started for next or d.
  EXPECT_EQ((*origin)->requests().size(), 1u);
}

// The run is cancelled during the request, three times over. Had each stop counted, the third
// would have made the folder give up, as three 503s do.
TEST(Preparation, AStopIsNotAnAttempt) {
  TempDir data;
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  auto e = Engine::Open(bg, {.DataDir = data.path()});
  ASSERT_TRUE(e);
  auto s = (*e)->AttachSource(bg, (*origin)->url("/m.json"), "");
  ASSERT_TRUE(s);
  // The engine stops while the listing is on the way, three times over.
  for (int stop = 0; stop < 3; ++stop) {
    // A fresh cancellable context each round, since a cancelled one stays cancelled.
    auto run = withCancel(bg);
    (*origin)->set_handler([&](const RecordedRequest&) {
      run.cancel();
      ScriptedResponse r;
      r.status = 503;
      return r;
    });
    // A stopped unit still reports that it did work, yet the row keeps 0 attempts and no error.
    EXPECT_TRUE((*e)->prepOne(run.ctx).did);
    auto c = (*e)->db().lock();
    EXPECT_EQ(*c->texts("SELECT state || '|' || attempts || '|' || COALESCE(last_error, 'none') FROM prep_frontier"),
              std::vector<std::string>{"pending|0|none"});
  }
  (*origin)->set_handler([](const RecordedRequest&) {
    ScriptedResponse r;
    r.body = R"({"version": "1", "entries": []})";
    return r;
  });
  // A good answer after the stops prepares the source normally.
  EXPECT_FALSE((*e)->prepOne(bg).err);
  EXPECT_EQ((*e)->Source(bg, s->ID)->State, "prepared");
}

TEST(Preparation, BackgroundTasksPrepareAttachedSources) {
  Prep p;
  p.write("m.json", R"({"version": "1", "entries": [{"name": "a", "type": "file", "url": "a"}]})");
  // Start runs the preparation tasks. The source is attached afterwards, so the tasks have to pick
  // up work that arrived while they were already running.
  ASSERT_TRUE(p.e->Start(bg));
  auto s = p.e->AttachSource(bg, p.origin->url("/m.json"), "");
  ASSERT_TRUE(s);
  // Polls until the background tasks finish, because no unit is driven by hand here.
  EXPECT_TRUE(waitUntil("the source prepared", [&] { return p.e->Source(bg, s->ID)->State == "prepared"; }));
  EXPECT_EQ(p.e->Source(bg, s->ID)->State, "prepared");
  // Close must also stop the running tasks cleanly.
  EXPECT_TRUE(p.e->Close());
}

}  // namespace
}  // namespace corvane::engine
