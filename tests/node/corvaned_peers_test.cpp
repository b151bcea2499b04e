// Peers of IPFS collections through the whole program: corvaned managing the
// test peer as its node, a collection that only a second test peer holds,
// a delegated-routing stand-in that names it, a real mount that reads it,
// the peer remembered and dialled again when the daemon starts anew, and
// the peers routes and commands.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "source/noderpc.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/managed_node.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/routing_standin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DaemonProcess;
using testing::IPFSPeer;
using testing::MountProcess;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Run {
  int exit = -1;
  std::string out, err;
};

Run corvane(const std::string& data, std::vector<std::string> args) {
  args.insert(args.begin(), {testing::binDir() + "/corvane", "-data", data});
  ChildProcess p(ChildProcess::Options{args});
  auto st = p.wait(120s);
  return {st ? *st : -1, p.out(), p.err()};
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::fuseMissing(); !why.empty()) GTEST_SKIP() << why;
    auto h = IPFSPeer::Start();
    ASSERT_TRUE(h) << h.error().message();
    holder = std::move(*h);
    auto r = testing::RoutingStandin::Start();
    ASSERT_TRUE(r) << r.error().message();
    router = std::move(*r);
  }
  void TearDown() override {
    mount.reset();
    if (daemon) {
      EXPECT_TRUE(daemon->stop(30s)) << daemon->err();
    }
  }

  void start() {
    auto d = DaemonProcess::Start({.data = data.dir.path(),
                                   .args = {"-ai=false", "-provider-routers", router->base()},
                                   .startLimit = 120s,
                                   .program = install.daemon});
    ASSERT_TRUE(d) << d.error().message();
    daemon = std::move(*d);
    fs::create_directories(tmp / "mnt");
    auto m = MountProcess::Start(tmp / "mnt", daemon->endpoint());
    ASSERT_TRUE(m) << m.error().message();
    mount = std::move(*m);
  }
  void stop() {
    mount.reset();
    ASSERT_TRUE(daemon->stop(30s)) << daemon->err();
    daemon.reset();
  }

  // Whether the daemon's node is connected to the holder.
  bool nodeConnected() const {
    auto a = testing::httpDo({.method = "POST", .url = data.nodeAPI() + "/api/v0/swarm/peers", .sendBody = true});
    return a.status == 200 && a.body.find(*holder->peerID()) != std::string::npos;
  }

  std::string folder(const std::string& sourceID) const {
    auto st = daemon->get("/v1/status");
    if (st) {
      for (const auto& s : (*st)["sources"]) {
        if (s.value("source_id", "") == sourceID) return mount->at(s.value("folder_name", "(none)"));
      }
    }
    return mount->at("(none)");
  }

  testing::NodeInstall install;
  testing::NodeData data;
  TempDir tmp;
  std::unique_ptr<IPFSPeer> holder;
  std::unique_ptr<testing::RoutingStandin> router;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<MountProcess> mount;
};

TEST_F(Peers, FoundThroughTheRouterReadThroughTheMountAndReconnectedAtStart) {
  source::NodeRPC rpc(holder->api(), std::make_shared<source::HTTPClient>(Clock::duration::zero()));
  auto f = testing::AddFolder(rpc, "held", {{"first.txt", "first read\n"}, {"second.txt", "after the restart\n"}});
  ASSERT_TRUE(f) << f.error().message();
  const std::string address = *holder->swarmAddress();
  router->script(f->root, testing::StandinAnswer::found(
                              {{.id = *holder->peerID(), .addrs = {address.substr(0, address.rfind("/p2p/"))}}}));
  start();
  ASSERT_FALSE(nodeConnected());

  // Only the holder has the collection: its listing and first read work
  // once the daemon found it through the router and connected.
  auto source = daemon->attach(f->root, 90s);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(slurp(folder(*source) + "/first.txt"), "first read\n");
  EXPECT_TRUE(nodeConnected());

  // Remembered: the provider of this collection, and the peer.
  auto listed = corvane(data.dir.path(), {"peers", *source});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  auto peers = json::parse(listed.out);
  ASSERT_EQ(peers.size(), 1u) << listed.out;
  EXPECT_EQ(peers[0]["peer_id"], *holder->peerID());
  EXPECT_EQ(peers[0]["learned_from"], "router");
  EXPECT_GE(peers[0]["successful_connections"].get<int>(), 1);
  EXPECT_EQ(peers[0]["addresses"], json::array({address}));
  auto all = daemon->get("/v1/peers");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_FALSE((*all)[0].contains("learned_from"));

  // After a restart (the node restarts with it, unconnected) the router
  // knows no one any more: the remembered peer is dialled at start, before
  // anything is read.
  stop();
  router->script(f->root, testing::StandinAnswer::notFound());
  start();
  ASSERT_TRUE(waitUntil("the holder reconnected at start", [&] { return nodeConnected(); }, 30s));
  EXPECT_EQ(slurp(folder(*source) + "/second.txt"), "after the restart\n");
}

TEST_F(Peers, ConnectPeerRouteAndCommand) {
  start();
  const std::string address = *holder->swarmAddress();

  // Addresses that are no peer address are refused with the engine's words.
  auto bad = daemon->call("POST", "/v1/peers/connect", json{{"address", "/ip4/127.0.0.1/tcp/1"}}.dump());
  EXPECT_EQ(bad.status, 500);
  auto badBody = json::parse(bad.body, nullptr, false);
  EXPECT_EQ(badBody.value("code", ""), "internal") << bad.body;
  EXPECT_EQ(badBody.value("error", ""), "unsupported link: a peer address must end with /p2p/<peer-id>") << bad.body;
  auto unknown = daemon->call("GET", "/v1/peers?source=src-nope");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  auto none = daemon->get("/v1/peers");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null()) << none->dump();

  auto connected = corvane(data.dir.path(), {"connect-peer", address});
  ASSERT_EQ(connected.exit, 0) << connected.err;
  EXPECT_EQ(json::parse(connected.out), (json{{"connected", true}}));
  EXPECT_TRUE(nodeConnected());
  auto peers = daemon->get("/v1/peers");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0]["successful_connections"], 1);

  // The node's own address is refused as a conflict.
  auto self = testing::httpDo({.method = "POST", .url = data.nodeAPI() + "/api/v0/id", .sendBody = true});
  const auto selfID = json::parse(self.body)["ID"].get<std::string>();
  auto own = daemon->call("POST", "/v1/peers/connect",
                          json{{"address", "/ip4/127.0.0.1/tcp/1/p2p/" + selfID}}.dump());
  EXPECT_EQ(own.status, 409) << own.body;
}

}  // namespace
}  // namespace corvane
