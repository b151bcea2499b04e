// Transfers against real origins: nginx for genuine Range, If-Range and
// ETag behaviour, the scripted origin for changing answers; the pure rules of
// digests and resume records.
#include "engine/transfer_test_support.h"

namespace corvane::engine {

using namespace transfer_testing;

TEST(TransferRules, Digests) {
  EXPECT_EQ(hashShort("abc"), "ba7816bf8f01");
  EXPECT_EQ(hashShort("listing:1").size(), 12u);

  TempDir dir;
  writeFile(dir / "abc", "abc");
  const std::string big = content(3 * MiB + 17);
  writeFile(dir / "big", big);
  struct Case {
    std::string file, algorithm, want;
  };
  const Case cases[] = {
      {"abc", "md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc", "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc", "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big", "sha256", digestHex(big, EVP_sha256())},
  };
  for (const auto& c : cases) {
    auto got = fileDigest(dir / c.file, c.algorithm);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.file << " " << c.algorithm;
  }
  auto bad = fileDigest(dir / "abc", "sha512");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported digest algorithm \"sha512\"");
  EXPECT_FALSE(fileDigest(dir / "missing", "md5"));
}

TEST(TransferRules, ExpectedDigestText) {
  struct Case {
    std::string text, algorithm, hex;
  };
  const Case cases[] = {
      {"abcd", "sha256", "abcd"},
      {"md5:ABCD", "md5", "ABCD"},
      {"sha1:ab:cd", "sha1", "ab:cd"},
      {":abcd", "sha256", ":abcd"},  // a leading colon names no algorithm
  };
  for (const auto& c : cases) {
    auto d = parseExpectedDigest(c.text);
    EXPECT_EQ(d.Algorithm, c.algorithm) << c.text;
    EXPECT_EQ(d.Hex, c.hex) << c.text;
  }
}

TEST(TransferRules, ResumeDecision) {
  const PartialMeta etag{"\"v1\"", "", ""}, lastMod{"", "Tue, 01 Jan 2030 00:00:00 GMT", ""}, none{};
  const PartialMeta content{"", "", "bafyfile"};
  struct Case {
    const char* name;
    StagedBytes staged;
    PartialMeta meta;
    std::int64_t want;
  };
  const Case cases[] = {
      {"etag", {.have = 10, .size = 20, .ipfs = false, .cid = "", .pinnable = true}, etag, 10},
      {"last-modified alone", {.have = 10, .size = 20, .ipfs = false, .cid = "", .pinnable = true}, lastMod, 10},
      {"no validators", {.have = 10, .size = 20, .ipfs = false, .cid = "", .pinnable = true}, none, 0},
      {"weak entity tag alone", {.have = 10, .size = 20, .ipfs = false, .cid = "", .pinnable = true},
       PartialMeta{"W/\"v1\"", "", ""}, 0},
      {"session cannot pin", {.have = 10, .size = 20, .ipfs = false, .cid = "", .pinnable = false}, etag, 0},
      {"larger than the size", {.have = 21, .size = 20, .ipfs = false, .cid = "", .pinnable = true}, etag, 0},
      {"exactly the size", {.have = 20, .size = 20, .ipfs = false, .cid = "", .pinnable = true}, etag, 20},
      {"size unknown", {.have = 21, .size = std::nullopt, .ipfs = false, .cid = "", .pinnable = true}, etag, 21},
      {"nothing staged", {.have = 0, .size = 20, .ipfs = false, .cid = "", .pinnable = true}, etag, 0},
      {"same content ID", {.have = 10, .size = 20, .ipfs = true, .cid = "bafyfile", .pinnable = false}, content, 10},
      {"other content ID", {.have = 10, .size = 20, .ipfs = true, .cid = "bafyother", .pinnable = false}, content, 0},
      {"no content ID", {.have = 10, .size = 20, .ipfs = true, .cid = "", .pinnable = false}, none, 0},
      {"validators do not prove content", {.have = 10, .size = 20, .ipfs = true, .cid = "bafyfile", .pinnable = false},
       etag, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(resumableBytes(c.staged, c.meta), c.want) << c.name;
}

TEST(TransferRules, PartialMetaText) {
  EXPECT_EQ(partialMetaJSON({"\"v1\"", "Tue, 01 Jan 2030 00:00:00 GMT", ""}),
            R"({"etag":"\"v1\"","last_modified":"Tue, 01 Jan 2030 00:00:00 GMT"})");
  EXPECT_EQ(partialMetaJSON({"", "", "bafyfile"}), R"({"etag":"","last_modified":"","cid":"bafyfile"})");
  auto back = parsePartialMeta(R"({"etag":"\"v1\"","last_modified":"x","cid":"c","other":1})");
  EXPECT_EQ(back.ETag, "\"v1\"");
  EXPECT_EQ(back.LastModified, "x");
  EXPECT_EQ(back.CID, "c");
  for (const char* broken : {"", "{\"etag\":", "[]", R"({"etag":5})"}) {
    auto m = parsePartialMeta(broken);
    EXPECT_TRUE(m.ETag.empty() && m.LastModified.empty() && m.CID.empty()) << broken;
  }
}

