// Provider discovery and the peer cache: the rules that make a provider
// record dialable, router answers and their lifetimes, the peer cache's
// bookkeeping, and lookups end to end with test IPFS peers on loopback (one
// that holds a collection, one that the engine's node asks, the engine's
// own node) and a delegated-routing stand-in.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/hosts.h"
#include "source/noderpc.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/routing_standin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::IPFSPeer;

// A context with no deadline and no cancellation, shared by every call in this file that needs
// none of its own.
const Context bg = Context::background();

// Fixed identities, compared only as text: normalizeProvider must give the peer IDs back
// unchanged, and sourceRootCID must read kRoot back from a seeded entry.
constexpr const char* kPeerA = "12D3KooWNay6utdVFTuikrxno2AaHrhdkcPwPdDDDCcvdPv6ixtV";
constexpr const char* kPeerB = "12D3KooWA1yXQfKD3c8QznGkpf1ZepPH1FQKwAwMxbTh1feQsapZ";
constexpr const char* kRoot = "bafybeib5jsyi5igjwhi7hzkfebpvnq2ykbwpxeaaxlkyfyxqvcecoao4qa";

std::string p2p(const std::string& addr, const std::string& peer = kPeerA) { return addr + "/p2p/" + peer; }

// Each header maps to the seconds providerTTL returns. A missing, unparsable, negative or
// overflowing max-age falls back to 21600 (six hours), and a larger one is capped at 21600.
// no-store or no-cache gives 0 even beside a max-age. Quotes and surrounding spaces are accepted.
// Of two max-age directives the first counts, so the last case gives 300, not 5.
TEST(ProviderTTL, FromCacheControl) {
  struct Case {
    std::string header;
    std::int64_t seconds;
  };
  for (const auto& c : std::vector<Case>{
           {"max-age=100000", 21600},
           {"public, max-age=\"60\"", 60},
           {"no-store", 0},
           {"max-age=60, no-cache", 0},
           {"", 21600},
           {"max-age=abc", 21600},
           {"max-age=-5", 21600},
           {"max-age=99999999999999999999999", 21600},
           {" max-age=0 ", 0},
           {"private,max-age=300,max-age=5", 300},
       }) {
    // The header is streamed on failure so the case that broke is named.
    EXPECT_EQ(providerTTL(c.header).count(), c.seconds) << c.header;
  }
}

// Each case either expects a record whose ID is kPeerA and whose addresses are exactly want, or a
// failure with the exact message in err. Together they cover schema, identity, protocols,
// duplicate addresses, the cap of eight and filtering by reach.
TEST(NormalizeProvider, Rules) {
  struct Case {
    std::string name;
    RoutedProvider in;
    std::vector<std::string> want;  // the addresses; empty with err set
    std::string err;
  };
  const std::string lo = "/ip4/127.0.0.1/tcp/4001";
  std::vector<std::string> ten;
  for (int i = 10; i < 20; ++i) ten.push_back("/ip4/8.8.8." + std::to_string(i) + "/tcp/1");
  std::vector<std::string> firstEight;
  for (int i = 10; i < 18; ++i) firstEight.push_back(p2p("/ip4/8.8.8." + std::to_string(i) + "/tcp/1"));
  // An empty schema or an empty protocol list is accepted, and "bitswap" counts as a schema. A
  // record with no addresses yields the bare /p2p form. An address carrying another peer's /p2p is
  // dropped. The same address written with /p2p, bare, or with a zero-padded port collapses to one
  // entry. Results come back in text order, so /dns4 sorts before /ip4.
  const std::vector<Case> cases = {
      {"schema", {"other", kPeerA, {lo}, {}}, {}, "unsupported provider schema"},
      {"bitswap schema", {"bitswap", kPeerA, {lo}, {}}, {p2p(lo)}, ""},
      {"identity", {"peer", "not-a-peer", {lo}, {}}, {}, "invalid peer identity"},
      {"long identity", {"peer", std::string(300, '1'), {lo}, {}}, {}, "invalid peer identity"},
      {"no bitswap", {"peer", kPeerA, {lo}, {"transport-graphsync-filecoinv1"}}, {}, "provider does not advertise Bitswap"},
      {"bitswap among others", {"peer", kPeerA, {lo}, {"unknown", "transport-bitswap"}}, {p2p(lo)}, ""},
      {"no addresses", {"", kPeerA, {}, {}}, {"/p2p/" + std::string(kPeerA)}, ""},
      {"another peer's address", {"", kPeerA, {p2p(lo, kPeerB), "/ip4/127.0.0.1/tcp/5"}, {}},
       {p2p("/ip4/127.0.0.1/tcp/5")}, ""},
      {"own /p2p kept once", {"", kPeerA, {p2p(lo), lo, "/ip4/127.0.0.1/tcp/04001"}, {}}, {p2p(lo)}, ""},
      {"ten cut to eight, sorted", {"", kPeerA, {ten.rbegin(), ten.rend()}, {}},
       {p2p("/ip4/8.8.8.12/tcp/1"), p2p("/ip4/8.8.8.13/tcp/1"), p2p("/ip4/8.8.8.14/tcp/1"),
        p2p("/ip4/8.8.8.15/tcp/1"), p2p("/ip4/8.8.8.16/tcp/1"), p2p("/ip4/8.8.8.17/tcp/1"),
        p2p("/ip4/8.8.8.18/tcp/1"), p2p("/ip4/8.8.8.19/tcp/1")},
       ""},
      {"nothing parses", {"", kPeerA, {"garbage", "/onion3/x:1"}, {}}, {}, "no valid addresses for this peer"},
      // Reach: a public provider is never dialled on its private or loopback
      // addresses, a provider on a private network never on loopback, and
      // unspecified, multicast and documentation addresses never.
      {"public drops private and loopback",
       {"", kPeerA, {"/ip4/10.0.0.5/tcp/1", lo, "/ip4/8.8.8.8/udp/1/quic-v1", "/ip6/fe80::1/tcp/1",
                     "/ip4/192.168.1.2/tcp/1", "/dns4/node.example.org/tcp/1", "/ip4/100.64.0.1/tcp/1"},
        {}},
       {p2p("/dns4/node.example.org/tcp/1"), p2p("/ip4/8.8.8.8/udp/1/quic-v1")}, ""},
      {"private drops loopback", {"", kPeerA, {lo, "/ip4/192.168.1.2/tcp/1", "/ip6/fd00::2/tcp/1"}, {}},
       {p2p("/ip4/192.168.1.2/tcp/1"), p2p("/ip6/fd00::2/tcp/1")}, ""},
      {"loopback alone", {"", kPeerA, {lo, "/ip6/::1/tcp/4001", "/dns4/localhost/tcp/9"}, {}},
       {p2p("/dns4/localhost/tcp/9"), p2p(lo), p2p("/ip6/::1/tcp/4001")}, ""},
      {"never", {"", kPeerA, {"/ip4/0.0.0.0/tcp/1", "/ip4/224.0.0.1/tcp/1", "/ip4/192.0.2.1/tcp/1", "/ip6/::/tcp/1",
                               "/ip6/2001:db8::1/tcp/1", "/ip6/::ffff:127.0.0.1/tcp/1"},
                 {}},
       {p2p("/ip6/::ffff:127.0.0.1/tcp/1")}, ""},
      {"only never", {"", kPeerA, {"/ip4/0.0.0.0/tcp/1"}, {}}, {}, "no valid addresses for this peer"},
      {"bare /p2p with any reach", {"", kPeerA, {"/ip4/8.8.4.4/tcp/1", "/p2p/" + std::string(kPeerA), lo}, {}},
       {p2p("/ip4/8.8.4.4/tcp/1"), "/p2p/" + std::string(kPeerA)}, ""},
  };
  // A case with err set must fail with that message and is not checked further; the others must
  // succeed with kPeerA and the wanted addresses.
  for (const auto& c : cases) {
    auto got = normalizeProvider(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ID, kPeerA) << c.name;
    EXPECT_EQ(got->Addrs, c.want) << c.name;
  }
  // A peer ID written as a CID becomes its canonical text.
  auto cid = normalizeProvider(
      {"", "bafzaajaiaejcbpnzjrz5kpceai5hcwrjocqqytku7kkvbnyp3hjuzrfqulpf3xf6", {}, {}});
  // The text given above is a peer ID in CID form. The expected result is the canonical ID text,
  // equal to kPeerA, even with no addresses given.
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->ID, kPeerA);
}

