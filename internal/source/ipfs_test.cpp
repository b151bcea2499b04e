// The IPFS driver against the test IPFS peer: listings, paths below a content
// ID, ranges and whole reads, versions, and a node that fails, hangs, is
// down or holds no blocks of the content.
#include "source/ipfs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"

namespace corvane::source {
namespace {

using namespace std::chrono_literals;
using testing::IPFSPeer;

// 600000 bytes of lowercase letters; the letter at i is 'a' plus (i*7 + i/26) mod 26, so a
// misplaced range reads different bytes.
const std::string kLarge = [] {
  std::string s(600000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}();

// One peer holding one small collection for every case of this file.
class IPFSDriver : public ::testing::Test {
 protected:
  // One peer, client and folder serve the whole suite through raw pointers that TearDownTestSuite
  // frees. The "shelf" folder holds a.txt and a docs folder with two files.
  static void SetUpTestSuite() {
    auto p = IPFSPeer::Start();
    ASSERT_TRUE(p) << p.error().message();
    peer_ = std::move(*p).release();
    // A client with a zero limit, used only to add content; each driver under test gets Client
    // null and makes its own.
    client_ = new std::shared_ptr<const HTTPClient>(std::make_shared<HTTPClient>(Clock::duration::zero()));
    NodeRPC rpc(peer_->api(), *client_);
    auto f = testing::AddFolder(rpc, "shelf",
                                {{"a.txt", "alpha\n"}, {"docs/a b.txt", "bee\n"}, {"docs/big.bin", kLarge}});
    ASSERT_TRUE(f) << f.error().message();
    folder_ = new testing::PeerFolder(*f);
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete client_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_);
    // Clearing injected faults before each case keeps a hang or error set by one test out of the
    // next.
    ASSERT_TRUE(peer_->setFaults(nlohmann::json::object()));
  }

  // Each call builds a fresh driver whose own client's limit is the given wait; api replaces the
  // peer's address for the node-down case.
  static IPFS driver(std::chrono::milliseconds wait = 10s, int maxLinks = 200000, std::string api = {}) {
    return IPFS({.API = api.empty() ? peer_->api() : api, .Client = nullptr, .MaxLinks = maxLinks,
                 .UserAgent = "Corvane/0.1 (test)", .ProviderWait = wait});
  }
  // The number of requests of one command the peer has served, or 0 when unknown; used to prove
  // whether a request was sent.
  static int count(const std::string& command) {
    auto c = peer_->counts();
    return c && c->contains(command) ? (*c)[command].get<int>() : 0;
  }

  static IPFSPeer* peer_;
  static std::shared_ptr<const HTTPClient>* client_;
  static testing::PeerFolder* folder_;
};

IPFSPeer* IPFSDriver::peer_ = nullptr;
std::shared_ptr<const HTTPClient>* IPFSDriver::client_ = nullptr;
testing::PeerFolder* IPFSDriver::folder_ = nullptr;

TEST_F(IPFSDriver, ListsAFolderWholeWithSizesVersionsAndLocators) {
  auto page = driver().ListPage(Context::background(), IPFSLocator(folder_->root), "", 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Version, folder_->root);
  // A root listing comes back whole, with no next cursor, and has no title because it holds two
  // entries.
  EXPECT_EQ(page->NextCursor, "");
  EXPECT_EQ(page->Title, "");
  ASSERT_EQ(page->Items.size(), 2u);
  const auto& file = page->Items[0];
  EXPECT_EQ(file.Name, "a.txt");
  EXPECT_FALSE(file.IsDir);
  // 6 is the length of "alpha\n"; a file's version is its own CID.
  EXPECT_EQ(file.Size, 6);
  EXPECT_EQ(file.Version, folder_->cids.at("a.txt"));
  EXPECT_EQ(file.Locator, IPFSLocator(folder_->cids.at("a.txt")));
  const auto& dir = page->Items[1];
  EXPECT_EQ(dir.Name, "docs");
  EXPECT_TRUE(dir.IsDir);
  EXPECT_EQ(dir.Locator, IPFSLocator(folder_->cids.at("docs")));

  // A path below the content ID is resolved by the node.
  auto docs = driver().ListPage(Context::background(), IPFSLocator(folder_->root + "/docs"), "", 0);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->Items.size(), 2u);
  EXPECT_EQ(docs->Items[0].Name, "a b.txt");
  EXPECT_EQ(docs->Items[1].Size, static_cast<std::int64_t>(kLarge.size()));

  auto missing = driver().ListPage(Context::background(), IPFSLocator(folder_->root + "/nothing"), "", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrObjectNotFound)) << missing.error().message();

  // With MaxLinks 1 the two-entry root is refused with the bound message.
  auto bound = driver(10s, 1).ListPage(Context::background(), IPFSLocator(folder_->root), "", 0);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "directory " + folder_->root + " has 2 links, bound 1");

  // Empty text, an object without cid, an empty cid and an array all fail with the same message.
  for (const auto* bad : {"", "{}", R"({"cid": ""})", "[1]"}) {
    auto r = driver().ListPage(Context::background(), bad, "", 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid ipfs locator");
  }
}

TEST_F(IPFSDriver, AFolderHoldingOneFolderIsTitledByIt) {
  NodeRPC rpc(peer_->api(), *client_);
  // The "wrap" folder holds only Photos, so its listing takes that name as title.
  auto f = testing::AddFolder(rpc, "wrap", {{"Photos/x.txt", "x"}});
  ASSERT_TRUE(f) << f.error().message();
  auto page = driver().ListPage(Context::background(), IPFSLocator(f->root), "", 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Title, "Photos");
}

