// Preparation of Internet Archive sources against a scripted stand-in for
// the archive's metadata and search services, reached through the
// internetArchiveBaseURL setting.
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "store/db.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

using nlohmann::json;
// One background context shared by every engine and database call in these tests.
auto bg = Context::background();

const std::string kSha1 = "2242cfee91153aa0df034d5cb2b6dd17b8989d80";
const std::string kMd5 = "49d040a898252eff48cba8c6a849b847";

// One entry of an item's files array. An empty sha1 or md5 leaves that key out, which is how each
// test chooses whether a file's version comes from sha1, from md5 or from the mtime.
json record(const std::string& name, const std::string& source, const std::string& size, const std::string& sha1,
            const std::string& md5) {
  json f = {{"name", name}, {"source", source}, {"mtime", "1690000000"}, {"size", size}, {"format", "Data"}};
  if (!sha1.empty()) f["sha1"] = sha1;
  if (!md5.empty()) f["md5"] = md5;
  return f;
}

// A metadata answer for one item. Its item_last_updated of 42, together with a record's mtime,
// gives the version of a file with neither digest: mtime:1690000000@42.
std::string item_doc(const std::string& id, const std::string& mediatype, const std::string& title, json files) {
  return json{{"created", 1719999999},
              {"dir", "/7/items/" + id},
              {"files", files},
              {"files_count", files.size()},
              {"item_last_updated", 42},
              {"metadata", {{"identifier", id}, {"mediatype", mediatype}, {"title", title}}},
              {"server", "ia801.us.archive.test"}}
      .dump();
}

// Holds a temporary data folder, the scripted archive and an engine opened on both. The three maps
// and busy are what the archive answers, and answer reads them under mu.
struct ArchivePrep {
  TempDir data;
  std::unique_ptr<ScriptedOrigin> archive;
  std::unique_ptr<Engine> e;

  std::mutex mu;
  std::map<std::string, std::string> metadata;            // by identifier
  std::map<std::string, std::vector<std::string>> members;  // by collection
  std::map<std::string, std::string> downloads;               // by /download/ path
  int busy = 0;  // metadata answers still to be 503