// The limit of three counts entries as given, duplicates included: {r1, r2, r1} passes, while four
// entries with repeats fail. Each entry must be http or https with no user info, query or
// fragment. A trailing slash is accepted.
TEST(ProviderRouters, Checked) {
  const std::string r1 = "http://127.0.0.1:1/routing/v1", r2 = "https://127.0.0.1:2/routing/v1/";
  struct Case {
    std::vector<std::string> routers;
    std::string err;
  };
  const std::string many = "at most three provider routers may be configured";
  const std::string bad = "provider routers must be HTTP(S) API base URLs without credentials, queries or fragments";
  for (const auto& c : std::vector<Case>{
           {{}, ""},
           {{r1, r2, r1}, ""},
           {{r1, r2, r1, r2}, many},
           {{r1 + "?x=1"}, bad},
           {{r1 + "#f"}, bad},
           {{"http://u:p@127.0.0.1/routing/v1"}, bad},
           {{"ftp://127.0.0.1/routing/v1"}, bad},
           {{"a"}, bad},
           // The option's own example, two words, splits into two routers
           // and is refused: routers are URLs.
           {splitList("a, b"), bad},
           {splitList(" " + r1 + " , ," + r2 + " "), ""},
       }) {
    // Success is mapped to an empty message, so one string field can express both outcomes of
    // every case.
    auto r = checkProviderRouters(c.routers);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.err) << fmt::format("{}", fmt::join(c.routers, " | "));
  }
  // splitList trims the spaces around each item and drops empty items between commas, leaving the
  // two URLs.
  EXPECT_EQ(splitList(" " + r1 + " , ," + r2 + " "), (std::vector<std::string>{r1, r2}));

  // Engine::Open runs the same check. Both bad option sets fail with the same messages. Two
  // routers from a comma-separated list come back as two configured routers.
  TempDir dir;
  auto four = Engine::Open(bg, {.DataDir = dir.path(), .ProviderRouters = std::vector<std::string>{r1, r1, r1, r1}});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), many);
  auto query = Engine::Open(bg, {.DataDir = dir.path(), .ProviderRouters = std::vector<std::string>{r1 + "?a=b"}});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), bad);
  auto two = Engine::Open(bg, {.DataDir = dir.path(), .ProviderRouters = splitList(r1 + ", " + r2)});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ((*two)->config().ProviderRouters->size(), 2u);
}