TEST_F(TransferTest, DownloadsInRangesIntoTheObjectStore) {
  const std::string body = content(2 * MiB + MiB / 2);
  auto v = serve("Disk:1.img", body);
  ASSERT_FALSE(v.ID.empty());

  auto r = transfer(v);
  ASSERT_TRUE(r) << r.error().message();

  const std::string obj = object(v);
  EXPECT_EQ(obj, data / ("cache/objects/" + v.ID + "/" + hashShort(v.VersionID) + "/Disk-1.img"));
  EXPECT_EQ(readFile(obj), body);
  EXPECT_EQ(staging(v), data / ("cache/staging/" + v.ID + "." + hashShort(v.VersionID) + ".partial"));
  EXPECT_FALSE(fs::exists(staging(v)));
  EXPECT_FALSE(fs::exists(staging(v) + ".meta"));

  auto res = residency(v);
  EXPECT_TRUE(res.Complete);
  EXPECT_EQ(res.BytesLocal, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(res.Integrity, "source_version_validated");
  EXPECT_EQ(res.LocalPath, obj);
  EXPECT_EQ(events(v),
            std::vector<std::string>{R"(residency.complete {"bytes":"2621440","integrity":"source_version_validated"})"});
  EXPECT_EQ(answers(*nginx, "/files/Disk:1.img"),
            (std::vector<std::string>{"206 1048576", "206 1048576", "206 524288"}));

  auto p = e->TransferProgress(bg, v.ID);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Done, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(p->Total, static_cast<std::int64_t>(body.size()));
}

// A transfer started from an entry read before another one completed the
// version finds the object in place and leaves it and its row alone.
TEST_F(TransferTest, AVersionAlreadyCompleteIsLeftAlone) {
  const std::string body = content(MiB / 2, 4);
  auto v = serve("done.bin", body);
  ASSERT_TRUE(transfer(v));
  ASSERT_EQ(answers(*nginx, "/files/done.bin", 1).size(), 1u);

  auto again = transfer(v);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(answers(*nginx, "/files/done.bin").size(), 1u) << "fetched again";
  auto res = residency(v);
  EXPECT_TRUE(res.Complete);
  EXPECT_EQ(res.LocalPath, object(v));
  EXPECT_EQ(readFile(object(v)), body);
  EXPECT_FALSE(fs::exists(staging(v)));
}

TEST_F(TransferTest, DigestChecks) {
  const std::string body = content(MiB + 5, 7);
  const std::string sha256 = digestHex(body, EVP_sha256());
  const std::string md5 = digestHex(body, EVP_md5());
  const std::string wrongMD5 = digestHex("other", EVP_md5());
  struct Case {
    std::string name, digest, integrity, error;
  };
  const Case cases[] = {
      {"bare", sha256, "whole_file_verified", ""},
      {"named sha256", "sha256:" + sha256, "whole_file_verified", ""},
      {"md5", "md5:" + md5, "whole_file_verified_md5", ""},
      {"sha1", "sha1:" + digestHex(body, EVP_sha1()), "whole_file_verified_sha1", ""},
      {"upper case", upper(sha256), "whole_file_verified", ""},
      {"upper case md5", "md5:" + upper(md5), "whole_file_verified_md5", ""},
      {"mismatch", "md5:" + wrongMD5, "none", "integrity_failure: md5 " + md5 + " != expected " + wrongMD5},
      {"unsupported", "crc32:0badf00d", "none", "unsupported digest algorithm \"crc32\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = serve(c.name + ".bin", body, c.digest);
    auto r = transfer(v);
    auto res = residency(v);
    EXPECT_EQ(res.Integrity, c.integrity);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(res.Complete);
      EXPECT_EQ(readFile(res.LocalPath), body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(res.Complete);
    EXPECT_EQ(res.BytesLocal, 0);
    EXPECT_FALSE(fs::exists(staging(v))) << "bytes that fail their digest are not kept";
    EXPECT_FALSE(fs::exists(object(v)));
  }
  EXPECT_TRUE(answers(*nginx, "/files/unsupported.bin").empty()) << "nothing is fetched that cannot be checked";
}

// A staging file from an earlier attempt, and its resume record, against
// nginx's real If-Range handling. Staged bytes are 'X's so that the object
// shows whether they were kept.
TEST_F(TransferTest, ResumesOnlyWhatTheOriginProvesUnchanged) {
  const std::string body = content(2 * MiB + MiB / 2, 3);
  struct Case {
    std::string name;
    std::int64_t staged;
    std::optional<PartialMeta> meta;  // none: no meta file
    bool kept;                        // staged bytes kept, else fetched from 0
    std::string error;                // empty: completes
  };
  const Case cases[] = {
      {"etag", MiB + MiB / 2, PartialMeta{"<etag>", "", ""}, true, ""},
      {"last-modified", MiB + MiB / 2, PartialMeta{"", "<last-modified>", ""}, true, ""},
      {"no meta file", MiB + MiB / 2, std::nullopt, false, ""},
      {"meta without validators", MiB, PartialMeta{"", "", ""}, false, ""},
      {"larger than the file", 3 * MiB, PartialMeta{"<etag>", "", ""}, false, ""},
      {"origin changed", MiB, PartialMeta{"\"0-0\"", "", ""}, false, "source representation changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "r" + std::to_string(&c - cases) + ".bin";
    auto v = serve(name, body);
    writeFile(staging(v), std::string(static_cast<std::size_t>(c.staged), 'X'));
    if (c.meta) {
      PartialMeta m = *c.meta;
      if (m.ETag == "<etag>") m.ETag = nginxETag(name);
      if (m.LastModified == "<last-modified>") m.LastModified = nginxLastModified(name);
      writeFile(staging(v) + ".meta", partialMetaJSON(m));
    }

    auto r = transfer(v);
    auto res = residency(v);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(is(r.error(), source::ErrRepresentationChanged));
      EXPECT_FALSE(fs::exists(staging(v)));
      EXPECT_FALSE(fs::exists(staging(v) + ".meta"));
      EXPECT_FALSE(res.Complete);
      EXPECT_EQ(res.BytesLocal, 0);
      EXPECT_EQ(res.Integrity, "none");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const std::string got = readFile(object(v));
    if (c.kept) {
      EXPECT_EQ(got, std::string(static_cast<std::size_t>(c.staged), 'X') + body.substr(c.staged));
      EXPECT_EQ(answers(*nginx, "/files/" + name), std::vector<std::string>{"206 1048576"});
    } else {
      EXPECT_EQ(got, body);
      EXPECT_EQ(answers(*nginx, "/files/" + name).front(), "206 1048576") << "starts again at 0";
    }
  }
}

// Range reads record the validators of the representation they served; a
// download of that version is held to them, so a file that changed at the
// origin is never completed as the other representation.
TEST_F(TransferTest, HeldToTheValidatorsReadersWereServed) {
  const std::string body = content(2 * MiB + 100, 5);
  struct Case {
    std::string name;
    std::string recorded;                 // "<etag>": the origin's own
    std::optional<std::string> stagedTag;  // a staged MiB with this ETag in its meta
    bool completes;
  };
  const Case cases[] = {
      {"recorded validators are the origin's", "<etag>", std::nullopt, true},
      {"origin changed since readers were served", "\"gone\"", std::nullopt, false},
      {"staged bytes of another representation", "<etag>", "\"gone\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "v" + std::to_string(&c - cases) + ".bin";
    auto v = serve(name, body);
    const std::string recorded = c.recorded == "<etag>" ? nginxETag(name) : c.recorded;
    {
      auto conn = e->db().lock();
      ASSERT_TRUE(conn->exec("INSERT INTO range_validators(entry_id, version_id, etag, last_modified) VALUES (?, ?, ?, '')",
                             v.ID, v.VersionID, recorded));
    }
    if (c.stagedTag) {
      writeFile(staging(v), std::string(MiB, 'X'));
      writeFile(staging(v) + ".meta", partialMetaJSON({.ETag = *c.stagedTag, .LastModified = "", .CID = ""}));
    }
    auto r = transfer(v);
    if (c.completes) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readFile(object(v)), body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), source::ErrRepresentationChanged)) << r.error().message();
    EXPECT_FALSE(fs::exists(object(v)));
    EXPECT_FALSE(fs::exists(staging(v)));
    EXPECT_FALSE(residency(v).Complete);
  }
}

// The first range fetched ahead for a reader stands in for the transfer's
// own fetch only when it is whole and of the representation the transfer is
// held to; its validators then hold the rest of the file.
TEST_F(TransferTest, TakesTheFirstRangeFetchedAheadOnlyWhenItFits) {
  const std::string body = content(2 * MiB + MiB / 2, 8);
  struct Case {
    std::string name;
    bool recorded;                   // readers were served: the origin's ETag is on record
    std::optional<std::string> tag;  // a range made by hand with this ETag ("<etag>": the origin's); none: fetched ahead
    std::size_t size = MiB;          // ... and this many bytes of 'X'
    bool failed = false;             // ... or a fetch that failed
    std::vector<std::string> answers;  // nginx's, the fetch ahead's first
    bool completes = true;
  };
  const std::vector<std::string> three = {"206 1048576", "206 1048576", "206 524288"};
  const Case cases[] = {
      {"fetched ahead, nothing on record", false, std::nullopt, MiB, false, three},
      {"fetched ahead, held to the record", true, std::nullopt, MiB, false, three},
      {"another representation than the record's", true, "\"other\"", MiB, false, three},
      {"short", false, "<etag>", 100, false, three},
      {"the fetch ahead failed", false, "<etag>", MiB, true, three},
      // Taken, so the rest of the file is held to its validators: the origin
      // no longer matches them, and no file of two versions is made.
      {"another representation, nothing on record", false, "\"other\"", MiB, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ahead" + std::to_string(&c - cases) + ".bin";
    auto v = serve(name, body);
    if (c.recorded) {
      auto conn = e->db().lock();
      ASSERT_TRUE(conn->exec("INSERT INTO range_validators(entry_id, version_id, etag, last_modified) VALUES (?, ?, ?, '')",
                             v.ID, v.VersionID, nginxETag(name)));
    }
    std::shared_ptr<FirstRange> first;
    if (c.tag) {
      first = std::make_shared<FirstRange>();
      MutexLock l(first->mu);
      first->done = true;
      if (!c.failed) {
        first->seen = source::Validators{*c.tag == "<etag>" ? nginxETag(name) : *c.tag, ""};
        first->bytes.assign(c.size, 'X');
      }
    } else {
      first = fetchAhead(v);
      ASSERT_TRUE(first);
    }
    auto r = transfer(v, first);
    if (!c.completes) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), source::ErrRepresentationChanged)) << r.error().message();
      EXPECT_FALSE(residency(v).Complete);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(readFile(object(v)) == body) << "the object is not the origin's file";
    EXPECT_EQ(answers(*nginx, "/files/" + name, c.answers.size()), c.answers) << "one request for each range";
  }
}

