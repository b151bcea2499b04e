// Serving checks and shared discovery against the test IPFS peer (connected
// to a second peer, so announcements go out) and loopback stand-ins for the
// delegated-routing service and the public gateways, with a test clock for
// every schedule: the first check of a hosted item, the back-off while it is
// not reachable, gateway and routing pauses, the integrity of referenced
// files, the update feed, local links, and the announcement of every folder
// and file inside an item in batches.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/nodeprocess.h"
#include "engine/serving.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/routing_standin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::GatewayStandin;
using testing::IPFSPeer;
using testing::RoutingStandin;
using testing::StandinAnswer;
using SysTime = std::chrono::system_clock::time_point;

const Context bg = Context::background();

class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = IPFSPeer::Start();
    ASSERT_TRUE(a) << a.error().message();
    node_ = a->release();
    auto b = IPFSPeer::Start();
    ASSERT_TRUE(b) << b.error().message();
    partner_ = b->release();
    auto addr = partner_->swarmAddress();
    ASSERT_TRUE(addr) << addr.error().message();
    testing::HTTPCall c;
    c.method = "POST";
    c.url = node_->api() + "/api/v0/swarm/connect?arg=" + *addr;
    auto answer = testing::httpDo(c);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto id = node_->peerID();
    ASSERT_TRUE(id) << id.error().message();
    nodeID_ = *id;
  }
  static void TearDownTestSuite() {
    delete node_;
    delete partner_;
  }

  void SetUp() override {
    ASSERT_TRUE(node_ && partner_);
    ASSERT_TRUE(node_->setFaults(json::object()));
    auto r = RoutingStandin::Start();
    ASSERT_TRUE(r) << r.error().message();
    routing = std::move(*r);
    auto g = GatewayStandin::Start();
    ASSERT_TRUE(g) << g.error().message();
    gateway = std::move(*g);
    start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    dataDir = data.path();
  }
  void TearDown() override {
    if (e) (void)e->Close();
  }

  // The engine on the test node with the stand-ins as its outside hosts, the
  // item's own links on a loopback port nobody listens on, sharing allowed.
  // The periodic check never runs by itself: tests call ServeOnce.
  void open(Config cfg = {}, bool startEngine = true) {
    {
      auto first = Engine::Open(bg, {.DataDir = dataDir, .ProviderRouters = std::vector<std::string>{}});
      ASSERT_TRUE(first) << first.error().message();
      for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
               {"ipfs_gateway_host", "127.0.0.1:1"},
               {"public_gateways", gateway->base()},
               {"delegated_routing_default", routing->base()},
               {"sharing_allowed", "true"}}) {
        ASSERT_TRUE((*first)->SetSetting(bg, k, v));
      }
    }
    cfg.DataDir = dataDir;
    if (cfg.IPFSAPI.empty() && !cfg.ManagedIPFS) {
      cfg.IPFSAPI = node_->api();
      cfg.ExternalIPFS = true;
    }
    // Provider lookups for reads ask no router: the routing stand-in counts
    // the serving checks' questions alone.
    if (!cfg.ProviderRouters) cfg.ProviderRouters = std::vector<std::string>{};
    cfg.serveClock = [this] { return at(); };
    if (cfg.serveEvery == 0ms) cfg.serveEvery = 24h;
    if (cfg.announceRetry == 0ms) cfg.announceRetry = 1ms;
    if (cfg.discoveryBusy == 0ms) cfg.discoveryBusy = 1ms;
    auto opened = Engine::Open(bg, cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    if (startEngine) {
      ASSERT_TRUE(e->Start(bg));
    }
  }

  SysTime at() const { return start + std::chrono::seconds(offset.load()); }
  void advance(std::chrono::seconds d) { offset += d.count(); }
  std::string stampIn(std::chrono::system_clock::duration d) const { return scheduleStamp(at() + d); }

  // Hosts a file or folder from this computer; its item ID and root CID.
  std::pair<std::string, std::string> host(const fs::path& p) {
    CopyRequest req;
    req.localPath = p.string();
    req.host = true;
    auto r = e->CopyLink(bg, req);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    EXPECT_EQ(r->state, "sharing");
    return {r->sharedID, r->cid};
  }

  std::string column(const std::string& id, const std::string& col) {
    auto r = e->db().lock()->texts("SELECT COALESCE(" + col + ", '') FROM shared_items WHERE id = ?", id);
    return r && !r->empty() ? r->front() : "?";
  }
  int events(const std::string& kind, const std::string& subject) {
    auto r = e->db().lock()->texts("SELECT COUNT(*) FROM events WHERE kind = ? AND subject = ?", kind, subject);
    return r && !r->empty() ? std::stoi(r->front()) : -1;
  }
  std::string lastDetail(const std::string& kind, const std::string& subject) {
    auto r = e->db().lock()->texts(
        "SELECT detail FROM events WHERE kind = ? AND subject = ? ORDER BY rowid DESC LIMIT 1", kind, subject);
    return r && !r->empty() ? r->front() : "";
  }
  // Waits for the first check that hosting starts.
  bool firstCheckDone(const std::string& id) {
    return waitUntil("the first serving check", [&] {
      auto v = column(id, "next_check_at");
      return !v.empty() && v != "?";
    }, 60s);
  }
  static int peerCount(const std::string& command) {
    auto c = node_->counts();
    return c && c->contains(command) ? (*c)[command].get<int>() : 0;
  }

  static IPFSPeer* node_;
  static IPFSPeer* partner_;
  static std::string nodeID_;
  TempDir data;
  std::vector<std::unique_ptr<TempDir>> moreData;
  std::string dataDir;
  TempDir files;
  std::unique_ptr<RoutingStandin> routing;
  std::unique_ptr<GatewayStandin> gateway;
  SysTime start;
  std::atomic<std::int64_t> offset{0};
  std::unique_ptr<Engine> e;
};
IPFSPeer* Serving::node_ = nullptr;
IPFSPeer* Serving::partner_ = nullptr;
std::string Serving::nodeID_;