// An engine whose node nobody answers: the peer cache on its own.
class PeerCache : public ::testing::Test {
 protected:
  // The node API points at port 1 on loopback, where no IPFS node is expected to answer. With no
  // routers configured, these tests exercise only the peer cache's bookkeeping in the database.
  void SetUp() override {
    auto opened = Engine::Open(bg, {.DataDir = dir.path(), .IPFSAPI = "http://127.0.0.1:1",
                                    .ProviderRouters = std::vector<std::string>{}, .ExternalIPFS = true});
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
  }
  // Runs a query under the database lock and returns the first text of its result. Returns "" when
  // the query fails or has no rows; a failure is also recorded as a test failure.
  std::string one(const std::string& sql) {
    auto c = e->db().lock();
    auto r = c->texts(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->empty() ? r->front() : "";
  }
  void exec(const std::string& sql) {
    auto c = e->db().lock();
    ASSERT_TRUE(c->execScript(sql));
  }
  // Seeds a prepared IPFS source directly in the database: a source row, its snapshot, and a root
  // directory entry whose locator holds /ipfs/<cid>. sourceRootCID reads that locator back as the
  // root.
  std::string addIPFSSource(const std::string& id, const std::string& cid) {
    exec("INSERT INTO sources(id, kind, input, label, state, created_at) VALUES ('" + id +
         "', 'ipfs', 'x', 'L', 'prepared', 't');"
         "INSERT INTO snapshots VALUES ('snap-" + id + "', '" + id + "', '{}', 't');"
         "INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, locator, "
         "version_id, norm_name) VALUES ('ent-" + id + "', '" + id + "', 'snap-" + id + "', NULL, '', '', '', 'dir', "
         "'{\"cid\":\"/ipfs/" + cid + "\"}', 'v', '')");
    return id;
  }
  TempDir dir;
  std::unique_ptr<Engine> e;
};

// Failures accumulate in peer_cache and push retry_after further out. A success resets failures to
// 0, counts one hit, stores the connect time in milliseconds and clears retry_after.
TEST_F(PeerCache, FailuresRestWithDoublingPausesAndSuccessResets) {
  auto p = *normalizeProvider({"", kPeerA, {"/ip4/127.0.0.1/tcp/9"}, {}});
  e->cacheProvider(kRoot, kLearnedRouter, p, system_clock::now() + 1h);
  EXPECT_TRUE(e->peerEligible(kPeerA));
  const Result<void> failed = fail(Error("peer connection failed"));
  // recordConnection takes the connect time, the outcome and the provider; failures here report
  // 0ms.
  for (int i = 0; i < 3; ++i) e->recordConnection(0ms, failed, p);
  EXPECT_EQ(one("SELECT failures FROM peer_cache"), "3");
  auto until = parseTime(one("SELECT retry_after FROM peer_cache"));
  ASSERT_TRUE(until);
  // The rest is checked as a window, more than 110s and at most 120s, so time spent by the test
  // itself does not break it.
  const auto rest = *until - system_clock::now();
  EXPECT_GT(rest, 110s) << "the third failure in a row rests 2 minutes";
  EXPECT_LE(rest, 120s);
  EXPECT_FALSE(e->peerEligible(kPeerA));
  // A resting peer is not listed for its collection's lookup either, but
  // shown to the person.
  auto peers = e->Peers(bg, "");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Failures, 3);
  EXPECT_FALSE((*peers)[0].RetryAfter.empty());

  e->recordConnection(42ms, ok(), p);
  EXPECT_TRUE(e->peerEligible(kPeerA));
  // The concatenation reads "0 1 42 ": failures, hits, connect_ms, then the cleared retry_after as
  // an empty last part.
  EXPECT_EQ(one("SELECT failures || ' ' || hits || ' ' || connect_ms || ' ' || retry_after FROM peer_cache"),
            "0 1 42 ");

  // New addresses clear a rest; the same ones do not.
  for (int i = 0; i < 6; ++i) e->recordConnection(0ms, failed, p);
  // After six failures following the reset, the rest is expected to be more than 15 and at most 16
  // minutes.
  until = parseTime(one("SELECT retry_after FROM peer_cache"));
  EXPECT_GT(*until - system_clock::now(), 15min) << "the pause stops doubling at 16 minutes";
  EXPECT_LE(*until - system_clock::now(), 16min);
  // Caching again with the same address leaves the peer resting. Caching with a new address (port
  // 10 instead of 9) makes it eligible again and sets failures back to 0.
  e->cacheProvider(kRoot, kLearnedRouter, p, system_clock::now() + 1h);
  EXPECT_FALSE(e->peerEligible(kPeerA));
  auto moved = *normalizeProvider({"", kPeerA, {"/ip4/127.0.0.1/tcp/10"}, {}});
  e->cacheProvider(kRoot, kLearnedRouter, moved, system_clock::now() + 1h);
  EXPECT_TRUE(e->peerEligible(kPeerA));
  EXPECT_EQ(one("SELECT failures FROM peer_cache"), "0");
}

