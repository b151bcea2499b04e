// Transfers that meet faults: answers cut short, bad bytes on disk, broken
// origins, cancels, a full disk, and what cannot be transferred at all.
#include "engine/staging.h"
#include "engine/transfer_test_support.h"

namespace corvane::engine {

using namespace transfer_testing;

// The resume record is rewritten after every chunk. Whatever moment a kill
// comes at, the record on disk is a whole one: an empty or half-written
// record would make the next start fetch every staged byte again.
TEST(ResumeRecord, IsNeverSeenHalfWritten) {
  // A writer thread rewrites the same record 2000 times while this thread reads it. A read counts
  // as torn when its entity tag differs from the one written.
  TempDir dir;
  const std::string path = dir / "e.0123456789ab.partial.meta";
  const PartialMeta m{.ETag = "\"v1\"", .LastModified = "Tue, 15 Dec 2026 10:00:00 GMT", .CID = ""};
  ASSERT_TRUE(staging::writeMeta(path, m));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(staging::writeMeta(path, m));
    done = true;
  });
  int reads = 0, torn = 0;
  while (!done) {
    ++reads;
    if (staging::readMeta(path).ETag != m.ETag) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads while the record was rewritten";
  // After the rewrites, no ".tmp" file may be left beside the record.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Serves body by ranges with the entity tag "v1"; while cut holds, every
// answer after the first 1 MiB range ends 1000 bytes in.
void serveCutAfterFirstRange(ScriptedOrigin& origin, const std::string& body, const std::atomic<bool>& cut) {
  // The first range, bytes 0-1048575, is answered in full. While cut holds, every later answer
  // keeps its full content length but sends only 1000 bytes, so the body ends early.
  origin.set_handler([&body, &cut](const RecordedRequest& r) {
    auto a = rangeAnswer(r, body, "\"v1\"");
    if (cut && r.header("Range") != "bytes=0-1048575") {
      a.content_length = a.body.size();
      a.body.resize(1000);
    }
    return a;
  });
}

// A body cut short leaves its bytes and the origin's validators; the next
// attempt asks for the rest, pinned to them, and completes.
TEST_F(TransferTest, InterruptedDownloadResumesWithIfRange) {
  auto s = ScriptedOrigin::Start();
  ASSERT_TRUE(s);
  auto& origin = **s;
  // The body is 2 MiB + 100 bytes, which takes three ranges. With the cut, the second range yields
  // 1000 bytes, leaving MiB + 1000 staged.
  const std::string body = content(2 * MiB + 100, 11);
  std::atomic<bool> cut{true};
  serveCutAfterFirstRange(origin, body, cut);
  auto v = attach("cut.bin", origin.url("/cut.bin"), static_cast<std::int64_t>(body.size()));

  auto first = transfer(v);
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), source::ErrUnexpectedEOF)) << first.error().message();
  EXPECT_EQ(fs::file_size(staging(v)), static_cast<std::uintmax_t>(MiB + 1000));
  // The record holds the entity tag the origin sent. last_modified stays empty and there is no cid
  // key, since this is not IPFS content.
  EXPECT_EQ(readFile(staging(v) + ".meta"), R"({"etag":"\"v1\"","last_modified":""})");
  auto res = residency(v);
  EXPECT_FALSE(res.Complete);
  EXPECT_EQ(res.BytesLocal, MiB + 1000);
  EXPECT_EQ(res.Integrity, "none");
  // For an incomplete entry, progress is read from the staging file's size.
  EXPECT_EQ(e->TransferProgress(bg, v.ID)->Done, MiB + 1000);

  cut = false;
  auto second = transfer(v);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(readFile(object(v)), body);
  auto reqs = origin.requests();
  // The remaining 2 MiB + 100 − (MiB + 1000) bytes are under one chunk, so the resumed attempt
  // needs a single third request, starting at MiB + 1000.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].header("Range"), fmt::format("bytes={}-{}", MiB + 1000, body.size() - 1));
  EXPECT_EQ(reqs[2].header("If-Range"), "\"v1\"");
}

