// IPFS sources end to end against the test IPFS peer: attaching a content ID
// in every written form, enumeration through the directory cache, range
// reads and verified downloads through the node, copies reused across
// entries with the same content, and a node that is down, hangs or holds
// no blocks of the content.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/ipfs_copies.h"
#include "source/ipfs.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::IPFSPeer;
using testing::PeerFolder;

// Three blocks of 262144 bytes plus 1000 more, 787432 bytes in all, so it is larger than
// WholeFileLimit and is read by range. Byte i is i*31 % 251, so a range taken from the wrong
// offset shows up as different bytes. For example, byte 300 is 9300 % 251 = 13.
const std::string kBig = [] {
  std::string s(3 * 262144 + 1000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}();
// The same 300003 bytes are added in several folders so that their entries share one content ID.
// The trailing "end" lets a read at 299990 check the last 13 bytes: ten 's' and then "end".
const std::string kSame = std::string(300000, 's') + "end";

// The fixture shares one test peer across the suite and gives each test its own engine on a fresh
// TempDir.
class IPFSSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = IPFSPeer::Start();
    ASSERT_TRUE(p) << p.error().message();
    // release hands ownership of the peer to the static raw pointer, which is freed only in
    // TearDownTestSuite.
    peer_ = p->release();
  }
  static void TearDownTestSuite() { delete peer_; }

  void SetUp() override {
    ASSERT_TRUE(peer_);
    // Some tests make commands hang, and a test that fails early could leave those faults set.
    // Clearing them here gives each test a peer that answers.
    ASSERT_TRUE(peer_->setFaults(nlohmann::json::object()));
  }
  void TearDown() override {
    // Closing the engine stops its background work before the fixture's TempDir and unique_ptr are
    // destroyed.
    if (e) (void)e->Close();
  }

  // An engine on the peer; with a provider wait, through a driver that
  // gives up on the node that soon.
  void open(std::optional<std::chrono::milliseconds> wait = std::nullopt, std::string api = {}) {
    Config cfg;
    cfg.DataDir = data.path();
    cfg.IPFSAPI = api.empty() ? peer_->api() : api;
    cfg.ProviderRouters = std::vector<std::string>{};  // no outside routers
    // Files up to 1024 bytes are downloaded whole on their first read, and larger ones are read by
    // range. small.txt (11 bytes) and kBig fall on opposite sides of this limit.
    cfg.WholeFileLimit = 1024;
    // Without a wait the engine chooses its own drivers. With one, the "ipfs" driver is replaced
    // by a source::IPFS built with that ProviderWait, which the fault tests rely on to finish
    // within their time bounds.
    if (wait) {
      cfg.Drivers = std::map<std::string, std::shared_ptr<const source::Driver>>{
          {"ipfs", std::make_shared<source::IPFS>(source::IPFS::Config{
                       .API = cfg.IPFSAPI, .Client = nullptr, .MaxLinks = 200000, .UserAgent = "t", .ProviderWait = *wait})}};
    }
    auto opened = Engine::Open(Context::background(), cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    ASSERT_TRUE(e->Start(Context::background()));
  }

  PeerFolder add(const std::string& name, const std::map<std::string, std::string>& files) {
    // The folder is added straight to the peer's API rather than through the engine. That is why a
    // test can still add content while the engine points at an unreachable address.
    source::NodeRPC rpc(peer_->api(), std::make_shared<source::HTTPClient>(Clock::duration::zero()));
    auto f = testing::AddFolder(rpc, name, files);
    EXPECT_TRUE(f) << f.error().message();
    // On failure an empty PeerFolder comes back, so the caller goes on and fails on its own
    // expectations.
    return f ? *f : PeerFolder{};
  }

  // Attaches the link and waits until preparation has nothing pending.
  SourceInfo attach(const std::string& link) {
    auto s = e->AttachSource(Context::background(), link, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    // The wait ends once no directories are pending, whatever the state. A source that gave up as
    // "partial" therefore also returns here, which the fault tests expect.
    EXPECT_TRUE(waitUntil("preparation of " + link, [&] {
      auto now = e->Source(Context::background(), s->ID);
      return now && now->Coverage.DirsPending == 0;
    }, 60s));
    // The source is read again so the caller sees the state and coverage reached after
    // preparation, not the values from the attach call.
    return *e->Source(Context::background(), s->ID);
  }

  EntryView entry(const SourceInfo& s, const std::string& path) {
    auto v = e->EntryByPath(Context::background(), s.ID, path);
    EXPECT_TRUE(v) << path;
    return v ? *v : EntryView{};
  }

  static int count(const std::string& command) {
    auto c = peer_->counts();
    // A command the peer never received is absent from the counts and reads as 0. Tests compare
    // counts taken before and after a step, so only the difference matters.
    return c && c->contains(command) ? (*c)[command].get<int>() : 0;
  }

  std::string texts(const std::string& sql) {
    // The query runs on the engine's own database under its lock. Only the first text value is
    // returned, or "" when there are no rows.
    auto c = e->db().lock();
    auto r = c->texts(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->empty() ? r->front() : "";
  }

  Result<std::string> read(const EntryView& v, std::int64_t offset, std::int64_t length) {
    source::StringWriter w;
    auto got = e->ReadRangeVersion(Context::background(), v.ID, v.VersionID, offset, length, w);
    // An error reported by ReadRangeVersion becomes a failed Result. A read at or past the end
    // succeeds with an empty string.
    if (got.err) return fail(*got.err);
    return w.bytes;
  }

  std::string sentence(const std::string& sourceID) {
    auto st = e->StatusView(Context::background());
    EXPECT_TRUE(st);
    for (const auto& s : st->Sources) {
      if (s.ID == sourceID) return s.Sentence;
    }
    // This marks a source missing from the status view, as distinct from the empty sentence of a
    // source that is fine.
    return "(no status)";
  }

  static IPFSPeer* peer_;
  TempDir data;
  std::unique_ptr<Engine> e;
};

IPFSPeer* IPFSSources::peer_ = nullptr;

TEST_F(IPFSSources, AttachedInAnyFormEnumeratesThroughTheCacheOnce) {
  open();
  auto f = add("shelf", {{"a.txt", "alpha\n"}, {"docs/a b.txt", "bee\n"}, {"docs/big.bin", kBig}});
  // The ls count is taken after the files are added, so only the listings made while preparing
  // this source are counted.
  const int ls = count("ls");
  auto s = attach(f.root);
  EXPECT_EQ(s.Kind, "ipfs");
  EXPECT_EQ(s.State, "prepared");
  EXPECT_EQ(s.Coverage.Files, 3);
  // The three files sit in the root and in docs, so two listings and two cached rows are expected.
  EXPECT_EQ(count("ls"), ls + 2) << "the root and docs, each listed once";
  EXPECT_EQ(texts("SELECT COUNT(*) FROM ipfs_directories"), "2");
  auto big = entry(s, "docs/big.bin");
  EXPECT_EQ(big.Size, static_cast<std::int64_t>(kBig.size()));
  EXPECT_EQ(big.VersionID, f.cids.at("docs/big.bin"));
  EXPECT_EQ(entry(s, "docs/a b.txt").Size, 4);

  // The same content in every other written form is the same source.
  for (const auto& link : {testing::V0(f.root), "ipfs://" + f.root, "/ipfs/" + testing::V0(f.root),
                           "https://gateway.test/ipfs/" + f.root, "https://" + f.root + ".ipfs.gateway.test/"}) {
    auto again = e->AttachSource(Context::background(), link, "");
    ASSERT_FALSE(again) << link;
    EXPECT_TRUE(is(again.error(), ErrSourceAlreadySaved)) << link << ": " << again.error().message();
  }

  // Listing again is served by the cache.
  ASSERT_TRUE(e->PrepareScope(Context::background(), s.RootID));
  // PrepareScope lists the root again, and the wait watches the root's prep_frontier row. An
  // unchanged ls count afterwards shows that the listing came from ipfs_directories.
  ASSERT_TRUE(waitUntil("the second listing", [&] {
    return texts("SELECT state FROM prep_frontier WHERE entry_id = '" + s.RootID + "'") == "complete";
  }, 30s));
  EXPECT_EQ(count("ls"), ls + 2);

  // A folder below the content ID is a source of its own, listed through
  // the cached parent.
  auto docs = attach(f.root + "/docs");
  // A source attached at a path below the ID takes the last path segment as its label and covers
  // only the two files under docs.
  EXPECT_EQ(docs.Label, "docs");
  EXPECT_EQ(docs.Coverage.Files, 2);
  EXPECT_EQ(count("ls"), ls + 2);
}

TEST_F(IPFSSources, ReadsRangesAndDownloadsVerifiedByContent) {
  open();
  auto f = add("reads", {{"small.txt", "small file\n"}, {"big.bin", kBig}});
  auto s = attach(f.root);
  auto big = entry(s, "big.bin");

  // Ranges of the large file come from the node, also across its blocks.
  struct Case {
    std::int64_t offset, length;
  };
  // The second case spans the first block border at 262144. The third asks for 100000 bytes from
  // 786000 but gets only 1432, since the file ends at 787432; substr clips the same way. The last
  // asks for 50 bytes and gets 5.
  for (const auto& c : {Case{0, 100}, Case{262100, 100}, Case{786000, 100000}, Case{static_cast<std::int64_t>(kBig.size()) - 5, 50}}) {
    auto got = read(big, c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << ": " << got.error().message();
    EXPECT_EQ(*got, kBig.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length))) << c.offset;
  }
  auto past = read(big, static_cast<std::int64_t>(kBig.size()), 10);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, "");
  EXPECT_FALSE(e->Entry(Context::background(), big.ID)->Residency.Complete) << "large files are read by range";

  // A small file is downloaded whole by its first read.
  auto small = entry(s, "small.txt");
  // A read at offset 6 of "small file\n" returns the 5 bytes "file\n" although 100 were asked for,
  // and it also completes the whole download.
  auto got = read(small, 6, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "file\n");
  auto after = e->Entry(Context::background(), small.ID);
  EXPECT_TRUE(after->Residency.Complete);
  EXPECT_EQ(after->Residency.Integrity, "content_addressed_graph");

  // A download of the large one is verified by its content.
  auto path = e->EnsureLocal(Context::background(), big.ID);
  ASSERT_TRUE(path) << path.error().message();
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kBig);
  auto done = e->Entry(Context::background(), big.ID);
  EXPECT_EQ(done->Residency.Integrity, "content_addressed_graph");
  // Exactly one copy row for big.bin's content ID is expected after EnsureLocal.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM ipfs_content_copies WHERE cid = '" + f.cids.at("big.bin") + "'"), "1");
  EXPECT_TRUE(std::filesystem::is_empty(data / "cache/staging")) << "nothing left staged";
}

