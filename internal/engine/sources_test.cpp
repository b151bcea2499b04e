/*
 * Tests the source registry through a real Engine on a temporary data directory, checking both the
 * returned SourceInfo values and the rows, events and JSON that AttachSource and its companions
 * write. Covered cases are derived labels and locators, duplicate identities (including concurrent
 * attaches), unsupported links, list order, detach and remove, edits to description and link,
 * repeated bulk imports, and the deduplication that Start performs. Every test builds its own
 * Registry, so no database state carries over between tests.
 */
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/catalog_json.h"
#include "engine/engine.h"
#include "ref/paste.h"
#include "source/httpmanifest.h"
#include "tests/support/tempdir.h"

namespace corvane::engine {
namespace {

// One background context shared by every call in these tests.
auto bg = Context::background();

// CIDs made by a real IPFS implementation: the same content as version 0
// and version 1.
constexpr const char* kCIDv0 = "QmVreNvKsQmQZ83T86cWSjPu2vR3yZHGPm5jnxFuunEB9u";
constexpr const char* kCIDv1 = "bafybeidpwdn5kc2b7iwmelhqyt6snnurcl3d2xy5wy7cfgwiv34kwwlsyq";

// A registry over a temporary data directory. Attaching makes no request,
// so every kind is served by the manifest driver here.
struct Registry {
  // dir is declared before e, so the engine is destroyed before the temporary directory is
  // removed.
  TempDir dir;
  std::unique_ptr<Engine> e;

  Registry() {
    auto d = std::make_shared<source::HTTPManifest>(source::HTTPManifest::Config{});
    std::map<std::string, std::shared_ptr<const source::Driver>> drivers{
        {"http-manifest", d}, {"ipfs", d}, {"internet-archive", d}};
    auto opened = Engine::Open(bg, {.DataDir = dir.path(), .Drivers = drivers});
    if (!opened) ADD_FAILURE() << opened.error().message();
    e = std::move(*opened);
  }

  // On failure the error is recorded and an empty SourceInfo is returned, so the test can go on.
  SourceInfo attach(std::string_view link, std::string_view description = "") {
    auto s = e->AttachSource(bg, link, description);
    if (!s) ADD_FAILURE() << link << ": " << s.error().message();
    return s ? *s : SourceInfo{};
  }