// Found by routing and served by a gateway: the first check sets all three
// times, asks routing at base + /providers/<cid> (never a doubled API path)
// and schedules the next check in 12 hours.
TEST_F(Serving, FoundAndServedWithinTheFirstCheck) {
  open();
  const fs::path p = files / "report one.txt";
  writeFile(p, "found and served\n");
  CopyRequest linkOnly;
  linkOnly.localPath = p.string();
  auto link = e->CopyLink(bg, linkOnly);
  ASSERT_TRUE(link) << link.error().message();
  routing->script(link->cid,
                  StandinAnswer::found({{.id = "12D3KooWSomeoneElse", .addrs = {}}, {.id = nodeID_, .addrs = {}}}));
  gateway->script(link->cid, StandinAnswer::found());
  const auto [id, cid] = host(p);
  ASSERT_EQ(cid, link->cid);
  ASSERT_TRUE(firstCheckDone(id));
  EXPECT_FALSE(column(id, "announced_at").empty());
  EXPECT_FALSE(column(id, "found_at").empty());
  EXPECT_FALSE(column(id, "gateway_ok_at").empty());
  EXPECT_FALSE(column(id, "serve_checked_at").empty());
  EXPECT_EQ(column(id, "serve_attempts"), "0");
  EXPECT_EQ(column(id, "next_check_at"), stampIn(12h));
  for (const auto& r : routing->requests()) {
    EXPECT_EQ(r.target, "/routing/v1/providers/" + cid);
    EXPECT_EQ(r.header("Accept").value_or(""), "application/json");
  }
  auto asked = gateway->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().method, "HEAD");
  EXPECT_EQ(asked.back().target, "/ipfs/" + cid + "/report%20one.txt");
  EXPECT_EQ(routing->count(cid), 1U);
  EXPECT_EQ(events("share.found", id), 1);
  EXPECT_EQ(events("share.served", id), 1);
  EXPECT_EQ(column(id, "gateway_status"), "unreachable") << "the item's own link names a port nobody serves";
}