TEST_F(IPFSSources, TheSameContentCompletesFromTheFirstCopyWithoutTheNode) {
  open();
  auto a = attach(add("copy-a", {{"same.bin", kSame}}).root);
  auto b = attach(add("copy-b", {{"x/same.bin", kSame}}).root);
  auto c = attach(add("copy-c", {{"same.bin", kSame}, {"other.txt", "o"}}).root);
  auto ea = entry(a, "same.bin"), eb = entry(b, "x/same.bin"), ec = entry(c, "same.bin");
  // The content ID depends only on the bytes, so entries in different folders and at different
  // paths share one VersionID.
  ASSERT_EQ(ea.VersionID, eb.VersionID);

  auto first = e->EnsureLocal(Context::background(), ea.ID);
  ASSERT_TRUE(first) << first.error().message();
  // Cats are counted only after the first copy exists, so any later use of the node shows up as a
  // change.
  const int cats = count("cat");

  // A range of the second entry is served by the first one's copy.
  auto got = read(eb, 299990, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kSame.substr(299990));

  auto second = e->EnsureLocal(Context::background(), eb.ID);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(count("cat"), cats) << "no cat at the node";
  auto reused = e->Entry(Context::background(), eb.ID);
  EXPECT_TRUE(reused->Residency.Complete);
  EXPECT_EQ(reused->Residency.Integrity, "content_addressed_graph");
  // Reuse makes a second file at its own path rather than pointing at the first copy. That is why
  // there are two copy rows and one residency.reused event.
  EXPECT_NE(reused->Residency.LocalPath, *first);
  std::ifstream in(reused->Residency.LocalPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kSame);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM ipfs_content_copies WHERE cid = '" + ea.VersionID + "'"), "2");
  EXPECT_EQ(texts("SELECT COUNT(*) FROM events WHERE kind = 'residency.reused' AND subject = '" + eb.ID + "'"), "1");

  // Copies cut short outside the engine are not reused: the third entry
  // comes from the node.
  for (const auto& p : {*first, reused->Residency.LocalPath}) std::filesystem::resize_file(p, 10);
  auto third = e->EnsureLocal(Context::background(), ec.ID);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_GT(count("cat"), cats);
  std::ifstream in3(*third, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in3), {}), kSame);
}