// The digest is taken while the bytes arrive; a resumed download's digest
// starts from the staged bytes on disk, so a bad byte there is caught.
TEST_F(TransferTest, ADigestCoversTheResumedBytes) {
  auto s = ScriptedOrigin::Start();
  ASSERT_TRUE(s);
  auto& origin = **s;
  const std::string body = content(2 * MiB + 100, 12);
  std::atomic<bool> cut{true};
  serveCutAfterFirstRange(origin, body, cut);
  const std::string sha = digestHex(body, EVP_sha256());
  // The corrupt run goes first, each run under its own entry name, so their staging files stay
  // separate.
  for (bool corrupt : {true, false}) {
    SCOPED_TRACE(corrupt ? "a staged byte changed" : "staged bytes intact");
    auto v = attach(corrupt ? "bad.bin" : "good.bin", origin.url("/f.bin"), static_cast<std::int64_t>(body.size()), sha);
    cut = true;
    ASSERT_FALSE(transfer(v));
    ASSERT_EQ(fs::file_size(staging(v)), static_cast<std::uintmax_t>(MiB + 1000));
    if (corrupt) {
      std::fstream f(staging(v), std::ios::in | std::ios::out | std::ios::binary);
      // Offset 4096 lies in the first range, which was staged in full. XOR with a nonzero mask
      // guarantees the byte differs from the body's.
      f.seekp(4096);
      f.put(static_cast<char>(body[4096] ^ 0x5a));
    }
    cut = false;
    auto r = transfer(v);
    if (corrupt) {
      ASSERT_FALSE(r);
      // A digest mismatch discards the staging file and leaves the residency incomplete.
      EXPECT_EQ(r.error().message().rfind("integrity_failure: sha256 ", 0), 0u) << r.error().message();
      EXPECT_FALSE(fs::exists(staging(v)));
      EXPECT_FALSE(residency(v).Complete);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(object(v)), body);
    EXPECT_EQ(residency(v).Integrity, "whole_file_verified");
  }
}

// A body of MiB + 10 bytes needs two ranges. 503 and 404 answers keep staged bytes for a later
// attempt, while an entity tag that moves from v1 to v2 between the ranges discards them.
TEST_F(TransferTest, OriginFaults) {
  const std::string body = content(MiB + 10, 13);
  struct Case {
    std::string name;
    std::function<ScriptedResponse(const RecordedRequest&, int)> answer;  // int: request number from 0
    const ErrorKind* kind;
    bool stagingKept;
  };
  const Case cases[] = {
      {"unavailable", [](const RecordedRequest&, int) { return withStatus(503); },
       &source::ErrSourceUnavailable, true},
      {"not found", [](const RecordedRequest&, int) { return withStatus(404); },
       &source::ErrObjectNotFound, true},
      {"changed between ranges",
       [&](const RecordedRequest& r, int n) { return rangeAnswer(r, body, n == 0 ? "\"v1\"" : "\"v2\""); },
       &source::ErrRepresentationChanged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedOrigin::Start();
    ASSERT_TRUE(s);
    std::atomic<int> n{0};
    (*s)->set_handler([&](const RecordedRequest& r) { return c.answer(r, n++); });
    auto v = attach(c.name, (*s)->url("/f.bin"), static_cast<std::int64_t>(body.size()));

    auto r = transfer(v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), *c.kind)) << r.error().message();
    EXPECT_EQ(fs::exists(staging(v)), c.stagingKept);
    EXPECT_FALSE(residency(v).Complete);
    EXPECT_FALSE(fs::exists(object(v)));
  }
}

TEST_F(TransferTest, CancelledTransferKeepsItsBytes) {
  auto s = ScriptedOrigin::Start();
  ASSERT_TRUE(s);
  const std::string body = content(3 * MiB, 17);
  auto [ctx, cancel] = withCancel(bg);
  (*s)->set_handler([&, cancel = cancel](const RecordedRequest& r) {
    auto a = rangeAnswer(r, body, "\"v1\"");
    if (r.header("Range") != "bytes=0-1048575") {
      cancel();
      a.piece = 4096;
      a.pause = std::chrono::milliseconds(50);
    }
    return a;
  });
  auto v = attach("slow.bin", (*s)->url("/slow.bin"), static_cast<std::int64_t>(body.size()));

  auto r = transfer(ctx, v);
  ASSERT_FALSE(r);
  // Whatever error the interrupted request produced, the result is ErrCanceled. At least the first
  // MiB and its resume record stay.
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_GE(fs::file_size(staging(v)), static_cast<std::uintmax_t>(MiB));
  EXPECT_TRUE(fs::exists(staging(v) + ".meta"));
}