TEST_F(PeerCache, ListsPerSourceAndSkipsWhatCannotBeRead) {
  const auto src = addIPFSSource("src-1", kRoot);
  addIPFSSource("src-other", "bafkreidgvpkjawlxz6sffxzwgooowe5yt7i6wsyg236mfoks77nywkptdq");
  auto a = *normalizeProvider({"", kPeerA, {"/ip4/127.0.0.1/tcp/9"}, {}});
  auto b = *normalizeProvider({"", kPeerB, {"/ip4/127.0.0.1/tcp/10"}, {}});
  // The root is read from the seeded locator with the /ipfs/ prefix gone.
  const auto root = *e->sourceRootCID(bg, src);
  EXPECT_EQ(root, kRoot);
  e->cacheProvider(root, kLearnedRouter, a, system_clock::now() + 1h);
  e->cacheProvider(root, kLearnedKubo, b, system_clock::now() + 1h);
  // Only B records a connection; A is cached but has never connected.
  e->recordConnection(5ms, ok(), b);

  auto listed = e->Peers(bg, src);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, kPeerB) << "the peer that connected comes first";
  EXPECT_EQ((*listed)[0].LearnedFrom, "kubo");
  EXPECT_FALSE((*listed)[0].ExpiresAt.empty());
  // Serialised as ordered JSON, the first key is peer_id. retry_after is absent for a peer that
  // has not failed. provider_expires_at carries the same text as ExpiresAt.
  nlohmann::ordered_json j = (*listed)[0];
  EXPECT_EQ(j.dump().substr(0, 12), "{\"peer_id\":\"");
  EXPECT_TRUE(j.contains("last_connected_at"));
  EXPECT_FALSE(j.contains("retry_after"));
  EXPECT_EQ(j["provider_expires_at"], (*listed)[0].ExpiresAt);

  // Another source has no providers; the global list has both, without
  // provider fields.
  EXPECT_TRUE(e->Peers(bg, "src-other")->empty());
  auto all = e->Peers(bg, "");
  ASSERT_EQ(all->size(), 2u);
  // The test expects the global list's second entry to carry none of learned_from,
  // provider_expires_at or last_connected_at.
  nlohmann::ordered_json g = (*all)[1];
  EXPECT_FALSE(g.contains("provider_expires_at"));
  EXPECT_FALSE(g.contains("learned_from"));
  EXPECT_FALSE(g.contains("last_connected_at"));

  // An expired entry is not listed and goes at the next write; a row whose
  // addresses do not decode is skipped.
  exec("UPDATE collection_providers SET expires_at = '2000-01-01T00:00:00Z' WHERE peer_id = '" +
       std::string(kPeerA) + "'");
  EXPECT_EQ(e->Peers(bg, src)->size(), 1u);
  exec("UPDATE peer_cache SET addrs = 'nope' WHERE peer_id = '" + std::string(kPeerB) + "'");
  EXPECT_TRUE(e->Peers(bg, src)->empty());
  EXPECT_EQ(e->Peers(bg, "")->size(), 1u);

  // Sources that are unknown or not IPFS.
  EXPECT_TRUE(is(e->Peers(bg, "src-nope").error(), ErrNotFound));
  exec("UPDATE sources SET kind = 'http-manifest' WHERE id = 'src-other'");
  auto http = e->Peers(bg, "src-other");
  ASSERT_FALSE(http);
  EXPECT_TRUE(is(http.error(), ErrUnsupportedLink));
  EXPECT_EQ(http.error().message(), "unsupported link: this source does not use peer discovery");
}

// ConnectPeer refuses as unsupported links: unparsable text, an address without /p2p/<peer-id>,
// and an address whose only part is the unspecified 0.0.0.0. A valid address for an unknown source
// fails with ErrNotFound. None of these leaves a peer_cache row.
TEST_F(PeerCache, ConnectPeerRefusesWhatIsNoPeerAddress) {
  struct Case {
    std::string address, message;
  };
  for (const auto& c : std::vector<Case>{
           {"not an address", "unsupported link: invalid peer address"},
           {"/ip4/127.0.0.1/tcp/1", "unsupported link: a peer address must end with /p2p/<peer-id>"},
           {p2p("/ip4/0.0.0.0/tcp/1"), "unsupported link: no valid addresses for this peer"},
       }) {
    auto r = e->ConnectPeer(bg, c.address, "");
    ASSERT_FALSE(r) << c.address;
    EXPECT_TRUE(is(r.error(), ErrUnsupportedLink)) << c.address;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(is(e->ConnectPeer(bg, p2p("/ip4/127.0.0.1/tcp/1"), "src-nope").error(), ErrNotFound));
  EXPECT_EQ(one("SELECT COUNT(*) FROM peer_cache"), "0");
}

// Answers of routers and of the node's routing, from a small origin of our
// own that stands in for both.
class LookupAnswers : public PeerCache {
 protected:
  // The warmer is built directly, with no routers and the scripted origin as the node's RPC base.
  // lookupHTTPProviders reaches the origin through the base passed to it, and lookupKuboProviders
  // reaches it as the node. Limits{} keeps the 20s lookup and 8s dial bounds.
  void SetUp() override {
    PeerCache::SetUp();
    auto o = ScriptedOrigin::Start();
    ASSERT_TRUE(o) << o.error().message();
    origin = std::move(*o);
    warmer = std::make_unique<ProviderWarmer>(*e, bg, std::vector<std::string>{}, origin->url(""), "ua",
                                              ProviderWarmer::Limits{});
  }
  void TearDown() override {
    // close ends the warmer's workers and dial tasks and waits for them, before the fixture's
    // members are destroyed.
    if (warmer) warmer->close();
  }
  // Builds one scripted reply. Cache-Control is added only when given, so cases without it
  // exercise the default lifetime of 21600 seconds.
  static ScriptedResponse answer(int status, std::string type, std::string body, std::string cacheControl = {}) {
    ScriptedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(type)}};
    r.body = std::move(body);
    if (!cacheControl.empty()) r.headers.emplace_back("Cache-Control", std::move(cacheControl));
    return r;
  }
  // One peer record in a router's shape: peer schema, a loopback address and the Bitswap
  // transport, so it passes normalizeProvider.
  static std::string record(const std::string& id) {
    return nlohmann::json{{"Schema", "peer"}, {"ID", id}, {"Addrs", {"/ip4/127.0.0.1/tcp/9"}},
                          {"Protocols", {"transport-bitswap"}}}.dump();
  }
  std::unique_ptr<ScriptedOrigin> origin;
  std::unique_ptr<ProviderWarmer> warmer;
};

