// corvaned and its IPFS node as real processes: the test peer linked as
// `ipfs` beside a copy of corvaned (never on the search path), launched,
// configured through the sharing gate, stopped with the daemon, and found
// again after the daemon was killed; and nodes the daemon is only told about.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/managed_node.h"
#include "tests/support/programs.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DaemonProcess;
using testing::IPFSPeer;

// The node's own view of a configuration key (its command line reads the
// repository's file).
std::string peerConfig(const std::string& repo, const std::string& key) {
  ChildProcess p(ChildProcess::Options{{IPFSPeer::Program(), "--repo-dir", repo, "config", key}});
  auto st = p.wait(60s);
  if (!st || *st != 0) return "error: " + p.err();
  auto out = p.out();
  return out.substr(0, out.find('\n'));
}

bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Data : testing::NodeData {
  std::vector<std::string> events(const std::string& kind) const {
    auto db = store::DB::Open(Context::background(), dir / "corvane.db");
    if (!db) return {"error"};
    auto c = (*db)->lock();
    auto rows = c->texts("SELECT detail FROM events WHERE kind = ? ORDER BY seq", kind);
    return rows ? *rows : std::vector<std::string>{"error"};
  }
};

Result<std::unique_ptr<DaemonProcess>> startDaemon(const std::string& program, const Data& d,
                                                   std::vector<std::string> args = {}) {
  return testing::StartNodeDaemon(program, d, std::move(args));
}

json sharing(const DaemonProcess& d, bool allowed) {
  auto a = d.callJSON("POST", "/v1/sharing", json{{"allowed", allowed}}, 200);
  return a ? *a : json{{"error", a.error().message()}};
}

// The command-line client's answer (JSON, as it prints when piped).
json cli(const Data& d, std::vector<std::string> args) {
  args.insert(args.begin(), {testing::binDir() + "/corvane", "-data", d.dir.path()});
  ChildProcess p(ChildProcess::Options{args});
  auto st = p.wait(120s);
  if (!st || *st != 0) return json{{"exit", st ? *st : -1}, {"err", p.err()}};
  auto j = json::parse(p.out(), nullptr, false);
  return j.is_discarded() ? json{{"out", p.out()}} : j;
}

TEST(ManagedNode, LaunchGateStopAndRestartAfterAKill) {
  testing::NodeInstall install;
  Data data;

  // A fresh repository, prepared with serving off.
  auto first = startDaemon(install.daemon, data);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(peerConfig(data.repo(), "Bitswap.ServerEnabled"), "false");
  EXPECT_EQ(peerConfig(data.repo(), "Provide.Enabled"), "false");
  const auto identity = peerConfig(data.repo(), "Identity.PeerID");
  const auto firstAPI = data.nodeAPI();
  EXPECT_EQ(*(*first)->get("/v1/sharing"), (json{{"allowed", false}}));

  // Sharing on: stored, recorded, and switched on in the node, which is
  // restarted to apply it.
  const pid_t before = data.nodePID();
  EXPECT_EQ(cli(data, {"sharing", "on"}), (json{{"allowed", true}}));
  EXPECT_EQ(peerConfig(data.repo(), "Bitswap.ServerEnabled"), "true");
  EXPECT_EQ(peerConfig(data.repo(), "Provide.Enabled"), "true");
  EXPECT_EQ(data.events("sharing.gate"), std::vector<std::string>{R"({"allowed":true})"});
  EXPECT_NE(data.nodePID(), before) << "the node was restarted";
  EXPECT_EQ(cli(data, {"setting", "sharing_allowed"}), (json{{"key", "sharing_allowed"}, {"value", "true"}}));

  // SIGTERM of the daemon stops the node before the daemon ends.
  const pid_t node1 = data.nodePID();
  ASSERT_GT(node1, 0);
  ASSERT_EQ((*first)->signalAndWait(SIGTERM), 0) << (*first)->err();
  EXPECT_TRUE(gone(node1)) << "the node outlived its daemon";

  // The next start keeps the repository and its settings, on a new port.
  auto second = startDaemon(install.daemon, data);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(data.nodeAPI(), firstAPI);
  EXPECT_EQ(peerConfig(data.repo(), "Identity.PeerID"), identity);
  EXPECT_EQ(peerConfig(data.repo(), "Bitswap.ServerEnabled"), "true");

  // SIGKILL of the daemon: the next one starts all the same.
  (*second)->kill();
  auto third = startDaemon(install.daemon, data);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(testing::httpDo({.method = "POST", .url = data.nodeAPI() + "/api/v0/id", .sendBody = true}).status == 200);

  // The node killed behind the daemon's back: the gate changes, the node
  // cannot follow, the setting stays and the person is told.
  const pid_t node3 = data.nodePID();
  ASSERT_GT(node3, 0);
  ::kill(node3, SIGKILL);
  ASSERT_TRUE(waitUntil("the killed node to be gone", [&] { return gone(node3); }, 30s));
  EXPECT_EQ(sharing(**third, false),
            (json{{"allowed", false},
                  {"warning", "the local IPFS service is not running, so sharing could not be disabled yet"}}));
  EXPECT_EQ(*(*third)->get("/v1/sharing"), (json{{"allowed", false}}));

  // Shutdown through the API stops the node and reports no warning.
  auto shut = (*third)->callJSON("POST", "/v1/shutdown", nullptr, 200);
  ASSERT_TRUE(shut);
  EXPECT_EQ(*shut, (json{{"stopping", "true"}, {"warning", ""}}));
}