// A full disk: the staging folder on a small tmpfs, where the process may
// mount one.
TEST_F(TransferTest, FullDiskFailsWithoutCompleting) {
  const std::string stagingDir = data / "cache/staging";
  // Mounting needs privileges; without them the test is skipped. The 256 KiB tmpfs is smaller than
  // the MiB + 1 byte body, so writing the staged bytes fails.
  if (::mount("tmpfs", stagingDir.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    // A lazy unmount at scope end, even when an assertion returns early.
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{stagingDir};

  auto v = serve("big.bin", content(MiB + 1, 19));
  auto r = transfer(v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos) << r.error().message();
  auto res = residency(v);
  EXPECT_FALSE(res.Complete);
  EXPECT_EQ(res.Integrity, "none");
  // The progress row records as many bytes as the staging file actually holds.
  EXPECT_EQ(res.BytesLocal, static_cast<std::int64_t>(fs::file_size(staging(v))));
  EXPECT_FALSE(fs::exists(object(v)));
}

TEST_F(TransferTest, RefusesWhatItCannotTransfer) {
  auto v = serve("a.bin", "abc");
  struct Case {
    std::string name, entryID, versionID, error;
  };
  // An unknown entry, a folder, and a version older than the entry's current listing:1 are each
  // refused with these exact messages.
  const std::vector<Case> cases = {
      {"unknown entry", "ent-000000000000000000000000", "v", "not found"},
      {"folder", rootID, "dir", "not a file"},
      {"stale version", v.ID, "listing:0", "source representation changed: entry now at version listing:1"},
  };
  for (const auto& c : cases) {
    auto r = transfer(c.entryID, c.versionID);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  {
    auto c = e->db().lock();
    // A kind with no driver makes the transfer fail at driver lookup.
    ASSERT_TRUE(c->exec("UPDATE sources SET kind = 'no-such-kind' WHERE id = ?", sourceID));
  }
  auto r = transfer(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this source cannot be read");
}

// Names longer than a file name may be are catalogued as they are; their
// objects get a name the file system takes.
TEST_F(TransferTest, LongNamesGetObjectsTheFileSystemTakes) {
  const std::string body = content(5000, 9);
  writeFile(www / "files/long.bin", body);
  // Each name is longer than 255 bytes: 10000 ASCII characters, 200 two-byte UTF-8 letters (400
  // bytes), or 300 characters with no extension.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"ascii", std::string(10000, 'n') + ".bin"},
      {"two-byte letters", [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s + ".iso";
       }()},
      {"no extension", std::string(300, 'm')},
  };
  for (const auto& [what, name] : names) {
    SCOPED_TRACE(what);
    auto v = attach(name, "files/long.bin", std::ssize(body));
    ASSERT_EQ(v.Name, name) << "the catalogue keeps the name";
    auto r = transfer(v);
    ASSERT_TRUE(r) << r.error().message().substr(0, 300);
    const auto file = fs::path(object(v)).filename().string();
    // The object name must fit in 255 bytes, keep the name's first ten bytes and its extension,
    // and not end on the lead byte of a split two-byte letter.
    EXPECT_LE(file.size(), 255u);
    EXPECT_EQ(file.substr(0, 10), name.substr(0, 10));
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
      EXPECT_TRUE(file.ends_with(name.substr(dot)));
    }
    EXPECT_FALSE(file.ends_with("\xC3")) << "a letter cut in two";
    EXPECT_EQ(readFile(object(v)), body);
  }
}

TEST_F(TransferTest, PathsStayInsideTheCache) {
  const fs::path stagingDir = data / "cache/staging", objectsDir = data / "cache/objects";
  // Pairs of entry ID and projected name, including "..", slashes, an empty ID and a name with an
  // embedded NUL, all with a version text that contains "..".
  const std::vector<std::pair<std::string, std::string>> odd = {
      {"../../etc", ".."}, {"a/b", "x/../../y"}, {"a%2Fb", "."},
      {".", ""},           {"..", "ok.bin"},     {"", std::string("a\0b", 3)}};
  std::set<std::string> seen;
  for (const auto& [id, name] : odd) {
    SCOPED_TRACE(id);
    EntryView v;
    v.ID = id;
    v.VersionID = "../v/../../w";
    v.ProjectedName = name;
    const fs::path st = fs::path(staging(v)).lexically_normal();
    EXPECT_EQ(st.parent_path(), stagingDir);
    EXPECT_TRUE(seen.insert(st.string()).second) << "two IDs share a staging file";
    const fs::path obj = fs::path(object(v)).lexically_normal();
    // After normalization, a staging file must sit directly in the staging folder with a different
    // path for each ID. An object must sit exactly three levels below objects: ID component,
    // version hash, name.
    EXPECT_EQ(obj.parent_path().parent_path().parent_path(), objectsDir) << obj;
    EXPECT_EQ(std::distance(obj.begin(), obj.end()), std::distance(objectsDir.begin(), objectsDir.end()) + 3) << obj;
  }
}

}  // namespace corvane::engine
