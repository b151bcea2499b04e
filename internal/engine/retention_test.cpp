// Keep rules, eviction, the storage ledger and retained files on a real
// database and real files, with an nginx origin for the catalogue.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/acquire_json.h"
#include "engine/engine.h"
#include "engine/retention_json.h"
#include "engine/shelf_test.h"
#include "tests/support/files.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
// One background context is shared by every engine call in these tests, and none of them cancels
// it.
auto bg = Context::background();

// Every path below folder, relative to it, sorted.
std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors from opening or advancing end the walk instead of throwing, so a missing folder gives
  // an empty list.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths are made relative to folder, e.g. folder/out/abs gives "out/abs", so expected lists do
    // not depend on where the temporary folder lives.
    out.push_back(it->path().lexically_relative(folder).string());
  }
  // Sorting removes the dependence on directory iteration order, which the file system does not
  // fix.
  std::sort(out.begin(), out.end());
  return out;
}

// A manifest collection on nginx: the named files at the top, a folder
// "games" with two files and an empty folder "empty".
struct Origin {
  TempDir root;
  std::unique_ptr<NginxOrigin> nginx;
  Origin() {
    writeFile(root / "m.json", R"({"version":"1","entries":[
        {"name":"a.bin","type":"file","url":"a.bin","size":100},
        {"name":"b.bin","type":"file","url":"b.bin","size":200},
        {"name":"c.bin","type":"file","url":"c.bin","size":300},
        {"name":"games","type":"dir","list":"games.json"},
        {"name":"empty","type":"dir","list":"empty.json"}]})");
    writeFile(root / "games.json", R"({"version":"1","entries":[
        {"name":"x.rom","type":"file","url":"x.rom","size":10},
        {"name":"y.rom","type":"file","url":"y.rom","size":20}]})");
    writeFile(root / "empty.json", R"({"version":"1","entries":[]})");
    auto n = NginxOrigin::Start({.root = root.path(), .server_extra = ""});
    // A failed start is only recorded here, and nginx is set only when the start succeeded.
    EXPECT_TRUE(n) << n.error().message();
    if (n) nginx = std::move(*n);
  }
};

// Labels each item as path:reason, e.g. "b.bin:eligible", so a whole list compares as one vector
// in order.
std::vector<std::string> ids(const std::vector<EvictionItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.OriginalPath + ":" + i.Reason);
  return out;
}

// ---- Keep rules

TEST(Keep, EntriesMakeOneGoalWithARulePerFile) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  // Only a.bin is complete locally, which is why the plan counts exactly one file already complete
  // but not kept.
  s.makeResident(s.id("a.bin"), std::string(100, 'a'));

  const std::vector<std::string> both{s.id("a.bin"), s.id("b.bin")};
  // Two files in one call make a single goal whose summary counts both.
  auto g = s.e->KeepEntries(bg, "manual", both, "app-keep-local");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->Intent, "keep_local");
  EXPECT_EQ(g->Summary.Total, 2);
  auto plan = s.e->GetPlan(bg, g->PlanID);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Changes.AlreadyCompleteNotKept, 1);
  EXPECT_EQ(plan->Changes.NewKeepObligations, 2);
  EXPECT_EQ(plan->ApprovalRef, "app-keep-local");
  // The goal's idempotency key is built from its plan's id as "keep-" followed by that id.
  EXPECT_EQ(s.texts("SELECT idempotency_key FROM goals"), std::vector<std::string>{"keep-" + plan->ID});
  // Each of the two files gets its own active rule, both carrying the origin passed in and the one
  // goal's id.
  EXPECT_EQ(s.texts("SELECT origin || '/' || goal_id FROM keep_rules WHERE active = 1"),
            std::vector<std::string>({"manual/" + g->ID, "manual/" + g->ID}));
  auto a = s.e->Entry(bg, s.id("a.bin"));
  ASSERT_EQ(a->KeepReasons.size(), 1u);
  EXPECT_EQ(a->KeepReasons[0].GoalID, g->ID);

  // The same file again: a second selection, goal and rule.
  auto again = s.e->KeepEntries(bg, "assistant", std::vector<std::string>{s.id("a.bin")}, "app-keep-local");
  ASSERT_TRUE(again);
  // Keeping the same file again is not merged: a new goal appears and a.bin now has two keep
  // reasons.
  EXPECT_NE(again->ID, g->ID);
  EXPECT_EQ(s.e->Entry(bg, s.id("a.bin"))->KeepReasons.size(), 2u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM selections"), "2");
  // The second rule carries the origin of the second call, "assistant".
  EXPECT_EQ(s.count("SELECT origin FROM keep_rules WHERE goal_id = '" + again->ID + "'"), "assistant");
}