// Settings need no node: the daemon without one beside it.
TEST(Settings, RoundTripWithoutANode) {
  Data data;
  auto d = startDaemon("", data);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*(*d)->get("/v1/settings/local_gateway"), (json{{"key", "local_gateway"}, {"value", ""}}));
  auto set = (*d)->callJSON("POST", "/v1/settings/local_gateway", json{{"value", "http://127.0.0.1:9"}}, 200);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (json{{"key", "local_gateway"}, {"value", "http://127.0.0.1:9"}}));
  EXPECT_EQ(*(*d)->get("/v1/settings/local_gateway"), (json{{"key", "local_gateway"}, {"value", "http://127.0.0.1:9"}}));
  auto bad = (*d)->call("POST", "/v1/sharing", R"({"allowed":"yes"})");
  EXPECT_NE(bad.status, 200) << bad.body;
  // Without a node the choice is kept and the answer says why it is not
  // applied.
  EXPECT_EQ(sharing(**d, true),
            (json{{"allowed", true},
                  {"warning", "the local IPFS service is not running, so sharing could not be enabled yet"}}));
}

// A node the daemon is told to use as it is: never launched, configured,
// restarted or stopped from here.
TEST(ExternalNode, NeverStartedConfiguredOrStopped) {
  auto peer = IPFSPeer::Start();
  ASSERT_TRUE(peer) << peer.error().message();
  testing::NodeInstall install;
  Data data;
  auto d = startDaemon(install.daemon, data, {"-external-ipfs", "-ipfs-api", (*peer)->api()});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(fs::exists(data.repo())) << "no managed node next to an external one";
  auto answer = sharing(**d, false);
  EXPECT_EQ(answer["allowed"], false);
  EXPECT_TRUE(answer.contains("warning")) << answer.dump();
  auto shut = (*d)->callJSON("POST", "/v1/shutdown", nullptr, 200);
  ASSERT_TRUE(shut);
  EXPECT_EQ((*shut)["warning"], "");
  ASSERT_TRUE(waitUntil("the daemon to end", [&] { return !(*d)->running(); }, 30s));
  auto counts = (*peer)->counts();
  ASSERT_TRUE(counts);
  EXPECT_FALSE(counts->contains("config")) << counts->dump();
  EXPECT_FALSE(counts->contains("shutdown")) << counts->dump();
  EXPECT_EQ(peerConfig((*peer)->repo(), "Bitswap.ServerEnabled"), "true");
}

// -ipfs-api names someone's node: it is used, and a gate change asks the
// person to restart it instead of starting another daemon.
TEST(AddressedNode, UsedAtItsAddressAndLeftToItsOwner) {
  auto peer = IPFSPeer::Start();
  ASSERT_TRUE(peer) << peer.error().message();
  testing::NodeInstall install;
  Data data;
  auto d = startDaemon(install.daemon, data, {"-ipfs-api", (*peer)->api()});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(fs::exists(data.repo())) << "no managed node with -ipfs-api";
  // The start-up check ends with a restart it may not do.
  ASSERT_TRUE(waitUntil("the profile check", [&] { return !data.events("node.restart_failed").empty(); }, 60s));
  EXPECT_EQ(peerConfig((*peer)->repo(), "Bitswap.ServerEnabled"), "false") << "the stored gate is applied";
  auto answer = sharing(**d, true);
  EXPECT_EQ(answer["allowed"], true);
  EXPECT_EQ(answer.value("warning", ""),
            "sharing setting saved, but the IPFS node at " + (*peer)->api() +
                " was not started by Corvane; restart it so that the change takes effect");
  EXPECT_EQ(peerConfig((*peer)->repo(), "Bitswap.ServerEnabled"), "true");
  ASSERT_TRUE((*d)->stop());
  EXPECT_EQ(testing::httpDo({.method = "POST", .url = (*peer)->api() + "/api/v0/id", .sendBody = true}).status, 200)
      << "someone's own node keeps running";
}

}  // namespace
}  // namespace corvane