// An origin that ignores ranges sends the whole file to the resumed request;
// the staged bytes are dropped and the answer's size is checked.
TEST_F(TransferTest, OriginIgnoringRangesGivesTheWholeFile) {
  startNginx("max_ranges 0;");
  const std::string body = content(2 * MiB, 5);
  struct Case {
    std::string name;
    std::int64_t listedSize;
    std::string digest;
    std::string error;
  };
  const Case cases[] = {
      // The digest covers the whole answer, not the discarded partial bytes.
      {"whole.bin", 2 * MiB, digestHex(body, EVP_sha256()), ""},
      {"short.bin", 2 * MiB + 10, "", "integrity_failure: received 2097152 bytes, expected 2097162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(www / ("files/" + c.name), body);
    auto v = attach(c.name, "", c.listedSize, c.digest);
    writeFile(staging(v), body.substr(0, MiB));
    writeFile(staging(v) + ".meta", partialMetaJSON({nginxETag(c.name), "", ""}));

    auto r = transfer(v);
    EXPECT_EQ(events(v).front(), R"(transfer.range_ignored {"discarded_partial_bytes":"1048576"})");
    auto got = answers(*nginx, "/files/" + c.name);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("200 ")) << got[0] << ": the resumed range, answered whole and abandoned";
    EXPECT_EQ(got[1], "200 2097152");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readFile(object(v)), body);
      EXPECT_TRUE(residency(v).Complete);
      EXPECT_EQ(residency(v).Integrity, "whole_file_verified");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(fs::file_size(staging(v)), body.size()) << "a size mismatch keeps the staged bytes";
    EXPECT_FALSE(residency(v).Complete);
  }
}