// Not found anywhere: attempts 1, 2, 3… with the next checks 1, 5, 15 and 60
// minutes apart, then every 6 hours; nothing is checked before it is due.
TEST_F(Serving, NotFoundBacksOff) {
  open();
  const fs::path p = files / "lonely.txt";
  writeFile(p, "nobody finds this\n");
  const auto [id, cid] = host(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(firstCheckDone(id));
  EXPECT_EQ(column(id, "serve_attempts"), "1");
  EXPECT_EQ(column(id, "next_check_at"), stampIn(1min));
  EXPECT_EQ(routing->count(cid), 1U) << "routing is asked once a minute at most";

  struct Step {
    std::chrono::seconds wait;
    std::string attempts;
    std::chrono::seconds next;
  };
  const std::vector<Step> steps = {
      {1min, "2", 5min}, {5min, "3", 15min}, {15min, "4", 60min}, {60min, "5", 6h}, {6h, "6", 6h}};
  int attempt = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.attempts);
    advance(s.wait - 1s);
    const auto asked = routing->count(cid);
    e->ServeOnce(bg);
    EXPECT_EQ(routing->count(cid), asked) << "not due yet";
    advance(1s);
    e->ServeOnce(bg);
    EXPECT_EQ(routing->count(cid), asked + 1);
    EXPECT_EQ(column(id, "serve_attempts"), s.attempts);
    EXPECT_EQ(column(id, "next_check_at"), stampIn(s.next));
    ++attempt;
    auto detail = json::parse(lastDetail("share.not_reachable_yet", id));
    EXPECT_EQ(detail["attempt"], attempt);
    EXPECT_EQ(detail["found"], false);
  }
}