  // Returns the first column of each row as text, binding arg as the single parameter only when
  // the statement contains '?'.
  std::vector<std::string> texts(const std::string& sql, std::string_view arg = "") {
    auto c = e->db().lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (sql.find('?') != std::string::npos) st->bind(arg);
    std::vector<std::string> out;
    while (st && *st->step()) out.push_back(st->text(0));
    return out;
  }
};

TEST(Registry, AttachWritesSourceSnapshotRootAndFrontier) {
  Registry r;
  // Whitespace around the link is trimmed, and a blank description means the label is derived from
  // the host and port.
  auto s = r.attach("  https://example.test:8080/c/manifest.json \n", "  ");
  EXPECT_EQ(s.ID.substr(0, 4), "src-");
  EXPECT_EQ(s.Kind, "http-manifest");
  EXPECT_EQ(s.Input, "https://example.test:8080/c/manifest.json");
  EXPECT_EQ(s.Label, "example.test:8080");
  EXPECT_EQ(s.Description, "");
  EXPECT_EQ(s.State, "preparing");
  EXPECT_FALSE(s.RemovedAt);
  EXPECT_EQ(s.Coverage.State, "not_prepared");
  EXPECT_EQ(s.Coverage.DirsPending, 1);
  EXPECT_EQ(s.Coverage.Entries, 1);
  EXPECT_TRUE(s.Caps.Enumeration && s.Caps.Resume && !s.Caps.PeerServing);

  // The root's projected and normalised names come from the label ("example.test-8080", "example
  // test 8080"), and an HTTP locator is the link itself.
  EXPECT_EQ(r.texts("SELECT name || '|' || projected_name || '|' || path || '|' || kind || '|' || locator || '|' || "
                    "version_id || '|' || norm_name FROM entries WHERE id = ?",
                    s.RootID),
            std::vector<std::string>{
                "example.test:8080|example.test-8080||dir|https://example.test:8080/c/manifest.json|dir|example "
                "test 8080"});
  EXPECT_EQ(r.texts("SELECT version_evidence FROM snapshots WHERE source_id = ?", s.ID),
            std::vector<std::string>{R"({"reference":"http|https://example.test:8080/c/manifest.json"})"});
  EXPECT_EQ(r.texts("SELECT state || '|' || cursor || '|' || attempts FROM prep_frontier WHERE entry_id = ?", s.RootID),
            std::vector<std::string>{"pending||0"});
  EXPECT_EQ(r.texts("SELECT kind || '|' || subject || '|' || detail FROM events"),
            std::vector<std::string>{"source.attached|" + s.ID +
                                     R"(|{"input":"https://example.test:8080/c/manifest.json"})"});

  nlohmann::ordered_json j = s;
  // The first 14 characters are the source_id key and its opening quote; the next 11 are the start
  // of the ID.
  EXPECT_EQ(j.dump().substr(0, 25), R"({"source_id":")" + s.ID.substr(0, 11));
  // An unset removed_at is left out of the JSON rather than written as null.
  EXPECT_FALSE(j.contains("removed_at"));
  EXPECT_EQ(j["capabilities"].dump(),
            R"({"enumeration":true,"version_pinning":true,"ranged_retrieval":true,"independent_range_verification":false,"whole_file_verification":true,"resume":true,"peer_serving":false})");
}

TEST(Registry, DerivedLabelsAndLocators) {
  struct Case {
    std::string link, label, locator;
  };
  // Each case uses its own Registry, because the two CIDs would otherwise be duplicates. "%20" is
  // decoded in both the label and the locator.
  const Case cases[] = {
      {kCIDv1, "bafybeid\u2026wwlsyq", std::string(R"({"cid":")") + kCIDv1 + R"("})"},
      {std::string("ipfs://") + kCIDv0 + "/games/Sonic%20CD", "Sonic CD",
       std::string(R"({"cid":")") + kCIDv0 + R"(/games/Sonic CD"})"},
      {"https://archive.org/details/some-item", "some-item", R"({"dir":"","item":"some-item"})"},
      {"https://archive.org/download/some-item/disc%201/a.iso", "a.iso", R"({"dir":"disc 1/a.iso","item":"some-item"})"},
      {"ia://Other-Item/sub/dir", "dir", R"({"dir":"sub/dir","item":"Other-Item"})"},
      {"ia://Trailing/", "Trailing/", R"({"dir":"","item":"Trailing"})"},
  };
  for (const auto& c : cases) {
    Registry r;
    auto s = r.attach(c.link);
    EXPECT_EQ(s.Label, c.label) << c.link;
    EXPECT_EQ(r.texts("SELECT locator FROM entries WHERE id = ?", s.RootID), std::vector<std::string>{c.locator})
        << c.link;
  }
  Registry r;
  EXPECT_EQ(r.attach("https://h.test/m.json", "My games").Label, "My games") << "a description is the label";
}

TEST(Registry, DuplicatesCarryTheExistingSource) {
  Registry r;
  auto first = r.attach(kCIDv1, "first");
  for (std::string again : {std::string(kCIDv0), std::string("ipfs://") + kCIDv1,
                            std::string("https://ipfs.io/ipfs/") + kCIDv0}) {
    auto dup = r.e->AttachSource(bg, again, "");
    ASSERT_FALSE(dup) << again;
    EXPECT_TRUE(is(dup.error(), ErrSourceAlreadySaved));
    EXPECT_EQ(dup.error().message(), "source already saved");
    ASSERT_NE(dup.error().payload<DuplicateError>(), nullptr);
    EXPECT_EQ(dup.error().payload<DuplicateError>()->Existing.ID, first.ID);
    EXPECT_EQ(dup.error().payload<DuplicateError>()->Existing.Description, "first");
  }
  ASSERT_TRUE(r.e->Detach(bg, first.ID));
  // The v0 spelling matches the detached v1 source, so success shows that detached sources are
  // left out of the duplicate check.
  EXPECT_TRUE(r.e->AttachSource(bg, kCIDv0, "")) << "a detached source no longer holds its identity";
}

TEST(Registry, AttachingOneLinkAtOnceMakesOneSource) {
  Registry r;
  constexpr int kThreads = 8;
  // The latch releases all eight threads together. Odd and even threads use different spellings of
  // one identity, so only the in-transaction check can keep it to one row.
  std::latch start(kThreads);
  std::vector<Result<SourceInfo>> results(kThreads, fail(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = r.e->AttachSource(bg, i % 2 ? kCIDv0 : kCIDv1, "");
    });
  }
  for (auto& t : threads) t.join();
  int attached = 0;
  for (const auto& res : results) {
    if (res) {
      ++attached;
    } else {
      EXPECT_TRUE(is(res.error(), ErrSourceAlreadySaved)) << res.error().message();
    }
  }
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(r.texts("SELECT COUNT(*) FROM sources"), std::vector<std::string>{"1"});
}

TEST(Registry, UnsupportedLinks) {
  Registry r;
  // Free text fails to parse. Below, a valid CID fails only because this engine has no ipfs
  // driver.
  auto bad = r.e->AttachSource(bg, "not a link at all", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrUnsupportedLink));
  EXPECT_EQ(bad.error().message().rfind("unsupported link: ", 0), 0u) << bad.error().message();

  TempDir dir;
  auto only = std::map<std::string, std::shared_ptr<const source::Driver>>{
      {"http-manifest", std::make_shared<source::HTTPManifest>(source::HTTPManifest::Config{})}};
  auto e = Engine::Open(bg, {.DataDir = dir.path(), .Drivers = only});
  ASSERT_TRUE(e);
  auto noDriver = (*e)->AttachSource(bg, kCIDv0, "");
  ASSERT_FALSE(noDriver);
  EXPECT_TRUE(is(noDriver.error(), ErrUnsupportedLink));
  EXPECT_EQ(noDriver.error().message(),
            std::string("unsupported link: \"") + kCIDv0 + "\" is not a supported link or content ID");
}

TEST(Registry, ListOrderDetachAndRemove) {
  Registry r;
  auto a = r.attach("https://a.test/m.json");
  auto b = r.attach("https://b.test/m.json");
  auto c = r.attach("https://c.test/m.json");
  // Sort orders continue from the highest value so far, giving 1, 2, 3.
  EXPECT_EQ(r.texts("SELECT sort_order FROM sources ORDER BY sort_order"), (std::vector<std::string>{"1", "2", "3"}));

  auto detached = r.e->Detach(bg, b.ID);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->State, "detached");
  // Detach deletes the frontier rows, so coverage reports nothing pending.
  EXPECT_EQ(detached->Coverage.State, "complete_for_scope") << "its frontier rows are gone";
  EXPECT_EQ(detached->Coverage.DirsPending, 0);
  ASSERT_TRUE(r.e->Detach(bg, b.ID)) << "detaching twice is harmless";

  auto removed = r.e->RemoveSource(bg, c.ID);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->RemovedAt) << "the record is the one read by the detach";
  // Reading the source again shows the removal stamp that RemoveSource wrote after detaching.
  EXPECT_TRUE(r.e->Source(bg, c.ID)->RemovedAt);

  auto list = r.e->ListSources(bg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, a.ID);
  EXPECT_TRUE(is(r.e->Source(bg, "src-missing").error(), ErrNotFound));
  EXPECT_TRUE(is(r.e->Detach(bg, "src-missing").error(), ErrNotFound));
}

TEST(Registry, EditDescription) {
  Registry r;
  auto s = r.attach("https://h.test/m.json", "Games");
  // The description is trimmed, and the root entry is renamed with its normalised name lowercased.
  auto edited = r.e->UpdateSource(bg, s.ID, std::string("  Retro games "), std::nullopt);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Description, "Retro games");
  EXPECT_EQ(edited->Label, "Retro games");
  EXPECT_EQ(r.texts("SELECT name || '|' || norm_name FROM entries WHERE id = ?", s.RootID),
            std::vector<std::string>{"Retro games|retro games"});

  auto cleared = r.e->UpdateSource(bg, s.ID, std::string(""), std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Description, "");
  EXPECT_EQ(cleared->Label, "h.test") << "a label equal to the old description falls back to the derived one";

  // With both fields absent nothing changes.
  auto unchanged = r.e->UpdateSource(bg, s.ID, std::nullopt, std::nullopt);
  EXPECT_EQ(unchanged->Label, "h.test");
}

TEST(Registry, EditLink) {
  Registry r;
  r.attach("https://first.test/m.json");
  // s sits in the middle with sort_order 2, so the test can show that a replacement takes over its
  // position.
  auto s = r.attach(kCIDv0, "Mine");
  r.attach("https://last.test/m.json");

  auto same = r.e->UpdateSource(bg, s.ID, std::nullopt, std::string("https://dweb.link/ipfs/") + kCIDv1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ID, s.ID) << "the same identity only changes the input";
  EXPECT_EQ(same->Input, std::string("https://dweb.link/ipfs/") + kCIDv1);

  auto moved = r.e->UpdateSource(bg, s.ID, std::nullopt, std::string("https://other.test/m.json"));
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->ID, s.ID);
  EXPECT_EQ(moved->Description, "Mine");
  auto old = r.e->Source(bg, s.ID);
  EXPECT_EQ(old->State, "detached");
  EXPECT_EQ(old->ReplacedBy, moved->ID);
  // The replacement takes sort_order 2 from the old source, so it lists between first and last.
  EXPECT_EQ(r.texts("SELECT sort_order FROM sources WHERE id = ?", moved->ID), std::vector<std::string>{"2"});
  std::vector<std::string> order;
  auto listed = r.e->ListSources(bg);
  for (const auto& x : *listed) order.push_back(x.Input);
  EXPECT_EQ(order, (std::vector<std::string>{"https://first.test/m.json", "https://other.test/m.json",
                                             "https://last.test/m.json"}));

  // first.test already holds that identity, so the replacement attach fails before anything is
  // detached.
  auto dup = r.e->UpdateSource(bg, moved->ID, std::nullopt, std::string("https://first.test/m.json"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is(dup.error(), ErrSourceAlreadySaved));
  EXPECT_EQ(r.e->Source(bg, moved->ID)->State, "preparing") << "a failed replacement leaves the source attached";

  auto bad = r.e->UpdateSource(bg, moved->ID, std::nullopt, std::string("nonsense"));
  EXPECT_TRUE(is(bad.error(), ErrUnsupportedLink));
}

TEST(Registry, AttachManyIsIdempotentPerImport) {
  Registry r;
  auto existing = r.attach("https://dup.test/m.json");
  // Three pasted lines: a new link with a description, a duplicate of an existing source, and a
  // line that is not a link.
  auto paste = ref::ParsePaste(std::string("https://new.test/m.json, New one\nhttps://dup.test/m.json\nnot a link\n"));
  ASSERT_TRUE(paste) << paste.error().message();

  auto first = r.e->AttachMany(bg, "imp-fixed", paste->Records);
  EXPECT_EQ(first.ImportID, "imp-fixed");
  EXPECT_EQ(first.Saved, 1);
  EXPECT_EQ(first.Existing, 1);
  EXPECT_EQ(first.Failed, 1);
  ASSERT_EQ(first.Outcomes.size(), 3u);
  EXPECT_EQ(first.Outcomes[0].Result, "saved");
  EXPECT_EQ(first.Outcomes[1].Result, "already_saved");
  EXPECT_EQ(first.Outcomes[1].SourceID, existing.ID);
  EXPECT_EQ(first.Outcomes[2].Result, "error");
  // Line numbers count from 1, so the bad third line reports 3.
  EXPECT_EQ(first.Outcomes[2].Line, 3);
  EXPECT_FALSE(first.Outcomes[2].Message.empty());
  EXPECT_EQ(r.e->ListSources(bg)->size(), 2u);

  // The same import ID returns the stored outcome, identical as JSON, without attaching anything.
  auto again = r.e->AttachMany(bg, "imp-fixed", paste->Records);
  nlohmann::ordered_json a = first, b = again;
  EXPECT_EQ(a, b);
  EXPECT_EQ(r.e->ListSources(bg)->size(), 2u) << "repeating the import attaches nothing";

  // An empty import ID gets a newly generated ID.
  auto fresh = r.e->AttachMany(bg, "", {});
  EXPECT_EQ(fresh.ImportID.substr(0, 4), "imp-");
}

TEST(Registry, StartDetachesLaterDuplicates) {
  Registry r;
  // Start also starts preparation, so these links point at a closed
  // loopback port rather than at any outside host.
  auto kept = r.attach("http://127.0.0.1:1/m.json");
  auto other = r.attach("http://127.0.0.1:1/other.json");
  {
    // Two attachments that raced past the duplicate check, and a stored
    // identity that an older build wrote differently.
    auto c = r.e->db().lock();
    ASSERT_TRUE(c->exec("UPDATE sources SET input = 'http://127.0.0.1:1/m.json', identity = 'stale' WHERE id = ?",
                        other.ID));
  }
  // Start reconciles identities: other's identity is rewritten from 'stale', and it is then
  // detached, removed and pointed at kept. One event records the kept ID and the identity, in that
  // key order.
  ASSERT_TRUE(r.e->Start(bg));
  auto later = r.e->Source(bg, other.ID);
  EXPECT_EQ(later->State, "detached");
  EXPECT_EQ(later->ReplacedBy, kept.ID);
  EXPECT_TRUE(later->RemovedAt);
  EXPECT_EQ(later->Identity, "http|http://127.0.0.1:1/m.json");
  EXPECT_NE(r.e->Source(bg, kept.ID)->State, "detached");
  EXPECT_EQ(r.texts("SELECT detail FROM events WHERE kind = 'source.deduplicated'"),
            std::vector<std::string>{R"({"kept":")" + kept.ID +
                                     R"(","identity":"http|http://127.0.0.1:1/m.json"})"});
}

}  // namespace
}  // namespace corvane::engine