  ArchivePrep() {
    auto o = ScriptedOrigin::Start();
    if (!o) ADD_FAILURE() << o.error().message();
    archive = std::move(*o);
    archive->set_handler([this](const RecordedRequest& r) { return answer(r); });
    {
      auto db = store::DB::Open(bg, data.path() + "/corvane.db");
      if (!db) ADD_FAILURE() << db.error().message();
      auto c = (*db)->lock();
      auto st = c->exec("INSERT INTO settings(key, value) VALUES ('internet_archive_base_url', ?), "
                        "('internet_archive_hosts', 'archive.test')",
                        archive->url(""));
      if (!st) ADD_FAILURE() << st.error().message();
    }
    // Range reads here are about the archive's own ranges, not about small
    // files being downloaded whole first.
    auto opened = Engine::Open(bg, {.DataDir = data.path(), .WholeFileLimit = -1});
    if (!opened) ADD_FAILURE() << opened.error().message();
    e = std::move(*opened);
  }

  ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard g(mu);
    ScriptedResponse out;
    std::string_view t = r.target;
    // Metadata requests use up busy first. With busy = 2, the first two fetches get 503 and the
    // third gets the document.
    if (t.starts_with("/metadata/")) {
      if (busy > 0) {
        --busy;
        out.status = 503;
        return out;
      }
      // substr(10) removes "/metadata/". An unknown identifier is answered with an empty JSON
      // object, not with a 404.
      auto it = metadata.find(std::string(t.substr(10)));
      out.body = it == metadata.end() ? "{}" : it->second;
    } else if (t.starts_with("/download/")) {
      auto it = downloads.find(std::string(t));
      if (it == downloads.end()) {
        out.status = 404;
        return out;
      }
      out.body = it->second;
      // Every download names the single version "v1" and offers byte ranges.
      out.headers = {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}};
      if (auto range = r.header("Range")) {
        // "bytes=a-b": the archive answers ranges like any web server.
        auto spec = range->substr(6);
        auto from = std::stoul(spec.substr(0, spec.find('-')));
        // The end is clamped to the last byte. A 10-byte body asked for bytes=5-99 gives to = 9,
        // Content-Range "bytes 5-9/10" and 5 bytes of body.
        auto to = std::min<std::size_t>(std::stoul(spec.substr(spec.find('-') + 1)), out.body.size() - 1);
        out.status = 206;
        out.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                    std::to_string(out.body.size())});
        out.body = out.body.substr(from, to - from + 1);
      }
    } else if (t.starts_with("/advancedsearch.php?")) {
      // Only the collection and page matter here; rows is the engine's 100.
      auto after = [&](std::string_view key) {
        auto at = t.find(key);
        auto v = t.substr(at + key.size());
        return std::string(v.substr(0, v.find('&')));
      };
      // after() returns the text between a key and the next '&'. Pages count from 1, so page=3
      // gives start 200; 250 members come back as 100, 100 and 50 identifiers, each page reporting
      // numFound 250.
      const auto& all = members[after("q=collection%3A")];
      std::size_t start = (std::stoul(after("page=")) - 1) * 100;
      json docs = json::array();
      for (auto i = start; i < all.size() && i < start + 100; ++i) docs.push_back({{"identifier", all[i]}});
      out.body = json{{"response", {{"numFound", all.size()}, {"start", start}, {"docs", docs}}}}.dump();
    } else {
      out.status = 404;
    }
    return out;
  }

  // Counts the requests the archive has recorded whose target starts with prefix, over the whole
  // test so far.
  std::size_t requests(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : archive->requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Units of preparation until none is left; the errors they ended with.
  std::vector<std::string> drain() {
    std::vector<std::string> errors;
    // prepOne runs one unit per call, and did is false once nothing is left. The cap of 1000 ends
    // a preparation that never drains instead of letting the test hang.
    for (int units = 0; units < 1000; ++units) {
      auto w = e->prepOne(bg);
      if (!w.did) break;
      if (w.err) errors.push_back(w.err->message());
    }
    return errors;
  }

  // Runs a statement with one bound argument and returns column 0 of each row. A failing prepare
  // fails the test and returns an empty list.
  std::vector<std::string> texts(const std::string& sql, std::string_view arg) {
    auto c = e->db().lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    std::vector<std::string> out;
    if (!st) return out;
    st->bind(arg);
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  std::vector<std::string> entries(const std::string& sourceID) {
    // Each non-root entry as path|kind|size|version|expected digest, with "null" for absent
    // values. The root has no parent, so it is left out.
    return texts("SELECT path || '|' || kind || '|' || COALESCE(size, 'null') || '|' || version_id || '|' || "
                 "COALESCE(expected_sha256, 'null') FROM entries WHERE source_id = ? AND parent_id IS NOT NULL "
                 "ORDER BY path",
                 sourceID);
  }
};

// One item's files become entries. Only files whose source is original are kept, and folders come
// from the paths. The version is sha1, else md5, else mtime@item_last_updated, and the title is
// trimmed.
TEST(ArchivePreparation, ItemFoldersFromOneMetadataFetch) {
  ArchivePrep p;
  p.metadata["shelf"] = item_doc("shelf", "software", " Shelf of Disks ",
                                 json::array({
                                     record("a.txt", "original", "12", kSha1, kMd5),
                                     record("d/b.bin", "original", "5000000000", "", kMd5),
                                     record("d/e/c.bin", "original", "3", "", ""),
                                     record("d/b_thumb.jpg", "derivative", "99", kSha1, kMd5),
                                     record("shelf_meta.xml", "metadata", "800", kSha1, kMd5),
                                 }));

  auto s = p.e->AttachSource(bg, "ia://shelf", "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(p.drain(), std::vector<std::string>{});
  EXPECT_EQ(p.entries(s->ID), (std::vector<std::string>{
                                  "a.txt|file|12|sha1:" + kSha1 + "|sha1:" + kSha1,
                                  "d|dir|null|dir|null",
                                  "d/b.bin|file|5000000000|md5:" + kMd5 + "|md5:" + kMd5,
                                  "d/e|dir|null|dir|null",
                                  "d/e/c.bin|file|3|mtime:1690000000@42|null",
                              }));
  auto done = p.e->Source(bg, s->ID);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "prepared");
  EXPECT_EQ(done->Label, "shelf");
  EXPECT_EQ(p.texts("SELECT title FROM sources WHERE id = ?", s->ID), std::vector<std::string>{"Shelf of Disks"});

  // Web links of the archive's host attach too, and within ten minutes the
  // item's metadata is not fetched again for them.
  auto details = p.e->AttachSource(bg, "https://archive.test/details/shelf", "");
  ASSERT_TRUE(details) << details.error().message();
  // The details link and the download link of folder d are separate sources. The second is rooted
  // at d, so its paths lose the d/ prefix.
  auto download = p.e->AttachSource(bg, "https://archive.test/download/shelf/d", "");
  ASSERT_TRUE(download) << download.error().message();
  EXPECT_EQ(p.drain(), std::vector<std::string>{});
  EXPECT_EQ(p.entries(details->ID), p.entries(s->ID));
  EXPECT_EQ(p.entries(download->ID), (std::vector<std::string>{
                                         "b.bin|file|5000000000|md5:" + kMd5 + "|md5:" + kMd5,
                                         "e|dir|null|dir|null",
                                         "e/c.bin|file|3|mtime:1690000000@42|null",
                                     }));
  // All three sources were served by the one metadata fetch of shelf.
  EXPECT_EQ(p.requests("/metadata/"), 1u);
}

TEST(ArchivePreparation, DarkItemFailsAndBusyArchiveIsRetried) {
  ArchivePrep p;
  // An item marked is_dark with no files. The list step fails with not-found, which is final, so
  // its frontier row ends in error after one attempt.
  p.metadata["dark"] = R"({"is_dark": true, "metadata": {"identifier": "dark", "mediatype": "texts"}})";
  auto dark = p.e->AttachSource(bg, "ia://dark", "");
  ASSERT_TRUE(dark) << dark.error().message();
  EXPECT_EQ(p.drain(), std::vector<std::string>{
                           "list : source object not found: item dark has no file records (missing or dark)"});
  EXPECT_EQ(p.texts("SELECT state || '|' || attempts FROM prep_frontier WHERE source_id = ?", dark->ID),
            std::vector<std::string>{"error|1"})
      << "a missing item is not retried";
  EXPECT_EQ(p.e->Source(bg, dark->ID)->Coverage.State, "source_errors");

  p.metadata["busy"] = item_doc("busy", "data", "Busy", json::array({record("f.bin", "original", "1", kSha1, "")}));
  // Each 503 ends one unit of drain with a backoff error, and the third fetch succeeds. Hence two
  // errors and three requests.
  p.busy = 2;
  auto busy = p.e->AttachSource(bg, "ia://busy", "");
  ASSERT_TRUE(busy) << busy.error().message();
  auto errors = p.drain();
  EXPECT_EQ(errors, std::vector<std::string>(2, "list : source unavailable: metadata API returned 503 (backing off)"));
  EXPECT_EQ(p.e->Source(bg, busy->ID)->State, "prepared");
  EXPECT_EQ(p.entries(busy->ID), (std::vector<std::string>{"f.bin|file|1|sha1:" + kSha1 + "|sha1:" + kSha1}));
  EXPECT_EQ(p.requests("/metadata/busy"), 3u);
}

TEST(ArchivePreparation, CollectionMembersBecomeFolders) {
  ArchivePrep p;
  // The collection item's own file, logo.jpg, must not appear; each of the 250 members becomes a
  // top-level folder of the source.
  p.metadata["big"] =
      item_doc("big", "collection", "Big", json::array({record("logo.jpg", "original", "5", "", kMd5)}));
  std::vector<std::string> members;
  for (int i = 0; i < 250; ++i) {
    // Names run m000 to m249. The zero padding makes name order match insertion order, so the
    // folder names can be compared with members directly.
    auto id = fmt::format("m{:03}", i);
    members.push_back(id);
    p.metadata[id] = item_doc(id, "audio", id, json::array({record("track.flac", "original", "7", kSha1, "")}));
  }
  p.members["big"] = members;

  auto s = p.e->AttachSource(bg, "ia://big", "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(p.drain(), std::vector<std::string>{});
  EXPECT_EQ(p.requests("/advancedsearch.php"), 3u) << "250 members in pages of 100";
  EXPECT_EQ(p.requests("/metadata/big"), 1u);

  auto names = p.texts("SELECT e.name FROM entries e JOIN entries r ON r.id = e.parent_id "
                       "WHERE r.source_id = ? AND r.parent_id IS NULL AND e.kind = 'dir' ORDER BY e.name",
                       s->ID);
  EXPECT_EQ(names, members);
  auto done = p.e->Source(bg, s->ID);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "prepared");
  EXPECT_EQ(done->Coverage.Files, 250) << "every member's file, and not the collection's own";
  // A member folder is located by its item identifier alone.
  EXPECT_EQ(p.texts("SELECT locator FROM entries WHERE source_id = ? AND path = 'm249'", s->ID),
            std::vector<std::string>{R"({"item":"m249"})"});
}

// Downloads are checked against the archive's digests: sha1 when present, otherwise md5. The 40
// 'a' sha1 recorded for wrong.bin does not match its bytes.
TEST(ArchivePreparation, FilesReadAndDownloadWithTheArchiveDigests) {
  ArchivePrep p;
  const std::string bytes = "bytes of an archived file, long enough to read a range of it.";
  // These must be the digests of bytes for by-sha1.bin and by-md5.bin to complete.
  const std::string sha1 = "5c852d25b48239da3f7489341de5d46c52c56698";
  const std::string md5 = "e58fc44eed39671b5d615dd5bd587a98";
  const auto size = std::to_string(bytes.size());
  p.metadata["disks"] = item_doc("disks", "software", "Disks",
                                 json::array({record("by-sha1.bin", "original", size, sha1, md5),
                                              record("by-md5.bin", "original", size, "", md5),
                                              record("wrong.bin", "original", size, std::string(40, 'a'), "")}));
  // All three paths serve the same bytes, so only the recorded digests differ between the files.
  for (auto name : {"by-sha1.bin", "by-md5.bin", "wrong.bin"}) p.downloads["/download/disks/" + std::string(name)] = bytes;
  auto s = p.e->AttachSource(bg, "ia://disks", "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(p.drain().empty());
  // Preparation ran by hand through drain; the engine is started only for the read and the goal
  // below.
  ASSERT_TRUE(p.e->Start(bg));

  auto view = p.e->EntryByPath(bg, s->ID, "by-sha1.bin");
  ASSERT_TRUE(view);
  source::StringWriter w;
  // Reads 11 bytes from offset 9 of the current version. With WholeFileLimit at -1, this reaches
  // the archive as a range request, answered by the 206 branch of answer.
  auto got = p.e->ReadRangeVersion(bg, view->ID, view->VersionID, 9, 11, w);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(w.bytes, bytes.substr(9, 11));

  std::vector<MemberInput> in;
  for (auto name : {"by-sha1.bin", "by-md5.bin", "wrong.bin"}) {
    in.push_back({p.e->EntryByPath(bg, s->ID, name)->ID, "selected", ""});
  }
  auto sel = p.e->CreateSelection(bg, "", "", in, {});
  // Estimate, Approve and Submit, in that order, turn the selection into a goal.
  auto plan = p.e->Estimate(bg, sel->ID, 0, "download_now");
  ASSERT_TRUE(p.e->Approve(bg, plan->ID, "test"));
  auto goal = p.e->Submit(bg, plan->ID, "k");
  ASSERT_TRUE(goal) << goal.error().message();
  Goal g;
  // The goal is polled until it leaves both queued and running.
  EXPECT_TRUE(waitUntil("the goal to end", [&] {
    g = *p.e->GoalStatus(bg, goal->ID);
    return g.State != "queued" && g.State != "running";
  }));
  // One integrity failure alongside two completed members leaves the goal partially_completed.
  EXPECT_EQ(g.State, "partially_completed");
  std::map<std::string, std::string> states;
  for (const auto& m : g.Members) states[m.Path] = m.State;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"by-md5.bin", "completed_locally"},
                                                        {"by-sha1.bin", "completed_locally"},
                                                        {"wrong.bin", "integrity_failure"}}));
  // The integrity label names the digest that was actually checked.
  EXPECT_EQ(p.e->EntryByPath(bg, s->ID, "by-sha1.bin")->Residency.Integrity, "whole_file_verified_sha1");
  EXPECT_EQ(p.e->EntryByPath(bg, s->ID, "by-md5.bin")->Residency.Integrity, "whole_file_verified_md5");
  EXPECT_FALSE(p.e->EntryByPath(bg, s->ID, "wrong.bin")->Residency.Complete);
  EXPECT_TRUE(p.e->Close());
}

}  // namespace
}  // namespace corvane::engine