TEST_F(LookupAnswers, Routers) {
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::vector<std::string> ids;  // the candidates, in order
    std::string err;               // empty: success
    std::int64_t ttl = 21600;
  };
  std::string many;
  // Forty records, one per line, alternating B then A (an even i gives B), enough to pass the cap
  // of 32.
  for (int i = 0; i < 40; ++i) many += record(i % 2 ? kPeerA : kPeerB) + "\n";
  // Blank ndjson lines are skipped, and a last record without a newline is still read. A broken
  // line stops the stream after the earlier candidates were already fed to the sink, and an error
  // is returned. JSON keeps the order of Providers, and a null Providers is an empty success. A
  // 404 marked no-store succeeds with ttl 0. 429 and 502 fail, naming the status.
  const std::vector<Case> cases = {
      {"ndjson", answer(200, "application/x-ndjson", record(kPeerA) + "\n\n" + record(kPeerB) + "\n", "max-age=60"),
       {kPeerA, kPeerB}, "", 60},
      {"ndjson without a last newline", answer(200, "application/x-ndjson", record(kPeerA) + "\n" + record(kPeerB)),
       {kPeerA, kPeerB}, ""},
      {"ndjson cut at 32 records", answer(200, "application/x-ndjson", many), std::vector<std::string>(32), ""},
      {"ndjson broken after one", answer(200, "application/x-ndjson", record(kPeerA) + "\n{nope\n" + record(kPeerB)),
       {kPeerA}, "provider router answer is not valid"},
      {"json", answer(200, "application/json", "{\"Providers\":[" + record(kPeerB) + "," + record(kPeerA) + "]}"),
       {kPeerB, kPeerA}, ""},
      {"json without providers", answer(200, "application/json", "{\"Providers\":null}"), {}, ""},
      {"json broken", answer(200, "application/json", "{\"Providers\":["), {}, "provider router answer is not valid"},
      {"not found", answer(404, "text/plain", "nobody", "no-store"), {}, "", 0},
      {"refused", answer(429, "text/plain", "slow down"), {}, "provider router returned 429"},
      {"failed", answer(502, "text/plain", "bad gateway"), {}, "provider router returned 502"},
  };
  for (const auto& c : cases) {
    origin->push(c.response);
    std::vector<std::string> ids;
    auto r = warmer->lookupHTTPProviders(bg, origin->url("/routing/v1/"), kRoot, [&](Candidate cand) {
      EXPECT_EQ(cand.origin, kLearnedRouter);
      ids.push_back(cand.provider.ID);
      return true;
    });
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->count(), c.ttl) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    // That case's ids holds 32 empty strings only to carry the size, so only the count is
    // compared.
    if (c.name == "ndjson cut at 32 records") {
      EXPECT_EQ(ids.size(), 32u);
    } else {
      EXPECT_EQ(ids, c.ids) << c.name;
    }
    // The base ends in a slash, yet the path has one slash before providers. The filter-protocols
    // query is sent with every request.
    EXPECT_EQ(origin->requests().back().target,
              "/routing/v1/providers/" + std::string(kRoot) + "?filter-protocols=transport-bitswap,unknown");
  }
}

TEST_F(LookupAnswers, NodeRoutingGoesOnPastFailedQueries) {
  // The Go node reports every peer its query could not reach as a message
  // of type 3 and goes on; the test peer reports a lookup that failed as a
  // whole as one type 3 at the end. Neither ends the lookup before its
  // providers are read.
  auto msg = [](int type, const std::vector<std::string>& ids) {
    nlohmann::json responses = nullptr;
    if (!ids.empty()) {
      responses = nlohmann::json::array();
      for (const auto& id : ids) responses.push_back(nlohmann::json::parse(record(id)));
    }
    return nlohmann::json{{"Extra", type == 3 ? "dial failed" : ""}, {"ID", ""}, {"Responses", responses},
                          {"Type", type}}.dump() + "\n";
  };
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::vector<std::string> ids;
    std::string err;
  };
  std::string nineAtOnce;
  // Type 3 messages between providers do not stop the reading. A stream holding a single type 3 is
  // reported as a failed lookup. Types 0 and 2 alone succeed with no candidates. Nine records in
  // one message yield only the first eight. Invalid JSON and a 500 status fail with their own
  // messages.
  const std::vector<Case> cases = {
      {"failed queries around a provider",
       answer(200, "application/json", msg(0, {}) + msg(3, {}) + msg(4, {kPeerA}) + msg(3, {}) + msg(4, {kPeerB})),
       {kPeerA, kPeerB}, ""},
      {"failed as a whole", answer(200, "application/json", msg(3, {})), {}, "node provider lookup failed"},
      {"nothing found", answer(200, "application/json", msg(0, {}) + msg(2, {})), {}, ""},
      {"eight of a message", answer(200, "application/json",
                                    msg(4, {kPeerA, kPeerB, kPeerA, kPeerB, kPeerA, kPeerB, kPeerA, kPeerB, kPeerA})),
       {kPeerA, kPeerB, kPeerA, kPeerB, kPeerA, kPeerB, kPeerA, kPeerB}, ""},
      {"not JSON", answer(200, "application/json", "{\"Type\": x}"), {}, "node provider lookup answer is not valid"},
      {"refused", answer(500, "application/json", "{\"Message\":\"findprovs: no connected peers\"}"), {},
       "node routing returned 500"},
  };
  for (const auto& c : cases) {
    origin->push(c.response);
    std::vector<std::string> ids;
    auto r = warmer->lookupKuboProviders(bg, kRoot, [&](Candidate cand) {
      EXPECT_EQ(cand.origin, kLearnedKubo);
      // Every candidate from the node's routing carries the same fixed lifetime of six hours.
      EXPECT_EQ(cand.ttl, std::chrono::hours(6));
      ids.push_back(cand.provider.ID);
      return true;
    });
    if (c.err.empty()) {
      // A success is checked with EXPECT rather than ASSERT, so the candidate list is still
      // compared if it fails.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    // The request asks the node for at most eight providers.
    EXPECT_EQ(origin->requests().back().target,
              "/api/v0/routing/findprovs?arg=" + std::string(kRoot) + "&num-providers=8");
  }
}