TEST_F(IPFSDriver, SessionsReadRangesAndWholeFilesOfTheirVersionOnly) {
  const auto& big = folder_->cids.at("docs/big.bin");
  auto d = driver();
  // Opening big.bin with a.txt's CID as version is refused before any request.
  auto refused = d.Open(Context::background(), IPFSLocator(big), folder_->cids.at("a.txt"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrRepresentationChanged));

  auto s = d.Open(Context::background(), IPFSLocator(big), big);
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    std::int64_t offset, length, want;
  };
  // The last two cases run off the end: 599990 plus 100 leaves only 10 of the 600000 bytes, and
  // 600000 leaves none, both without error.
  for (const auto& c : {Case{0, 10, 10}, Case{262140, 10, 10}, Case{599990, 100, 10}, Case{600000, 5, 0}}) {
    StringWriter w;
    auto got = (*s)->FetchRange(Context::background(), c.offset, c.length, w);
    ASSERT_FALSE(got.err) << c.offset << ": " << got.err->message();
    EXPECT_EQ(got.n, c.want) << c.offset;
    EXPECT_EQ(w.bytes, kLarge.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.want)));
  }
  // The cat count must not move for a zero length, since FetchRange returns before asking the
  // node.
  const int cats = count("cat");
  StringWriter none;
  auto zero = (*s)->FetchRange(Context::background(), 5, 0, none);
  EXPECT_FALSE(zero.err);
  EXPECT_EQ(zero.n, 0);
  EXPECT_EQ(count("cat"), cats) << "a length of 0 asks nothing";

  StringWriter whole;
  auto all = (*s)->FetchWhole(Context::background(), whole);
  ASSERT_FALSE(all.err) << all.err->message();
  EXPECT_EQ(whole.bytes, kLarge);
  EXPECT_TRUE((*s)->Close());
}

TEST_F(IPFSDriver, NodeFailuresAreTransientOrNotAsTheNodeSays) {
  const auto loc = IPFSLocator(folder_->root);
  // A 400 is a plain error whose message keeps the status; a 500 without "no link named" is
  // transient.
  ASSERT_TRUE(peer_->setFaults({{"ls", {{"status", 400}, {"message", "bad arg"}}}}));
  auto r400 = driver().ListPage(Context::background(), loc, "", 0);
  ASSERT_FALSE(r400);
  EXPECT_FALSE(is(r400.error(), ErrSourceUnavailable));
  EXPECT_TRUE(r400.error().message().starts_with("kubo ls: 400 ")) << r400.error().message();

  ASSERT_TRUE(peer_->setFaults({{"ls", {{"status", 500}, {"message", "blockstore broke"}}}}));
  auto r500 = driver().ListPage(Context::background(), loc, "", 0);
  ASSERT_FALSE(r500);
  EXPECT_TRUE(is(r500.error(), ErrSourceUnavailable)) << r500.error().message();
  EXPECT_NE(r500.error().message().find("kubo ls: "), std::string::npos);

  // A listing and a read that the node never answers end at the provider
  // wait, as content nobody provides.
  ASSERT_TRUE(peer_->setFaults({{"ls", {{"hang", true}}}, {"cat", {{"hang", true}}}}));
  // Both hang faults are set, so ls ends at the listing deadline and cat at the client's 1.5 s
  // limit without a byte; together they stay far below 20 s.
  auto started = Clock::now();
  auto hung = driver(1500ms).ListPage(Context::background(), loc, "", 0);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(is(hung.error(), ErrSourceUnavailable));
  EXPECT_NE(hung.error().message().find("no provider"), std::string::npos) << hung.error().message();
  auto quick = driver(1500ms);
  auto s = quick.Open(Context::background(), IPFSLocator(folder_->cids.at("a.txt")), "");
  ASSERT_TRUE(s);
  StringWriter w;
  auto cat = (*s)->FetchRange(Context::background(), 0, 3, w);
  ASSERT_TRUE(cat.err);
  EXPECT_TRUE(is(*cat.err, ErrSourceUnavailable));
  EXPECT_NE(cat.err->message().find("no provider"), std::string::npos) << cat.err->message();
  EXPECT_LT(Clock::now() - started, 20s);

  // A node that is not there.
  auto down = driver(10s, 200000, "http://127.0.0.1:1").ListPage(Context::background(), loc, "", 0);
  // Port 1 has no node, so the refused connection becomes unavailable with the rpc prefix.
  ASSERT_FALSE(down);
  EXPECT_TRUE(is(down.error(), ErrSourceUnavailable));
  EXPECT_NE(down.error().message().find("kubo rpc: "), std::string::npos) << down.error().message();
}

TEST_F(IPFSDriver, ContentNobodyHoldsFailsWithinTheWait) {
  // A valid content ID whose blocks no peer has.
  const std::string absent = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
  // Neither the read nor the listing finds any blocks, so both end as unavailable within the 1.5 s
  // wait.
  auto started = Clock::now();
  auto quick = driver(1500ms);
  // The version equals the locator's CID, so Open succeeds without asking the node, and the
  // failure only shows on the read.
  auto s = quick.Open(Context::background(), IPFSLocator(absent), absent);
  ASSERT_TRUE(s);
  StringWriter w;
  auto got = (*s)->FetchRange(Context::background(), 0, 10, w);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(is(*got.err, ErrSourceUnavailable)) << got.err->message();
  auto ls = quick.ListPage(Context::background(), IPFSLocator(absent), "", 0);
  ASSERT_FALSE(ls);
  EXPECT_TRUE(is(ls.error(), ErrSourceUnavailable)) << ls.error().message();
  EXPECT_LT(Clock::now() - started, 20s);
}

}  // namespace
}  // namespace corvane::source
