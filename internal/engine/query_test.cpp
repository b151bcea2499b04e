// Namespace queries, the projected tree, its change feed and the status
// summary over a real database.
#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/catalog_json.h"
#include "engine/engine.h"
#include "tests/support/tempdir.h"

namespace corvane::engine {
namespace {

auto bg = Context::background();

// A catalogue filled by hand: sources attached for real, entries written
// as preparation writes them.
struct Catalogue {
  TempDir dir;
  std::unique_ptr<Engine> e;
  // Each attach takes the next port, so no two sources of one Catalogue share a manifest URL.
  int port = 1;

  Catalogue() {
    // Opens a full engine over the temporary directory; the tests then read and write its database
    // directly through db(), beside the engine's own calls.
    auto opened = Engine::Open(bg, {.DataDir = dir.path()});
    if (!opened) ADD_FAILURE() << opened.error().message();
    e = std::move(*opened);
  }

  SourceInfo attach(std::string description = "", std::string title = "") {
    auto s = e->AttachSource(bg, "http://127.0.0.1:" + std::to_string(port++) + "/m.json", description);
    if (!s) ADD_FAILURE() << s.error().message();
    // The title is written into the sources row after attaching; the Projection tests use it to
    // steer a source folder's projected name.
    if (!title.empty()) sql("UPDATE sources SET title = ? WHERE id = ?", {title, s->ID});
    return *s;
  }

  // Adds an entry below the folder at parentPath ("" for the root).
  std::string add(const SourceInfo& s, const std::string& parentPath, const std::string& name, const std::string& kind,
                  std::optional<std::int64_t> size = std::nullopt, const std::string& version = "v1",
                  std::optional<std::string> sha = std::nullopt) {
    // A nested parent is found through EntryByPath, so a folder must be added before anything
    // below it; parentPath is the folder's full path, such as "Games/deep".
    auto parent = parentPath.empty() ? s.RootID : e->EntryByPath(bg, s.ID, parentPath)->ID;
    // The id joins six characters of the source id, from its fifth on, with the entry's full path,
    // so distinct paths in one source get distinct ids.
    auto id = "ent-" + s.ID.substr(4, 6) + "-" + (parentPath.empty() ? name : parentPath + "/" + name);
    auto c = e->db().lock();
    // Source and snapshot are copied from the parent's row; projected_name is projectName(name)
    // and norm_name is normalize(name), the forms that listings and Search read; a folder's
    // version is always "dir", which manifestDigest turns into an empty digest.
    auto r = c->exec("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, size, "
                     "locator, version_id, expected_sha256, norm_name) SELECT ?, source_id, snapshot_id, ?, ?, ?, ?, ?, "
                     "?, 'l', ?, ?, ? FROM entries WHERE id = ?",
                     id, parent, name, projectName(name), parentPath.empty() ? name : parentPath + "/" + name, kind,
                     size, kind == "dir" ? "dir" : version, sha, normalize(name), parent);
    if (!r) ADD_FAILURE() << r.error().message();
    // Every folder gets a 'complete' preparation row, which enrichAll reads back as its
    // DirCoverage.
    if (kind == "dir") {
      (void)c->exec("INSERT INTO prep_frontier VALUES (?, ?, 'complete', NULL, 0, NULL, 't')", id, s.ID);
    }
    return id;
  }