TEST(Keep, RejectedEntriesFailAndLeaveTheSelection) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  // One real file, an id that names nothing and a folder's id; the last two are rejected.
  const std::vector<std::string> mixed{s.id("a.bin"), "ent-000000000000000000000000", s.id("games")};
  auto g = s.e->KeepEntries(bg, "manual", mixed, "app-keep-local");
  ASSERT_FALSE(g);
  // The rejected ids are listed in the order given, joined by ", ".
  EXPECT_EQ(g.error().message(), "unknown or non-file entries: ent-000000000000000000000000, " + s.id("games"));
  // The selection and its accepted member are written before the rejection fails the call, but no
  // plan is made.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM selection_members"), "1") << "the accepted member stays";
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM plans"), "0");

  // An empty list fails before any goal is written.
  auto none = s.e->KeepEntries(bg, "manual", std::vector<std::string>{}, "app-keep-local");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no entries to keep");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM goals"), "0");
}

TEST(Keep, FolderKeepsItsFilesWithOriginApp) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  // KeepFolder takes no origin, and both the rules and the selection it creates carry "app".
  auto g = s.e->KeepFolder(bg, s.id("games"));
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->Members.size(), 2u);
  // Members hold paths from the catalogue's root, so the folder's name leads each one.
  EXPECT_EQ(g->Members[0].Path, "games/x.rom");
  EXPECT_EQ(s.texts("SELECT DISTINCT origin FROM keep_rules"), std::vector<std::string>{"app"});
  EXPECT_EQ(s.texts("SELECT DISTINCT origin FROM selections"), std::vector<std::string>{"app"});

  auto empty = s.e->KeepFolder(bg, s.id("empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "this folder has no files to keep yet");
  // An empty folder is reported as a conflict, not as a missing entry.
  EXPECT_TRUE(is(empty.error(), ErrConflict)) << "nothing to keep yet is no fault of the engine";
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM selections"), "1") << "an empty folder creates nothing";
  // A file's id and an unknown id are both not found.
  EXPECT_TRUE(is(s.e->KeepFolder(bg, s.id("a.bin")).error(), ErrNotFound)) << "a file is not a folder";
  EXPECT_TRUE(is(s.e->KeepFolder(bg, "ent-000000000000000000000000").error(), ErrNotFound));
}

TEST(Keep, FolderKeepsExactlyItsOwnFiles) {
  TempDir root;
  writeFile(root / "m.json", R"({"version":"1","entries":[
      {"name":"Games","type":"dir","list":"upper.json"},
      {"name":"games","type":"dir","list":"lower.json"},
      {"name":"Games_x","type":"dir","list":"lower.json"}]})");
  // lower.json serves both "games" and "Games_x", so matching by case-blind name or by prefix
  // would pull in l.rom; the test expects only Games/U.rom.
  writeFile(root / "upper.json", R"({"version":"1","entries":[{"name":"U.rom","type":"file","url":"u","size":1}]})");
  writeFile(root / "lower.json", R"({"version":"1","entries":[{"name":"l.rom","type":"file","url":"l","size":1}]})");
  auto n = NginxOrigin::Start({.root = root.path(), .server_extra = ""});
  ASSERT_TRUE(n) << n.error().message();
  Shelf s((*n)->url("/m.json"));
  auto g = s.e->KeepFolder(bg, s.id("Games"));
  ASSERT_TRUE(g) << g.error().message();
  std::vector<std::string> kept;
  for (const auto& m : g->Members) kept.push_back(m.Path);
  EXPECT_EQ(kept, std::vector<std::string>{"Games/U.rom"});
}