// A host that answers 403 or 429 is paused for its Retry-After seconds (30
// minutes when that is no whole number); otherwise each host is asked once a
// minute at most. Gateways and the routing service alike.
TEST_F(Serving, RefusingHostsArePaused) {
  open();
  const fs::path p = files / "busy.txt";
  writeFile(p, "busy hosts\n");
  const auto [id, cid] = host(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(firstCheckDone(id));
  EXPECT_EQ(events("share.announced", id) + events("share.announce_failed", id), 1);
  EXPECT_EQ(gateway->count(cid), 1U) << column(id, "next_check_at") << " " << column(id, "serve_checked_at");

  struct Case {
    int status;
    std::optional<std::string> retryAfter;
    std::chrono::seconds pause;
  };
  for (const Case& c : std::vector<Case>{{429, "120", 120s}, {403, "soon", 30min}, {429, "0", 30min}, {404, {}, 60s}}) {
    SCOPED_TRACE(c.status);
    // Past every earlier pause.
    advance(1h);
    gateway->script(cid, StandinAnswer::withStatus(c.status, c.retryAfter));
    routing->script(cid, StandinAnswer::withStatus(c.status, c.retryAfter));
    const auto g0 = gateway->count(cid), r0 = routing->count(cid);
    e->servedAnywhere(bg, id);
    e->publiclyFindable(bg, cid);
    ASSERT_EQ(gateway->count(cid), g0 + 1) << [&] {
      std::string all;
      for (const auto& r : gateway->requests()) all += r.method + " " + r.target + "\n";
      return all;
    }();
    ASSERT_EQ(routing->count(cid), r0 + 1);
    advance(c.pause - 1s);
    e->servedAnywhere(bg, id);
    e->publiclyFindable(bg, cid);
    EXPECT_EQ(gateway->count(cid), g0 + 1) << "asked again before the pause ended";
    EXPECT_EQ(routing->count(cid), r0 + 1) << "asked again before the pause ended";
    advance(1s);
    e->servedAnywhere(bg, id);
    e->publiclyFindable(bg, cid);
    EXPECT_EQ(gateway->count(cid), g0 + 2);
    EXPECT_EQ(routing->count(cid), r0 + 2);
  }
  EXPECT_EQ(column(id, "gateway_status"), "unreachable");
}

// Nothing is announced, looked up or asked of a gateway while the sharing
// gate is off, nor for content on the never-serve list.
TEST_F(Serving, NothingWhileTheGateIsOffOrNeverServed) {
  open();
  const fs::path p = files / "quiet.txt";
  writeFile(p, "stay quiet\n");
  const auto [id, cid] = host(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(firstCheckDone(id));

  const auto provides = peerCount("routing/provide");
  const auto routed = routing->count(cid), asked = gateway->count(cid);
  ASSERT_EQ(routed, 1U);
  ASSERT_EQ(asked, 1U);
  ASSERT_TRUE(e->SetSetting(bg, "sharing_allowed", "false"));
  advance(7h);
  e->ServeOnce(bg);
  EXPECT_EQ(routing->count(cid), routed);
  EXPECT_EQ(gateway->count(cid), asked);
  EXPECT_EQ(column(id, "serve_attempts"), "1");

  ASSERT_TRUE(e->SetSetting(bg, "sharing_allowed", "true"));
  ASSERT_TRUE(e->NeverServe(bg, id));
  e->ServeOnce(bg);
  EXPECT_EQ(routing->count(cid), routed);
  EXPECT_EQ(gateway->count(cid), asked);
  EXPECT_EQ(peerCount("routing/provide"), provides);
}

// The local gateway link: the setting's base (a trailing slash dropped), the
// CID and the escaped file name; an item without content has none.
TEST_F(Serving, LocalGatewayLinks) {
  open();
  ASSERT_TRUE(e->SetSetting(bg, "local_gateway", "http://127.0.0.1:8181/"));
  const fs::path p = files / "a b.txt";
  writeFile(p, "spaced\n");
  CopyRequest req;
  req.localPath = p.string();
  auto r = e->CopyLink(bg, req);
  ASSERT_TRUE(r) << r.error().message();
  auto link = e->LocalGatewayLink(bg, r->sharedID);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(*link, "http://127.0.0.1:8181/ipfs/" + r->cid + "/a%20b.txt");

  ASSERT_TRUE(e->db().lock()->exec(
      "INSERT INTO shared_items(id, identity, link, cid, label, created_at, updated_at) "
      "VALUES ('share-nocid', 'web|x', 'https://example.test/x', '', 'x', 't', 't')"));
  auto none = e->LocalGatewayLink(bg, "share-nocid");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this item has no content link");
  EXPECT_FALSE(e->LocalGatewayLink(bg, "share-missing"));
}

// Referenced files: touched but unchanged is accepted after one
// re-identification (the cache learns the new fingerprint); changed or
// unreadable files are problems, reported once per check and spaced by 6
// hours.
TEST_F(Serving, ReferencedFilesAreChecked) {
  open();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"touched.txt",
       [](const fs::path& p) {
         struct utimbuf t{.actime = 1000000000, .modtime = 1000000000};
         ::utime(p.c_str(), &t);
       },
       ""},
      {"changed.txt", [](const fs::path& p) { writeFile(p, "other bytes\n"); },
       "the files changed since this was shared, so this computer can no longer serve what the link promises"},
      {"gone.txt", [](const fs::path& p) { fs::remove(p); }, "the files this share points at could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = files / c.name;
    writeFile(p, "referenced bytes of " + c.name + "\n");
    const auto [id, cid] = host(p);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(e->db().lock()->exec("UPDATE shared_items SET backing = 'referenced' WHERE id = ?", id));
    e->verifyReferences(bg, id);
    EXPECT_FALSE(column(id, "integrity_checked_at").empty());
    EXPECT_EQ(column(id, "integrity_problem"), "");
    const auto cachedBefore = e->db().lock()->texts("SELECT fingerprint FROM content_hashes WHERE cid = ?", cid);

    c.change(p);
    e->verifyReferences(bg, id);
    EXPECT_EQ(column(id, "integrity_problem"), "") << "checked again before 6 hours passed";
    advance(6h);
    e->verifyReferences(bg, id);
    EXPECT_EQ(column(id, "integrity_problem"), c.problem);
    EXPECT_EQ(events("share.references_broken", id), c.problem.empty() ? 0 : 1);
    if (c.problem.empty()) {
      auto cached = e->db().lock()->texts("SELECT fingerprint FROM content_hashes WHERE cid = ?", cid);
      ASSERT_TRUE(cached && cachedBefore);
      EXPECT_EQ(cached->size(), cachedBefore->size() + 1) << "the touched file's fingerprint is remembered";
    }
  }
}

// Every folder and file of a hosted folder of 2,000 files is announced, in
// batches of at most 32; the pending count falls to zero once the folders
// are walked.
TEST_F(Serving, LargeFolderIsAnnouncedInBatches) {
  open();
  const fs::path dir = files / "many";
  for (int i = 0; i < 2000; ++i) writeFile(dir / fmt::format("f{:04}.txt", i), fmt::format("file {}\n", i));
  writeFile(dir / "sub" / "inner.txt", "inside\n");
  const auto [id, cid] = host(dir);
  ASSERT_FALSE(id.empty());
  std::int64_t lastPending = -1;
  bool rose = false;
  ASSERT_TRUE(waitUntil(
      "every content ID announced",
      [&] {
        auto d = e->SharedDiscoveryStatus(bg, id);
        if (!d) return false;
        if (d->directoriesPending == 0) {
          if (lastPending >= 0 && d->pending > lastPending) rose = true;
          lastPending = d->pending;
        }
        return d->entities == 2003 && d->directoriesPending == 0 && d->pending == 0;
      },
      120s));
  EXPECT_FALSE(rose) << "pending rose after every folder was walked";
  auto d = e->SharedDiscoveryStatus(bg, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->submitted, 2003);
  EXPECT_EQ(d->lastError, "");
  auto details = e->db().lock()->texts("SELECT detail FROM events WHERE kind = 'share.discovery_submitted'");
  ASSERT_TRUE(details);
  std::int64_t acknowledged = 0;
  for (const auto& text : *details) {
    auto j = json::parse(text);
    EXPECT_LE(j["submitted"].get<int>() + j["pending_retry"].get<int>(), 32);
    acknowledged += j["submitted"].get<int>();
  }
  EXPECT_EQ(acknowledged, 2003);
  EXPECT_GE(details->size(), 63U);
  EXPECT_FALSE(e->SharedDiscoveryStatus(bg, "share-missing"));
}

// A node that cuts a batch short or does not answer it: the rest is retried
// after the back-off, the error shows in the item's status, and everything
// is acknowledged once the node answers. A node without the batch command
// has every CID announced one by one.
TEST_F(Serving, FailedBatchesAreRetried) {
  struct Case {
    std::string name;
    json faults;
    std::string error;  // empty: acknowledged at once
  };
  const std::vector<Case> cases = {
      {"stream-error", {{"provide/once", {{"streamError", "routing table full"}, {"after", 1}}}}, "routing table full"},
      {"no-batch-no-provide", {{"provide/once", {{"status", 404}}}, {"routing/provide", {{"status", 404}}}}, "404"},
      {"no-batch", {{"provide/once", {{"status", 404}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (e) (void)e->Close();
    e.reset();
    ASSERT_TRUE(node_->setFaults(c.faults));
    dataDir = moreData.emplace_back(std::make_unique<TempDir>())->path();
    open();
    const fs::path dir = files / c.name;
    for (int i = 0; i < 3; ++i) writeFile(dir / fmt::format("{}{}.txt", c.name, i), c.name + std::to_string(i));
    const auto [id, cid] = host(dir);
    ASSERT_FALSE(id.empty());
    if (c.error.empty()) {
      ASSERT_TRUE(waitUntil("every content ID acknowledged", [&] {
        auto d = e->SharedDiscoveryStatus(bg, id);
        return d && d->entities == 4 && d->pending == 0;
      }));
      continue;
    }
    ASSERT_TRUE(waitUntil("the failed batch", [&] {
      auto d = e->SharedDiscoveryStatus(bg, id);
      return d && d->entities == 4 && d->directoriesPending == 0 &&
             d->lastError.find(c.error) != std::string::npos;
    })) << e->SharedDiscoveryStatus(bg, id)->lastError;
    auto next = e->db().lock()->texts("SELECT DISTINCT next_attempt FROM cid_announcements WHERE attempts = 1");
    ASSERT_TRUE(next);
    ASSERT_FALSE(next->empty());
    for (const auto& n : *next) EXPECT_EQ(n, stampIn(1min));
    auto d = e->SharedDiscoveryStatus(bg, id);
    EXPECT_GT(d->pending, 0);

    ASSERT_TRUE(node_->setFaults(json::object()));
    advance(1min);
    e->wakeSharedDiscovery();
    ASSERT_TRUE(waitUntil("the retry", [&] {
      auto d = e->SharedDiscoveryStatus(bg, id);
      return d && d->pending == 0 && d->lastError.empty();
    }));
    EXPECT_EQ(e->SharedDiscoveryStatus(bg, id)->submitted, 4);
  }
  ASSERT_TRUE(node_->setFaults(json::object()));
}

// The update feed is republished under its own key, which the first run
// makes, on the node the engine runs; never while sharing is off; failures
// are reported and tried again after 1, then 5 minutes, not on every check.
TEST_F(Serving, UpdateFeedIsRepublished) {
  auto node = LaunchBundledNode(bg, IPFSPeer::Program(), dataDir);
  ASSERT_TRUE(node) << node.error().message();
  // Not started: no profile check restarts the node under the test.
  open({.IPFSAPI = (*node)->api, .ManagedIPFS = *node}, false);
  const std::string feed = "bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am";
  ASSERT_TRUE(e->SetSetting(bg, "update_feed_cid", feed));
  const fs::path record = fs::path(dataDir) / "ipfs" / "ipns" / "corvane-updates.json";

  ASSERT_TRUE(e->SetSetting(bg, "sharing_allowed", "false"));
  e->ServeOnce(bg);
  EXPECT_FALSE(fs::exists(record)) << "published while sharing is off";
  EXPECT_EQ(events("update.republish_failed", "updates") + events("update.republished", "updates"), 0);

  ASSERT_TRUE(e->SetSetting(bg, "sharing_allowed", "true"));
  e->ServeOnce(bg);
  ASSERT_EQ(events("update.republished", "updates"), 1) << lastDetail("update.republish_failed", "updates");
  ASSERT_TRUE(fs::exists(record));
  std::ifstream in(record);
  EXPECT_EQ(json::parse(in)["Value"], "/ipfs/" + feed);
  EXPECT_EQ(e->setting(bg, "update_feed_republished_at", ""), formatTime(at()));
  advance(6 * 24h);
  e->ServeOnce(bg);
  EXPECT_EQ(events("update.republished", "updates"), 1) << "republished within the week";

  ASSERT_TRUE(e->SetSetting(bg, "update_feed_cid", "not-a-cid"));
  ASSERT_TRUE(e->SetSetting(bg, "update_feed_republished_at", ""));
  struct Step {
    std::chrono::seconds wait;
    int failures;
  };
  for (const auto& s : std::vector<Step>{{0s, 1}, {0s, 1}, {59s, 1}, {1s, 2}, {299s, 2}, {1s, 3}}) {
    SCOPED_TRACE(s.wait.count());
    advance(s.wait);
    e->ServeOnce(bg);
    EXPECT_EQ(events("update.republish_failed", "updates"), s.failures);
  }
  EXPECT_NE(lastDetail("update.republish_failed", "updates").find("invalid path"), std::string::npos)
      << lastDetail("update.republish_failed", "updates");
}

}  // namespace
}  // namespace corvane::engine