  // Binds every argument as text. ASSERT_TRUE in this void helper ends only the helper, not the
  // calling test; the failure is still recorded.
  void sql(const std::string& text, std::vector<std::string> args = {}) {
    auto c = e->db().lock();
    auto st = c->prepare(text);
    ASSERT_TRUE(st) << st.error().message();
    for (std::size_t i = 0; i < args.size(); ++i) st->bindAt(static_cast<int>(i + 1), args[i]);
    auto r = st->run();
    ASSERT_TRUE(r) << r.error().message();
  }
};

// Projected names in the order given, which for Children and Search is the order the engine
// returned them in.
std::vector<std::string> names(const std::vector<EntryView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.ProjectedName);
  return out;
}

TEST(Query, EntryViewDefaultsResidencyAndKeepRules) {
  Catalogue cat;
  auto s = cat.attach("Shelf");
  // A file at version v2 with a bare digest, so residency and keep rows must name v2 to count for
  // it.
  auto f = cat.add(s, "", "a.bin", "file", 10, "v2", "abcd");
  cat.add(s, "", "b.bin", "file");

  // c.bin has no size and no digest, so its view shows the defaults.
  auto bare = cat.e->Entry(bg, cat.add(s, "", "c.bin", "file"));
  ASSERT_TRUE(bare);
  nlohmann::ordered_json j = *bare;
  // With no residency row the view holds zero bytes, not complete, integrity "none"; byte counts
  // go out as strings.
  EXPECT_EQ(j["residency"].dump(), R"({"complete":false,"bytes_local":"0","integrity":"none"})");
  EXPECT_TRUE(j["retention_reasons"].is_null());
  EXPECT_TRUE(j["logical_size_bytes"].is_null());
  // No expected digest, so scanBase chooses "source_version_only".
  EXPECT_EQ(j["integrity_expectation"], "source_version_only");
  // Only folders are looked up in prep_frontier, so a file's JSON has no dir_coverage key.
  EXPECT_FALSE(j.contains("dir_coverage"));

  // enrichAll skips a residency row whose version differs from the entry's, so this v1 row leaves
  // the v2 entry shown as not held.
  cat.sql("INSERT INTO residency VALUES (?, 'v1', 'device-local', 1, 10, 'whole_file_verified', '/old', 't')", {f});
  auto old = cat.e->Entry(bg, f);
  EXPECT_FALSE(old->Residency.Complete) << "a row of an older version is not shown";

  cat.sql("INSERT INTO residency VALUES (?, 'v2', 'device-local', 1, 10, 'whole_file_verified', '/x/a', 't')", {f});
  // The residency query filters on this engine's device id, so another device's row never
  // overwrites this one.
  cat.sql("INSERT INTO residency VALUES (?, 'v2', 'other-device', 0, 3, 'none', NULL, 't')", {f});
  // Of the four rules only keep-1 and keep-2 are both active and at v2; keep-2's NULL goal comes
  // back as '' and its JSON has no goal_id.
  cat.sql("INSERT INTO keep_rules VALUES ('keep-1', ?, 'v2', 'device-local', 'manual', 'goal-1', 1, 't'),"
          "('keep-2', ?, 'v2', 'device-local', 'semantic', NULL, 1, 't'),"
          "('keep-3', ?, 'v2', 'device-local', 'manual', NULL, 0, 't'),"
          "('keep-4', ?, 'v1', 'device-local', 'manual', NULL, 1, 't')",
          {f, f, f, f});
  auto held = cat.e->Entry(bg, f);
  ASSERT_TRUE(held);
  j = *held;
  // The whole view: original_path is the stored path, sizes are strings, and projected_parent_root
  // is false because the entry has a parent.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({"entry_id":")" + f + R"(","source_id":")" + s.ID +
                                                    R"(","snapshot_id":")" + held->SnapshotID +
                                                    R"(","parent_id":")" + s.RootID +
                                                    R"(","name":"a.bin","projected_name":"a.bin","original_path":"a.bin","kind":"file","logical_size_bytes":"10","entry_version":"v2","expected_sha256":"abcd","integrity_expectation":"whole_file_digest","residency":{"complete":true,"bytes_local":"10","integrity":"whole_file_verified","local_path":"/x/a"},"retention_reasons":[{"rule_id":"keep-1","origin":"manual","goal_id":"goal-1"},{"rule_id":"keep-2","origin":"semantic"}],"projected_parent_root":false})")
                          .dump());

  // Many views complete the same way as one.
  auto kids = cat.e->Children(bg, s.RootID);
  ASSERT_TRUE(kids);
  // Children enriches the listing as one batch; its first child, a.bin, must serialise exactly
  // like the single-entry view.
  nlohmann::ordered_json many = (*kids)[0];
  EXPECT_EQ(many, j);
  // An unknown id yields ErrNotFound, not an empty view.
  EXPECT_TRUE(is(cat.e->Entry(bg, "ent-none").error(), ErrNotFound));
}

TEST(Query, ChildrenFilesFirstByByteOrder) {
  Catalogue cat;
  auto s = cat.attach();
  for (auto n : {"z", "c"}) cat.add(s, "", n, "dir");
  for (auto n : {"b", "a", "B"}) cat.add(s, "", n, "file");
  auto kids = cat.e->Children(bg, s.RootID);
  ASSERT_TRUE(kids);
  // Files come before folders, each in byte order: "B" (0x42) sorts before "a" (0x61) and "b".
  EXPECT_EQ(names(*kids), (std::vector<std::string>{"B", "a", "b", "c", "z"}));
  // Index 3 is the folder "c", whose 'complete' row from add comes through enrichAll.
  EXPECT_EQ((*kids)[3].DirCoverage, "complete");

  auto file = cat.e->Children(bg, (*kids)[0].ID);
  ASSERT_FALSE(file);
  EXPECT_TRUE(is(file.error(), ErrNotFound));
  // kindf puts "not found: " before the reason, and is() still matches it as ErrNotFound.
  EXPECT_EQ(file.error().message(), "not found: that is a file, not a folder");
  // With no entries row at all, the kind check fails with ErrNotFound before any page is read.
  EXPECT_TRUE(is(cat.e->Children(bg, "ent-none").error(), ErrNotFound));
}

// Preparation writes a page in one transaction; entries, listings and
// searches read meanwhile answer at once with what was committed before.
TEST(Query, ReadsDoNotWaitForAWriteInProgress) {
  Catalogue cat;
  auto s = cat.attach("", "Games");
  auto f = cat.add(s, "", "mario.zip", "file", 3);
  // A write transaction that stays open until the commit below.
  auto batch = cat.e->db().batch();
  ASSERT_TRUE(batch);
  // Written inside the open batch, so "mario kart.zip" is not committed while the reads run.
  cat.add(s, "", "mario kart.zip", "file", 4);
  // The reads run on another thread; Entry, Children and Search each take a reader connection of
  // their own.
  auto read = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    if (auto v = cat.e->Entry(bg, f)) got.push_back(v->ProjectedName);
    if (auto kids = cat.e->Children(bg, s.RootID)) {
      for (const auto& k : *kids) got.push_back("child " + k.ProjectedName);
    }
    if (auto found = cat.e->Search(bg, s.ID, "mario", 10)) {
      for (const auto& h : found->Hits) got.push_back("hit " + h.ProjectedName);
    }
    if (auto src = cat.e->Source(bg, s.ID)) got.push_back("files " + std::to_string(src->Coverage.Files));
    return got;
  });
  // A read blocked on the writer would keep the future pending past this 20-second bound and fail
  // here, before the commit.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a read waited for the write";
  // Every read sees only the one file committed before the batch opened.
  EXPECT_EQ(read.get(), (std::vector<std::string>{"mario.zip", "child mario.zip", "hit mario.zip", "files 1"}));
  ASSERT_TRUE(batch->commit());
  // Both names hold "mario", so once committed Search finds two.
  EXPECT_EQ(cat.e->Search(bg, s.ID, "mario", 10)->Hits.size(), 2u) << "and the write once committed";
}