TEST(Keep, RemovingARuleLeavesTheOthers) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  const std::vector<std::string> a{s.id("a.bin")};
  ASSERT_TRUE(s.e->KeepEntries(bg, "manual", a, "app-keep-local"));
  // The same file kept twice gives two separate rules.
  ASSERT_TRUE(s.e->KeepEntries(bg, "manual", a, "app-keep-local"));
  // Ordering by rowid here gives creation order, so rules[0] is the first rule made.
  auto rules = s.texts("SELECT id FROM keep_rules ORDER BY rowid");
  ASSERT_EQ(rules.size(), 2u);

  // Removing a rule returns the rules still active for that entry, here only the second.
  auto left = s.e->RemoveKeepRule(bg, rules[0]);
  ASSERT_TRUE(left) << left.error().message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].RuleID, rules[1]);
  // A rule already switched off counts as not found.
  EXPECT_TRUE(is(s.e->RemoveKeepRule(bg, rules[0]).error(), ErrNotFound)) << "a second removal";
  EXPECT_TRUE(is(s.e->RemoveKeepRule(bg, "keep-000000000000000000000000").error(), ErrNotFound));
  auto last = s.e->RemoveKeepRule(bg, rules[1]);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM keep_rules"), "2") << "rules are switched off, never deleted";
  // Each removal logs a keep.removed event whose subject is the rule id and whose detail names the
  // entry.
  EXPECT_EQ(s.texts("SELECT subject || ' ' || detail FROM events WHERE kind = 'keep.removed' ORDER BY rowid"),
            std::vector<std::string>({rules[0] + R"( {"entry_id":")" + a[0] + R"("})",
                                      rules[1] + R"( {"entry_id":")" + a[0] + R"("})"}));
}

// ---- Eviction and the ledger

TEST(Eviction, KeptFilesSurviveAndTheLedgerMatchesTheDisk) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  {
    // With nothing local the plan still writes both lists as [] and the reclaim as the string "0".
    ordered_json j = *s.e->PlanEviction(bg);
    EXPECT_EQ(j.dump(), R"({"eligible":[],"protected":[],"reclaim_bytes":"0"})");
  }
  // Three complete files of 100, 200 and 300 bytes; makeResident hands back the local path used
  // below.
  const auto a = s.makeResident(s.id("a.bin"), std::string(100, 'a'));
  const auto b = s.makeResident(s.id("b.bin"), std::string(200, 'b'));
  const auto c = s.makeResident(s.id("c.bin"), std::string(300, 'c'));
  ASSERT_TRUE(s.e->KeepEntries(bg, "manual", std::vector<std::string>{s.id("a.bin")}, "app-keep-local"));
  // These files give the ledger bytes in ranges and staging, outside the object store.
  writeFile(s.data / ("cache/ranges/" + std::string(64, 'f')), std::string(4096, 'r'));
  writeFile(s.data / "cache/staging/partial", std::string(50, 's'));

  auto before = s.e->Storage(bg);
  ASSERT_TRUE(before);
  // Objects count all three copies, 100+200+300 = 600, while kept counts only a.bin's 100.
  EXPECT_EQ(before->ObjectsBytes, 600);
  EXPECT_EQ(before->KeptBytes, 100);
  EXPECT_EQ(before->RangesBytes, 4096);
  EXPECT_EQ(before->StagingBytes, 50);
  EXPECT_GT(before->FreeBytes, 0);

  auto plan = s.e->PlanEviction(bg);
  ASSERT_TRUE(plan);
  EXPECT_EQ(ids(plan->Eligible), std::vector<std::string>({"b.bin:eligible", "c.bin:eligible"}));
  EXPECT_EQ(ids(plan->Protected), std::vector<std::string>{"a.bin:kept"});
  // Only b.bin and c.bin may go, so 200+300 = 500 bytes can be reclaimed.
  EXPECT_EQ(plan->ReclaimBytes, 500);
  // Converting the kept item shows its reasons with their origin, and its size as the string
  // "100".
  ordered_json kept = plan->Protected[0];
  EXPECT_EQ(kept["retention_reasons"][0]["origin"], "manual");
  EXPECT_EQ(kept["bytes_local"], "100");
  ordered_json eligible = plan->Eligible[0];
  EXPECT_FALSE(eligible.contains("retention_reasons"));

  // FreeUpSpace deletes what the plan lists as eligible and reports that same plan.
  auto freed = s.e->FreeUpSpace(bg);
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(ids(freed->Eligible), std::vector<std::string>({"b.bin:eligible", "c.bin:eligible"}));
  EXPECT_EQ(freed->ReclaimBytes, 500);
  EXPECT_EQ(readFile(a), std::string(100, 'a')) << "the kept file survives";
  EXPECT_FALSE(fs::exists(b));
  // Two levels of folders above b's file are removed once emptied, yet the objects folder itself
  // stays.
  EXPECT_FALSE(fs::exists(fs::path(b).parent_path().parent_path())) << "its emptied folders go too";
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::exists(s.objects()));
  EXPECT_FALSE(s.e->Entry(bg, s.id("b.bin"))->Residency.Complete);
  EXPECT_TRUE(s.e->Entry(bg, s.id("a.bin"))->Residency.Complete);
  // One residency.evicted event per freed file, each with its size as a string, in eviction order.
  EXPECT_EQ(s.texts("SELECT detail FROM events WHERE kind = 'residency.evicted' ORDER BY rowid"),
            std::vector<std::string>({R"({"bytes":"200"})", R"({"bytes":"300"})"}));

  auto after = s.e->Storage(bg);
  ASSERT_TRUE(after);
  // After freeing space the ranges folder counts 0 bytes, while kept and objects both drop to
  // a.bin's 100.
  EXPECT_EQ(after->RangesBytes, 0);
  EXPECT_EQ(after->ObjectsBytes, 100);
  EXPECT_EQ(after->KeptBytes, 100);
  EXPECT_EQ(after->StagingBytes, 50) << "staging belongs to transfers";
  ordered_json j = *after;
  // free_bytes changes with the disk, so it is dropped before comparing the exact dump.
  j.erase("free_bytes");
  EXPECT_EQ(j.dump(), R"({"ranges_bytes":"0","objects_bytes":"100","staging_bytes":"50","kept_bytes":"100"})");
}