// The engine is reopened on the same data directory with one router at the scripted origin. Router
// paths answer with a no-store record that lacks Schema and Protocols. Every other path, the
// node's RPC among them, answers 500, so the dial fails.
TEST_F(PeerCache, AnswerNotToBeStoredLeavesNoTrace) {
  // A router whose answer may not be stored: the provider is tried but
  // neither it nor the lookup is remembered.
  auto o = ScriptedOrigin::Start();
  ASSERT_TRUE(o);
  (void)e->Close();
  auto opened = Engine::Open(bg, {.DataDir = dir.path(), .IPFSAPI = "http://127.0.0.1:1",
                                  .ProviderRouters = std::vector<std::string>{(*o)->url("/routing/v1")},
                                  .ExternalIPFS = true});
  ASSERT_TRUE(opened);
  e = std::move(*opened);
  ScriptedResponse r;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = "{\"Providers\":[{\"ID\":\"" + std::string(kPeerA) + "\",\"Addrs\":[\"/ip4/127.0.0.1/tcp/9\"]}]}";
  (*o)->set_handler([r](const RecordedRequest& req) {
    if (req.target.starts_with("/routing/v1/")) return r;
    ScriptedResponse refused;
    refused.status = 500;
    refused.body = "{\"Message\":\"no\"}";
    return refused;
  });
  // A rest of 0s lets the root be looked up again at once. Nothing lands in peer_cache or
  // provider_lookups, yet the discovery event records one provider and zero connections.
  auto rest = e->providers().discoverProviders(bg, kRoot);
  EXPECT_EQ(rest, 0s);
  EXPECT_EQ(one("SELECT COUNT(*) FROM peer_cache"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM provider_lookups"), "0");
  EXPECT_EQ(one("SELECT detail FROM events WHERE kind = 'peers.discovery'"),
            "{\"outcome\":\"providers\",\"providers\":1,\"connections\":0}");
}

// A TCP port on loopback that nobody listens on.
int deadPort() {
  // Binding to port 0 lets the kernel choose a free loopback port. The socket is closed without
  // listening, so dials to the returned port are expected to be refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Lookups end to end: a peer that holds collections (holder), one that
// knows who provides what (hub), a fresh node for each engine, and a
// delegated-routing stand-in.
class Discovery : public ::testing::Test {
 protected:
  // The holder and the hub start once for the whole suite and are kept as raw pointers, deleted in
  // TearDownTestSuite. The holder connects to the hub so that its routing/provide announcements
  // can reach the hub.
  static void SetUpTestSuite() {
    auto h = IPFSPeer::Start();
    ASSERT_TRUE(h) << h.error().message();
    holder_ = h->release();
    auto hub = IPFSPeer::Start();
    ASSERT_TRUE(hub) << hub.error().message();
    hub_ = hub->release();
    // The holder announces to the hub.
    ASSERT_TRUE(connect(holder_->api(), *hub_->swarmAddress()));
  }
  static void TearDownTestSuite() {
    delete holder_;
    delete hub_;
  }
  // Each test gets its own node, router and data directory, so swarm connections, router request
  // counts and the database all start empty.
  void SetUp() override {
    auto n = IPFSPeer::Start();
    ASSERT_TRUE(n) << n.error().message();
    node = std::move(*n);
    auto r = testing::RoutingStandin::Start();
    ASSERT_TRUE(r) << r.error().message();
    router = std::move(*r);
  }
  void TearDown() override {
    if (e) (void)e->Close();
  }

  // An RPC client for a test peer's own API, separate from the engine's client; the HTTPClient is
  // built with a zero duration.
  static source::NodeRPC rpc(const std::string& api) {
    return source::NodeRPC(api, std::make_shared<source::HTTPClient>(Clock::duration::zero()));
  }
  // Calls swarm/connect under a 30s deadline. A reply other than 200 becomes an error carrying the
  // status and the body.
  static Result<void> connect(const std::string& api, const std::string& address) {
    auto [ctx, stop] = withTimeout(bg, 30s);
    auto a = rpc(api).Call(ctx, "swarm/connect", {{"arg", address}});
    if (!a) return fail(a.error());
    if (a->status != 200) return fail(errorf("swarm/connect: {} {}", a->status, a->body));
    return ok();
  }
  // Whether node is connected to peer.
  bool connectedTo(const IPFSPeer& peer) {
    // A plain text search for the peer's ID in the swarm/peers reply body.
    auto a = rpc(node->api()).Call(bg, "swarm/peers", {});
    return a && a->body.find(*peer.peerID()) != std::string::npos;
  }
  // Adds the files as a folder on the holder. With announce, routing/provide publishes the root,
  // which the hub can learn through the holder's connection. On failure it records a test failure
  // and returns an empty PeerFolder.
  testing::PeerFolder hold(const std::string& name, const std::map<std::string, std::string>& files,
                           bool announce) {
    auto f = testing::AddFolder(rpc(holder_->api()), name, files);
    EXPECT_TRUE(f) << f.error().message();
    if (f && announce) {
      auto [ctx, stop] = withTimeout(bg, 30s);
      auto a = rpc(holder_->api()).Call(ctx, "routing/provide", {{"arg", f->root}});
      EXPECT_TRUE(a && a->status == 200) << (a ? a->body : a.error().message());
    }
    return f ? *f : testing::PeerFolder{};
  }
  // The engine uses the per-test node as its IPFS API and the given routers; Start must succeed
  // before any lookup runs.
  void open(std::vector<std::string> routers) {
    auto opened = Engine::Open(bg, {.DataDir = data.path(), .IPFSAPI = node->api(), .ProviderRouters = routers,
                                    .ExternalIPFS = true});
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    ASSERT_TRUE(e->Start(bg));
  }
  // The holder's swarm address ends in /p2p/<id>. The record keeps the part before it as the
  // address and passes the ID separately, in the shape of a router's record.
  testing::RoutedPeer holderRecord() {
    auto addr = *holder_->swarmAddress();
    return testing::RoutedPeer{.id = *holder_->peerID(), .addrs = {addr.substr(0, addr.rfind("/p2p/"))}};
  }
  // After attaching, waits up to 60s until no directory is pending, then returns the source as it
  // stands at that point.
  SourceInfo attach(const std::string& link) {
    auto s = e->AttachSource(bg, link, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    EXPECT_TRUE(waitUntil("preparation of " + link, [&] {
      auto now = e->Source(bg, s->ID);
      return now && now->Coverage.DirsPending == 0;
    }, 60s));
    return *e->Source(bg, s->ID);
  }
  // Looks up the entry by path and reads its version from offset 0, up to 1 MiB (1 << 20 bytes),
  // into a string.
  Result<std::string> read(const SourceInfo& s, const std::string& path) {
    auto v = e->EntryByPath(bg, s.ID, path);
    if (!v) return fail(v.error());
    source::StringWriter w;
    auto got = e->ReadRangeVersion(bg, v->ID, v->VersionID, 0, 1 << 20, w);
    if (got.err) return fail(*got.err);
    return w.bytes;
  }
  std::string one(const std::string& sql) {
    auto c = e->db().lock();
    auto r = c->texts(sql);
    return r && !r->empty() ? r->front() : "";
  }
  // How often a peer served an RPC command; 0 when its counts are unavailable or lack that
  // command.
  int count(const IPFSPeer& p, const std::string& command) {
    auto c = p.counts();
    return c && c->contains(command) ? (*c)[command].get<int>() : 0;
  }

  static IPFSPeer* holder_;
  static IPFSPeer* hub_;
  std::unique_ptr<IPFSPeer> node;
  std::unique_ptr<testing::RoutingStandin> router;
  TempDir data;
  std::unique_ptr<Engine> e;
};

IPFSPeer* Discovery::holder_ = nullptr;
IPFSPeer* Discovery::hub_ = nullptr;

// The holder never announces, so the router's record is the only way to find it. The node starts
// unconnected to the holder, so the read and the later connection show that the router path
// worked.
TEST_F(Discovery, RouterNamesTheHolderAndTheCollectionReads) {
  auto f = hold("routed", {{"a.txt", "held only by the holder\n"}}, false);
  router->script(f.root, testing::StandinAnswer::found({holderRecord()}));
  open({router->base()});
  ASSERT_FALSE(connectedTo(*holder_));

  auto s = attach(f.root);
  EXPECT_EQ(s.State, "prepared") << "the listing found the holder through the router";
  auto got = read(s, "a.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "held only by the holder\n");
  EXPECT_TRUE(connectedTo(*holder_));

  // The provider and the peer are remembered.
  auto peers = e->Peers(bg, s.ID);
  ASSERT_TRUE(peers) << peers.error().message();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].ID, *holder_->peerID());
  EXPECT_EQ((*peers)[0].LearnedFrom, "router");
  EXPECT_GE((*peers)[0].Connections, 1);
  // The lookup's outcome row may be written after the read returns, hence the wait of up to 20s.
  ASSERT_TRUE(waitUntil("the lookup's outcome", [&] {
    return one("SELECT outcome FROM provider_lookups WHERE root_cid = '" + f.root + "'") == "providers";
  }, 20s));
  // The router's first request shows the path, the accepted types (ndjson preferred over JSON at
  // q=0.9) and the User-Agent prefix.
  const auto req = router->requests().front();
  EXPECT_EQ(req.target, "/routing/v1/providers/" + f.root + "?filter-protocols=transport-bitswap,unknown");
  EXPECT_EQ(req.header("Accept").value_or(""), "application/x-ndjson, application/json;q=0.9");
  EXPECT_TRUE(req.header("User-Agent").value_or("").starts_with("Corvane/0.1"));
}

// The holder announces to the hub and the node connects to the hub, so the node's routing can find
// the holder. Meanwhile one router hangs and the other returns 500.
TEST_F(Discovery, NodeRoutingFindsTheHolderWhileTheRoutersHangOrFail) {
  auto f = hold("found", {{"b.txt", "found through the hub\n"}}, true);
  ASSERT_TRUE(connect(node->api(), *hub_->swarmAddress()));
  router->script(f.root, testing::StandinAnswer::hang());
  auto broken = testing::RoutingStandin::Start();
  ASSERT_TRUE(broken);
  (*broken)->script(f.root, testing::StandinAnswer::withStatus(500));
  open({router->base(), (*broken)->base()});

  auto s = attach(f.root);
  auto got = read(s, "b.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "found through the hub\n");
  // The read did not wait for the router that still holds its request.
  EXPECT_EQ(router->origin().heldNow("/routing/v1/providers/" + f.root), 1u);
  auto peers = e->Peers(bg, s.ID);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].LearnedFrom, "kubo");
  router->release(f.root);
}

TEST_F(Discovery, UnreachableProviderRestsAndIsNotDialledAgain) {
  auto f = hold("unreachable", {{"c.txt", "c"}}, false);
  // The router names kPeerB at a loopback port with no listener, so its one dial fails.
  auto p = testing::RoutedPeer{.id = kPeerB, .addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(deadPort())}};
  router->script(f.root, testing::StandinAnswer::found({p}));
  open({router->base()});
  const int before = count(*node, "swarm/connect");
  // discoverProviders takes a normalised root, so the folder's root goes through normalizeCID
  // first.
  const auto root = normalizeCID(f.root);
  auto rest = e->providers().discoverProviders(bg, root);
  // Providers were found but none connected, so the root rests 30s and its outcome is stored as
  // "providers".
  EXPECT_EQ(rest, 30s) << "providers found, none connected";
  EXPECT_EQ(count(*node, "swarm/connect"), before + 1);
  EXPECT_FALSE(e->peerEligible(kPeerB));
  EXPECT_EQ(one("SELECT outcome FROM provider_lookups WHERE root_cid = '" + root + "'"), "providers");

  // Asked again: the router names it again, but the resting provider is
  // not dialled.
  EXPECT_EQ(e->providers().discoverProviders(bg, root), 30s);
  EXPECT_EQ(router->count(f.root), 2u);
  EXPECT_EQ(count(*node, "swarm/connect"), before + 1);
}

// With four workers and worker 0 serving only demand lookups, three hanging background lookups
// occupy every background worker.
TEST_F(Discovery, QueueTakesEachContentOnceAndDemandNeverWaitsBehindBackground) {
  open({router->base()});
  // Three background lookups hang at the router: every background worker
  // is busy.
  std::vector<std::string> busy;
  for (const auto& name : {"one", "two", "three"}) {
    auto f = hold(std::string("busy-") + name, {{"x", name}}, false);
    router->script(f.root, testing::StandinAnswer::hang());
    e->providers().queueProviders("/ipfs/" + f.root + "/x", false);
    busy.push_back(f.root);
  }
  // waitHeld makes sure each request has reached the router before anything else is queued.
  for (const auto& cid : busy) ASSERT_TRUE(router->waitHeld(cid));
  // The same content again while it is being looked up: queued once.
  e->providers().queueProviders(testing::V0(busy[0]), false);
  EXPECT_TRUE(e->providers().TEST_active(normalizeCID(busy[0])));
  // A fourth background lookup waits; a read's lookup is taken at once.
  auto later = hold("later", {{"y", "y"}}, false);
  auto now = hold("demand", {{"z", "z"}}, false);
  e->providers().queueProviders(later.root, false);
  e->providers().queueProviders(now.root, true);
  ASSERT_TRUE(router->waitCount(now.root, 1));
  EXPECT_EQ(router->count(later.root), 0u);
  // Each held root was asked exactly once. After they are rescripted as notFound, later's lookup
  // is expected to reach the router.
  for (const auto& cid : busy) {
    EXPECT_EQ(router->count(cid), 1u);
    router->script(cid, testing::StandinAnswer::notFound());
  }
  ASSERT_TRUE(router->waitCount(later.root, 1));
  // A lookup that found no one rests 30 seconds: queuing it again is
  // ignored.
  ASSERT_TRUE(waitUntil("the demand lookup's end", [&] { return !e->providers().TEST_active(normalizeCID(now.root)); }, 20s));
  auto until = e->providers().TEST_until(normalizeCID(now.root));
  ASSERT_TRUE(until);
  EXPECT_GT(*until - Clock::now(), 25s);
  e->providers().queueProviders(now.root, true);
  EXPECT_FALSE(e->providers().TEST_active(normalizeCID(now.root)));
  EXPECT_EQ(one("SELECT outcome FROM provider_lookups WHERE root_cid = '" + normalizeCID(now.root) + "'"), "empty");
}

// Nobody provides this root, so its listing waits for a peer. ConnectPeer with the node's own peer
// ID is refused with ErrConflict and leaves no peer_cache row.
TEST_F(Discovery, ConnectPeerByHandAndNotToItself) {
  auto f = hold("by-hand", {{"d.txt", "d"}}, false);
  router->script(f.root, testing::StandinAnswer::notFound());
  open({router->base()});
  // Nobody is known to provide it: its listing waits for a peer.
  auto s = *e->AttachSource(bg, f.root, "");
  auto own = e->ConnectPeer(bg, p2p("/ip4/127.0.0.1/tcp/1", *node->peerID()), s.ID);
  ASSERT_FALSE(own);
  EXPECT_TRUE(is(own.error(), ErrConflict));
  EXPECT_EQ(own.error().message(), "conflict: this is this computer's own peer address");
  EXPECT_EQ(one("SELECT COUNT(*) FROM peer_cache"), "0");

  // The holder's full swarm address connects. The peer is listed for the source as learned from
  // the user, with one connection.
  ASSERT_TRUE(e->ConnectPeer(bg, *holder_->swarmAddress(), s.ID));
  EXPECT_TRUE(connectedTo(*holder_));
  auto peers = e->Peers(bg, s.ID);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].LearnedFrom, "user");
  EXPECT_EQ((*peers)[0].Connections, 1);

  // A dial to a port with no listener fails with "peer connection failed", and kPeerA is resting
  // afterwards.
  auto dead = e->ConnectPeer(bg, p2p("/ip4/127.0.0.1/tcp/" + std::to_string(deadPort()), kPeerA), "");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(), "peer connection failed");
  EXPECT_FALSE(e->peerEligible(kPeerA));
}

}  // namespace
}  // namespace corvane::engine