TEST(Query, EntryByPathTrimsSlashes) {
  Catalogue cat;
  auto s = cat.attach();
  cat.add(s, "", "a", "dir");
  auto id = cat.add(s, "a", "b", "file");
  // Leading and trailing slashes are stripped: "/a/b/" is looked up as "a/b".
  EXPECT_EQ(cat.e->EntryByPath(bg, s.ID, "/a/b/")->ID, id);
  // Stripping leaves "", which the root entry holds as its path.
  EXPECT_EQ(cat.e->EntryByPath(bg, s.ID, "")->ID, s.RootID);
  // The folder exists but holds no "c", so no row matches: ErrNotFound.
  EXPECT_TRUE(is(cat.e->EntryByPath(bg, s.ID, "a/c").error(), ErrNotFound));
}

TEST(Query, Search) {
  Catalogue cat;
  auto s1 = cat.attach();
  auto s2 = cat.attach();
  cat.add(s1, "", "Super Mario Bros. 3 (USA).nes", "file");
  cat.add(s1, "", "Mario Kart.nes", "file");
  cat.add(s2, "", "mario-3-hack.nes", "file");
  cat.add(s2, "", "Mario 3", "dir");

  // Per the expectations, the punctuation leaves the terms "mario" and "3"; a limit of 0 is
  // outside 1..500 and becomes 100.
  auto all = cat.e->Search(bg, "", "Mario, 3!", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Limit, 100);
  EXPECT_FALSE(all->Truncated);
  // Mario Kart holds no "3" and "Mario 3" is a folder; "Super…" sorts before "mario-…" because 'S'
  // precedes 'm' in byte order.
  EXPECT_EQ(names(all->Hits), (std::vector<std::string>{"Super Mario Bros. 3 (USA).nes", "mario-3-hack.nes"}))
      << "files only, ordered by path";
  // With no source id the coverage is summed over both sources: two roots plus four entries make
  // 6.
  EXPECT_EQ(all->Coverage.Entries, 6);
  // Any source not at complete_for_scope overrides the summed state, the last such source winning.
  EXPECT_EQ(all->Coverage.State, "partially_prepared") << "the state of the last source that is not complete";

  auto one = cat.e->Search(bg, s2.ID, "mario", 1000);
  // 1000 is out of range too, so the limit falls back to 100 instead of being capped at 500.
  EXPECT_EQ(one->Limit, 100);
  EXPECT_EQ(names(one->Hits), std::vector<std::string>{"mario-3-hack.nes"});

  // With no term left, Search returns its empty result at once: Limit stays 0 and coverage is
  // never filled in.
  auto none = cat.e->Search(bg, "", "?!", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Hits.empty());
  EXPECT_EQ(none->Limit, 0);
  nlohmann::ordered_json j = *none;
  EXPECT_EQ(j.dump(),
            R"({"hits":[],"coverage":{"dirs_complete":0,"dirs_pending":0,"dirs_error":0,"entries_known":0,"files_known":0,"state":""},"limit":0,"truncated":false})");
}

// What a query finds, through whichever index answers it: letter case,
// letters outside ASCII, LIKE's wildcards, short terms, several terms and
// pieces of a term that occur apart.
TEST(Query, SearchTermsTable) {
  Catalogue cat;
  auto s = cat.attach();
  for (std::string name : {"Super Mario Bros. 3 (USA).nes", "Mario Kart.nes", "Café del Mar.mp3", "Cafeteria.mp3",
                           "100% Hits.mp3", "1000 Days.mp3", "a_b.txt", "axb.txt", "abc bcd.txt", "ABCD.txt",
                           "Ünïcode Straße.txt", "Ka"}) {
    // Each file sits at the root, so its path is its name.
    cat.add(s, "", name, "file");
  }
  // A folder matching "mario" that must never appear, since every query path filters on kind
  // 'file'.
  cat.add(s, "", "Mario Folder", "dir");
  struct Case {
    std::string query;
    std::vector<std::string> hits;
  };
  // Per these cases, terms break at punctuation and at letters outside ASCII: "%" and "_" leave no
  // term, "a_b" becomes "a" and "b" (any name holding both), and "nicode" finds nothing since "n"
  // and "code" lie apart. "ka" has no trigram, so its candidates are the trigrams that start or
  // end with it plus an exact match on the two-character form "Ka". "3" alone is found by instr
  // over the search forms, so ".mp3" names match. "mariokart" fails because the space stays in the
  // form.
  const std::vector<Case> cases = {
      {"MARIO", {"Mario Kart.nes", "Super Mario Bros. 3 (USA).nes"}},
      {"kart mario", {"Mario Kart.nes"}},
      {"Café", {"Cafeteria.mp3", "Café del Mar.mp3"}},
      {"é", {}},
      {"straße", {"Ünïcode Straße.txt"}},  // the terms "stra" and "e"
      {"100%", {"100% Hits.mp3", "1000 Days.mp3"}},
      {"%", {}},
      {"_", {}},
      {"a_b", {"a_b.txt", "abc bcd.txt", "ABCD.txt", "axb.txt", "Super Mario Bros. 3 (USA).nes"}},
      {"ka", {"Ka", "Mario Kart.nes"}},  // a whole search form of two characters, and within one
      {"nE", {"Mario Kart.nes", "Super Mario Bros. 3 (USA).nes"}},  // at the end of one
      {"qz", {}},
      {"ka zz", {}},
      {"3",
       {"Super Mario Bros. 3 (USA).nes", "Café del Mar.mp3", "Cafeteria.mp3", "100% Hits.mp3", "1000 Days.mp3"}},
      {"abcd", {"ABCD.txt"}},
      {"bros usa", {"Super Mario Bros. 3 (USA).nes"}},
      {"mariokart", {}},
      {"nicode", {}},
      {"code", {"Ünïcode Straße.txt"}},
  };
  for (const auto& c : cases) {
    // A limit of 0 gives the default 100, more than any case's hit count.
    auto r = cat.e->Search(bg, s.ID, c.query, 0);
    ASSERT_TRUE(r) << c.query;
    auto want = c.hits;
    // Hits come back in byte-wise path order, and std::sort orders the wanted names the same way
    // because every path here is the name.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(r->Hits), want) << "query " << c.query;
  }
}