// An origin that evaluates If-Range as HTTP says: it holds only for the
// strong entity tag or the date the origin has now; any other If-Range
// (a weak tag among them) gets the whole file. Served with a weak entity
// tag, a download still goes range by range and resumes from its staged
// bytes, held to Last-Modified. (nginx compares If-Range text as it comes,
// weak tags included, so it would not show the difference.)
TEST_F(TransferTest, WeakEntityTagsNeverGoIntoIfRange) {
  const std::string body = content(2 * MiB + MiB / 2, 21);
  const std::string weak = "W/\"weak\"", lastModified = "Wed, 01 Jan 2025 00:00:00 GMT";
  auto s = ScriptedOrigin::Start();
  ASSERT_TRUE(s);
  std::atomic<bool> cut{false};
  (*s)->set_handler([&](const RecordedRequest& r) {
    const auto ifRange = r.header("If-Range");
    ScriptedResponse a;
    if (!ifRange || *ifRange == lastModified) {
      a = rangeAnswer(r, body, weak);
    } else {
      a.headers = {{"ETag", weak}};
      a.body = body;
    }
    a.headers.emplace_back("Last-Modified", lastModified);
    if (cut && a.status == 206 && r.header("Range") != "bytes=0-1048575") {
      a.content_length = a.body.size();
      a.body.resize(1000);
    }
    return a;
  });
  struct Case {
    std::string name;
    std::optional<PartialMeta> staged;  // a staged MiB with this resume record
    std::size_t requests;
  };
  const Case cases[] = {
      {"fresh.bin", std::nullopt, 3},
      {"resumed.bin", PartialMeta{"", lastModified, ""}, 2},
      {"older-record.bin", PartialMeta{weak, lastModified, ""}, 2},
  };
  auto requestsFor = [&](const std::string& name) {
    std::vector<RecordedRequest> out;
    for (auto& r : (*s)->requests()) {
      if (r.target == "/" + name) out.push_back(std::move(r));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = attach(c.name, (*s)->url("/" + c.name), static_cast<std::int64_t>(body.size()));
    if (c.staged) {
      writeFile(staging(v), body.substr(0, MiB));
      writeFile(staging(v) + ".meta", partialMetaJSON(*c.staged));
    }
    auto r = transfer(v);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(object(v)), body);
    auto reqs = requestsFor(c.name);
    EXPECT_EQ(reqs.size(), c.requests);
    for (std::size_t i = c.staged ? 0 : 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].header("If-Range"), lastModified) << i;
    }
    for (const auto& ev : events(v)) EXPECT_FALSE(ev.starts_with("transfer.range_ignored")) << ev;
  }

  // What an interrupted download leaves to resume from names the date.
  cut = true;
  auto v = attach("cut.bin", (*s)->url("/cut.bin"), static_cast<std::int64_t>(body.size()));
  ASSERT_FALSE(transfer(v));
  EXPECT_EQ(readFile(staging(v) + ".meta"), R"({"etag":"","last_modified":")" + lastModified + R"("})");
  cut = false;
  ASSERT_TRUE(transfer(v)) << "resumed";
  EXPECT_EQ(readFile(object(v)), body);
  auto reqs = requestsFor("cut.bin");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].header("Range"), fmt::format("bytes={}-{}", MiB + 1000, 2 * MiB + 999));
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("If-Range"), lastModified) << i;
}

TEST_F(TransferTest, UnknownSizeIsFetchedWhole) {
  const std::string body = content(MiB + MiB / 3, 9);
  writeFile(www / "files/nosize.bin", body);
  auto v = attach("nosize.bin", "", std::nullopt);

  auto before = e->TransferProgress(bg, v.ID);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Done, 0);
  EXPECT_FALSE(before->Total);

  auto r = transfer(v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(object(v)), body);
  EXPECT_EQ(residency(v).BytesLocal, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(answers(*nginx, "/files/nosize.bin"), std::vector<std::string>{"200 1398101"});
  auto after = e->TransferProgress(bg, v.ID);
  EXPECT_EQ(after->Done, static_cast<std::int64_t>(body.size()));
  EXPECT_FALSE(after->Total);
}

}  // namespace corvane::engine