// Residency rows whose local path points outside the object store lose the
// row but never the file.
TEST(Eviction, OnlyFilesInsideTheObjectStoreAreDeleted) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  TempDir outside;
  writeFile(outside / "keep-me", "precious");
  const auto linkDir = s.objects() + "/linked";
  std::string climb;  // up to the root, whatever the depth
  // Twenty steps reach the root for store paths up to twenty levels deep; further "/.." at the
  // root stays at the root, and the absolute outside path is then appended.
  for (int i = 0; i < 20; ++i) climb += "/..";
  // objects/linked is a link to the outside folder, so a path through it reads as inside the store
  // yet lands outside.
  fs::create_directory_symlink(outside.path(), linkDir);

  // Three ways to point outside the store: an absolute outside path, a path that climbs out with
  // "..", and a path through the link.
  struct Case {
    std::string file, localPath;
  } cases[] = {
      {"a.bin", outside / "keep-me"},
      {"b.bin", s.objects() + climb + (outside / "keep-me")},
      {"c.bin", linkDir + "/keep-me"},
  };
  for (const auto& c : cases) {
    auto v = s.e->Entry(bg, s.id(c.file));
    // Each entry gets a residency row pointing at its case's path, all three naming the same
    // outside file.
    s.residency(v->ID, v->VersionID, 8, c.localPath);
  }
  auto freed = s.e->FreeUpSpace(bg);
  ASSERT_TRUE(freed);
  // All three count as eligible and lose their rows, while the outside file keeps its contents.
  EXPECT_EQ(freed->Eligible.size(), 3u);
  EXPECT_EQ(readFile(outside / "keep-me"), "precious");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM residency"), "0");
}