// Past a few thousand candidates a search walks the files in path order
// instead of sorting candidates: both ways give what a plain filter of every
// file gives, in path order, across sources, cut at the limit.
TEST(Query, SearchOfDenseAndSparseTermsMatchesAFullFilter) {
  Catalogue cat;
  auto s1 = cat.attach();
  auto s2 = cat.attach();
  struct File {
    std::string path, norm;
  };
  std::vector<File> all;
  {
    auto c = cat.e->db().lock();
    for (int i = 0; i < 12000; ++i) {
      // Two files in three go to s1 below "b/", the rest to s2 below "a/"; odd i are "Common", so
      // "common" and "mmo" each have 6000 candidates, past the 5000 probe, and take the path-order
      // walk, while "zebra" (i % 997 == 5: i = 5, 1002, …, 11969, 13 files) takes the
      // sorted-candidate way.
      const auto& s = i % 3 ? s1 : s2;
      auto name = (i % 2 ? std::string("Common ") : std::string("other ")) + std::to_string(i) +
                  (i % 997 == 5 ? " zebra" : "") + ".bin";
      auto path = (i % 3 ? "b/" : "a/") + name;
      ASSERT_TRUE(c->exec("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, "
                          "kind, locator, version_id, norm_name) SELECT ?, source_id, snapshot_id, id, ?, ?, ?, "
                          "'file', 'l', 'v', ? FROM entries WHERE id = ?",
                          "ent-" + std::to_string(i), name, name, path, normalize(name), s.RootID));
      all.push_back({path, normalize(name)});
    }
  }
  // Sorted by std::string's byte order, the order SQLite gives the paths.
  std::sort(all.begin(), all.end(), [](const File& a, const File& b) { return a.path < b.path; });
  for (std::string q : {"common", "zebra", "other 1", "6", "1", "99", "nothing", "mmo", "qz"}) {
    std::vector<std::string> want;
    std::size_t matched = 0;
    for (const auto& f : all) {
      bool ok = true;
      // The expected filter splits at the first space into at most two terms, enough for these
      // queries; an empty second term passes every file.
      for (const auto& t : std::vector<std::string>{q.substr(0, q.find(' ')),
                                                    q.find(' ') == std::string::npos ? "" : q.substr(q.find(' ') + 1)}) {
        if (!t.empty() && f.norm.find(t) == std::string::npos) ok = false;
      }
      if (!ok) continue;
      // Only the first 50 in path order are wanted, but matched counts every match, which decides
      // Truncated.
      if (++matched <= 50) want.push_back(f.path);
    }
    // Without a source id both sources are searched and their runs merged by path, then cut at 50.
    auto r = cat.e->Search(bg, "", q, 50);
    ASSERT_TRUE(r) << q;
    std::vector<std::string> got;
    for (const auto& h : r->Hits) got.push_back(h.Path);
    EXPECT_EQ(got, want) << "query " << q;
    EXPECT_EQ(r->Truncated, matched > 50) << "query " << q;
    // With one source and a limit of 500, every hit, by either way, must come from s1.
    auto one = cat.e->Search(bg, s1.ID, q, 500);
    ASSERT_TRUE(one);
    for (const auto& h : one->Hits) EXPECT_EQ(h.SourceID, s1.ID) << q;
  }
}

TEST(Query, SearchTruncatesAtLimit) {
  Catalogue cat;
  auto s = cat.attach();
  {
    auto c = cat.e->db().lock();
    for (int i = 0; i < 501; ++i) {
      auto name = "game " + std::to_string(i);
      // 501 files, all matching "game", each with its name as its path.
      ASSERT_TRUE(c->exec("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, "
                          "locator, version_id, norm_name) SELECT ?, source_id, snapshot_id, id, ?, ?, ?, 'file', 'l', "
                          "'v', ? FROM entries WHERE id = ?",
                          "ent-" + std::to_string(i), name, name, name, name, s.RootID));
    }
  }
  // collect stops at limit rows; finding a 501st sets Truncated without returning it.
  auto r = cat.e->Search(bg, s.ID, "game", 500);
  EXPECT_EQ(r->Hits.size(), 500u);
  EXPECT_TRUE(r->Truncated);
  // 500 is the top of the allowed range, so the limit is kept as asked.
  EXPECT_EQ(r->Limit, 500);
}