TEST_F(IPFSSources, ANodeThatHangsOrIsDownFailsWithinTheLimitAndPreparationResumes) {
  open(1500ms);
  auto f = add("faults", {{"big.bin", kBig}, {"small.txt", "small\n"}});
  // The ls hang means every listing attempt can end only at the provider wait.
  ASSERT_TRUE(peer_->setFaults({{"ls", {{"hang", true}}}}));
  auto started = Clock::now();
  auto s = attach(f.root);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(s.State, "partial");
  EXPECT_EQ(sentence(s.ID), "Waiting for a source. Nobody is providing these files right now.");
  // The root's listing was tried three times before the source was left partial.
  EXPECT_EQ(texts("SELECT attempts FROM prep_frontier WHERE entry_id = '" + s.RootID + "'"), "3");

  // The node is back: a retry prepares the source.
  ASSERT_TRUE(peer_->setFaults(nlohmann::json::object()));
  // Once faults are cleared, a new PrepareScope on the root is enough to take the source to
  // "prepared" and clear its sentence.
  ASSERT_TRUE(e->PrepareScope(Context::background(), s.RootID));
  ASSERT_TRUE(waitUntil("the retried listing", [&] {
    auto now = e->Source(Context::background(), s.ID);
    return now && now->State == "prepared";
  }, 30s));
  EXPECT_EQ(sentence(s.ID), "");

  // A read the node never answers fails at the limit as unavailable.
  ASSERT_TRUE(peer_->setFaults({{"cat", {{"hang", true}}}}));
  auto big = entry(s, "big.bin");
  started = Clock::now();
  auto hung = read(big, 1000, 100);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(is(hung.error(), source::ErrSourceUnavailable)) << hung.error().message();
  EXPECT_LT(Clock::now() - started, 20s);

  // A small file's read asks the node once: its whole download waited for
  // the limit, and a range of the same content would wait for it again.
  const int cats = count("cat");
  auto small = read(entry(s, "small.txt"), 0, 100);
  ASSERT_FALSE(small);
  EXPECT_TRUE(is(small.error(), source::ErrSourceUnavailable)) << small.error().message();
  // One cat, not two: after the whole-file download of the small file runs out its wait, no range
  // read of the same content follows.
  EXPECT_EQ(count("cat"), cats + 1);
  ASSERT_TRUE(peer_->setFaults(nlohmann::json::object()));
}