// A copy of a version the catalogue has moved past goes with its own file
// and row; it is kept by a rule naming its version or, as the entry's other
// copies are, by a rule for the current one.
TEST(Eviction, CopiesOfReplacedVersionsGoWithTheirOwnRows) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  const auto a = s.id("a.bin"), b = s.id("b.bin"), c = s.id("c.bin");
  // oldCopy writes a second file for an entry under objects/<id>/old and records it with version
  // "v-old".
  auto oldCopy = [&](const std::string& id, const std::string& name) {
    const std::string path = s.objects() + "/" + id + "/old/" + name;
    writeFile(path, "old " + name);
    s.residency(id, "v-old", 8, path);
    return path;
  };
  const auto aNew = s.makeResident(a, "new a"), aOld = oldCopy(a, "a.bin");
  const auto bOld = oldCopy(b, "b.bin");
  const auto cNew = s.makeResident(c, "new c"), cOld = oldCopy(c, "c.bin");
  {
    auto conn = s.e->db().lock();
    // A rule written straight into the table names version v-old, so it protects only b's old
    // copy.
    ASSERT_TRUE(conn->exec("INSERT INTO keep_rules(id, entry_id, version_id, device_id, origin, goal_id, active, "
                           "created_at) VALUES ('keep-old', ?, 'v-old', 'device-local', 'manual', NULL, 1, ?)",
                           b, now()));
  }
  // c is kept the usual way; both its current and its old copy are expected to stay.
  ASSERT_TRUE(s.e->KeepEntries(bg, "manual", std::vector<std::string>{c}, "app-keep-local"));

  auto freed = s.e->FreeUpSpace(bg);
  ASSERT_TRUE(freed);
  // a has two copies, the current and the old one, and each is evicted as its own item.
  EXPECT_EQ(ids(freed->Eligible), std::vector<std::string>({"a.bin:eligible", "a.bin:eligible"}));
  EXPECT_EQ(ids(freed->Protected), std::vector<std::string>({"b.bin:kept", "c.bin:kept", "c.bin:kept"}));
  EXPECT_FALSE(fs::exists(aNew));
  EXPECT_FALSE(fs::exists(aOld));
  for (const auto& kept : {bOld, cNew, cOld}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM residency WHERE entry_id = '" + a + "'"), "0");
  // b's old copy and c's two copies are left: three rows.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM residency"), "3");
}

TEST(Eviction, AFileBeingWrittenIsNeverEvicted) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  (*origin)->set_handler([](const RecordedRequest& r) {
    ScriptedResponse resp;
    if (r.target == "/m.json") {
      resp.body = R"({"version":"1","entries":[{"name":"f","type":"file","url":"f","size":40000}]})";
      return resp;
    }
    resp.body = std::string(40000, 'z');
    resp.stall_after = 500;  // the transfer stays in flight
    return resp;
  });
  Shelf s((*origin)->url("/m.json"));
  // Only this test starts the engine, so that the submitted goal begins its transfer.
  ASSERT_TRUE(s.e->Start(bg));
  const auto f = s.id("f");
  std::vector<MemberInput> in{{f, "selected", ""}};
  // Selection, estimate, approval and submit, in that order, give a download goal in flight.
  auto sel = s.e->CreateSelection(bg, "manual", "", in, {});
  auto plan = s.e->Estimate(bg, sel->ID, 0, "download_now");
  ASSERT_TRUE(s.e->Approve(bg, plan->ID, "test"));
  auto g = s.e->Submit(bg, plan->ID, "k");
  ASSERT_TRUE(g);
  // Waits until the stalled transfer has written staged bytes.
  EXPECT_TRUE(waitUntil("staged bytes", [&] { return s.e->Storage(bg)->StagingBytes > 0; }));
  ASSERT_GT(s.e->Storage(bg)->StagingBytes, 0) << "the transfer is writing";

  // A complete copy of the same version while its transfer runs (the moment
  // a finished transfer records itself) is protected as in flight.
  const auto object = s.makeResident(f, "old copy");
  auto planned = s.e->PlanEviction(bg);
  ASSERT_TRUE(planned);
  // The copy of the version still in transfer is protected as in_flight instead of being eligible.
  EXPECT_EQ(ids(planned->Protected), std::vector<std::string>{"f:in_flight"});
  EXPECT_TRUE(planned->Eligible.empty());
  auto freed = s.e->FreeUpSpace(bg);
  ASSERT_TRUE(freed);
  EXPECT_TRUE(freed->Eligible.empty());
  EXPECT_TRUE(fs::exists(object));
  EXPECT_GT(s.e->Storage(bg)->StagingBytes, 0) << "the partial download is untouched";
  // Cancelling the goal and closing the engine end the stalled transfer before the test returns.
  ASSERT_TRUE(s.e->CancelGoal(bg, g->ID, false));
  EXPECT_TRUE(s.e->Close());
}