TEST(Query, FilesUnderAndManifestKeepToTheirFolder) {
  Catalogue cat;
  auto s = cat.attach();
  // "a_b" beside "axb": a LIKE pattern would read '_' as any one character and put axb's file
  // under a_b.
  cat.add(s, "", "a_b", "dir");
  cat.add(s, "", "axb", "dir");
  // A bare digest, which manifestDigest shows as "sha256:00ff".
  cat.add(s, "a_b", "in.bin", "file", 5, "v1", "00ff");
  // Already "<algorithm>:<hex>", so kept as it is; no size, so no size_bytes key.
  cat.add(s, "a_b", "sha1.bin", "file", std::nullopt, "listing:4", "sha1:abc");
  // No digest: the manifest falls back to the version "listing:4".
  cat.add(s, "axb", "out.bin", "file", 7, "listing:4");
  cat.add(s, "", "top.bin", "file", 1);
  // A complete row for in.bin only, at its own version and on this device, so only it is local.
  cat.sql("INSERT INTO residency SELECT id, version_id, 'device-local', 1, 5, 'none', NULL, 't' FROM entries "
          "WHERE name = 'in.bin'");

  auto under = cat.e->FilesUnder(bg, cat.e->EntryByPath(bg, s.ID, "a_b")->ID, 0);
  ASSERT_TRUE(under);
  EXPECT_EQ(names(*under), (std::vector<std::string>{"in.bin", "sha1.bin"}));
  // The root's range takes every path; a limit of 2 keeps the first two of four files.
  EXPECT_EQ(cat.e->FilesUnder(bg, s.RootID, 2)->size(), 2u);

  auto m = cat.e->Manifest(bg, cat.e->EntryByPath(bg, s.ID, "a_b")->ID, 0);
  ASSERT_TRUE(m);
  nlohmann::ordered_json j = *m;
  EXPECT_EQ(j.dump(),
            R"([{"path":"a_b/in.bin","name":"in.bin","size_bytes":"5","digest":"sha256:00ff","local":true},{"path":"a_b/sha1.bin","name":"sha1.bin","digest":"sha1:abc","local":false}])");
  auto all = cat.e->Manifest(bg, s.RootID, 0);
  // In path order the files are a_b/in.bin, a_b/sha1.bin, axb/out.bin and top.bin, so index 2 is
  // out.bin.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[2].Digest, "listing:4") << "without a digest the version stands in";

  auto file = cat.e->EntryByPath(bg, s.ID, "top.bin")->ID;
  // dirScope accepts only rows of kind 'dir', so a file yields ErrNotFound.
  EXPECT_TRUE(is(cat.e->FilesUnder(bg, file, 0).error(), ErrNotFound));
  EXPECT_TRUE(is(cat.e->Manifest(bg, "ent-none", 0).error(), ErrNotFound));
  // axb holds one file, and a limit of 1 returns it.
  auto empty = cat.e->Manifest(bg, cat.e->EntryByPath(bg, s.ID, "axb")->ID, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
}

TEST(Query, FolderMembershipIsExactByteWise) {
  Catalogue cat;
  auto s = cat.attach();
  // Siblings that a pattern match would confuse: other letter case, the
  // wildcards '_' and '%', the escape character, and a longer name.
  for (std::string dir : {"Games", "games", "GAMES", "a_b", "axb", "a%b", "a%%b", "a\\b", "a\\\\b", "Games0",
                          "Games-x"}) {
    // Each folder holds one file named after it.
    cat.add(s, "", dir, "dir");
    cat.add(s, dir, "in " + dir, "file", 1);
  }
  cat.add(s, "Games", "deep", "dir");
  cat.add(s, "Games/deep", "below", "file", 1);

  struct Case {
    std::string folder;
    std::vector<std::string> files;
  };
  // For "Games" the range is ["Games/", "Games0"): "Games0/…" starts at the bound itself and
  // "Games-x/…" sorts below "Games/" because '-' (0x2D) precedes '/' (0x2F), so both stay out;
  // "Games/deep/below" precedes "Games/in Games" because 'd' precedes 'i'.
  const Case cases[] = {
      {"Games", {"Games/deep/below", "Games/in Games"}},
      {"games", {"games/in games"}},
      {"GAMES", {"GAMES/in GAMES"}},
      {"a_b", {"a_b/in a_b"}},
      {"a%b", {"a%b/in a%b"}},
      {"a\\b", {"a\\b/in a\\b"}},
      {"Games/deep", {"Games/deep/below"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto dir = cat.e->EntryByPath(bg, s.ID, c.folder);
    ASSERT_TRUE(dir);
    auto under = cat.e->FilesUnder(bg, dir->ID, 0);
    ASSERT_TRUE(under);
    std::vector<std::string> paths;
    for (const auto& v : *under) paths.push_back(v.Path);
    EXPECT_EQ(paths, c.files) << "FilesUnder";
    auto manifest = cat.e->Manifest(bg, dir->ID, 0);
    ASSERT_TRUE(manifest);
    paths.clear();
    for (const auto& f : *manifest) paths.push_back(f.Path);
    EXPECT_EQ(paths, c.files) << "Manifest";
  }
}

TEST(Projection, SourceFolderNamesAreUniqueAndStable) {
  Catalogue cat;
  auto a = cat.attach("", "Games");
  auto b = cat.attach("", " Games ");
  auto c = cat.attach("", "games");
  auto d = cat.attach("Mine: the best", "");
  auto roots = cat.e->RootChildren(bg);
  ASSERT_TRUE(roots);
  // Per the expectations, " Games " and "games" collide with "Games" once trimmed and whatever
  // their case: the second gets " 2", the third counts on to " 3". The fourth has no title, so its
  // description names it, with ':' turned to '-'.
  EXPECT_EQ(names(*roots), (std::vector<std::string>{"Games", "Games 2", "games 3", "Mine- the best"}));
  for (const auto& r : *roots) {
    // applyProjection marks every view that has no parent as lying under the projected root.
    EXPECT_TRUE(r.ProjectedParentRoot);
    EXPECT_FALSE(r.ParentID);
  }

  // Changing a title by hand or through UpdateSource leaves the stored folder names as they were.
  cat.sql("UPDATE sources SET title = 'Renamed' WHERE id = ?", {a.ID});
  ASSERT_TRUE(cat.e->UpdateSource(bg, d.ID, std::string("Other"), std::nullopt));
  EXPECT_EQ(names(*cat.e->RootChildren(bg)), (std::vector<std::string>{"Games", "Games 2", "games 3", "Mine- the best"}))
      << "a folder keeps its name";
  // Entry takes the stored folder name from projections through applyProjection.
  EXPECT_EQ(cat.e->Entry(bg, b.RootID)->ProjectedName, "Games 2") << "entry views carry the folder name";

  ASSERT_TRUE(cat.e->Detach(bg, a.ID));
  // Detaching the first source removes its folder; the others keep their numbered names.
  EXPECT_EQ(names(*cat.e->RootChildren(bg)), (std::vector<std::string>{"Games 2", "games 3", "Mine- the best"}));

  Catalogue blank;
  blank.attach();
  blank.sql("UPDATE sources SET label = ''");
  // With an empty label the folder falls back to "Source".
  EXPECT_EQ(names(*blank.e->RootChildren(bg)), std::vector<std::string>{"Source"});
}

TEST(Projection, SourceFolderNamesAreSafeFileNames) {
  Catalogue cat;
  // In attach order: "a-b" collides with the "a-b" that "a:b" became and is numbered. 300 'x' are
  // cut to 255; the next title, cut the same way, collides, so it loses two more characters to fit
  // " 2": 253 + 2 = 255.
  const std::pair<std::string, std::string> cases[] = {
      {"AC/DC Live", "AC-DC Live"},
      {"..", "_"},
      {"tab\there\x01", "tab here"},
      {"a:b", "a-b"},
      {"a-b", "a-b 2"},
      {"Trailing/", "Trailing-"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(300, 'x') + "!", std::string(253, 'x') + " 2"},
  };
  for (const auto& [title, _] : cases) cat.attach("", title);
  auto roots = cat.e->RootChildren(bg);
  ASSERT_TRUE(roots);
  // One root folder per attached title, in attach order, as the indexes below assume.
  ASSERT_EQ(roots->size(), std::size(cases));
  for (std::size_t i = 0; i < roots->size(); ++i) EXPECT_EQ((*roots)[i].ProjectedName, cases[i].second) << i;
}

TEST(Projection, StoredFolderNamesThatBreakTheTreeAreMended) {
  Catalogue cat;
  auto a = cat.attach("", "Games");
  auto b = cat.attach("", "Other");
  auto c = cat.attach("", "Third");
  auto d = cat.attach("", "Fourth");
  // Names stored by earlier versions: a '/' from a title, two folders with
  // one name (stored by calls that raced), one that differs only in case.
  cat.sql("INSERT INTO projections VALUES (?, 'AC/DC Live', 't'), (?, 'Games', 't'), (?, 'Games', 't'), "
          "(?, 'GAMES', 't')",
          {a.RootID, b.RootID, c.RootID, d.RootID});
  // The listing mends the stored names: 'AC/DC Live' is no file name and becomes "AC-DC Live"; c's
  // 'Games' repeats b's and becomes "Games 2"; 'GAMES' collides with both whatever its case and
  // becomes "GAMES 3".
  auto roots = cat.e->RootChildren(bg);
  ASSERT_TRUE(roots);
  EXPECT_EQ(names(*roots), (std::vector<std::string>{"AC-DC Live", "Games", "Games 2", "GAMES 3"}));
  // The mended names were stored, so a second listing repeats them.
  EXPECT_EQ(names(*cat.e->RootChildren(bg)), names(*roots)) << "mended once, then kept";
  EXPECT_EQ(cat.e->Entry(bg, c.RootID)->ProjectedName, "Games 2");

  // A new source never takes a stored name, whatever its place in the order.
  auto e = cat.attach("", "Games");
  // Even placed first by sort_order 0, the new source does not take a stored name; "Games", "Games
  // 2" and "GAMES 3" are held, so it gets "Games 4".
  cat.sql("UPDATE sources SET sort_order = 0 WHERE id = ?", {e.ID});
  EXPECT_EQ(cat.e->RootChildren(bg)->front().ProjectedName, "Games 4");
}

TEST(Projection, CollidingEntryNamesStayDistinct) {
  Catalogue cat;
  auto s = cat.attach("", "Shelf");
  // Stored by an earlier version: two names that project alike.
  cat.add(s, "", "a:b.zip", "file");
  // "a:b.zip" projects to "a-b.zip", the same as this sibling.
  cat.add(s, "", "a-b.zip", "file");
  cat.add(s, "", "x\ny", "dir");
  cat.add(s, "", "x y", "dir");
  auto kids = cat.e->Children(bg, s.RootID);
  ASSERT_TRUE(kids);
  // Files first by name: "a-b.zip" ('-' 0x2D) precedes "a:b.zip" (':' 0x3A) and keeps its name,
  // and the other is numbered before its extension. Among folders "x\ny" ('\n' 0x0A) precedes "x
  // y" (0x20), so it keeps "x y" and the real "x y" becomes "x y 2", with no extension to keep.
  EXPECT_EQ(names(*kids), (std::vector<std::string>{"a-b.zip", "a-b 2.zip", "x y", "x y 2"}))
      << "the first in listing order keeps its name";
  // The mended names were written back, so the second listing finds them distinct and mends
  // nothing.
  EXPECT_EQ(names(*cat.e->Children(bg, s.RootID)), names(*kids)) << "the names stay";
  // Entry reads projected_name from the row, so the stored mend shows there too.
  EXPECT_EQ(cat.e->Entry(bg, (*kids)[1].ID)->ProjectedName, "a-b 2.zip") << "and are stored";
}

TEST(Projection, ResolvePaths) {
  Catalogue cat;
  auto s = cat.attach("", "Games");
  cat.add(s, "", "a.zip", "file");
  cat.add(s, "", "a:b", "dir");
  auto inner = cat.add(s, "a:b", "x", "file");

  struct Case {
    std::vector<std::string> path;
    bool found;
  };
  // The source folder resolves whatever the case ("GAMES"), entry names only exactly ("A.ZIP"
  // fails); a folder resolves by its projected name "a-b" or by its own name "a:b"; a path that
  // continues below a file fails.
  const Case cases[] = {
      {{"GAMES", "a.zip"}, true}, {{"Games", "A.ZIP"}, false}, {{"games", "a-b", "x"}, true},
      {{"Games", "a:b", "x"}, true}, {{"Nope"}, false},         {{"Games", "a.zip", "deeper"}, false},
  };
  for (const auto& c : cases) {
    auto r = cat.e->ResolveProjectedPath(bg, c.path);
    EXPECT_EQ(r.has_value(), c.found) << c.path.back();
    if (!r) {
      // Every failing case is ErrNotFound.
      EXPECT_TRUE(is(r.error(), ErrNotFound));
    }
  }
  EXPECT_EQ(cat.e->ResolveProjectedPath(bg, std::vector<std::string>{"Games", "a-b", "x"})->Entry.ID, inner);
  EXPECT_FALSE(cat.e->ResolveProjectedPath(bg, std::vector<std::string>{"Games"})->ContentAddressed);
  auto below = cat.e->ResolveProjectedPath(bg, std::vector<std::string>{"Games", "a.zip", "deeper"});
  // The same reason text as Children gives for a file.
  EXPECT_EQ(below.error().message(), "not found: that is a file, not a folder");
  auto root = cat.e->ResolveProjectedPath(bg, {});
  // An empty path names the drive root, which is not an entry.
  EXPECT_EQ(root.error().message(), "not found: the drive root is not an item");
}

// Follows the feed the way a mirror does and returns the changes seen.
struct Mirror {
  // Where the next sync resumes; Next from each page is stored here.
  std::int64_t cursor = 0;
  // The latest view seen for each id, overwritten by later syncs.
  std::map<std::string, EntryView> updated;
  std::vector<std::string> deleted;
  int pages = 0;

  // Nothing changes while it runs, so every entry must come at most once.
  void sync(Engine& e, int pageSize) {
    // Reset per sync: an id must not repeat across the pages of one sync.
    std::set<std::string> seen;
    for (;;) {
      auto page = e.ProjectionChanges(bg, cursor, pageSize);
      ASSERT_TRUE(page) << page.error().message();
      ++pages;
      for (auto& v : page->Updated) {
        EXPECT_TRUE(seen.insert(v.ID).second) << v.ID << " came twice";
        updated[v.ID] = v;
      }
      for (auto& d : page->Deleted) {
        EXPECT_TRUE(seen.insert(d).second) << d << " came twice";
        deleted.push_back(d);
      }
      // Next never moves back, and the following call starts from it.
      EXPECT_GE(page->Next, cursor);
      cursor = page->Next;
      // More false ends the sync after this page.
      if (!page->More) return;
    }
  }
};

TEST(Projection, ChangeFeedSeesEveryChangeOnceWithCurrentState) {
  Catalogue cat;
  auto s = cat.attach("", "Games");
  auto f = cat.add(s, "", "a.bin", "file", 3);
  for (int i = 0; i < 7; ++i) cat.add(s, "", "f" + std::to_string(i), "file");

  Mirror m;
  // A page size of 3 over nine changes needs at least three pages.
  m.sync(*cat.e, 3);
  EXPECT_EQ(m.updated.size(), 9u) << "root and eight files";
  EXPECT_GE(m.pages, 3);
  EXPECT_EQ(m.updated[s.RootID].ProjectedName, "Games");

  // The copy keeps the cursor; clearing updated lets the resync show only what is new.
  Mirror again = m;
  again.updated.clear();
  again.sync(*cat.e, 1000);
  EXPECT_TRUE(again.updated.empty()) << "nothing changed since the last cursor";
  EXPECT_EQ(again.cursor, m.cursor);

  // A new residency row for this device and version counts as a change of f, sent with its current
  // state.
  cat.sql("INSERT INTO residency VALUES (?, 'v1', 'device-local', 1, 3, 'none', NULL, 't')", {f});
  again.sync(*cat.e, 1000);
  ASSERT_EQ(again.updated.size(), 1u);
  EXPECT_TRUE(again.updated[f].Residency.Complete);

  ASSERT_TRUE(cat.e->Detach(bg, s.ID));
  again.updated.clear();
  again.sync(*cat.e, 1000);
  EXPECT_TRUE(again.updated.empty());
  // Detach reports all nine entries of the source as deleted and none as updated.
  EXPECT_EQ(again.deleted.size(), 9u) << "every entry of the source, root included";
  EXPECT_NE(std::find(again.deleted.begin(), again.deleted.end(), s.RootID), again.deleted.end());
  EXPECT_TRUE(cat.e->RootChildren(bg)->empty());
}

TEST(Projection, ChangeFeedFailsOnAReadErrorInsteadOfDeleting) {
  Catalogue cat;
  auto s = cat.attach("", "Games");
  cat.add(s, "", "a.bin", "file", 3);
  // A database that cannot read entries any more: every read of an entry
  // fails, while the feed and the sources still answer.
  cat.sql("ALTER TABLE entries DROP COLUMN expected_sha256");
  auto page = cat.e->ProjectionChanges(bg, 0, 100);
  ASSERT_FALSE(page) << "deleted: " << page->Deleted.size() << ", updated: " << page->Updated.size();
  // The feed passes the read error on rather than taking unreadable entries as deleted.
  EXPECT_FALSE(is(page.error(), ErrNotFound)) << page.error().message();
}

TEST(Projection, ChangeFeedErrors) {
  Catalogue cat;
  cat.attach();
  auto top = cat.e->ProjectionRevision(bg);
  ASSERT_TRUE(top);
  // One attach makes two changes.
  EXPECT_EQ(*top, 2) << "the root entry, then its folder name";
  // A cursor above the current revision is a conflict, not an empty page.
  auto beyond = cat.e->ProjectionChanges(bg, *top + 2, 10);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(is(beyond.error(), ErrConflict));
  // Page sizes are accepted only from 1 to 1000.
  for (int size : {0, 1001}) EXPECT_EQ(cat.e->ProjectionChanges(bg, 0, size).error().message(), "invalid projection page");
  EXPECT_EQ(cat.e->ProjectionChanges(bg, -1, 10).error().message(), "invalid projection page");
  // A cursor at the top gives an empty page whose next is that same cursor.
  auto empty = cat.e->ProjectionChanges(bg, *top, 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Next, *top);
  nlohmann::ordered_json j = *empty;
  EXPECT_EQ(j.dump(), R"({"updated":[],"deleted":[],"next":2,"more":false})");
}

TEST(StatusSummary, SentencesAndSummary) {
  Catalogue cat;
  auto empty = cat.e->StatusView(bg);
  ASSERT_TRUE(empty);
  nlohmann::ordered_json j = *empty;
  // With no sources there are no tasks and no goals.
  EXPECT_EQ(j.dump(), R"({"sources":[],"active_goals":0,"summary":"No active tasks","engine_ok":true})");

  auto working = cat.attach("Working");
  auto rootFailed = cat.attach("Root fails");
  // A root in error with a plain message: the sentence names it "the top folder" and RetryDirID
  // points at it.
  cat.sql("UPDATE prep_frontier SET state = 'error', last_error = 'boom' WHERE entry_id = ?", {rootFailed.RootID});
  auto many = cat.attach("Many");
  cat.sql("UPDATE prep_frontier SET state = 'complete' WHERE entry_id = ?", {many.RootID});
  // Five folders in error, added out of order; the sentence counts them and names "a", the first
  // by name.
  for (auto n : {"e", "b", "d", "a", "c"}) {
    auto id = cat.add(many, "", n, "dir");
    cat.sql("UPDATE prep_frontier SET state = 'error' WHERE entry_id = ?", {id});
  }
  auto ipfs = cat.attach("Peers");
  // With "no providers found" in the error, the sentence speaks of waiting for a source instead of
  // a failed folder.
  cat.sql("UPDATE prep_frontier SET state = 'error', last_error = 'list : no providers found' WHERE entry_id = ?",
          {ipfs.RootID});
  auto done = cat.attach("Done");
  cat.sql("UPDATE prep_frontier SET state = 'complete' WHERE entry_id = ?", {done.RootID});
  // The digest "aa" makes this source Verifiable; the residency row gives 5 bytes and one file
  // here.
  auto f = cat.add(done, "", "x.bin", "file", 5, "v1", "aa");
  cat.sql("INSERT INTO residency VALUES (?, 'v1', 'device-local', 1, 5, 'none', NULL, 't')", {f});

  auto st = cat.e->StatusView(bg);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Sources.size(), 5u);
  EXPECT_EQ(st->Sources[0].Sentence, "Preparing folders\u2026");
  EXPECT_TRUE(st->Sources[0].Working);
  EXPECT_FALSE(st->Sources[0].Attention);
  EXPECT_EQ(st->Sources[1].Sentence,
            "The folder \u201cthe top folder\u201d could not be loaded. The source did not answer for it; retry when "
            "it is reachable.");
  EXPECT_EQ(st->Sources[1].RetryDirID, rootFailed.RootID);
  EXPECT_EQ(st->Sources[2].Sentence,
            "5 folders could not be loaded, including \u201ca\u201d. Retry when the source is reachable.");
  EXPECT_EQ(st->Sources[3].Sentence, "Waiting for a source. Nobody is providing these files right now.");
  EXPECT_EQ(st->Sources[4].Sentence, "");
  EXPECT_EQ(st->Sources[4].BytesHere, 5);
  EXPECT_EQ(st->Sources[4].FilesHere, 1);
  EXPECT_TRUE(st->Sources[4].Verifiable);
  EXPECT_FALSE(st->Sources[0].Verifiable);
  EXPECT_EQ(st->Sources[0].Folder, "Working");
  // With sources both working and in error, the summary speaks of attention.
  EXPECT_EQ(st->Summary, "Some folders need attention");
  j = st->Sources[0];
  // Byte counts go out as strings, even zero.
  EXPECT_EQ(j["bytes_here"], "0");
  EXPECT_FALSE(j.contains("retry_dir_id"));

  Catalogue busy;
  busy.attach();
  // A selection, a plan and a running goal, each row naming the one before it.
  busy.sql("INSERT INTO selections VALUES ('sel-1', 1, 'manual', '{}', 't', 't')");
  busy.sql("INSERT INTO plans VALUES ('plan-1', 'sel-1', 1, 'd', 'download_now', '[]', '{}', 'submitted', NULL, 't', 't')");
  busy.sql("INSERT INTO goals VALUES ('goal-1', 'plan-1', 'k', 'download_now', 'd', 'running', 't', 't')");
  // The root still preparing plus a running goal gives both activities in the summary.
  EXPECT_EQ(busy.e->StatusView(bg)->Summary, "Preparing folders and downloading");
  EXPECT_EQ(busy.e->StatusView(bg)->ActiveGoals, 1);
  // With every folder complete only the download remains.
  busy.sql("UPDATE prep_frontier SET state = 'complete'");
  EXPECT_EQ(busy.e->StatusView(bg)->Summary, "Downloading");
}

}  // namespace
}  // namespace corvane::engine