TEST_F(IPFSSources, ANodeThatIsDownLeavesTheFolderToRetry) {
  // The engine's API address is one it cannot reach, while add still puts the folder on the real
  // peer. The listing therefore fails for lack of an answer rather than for lack of providers.
  open(1500ms, "http://127.0.0.1:1");
  auto s = attach(add("down", {{"a.txt", "a"}}).root);
  EXPECT_EQ(s.State, "partial");
  auto words = sentence(s.ID);
  EXPECT_TRUE(words.starts_with("The folder \u201c")) << words;
  EXPECT_TRUE(words.ends_with("\u201d could not be loaded. The source did not answer for it; retry when it is reachable."))
      << words;
}

TEST_F(IPFSSources, ContentNobodyHoldsFailsWithinTheLimit) {
  open(1500ms);
  // The test expects the peer to hold no blocks for this ID, so attaching it must end at the
  // provider wait with the "nobody is providing" sentence.
  const std::string absent = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
  auto started = Clock::now();
  auto s = attach(absent);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(sentence(s.ID), "Waiting for a source. Nobody is providing these files right now.");
}

TEST_F(IPFSSources, DirectoryListingsAreSingleFlightAndPathsStayBelowTheirID) {
  open();
  auto f = add("flight", {{"sub/deep/x.txt", "x"}, {"file.txt", "f"}});
  const int ls = count("ls");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Twenty threads ask for the root listing at once. All must get its two items, file.txt and sub,
  // while the ls count rises by one, so concurrent requests share a single listing.
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      if (auto p = e->ipfs().ipfsDirectory(Context::background(), f.root); p && p->Items.size() == 2) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 20);
  EXPECT_EQ(count("ls"), ls + 1);

  // A path below the v0 form of the root resolves to sub/deep, whose single item carries x.txt's
  // content ID as its Version.
  auto deep = e->ipfs().listIPFSDirectory(Context::background(), source::IPFSLocator("/ipfs/" + testing::V0(f.root) + "/sub/deep"));
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_EQ(deep->Items.size(), 1u);
  EXPECT_EQ(deep->Items[0].Version, f.cids.at("sub/deep/x.txt"));

  struct Case {
    std::string path;
    const ErrorKind* kind;
  };
  // Paths with ".." or an empty segment are refused as unsupported links. A path naming a file, or
  // nothing at all, gives ErrObjectNotFound.
  for (const auto& c : {Case{"/sub/../sub", &ErrUnsupportedLink}, Case{"/sub//deep", &ErrUnsupportedLink},
                        Case{"/file.txt", &source::ErrObjectNotFound}, Case{"/nothing", &source::ErrObjectNotFound}}) {
    auto r = e->ipfs().listIPFSDirectory(Context::background(), source::IPFSLocator(f.root + c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(is(r.error(), *c.kind)) << c.path << ": " << r.error().message();
  }
  auto bad = e->ipfs().listIPFSDirectory(Context::background(), source::IPFSLocator("not-a-cid"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid IPFS directory identity");
}

TEST_F(IPFSSources, TheDirectoryCacheIsBoundedLeastRecentlyUsedFirst) {
  open();
  auto& ipfs = e->ipfs();
  // The page's size grows with nameBytes, which lets the test reach the page and byte bounds.
  auto page = [](const std::string& cid, std::size_t nameBytes) {
    source::Page p;
    p.Version = cid;
    p.Items.push_back({.Name = std::string(nameBytes, 'n'), .IsDir = false, .Size = 1, .SHA256 = "",
                       .Locator = source::IPFSLocator(cid), .Version = cid});
    return p;
  };
  const std::string a = "bafkreia", b = "bafkreib", c = "bafkreic", big = "bafkreid";
  // With a 4096-byte page bound, a page holding a 5000-byte name is not stored at all.
  ipfs.TEST_setBounds({.rows = 2, .bytes = 1 << 20, .page = 4096});
  ipfs.rememberDirectory(big, page(big, 5000));
  EXPECT_FALSE(ipfs.cachedDirectory(big)) << "a page over the bound is not kept";
  ipfs.rememberDirectory(a, page(a, 10));
  {
    auto conn = e->db().lock();
    // Backdating every row makes a the oldest. Looking a up in cachedDirectory then makes it
    // recent again, so b, once backdated, is the one pruned when c pushes the count past two rows.
    ASSERT_TRUE(conn->exec("UPDATE ipfs_directories SET last_used = '2020-01-01T00:00:00Z'"));
  }
  ipfs.rememberDirectory(b, page(b, 10));
  ASSERT_TRUE(ipfs.cachedDirectory(a)) << "a is used again, so b is the oldest";
  {
    auto conn = e->db().lock();
    ASSERT_TRUE(conn->exec("UPDATE ipfs_directories SET last_used = '2020-01-01T00:00:00Z' WHERE cid = ?", b));
  }
  ipfs.rememberDirectory(c, page(c, 10));
  EXPECT_TRUE(ipfs.cachedDirectory(a));
  EXPECT_FALSE(ipfs.cachedDirectory(b));
  EXPECT_TRUE(ipfs.cachedDirectory(c));

  // And by bytes.
  ipfs.TEST_setBounds({.rows = 100, .bytes = 600, .page = 4096});
  ipfs.rememberDirectory(big, page(big, 400));
  EXPECT_TRUE(ipfs.cachedDirectory(big));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM ipfs_directories"), "1");
}

// Times are written with their fraction's trailing zeros removed, so two
// uses within one second are told apart by their value, never by the text
// (where "05.12Z" sorts after "05.123Z").
TEST_F(IPFSSources, TheDirectoryCachePrunesTheOlderOfTwoUsesWithinOneSecond) {
  open();
  auto& ipfs = e->ipfs();
  auto page = [](const std::string& cid) {
    source::Page p;
    p.Version = cid;
    p.Items.push_back({.Name = "n", .IsDir = false, .Size = 1, .SHA256 = "", .Locator = source::IPFSLocator(cid), .Version = cid});
    return p;
  };
  struct Case {
    std::string older, newer;
  };
  const std::string a = "bafkreia", b = "bafkreib", c = "bafkreic";
  for (const auto& t : {Case{"2026-01-01T00:00:05Z", "2026-01-01T00:00:05.5Z"},
                        Case{"2026-01-01T00:00:05.12Z", "2026-01-01T00:00:05.123Z"},
                        Case{"2026-01-01T00:00:05.5Z", "2026-01-01T00:00:05.500000001Z"},
                        Case{"2026-01-01T00:00:04.9Z", "2026-01-01T00:00:05Z"}}) {
    SCOPED_TRACE(t.older + " before " + t.newer);
    // Three rows leave room for a and b while their use times are set.
    ipfs.TEST_setBounds({.rows = 3, .bytes = 1 << 20, .page = 4096});
    {
      auto conn = e->db().lock();
      ASSERT_TRUE(conn->exec("DELETE FROM ipfs_directories"));
    }
    // Which of a and b is the older is decided by the case, not by the
    // cid's order, which breaks ties.
    for (const auto& [cid, used] : {std::pair{a, t.newer}, std::pair{b, t.older}}) {
      ipfs.rememberDirectory(cid, page(cid));
      auto conn = e->db().lock();
      ASSERT_TRUE(conn->exec("UPDATE ipfs_directories SET last_used = ? WHERE cid = ?", used, cid));
    }
    // Dropping to two rows and adding c prunes exactly one page, which must be b, the older one,
    // leaving a and c.
    ipfs.TEST_setBounds({.rows = 2, .bytes = 1 << 20, .page = 4096});
    ipfs.rememberDirectory(c, page(c));
    EXPECT_EQ(texts("SELECT group_concat(cid, ' ') FROM (SELECT cid FROM ipfs_directories ORDER BY cid)"), a + " " + c);
  }
}

TEST(IPFSFileCID, OnlyALocatorOfOneIDThatItsVersionNames) {
  const std::string v1 = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
  const std::string v0 = testing::V0(v1);
  struct Case {
    std::string locator, version, want;
  };
  // The result is the ID in v1 form whenever the locator is a bare ID (v1, v0 or /ipfs/-prefixed)
  // and the version names that same ID. A path below the ID, a version with a path, a different
  // ID, or a locator IPFSLocator did not produce all give "".
  for (const auto& c : {Case{source::IPFSLocator(v1), v1, v1}, Case{source::IPFSLocator(v0), v1, v1},
                        Case{source::IPFSLocator("/ipfs/" + v1), v0, v1}, Case{source::IPFSLocator(v1 + "/a"), v1, ""},
                        Case{source::IPFSLocator(v1), v1 + "/a", ""},
                        Case{source::IPFSLocator(v1), "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy", ""},
                        Case{"not json", v1, ""}}) {
    EXPECT_EQ(ipfsFileCID(c.locator, c.version), c.want) << c.locator << " " << c.version;
  }
}

}  // namespace
}  // namespace corvane::engine