TEST(Activity, NewestGoalsFirstAtMostFifty) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  EXPECT_TRUE(s.e->Activity(bg, 0)->empty());
  std::vector<std::string> goals;
  // Fifty-one goals alternating between b.bin and a.bin, one more than the listing returns.
  for (int i = 0; i < 51; ++i) {
    auto g = s.e->KeepEntries(bg, "manual", std::vector<std::string>{s.id(i % 2 ? "a.bin" : "b.bin")},
                              "app-keep-local");
    ASSERT_TRUE(g) << g.error().message();
    goals.push_back(g->ID);
  }
  auto all = s.e->Activity(bg, 0);
  ASSERT_TRUE(all);
  // A limit of 0 gives at most 50, newest first, so goals[0] drops out and goals[1] is last.
  ASSERT_EQ(all->size(), 50u);
  EXPECT_EQ(all->front().GoalID, goals.back());
  EXPECT_EQ(all->back().GoalID, goals[1]);
  EXPECT_EQ(all->front().Intent, "keep_local");
  // On an engine never started, the keep goal stays queued.
  EXPECT_EQ(all->front().State, "queued");
  EXPECT_EQ(all->front().Summary.Total, 1);
  // A limit of 1 returns only the newest goal.
  auto one = s.e->Activity(bg, 1);
  ASSERT_EQ(one->size(), 1u);
  ordered_json j = one->front();
  EXPECT_EQ(j["goal_id"], goals.back());
  // summary.total is a JSON number, unlike the byte counts, which go as strings.
  EXPECT_EQ(j["summary"]["total"], 1);
  EXPECT_TRUE(j.contains("created_at"));
}

// ---- Retained files and their export

TEST(Retained, ListsCompleteFilesAndOnlyDetachedOnes) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  // Two complete files, of which only a.bin is kept.
  s.makeResident(s.id("a.bin"), "aaa");
  s.makeResident(s.id("games/x.rom"), "xx");
  ASSERT_TRUE(s.e->KeepEntries(bg, "manual", std::vector<std::string>{s.id("a.bin")}, "app-keep-local"));

  auto all = s.e->RetainedFiles(bg, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].OriginalPath, "a.bin");
  EXPECT_TRUE((*all)[0].Kept);
  EXPECT_FALSE((*all)[1].Kept);
  EXPECT_EQ((*all)[1].SourceDescription, "Shelf");
  EXPECT_FALSE((*all)[1].SourceRemoved);
  // With true only files whose source was removed are listed, and none is yet.
  EXPECT_TRUE(s.e->RetainedFiles(bg, true)->empty());

  // Removing the source leaves both complete files listed, now marked as detached.
  ASSERT_TRUE(s.e->RemoveSource(bg, s.src.ID));
  auto detached = s.e->RetainedFiles(bg, true);
  ASSERT_EQ(detached->size(), 2u);
  for (const auto& f : *detached) EXPECT_TRUE(f.SourceRemoved) << f.OriginalPath;
  ordered_json j = (*detached)[1];
  // bytes_local is the string "2" for the two bytes of x.rom, while kept and source_removed are
  // JSON booleans.
  EXPECT_EQ(j.dump(), fmt::format(R"({{"entry_id":"{}","source_id":"{}","source_description":"Shelf",)"
                                  R"("original_path":"games/x.rom","bytes_local":"2","kept":false,)"
                                  R"("local_path":"{}","source_removed":true}})",
                                  s.id("games/x.rom"), s.src.ID, s.e->Entry(bg, s.id("games/x.rom"))->Residency.LocalPath));
}

TEST(Retained, ExportWritesBelowTheDestinationAndNeverOverwrites) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  TempDir sandbox;
  const std::string dest = sandbox / "out";
  const auto a = s.id("a.bin"), x = s.id("games/x.rom"), y = s.id("games/y.rom");
  s.makeResident(a, "aaa");
  s.makeResident(x, "xx");
  s.makeResident(y, "yyyy");

  // Files not local and folders are left out without an error.
  auto first = s.e->ExportRetained(bg, std::vector<std::string>{x, s.id("b.bin"), s.id("games"), "nope"}, dest);
  ASSERT_FALSE(first.Err) << first.Err->message();
  EXPECT_EQ(first.Copied, std::vector<std::string>{dest + "/games/x.rom"});
  EXPECT_EQ(readFile(dest + "/games/x.rom"), "xx");
  // Created folders get mode 0755 and copied files 0644.
  struct stat st{};
  ASSERT_EQ(::stat((dest + "/games").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/games/x.rom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A target that exists stops the export; what was written before stays.
  writeFile(dest + "/games/y.rom", "mine");
  // a.bin is copied first; y.rom then meets the existing file and ends the export before x.rom is
  // reached.
  auto second = s.e->ExportRetained(bg, std::vector<std::string>{a, y, x}, dest);
  ASSERT_TRUE(second.Err);
  // The message is "open", the target path and the system's text for an existing file.
  EXPECT_EQ(second.Err->message(), "open " + dest + "/games/y.rom: File exists");
  EXPECT_EQ(second.Copied, std::vector<std::string>{dest + "/a.bin"});
  EXPECT_EQ(readFile(dest + "/a.bin"), "aaa");
  EXPECT_EQ(readFile(dest + "/games/y.rom"), "mine") << "never overwritten";

  // A link at the target, even one pointing nowhere, is not written through.
  fs::remove(dest + "/games/x.rom");
  // The link's target does not exist, so following it would create sandbox/elsewhere.
  fs::create_symlink(sandbox / "elsewhere", dest + "/games/x.rom");
  auto third = s.e->ExportRetained(bg, std::vector<std::string>{x}, dest);
  ASSERT_TRUE(third.Err);
  EXPECT_FALSE(fs::exists(sandbox / "elsewhere"));

  // An empty destination, a relative one and one inside the engine's data folder are all refused,
  // the last without creating its folder.
  EXPECT_EQ(s.e->ExportRetained(bg, std::vector<std::string>{a}, "").Err->message(), "destination required");
  EXPECT_TRUE(s.e->ExportRetained(bg, std::vector<std::string>{a}, "relative/out").Err);
  EXPECT_TRUE(s.e->ExportRetained(bg, std::vector<std::string>{a}, s.data / "exports").Err);
  EXPECT_FALSE(fs::exists(s.data / "exports"));

  // Nothing to export makes no folder.
  auto nothing = s.e->ExportRetained(bg, std::vector<std::string>{s.id("b.bin")}, sandbox / "unused");
  EXPECT_FALSE(nothing.Err);
  EXPECT_TRUE(nothing.Copied.empty());
  EXPECT_FALSE(fs::exists(sandbox / "unused"));
}

// Whatever the catalogue's paths hold, exported files land inside the
// destination and nowhere else.
TEST(Retained, HostilePathsStayInsideTheDestination) {
  Origin o;
  Shelf s(o.nginx->url("/m.json"));
  TempDir sandbox;
  const std::string dest = sandbox / "out";
  fs::create_directories(dest);
  fs::create_directories(sandbox / "outside");
  // dest/escape is a link to a folder outside dest.
  fs::create_directory_symlink(sandbox / "outside", dest + "/escape");

  struct Case {
    std::string path;  // stored as the entry's path
    std::string want;  // written, relative to dest; empty: skipped
    bool fails = false;
  } cases[] = {
      {"../x", ""},
      {"a/../../x", ""},
      {"..", ""},
      {"/etc/corvane-export-test", "etc/corvane-export-test"},
      {"//abs//name", "abs/name"},
      {"sub/./../inside.txt", "inside.txt"},
      {"deep/dir/file.txt", "deep/dir/file.txt"},
      {"escape/through-link", "", true},
  };
  // The five files serve the cases in turn, one export per case.
  std::vector<std::string> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "games/x.rom", "games/y.rom"}) files.push_back(s.id(name));
  std::size_t n = 0;
  // Paths climbing above dest are skipped, a leading or doubled slash is dropped,
  // "sub/./../inside.txt" cleans to inside.txt, and a path through the link fails.
  for (const auto& c : cases) {
    // Eight cases share five files: cases 5 to 7 reuse a.bin, b.bin and c.bin, whose paths were
    // restored in between.
    const auto id = files[n % files.size()];
    {
      auto conn = s.e->db().lock();
      // The entry's stored path is overwritten in the table with the case's hostile value.
      ASSERT_TRUE(conn->exec("UPDATE entries SET path = ? WHERE id = ?", c.path, id));
    }
    // A reused file is already complete from its earlier case, so it is made resident only the
    // first time.
    if (!s.e->Entry(bg, id)->Residency.Complete) s.makeResident(id, "hostile");
    auto r = s.e->ExportRetained(bg, std::vector<std::string>{id}, dest);
    EXPECT_EQ(r.Err.has_value(), c.fails) << c.path << ": " << (r.Err ? r.Err->message() : "");
    if (c.want.empty()) {
      EXPECT_TRUE(r.Copied.empty()) << c.path;
    } else {
      EXPECT_EQ(r.Copied, std::vector<std::string>{dest + "/" + c.want}) << c.path;
      EXPECT_EQ(readFile(dest + "/" + c.want), "hostile") << c.path;
    }
    {
      auto conn = s.e->db().lock();
      // Each case leaves its entry with a distinct path, "restored-" and the case's number.
      ASSERT_TRUE(conn->exec("UPDATE entries SET path = ? WHERE id = ?", "restored-" + std::to_string(n), id));
    }
    ++n;
  }
  // The absolute case wrote below dest, not in /etc.
  EXPECT_FALSE(fs::exists("/etc/corvane-export-test"));
  EXPECT_EQ(tree(sandbox / "outside"), std::vector<std::string>{});
  // The iterator does not follow directory links by default, so out/escape appears as itself and
  // the outside folder stays empty.
  EXPECT_EQ(tree(sandbox.path()),
            std::vector<std::string>({"out", "out/abs", "out/abs/name", "out/deep", "out/deep/dir",
                                      "out/deep/dir/file.txt", "out/escape", "out/etc",
                                      "out/etc/corvane-export-test", "out/inside.txt", "outside"}));
}

TEST(Retained, PathHelpers) {
  // A trailing slash on folder still matches the folder itself; "objectsX" is a sibling, not
  // inside; ".." leading out of objects leaves it; relative and empty paths are never under an
  // absolute folder.
  struct Case {
    std::string path, folder;
    bool under;
  } cases[] = {
      {"/d/cache/objects/x/f", "/d/cache/objects", true},
      {"/d/cache/objects", "/d/cache/objects/", true},
      {"/d/cache/objects/../staging/f", "/d/cache/objects", false},
      {"/d/cache/objectsX/f", "/d/cache/objects", false},
      {"/d/cache/./objects/a/../b", "/d/cache/objects", true},
      {"relative/f", "/d/cache/objects", false},
      {"", "/d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnder(c.path, c.folder), c.under) << c.path << " in " << c.folder;

  TempDir d;
  EXPECT_EQ(dirSize(d / "missing"), 0);
  writeFile(d / "a/b/c", std::string(10, 'c'));
  writeFile(d / "top", std::string(5, 't'));
  // 10 bytes two folders down plus 5 at the top make 15.
  EXPECT_EQ(dirSize(d.path()), 15);

  writeFile(d / "src", "copy me");
  ASSERT_TRUE(copyFile(d / "src", d / "dst"));
  EXPECT_EQ(readFile(d / "dst"), "copy me");
  // A second copy to the same target fails and leaves dst as it was.
  auto again = copyFile(d / "src", d / "dst");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + (d / "dst") + ": File exists");
}

}  // namespace
}  // namespace corvane::engine
