// The node process supervision, the managed node's launch against the test
// IPFS peer, and the storage sizes the profile check reads.
#include <filesystem>
#include <fstream>
#include <csignal>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/node.h"
#include "engine/nodeprocess.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// One background context shared by every test below.
const Context bg = Context::background();

TEST(Node, ParseStorageSize) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The cases trace the parser. " 20gb " trims and upper-cases to 20 GiB, and "10KB" fails because
  // only its B is stripped. "GB" leaves no digits, "-1GB" is accepted as negative, and
  // "9999999999TB" overflows int64.
  for (const auto& c : std::vector<Case>{
           {"10GB", 10LL << 30},
           {" 20gb ", 20LL << 30},
           {"1TB", 1LL << 40},
           {"512MB", 512LL << 20},
           {"100B", 100},
           {"100", 100},
           {"10KB", std::nullopt},
           {"GB", std::nullopt},
           {"ten GB", std::nullopt},
           {"-1GB", -(1LL << 30)},
           {"9999999999TB", std::nullopt},
       }) {
    EXPECT_EQ(parseStorageSize(c.text), c.want) << c.text;
  }
}

// A long sleep child exercises NodeProcess: a second start keeps the same pid, and the watcher
// notices a kill from outside.
TEST(Node, ProcessStartsOnceIsWatchedAndStops) {
  NodeProcess p("sleep", {"600"});
  EXPECT_FALSE(p.running());
  ASSERT_TRUE(p.start(bg));
  const pid_t first = p.pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(p.start(bg)) << "a running process is left alone";
  EXPECT_EQ(p.pid(), first);
  // The child runs in its own process group, so its pgid equals its pid.
  EXPECT_EQ(::getpgid(first), first) << "the child leads its own process group";

  // Killed behind our back: the watcher sees it, and a restart brings a
  // new child.
  ::kill(first, SIGKILL);
  // Polls for up to 10 s, because the watcher notices the exit asynchronously.
  ASSERT_TRUE(waitUntil("the watcher to see the exit", [&] { return !p.running(); }, 10s));
  ASSERT_TRUE(p.restart(bg));
  EXPECT_TRUE(p.running());
  EXPECT_NE(p.pid(), first);
  ASSERT_TRUE(p.stop(bg));
  EXPECT_FALSE(p.running());
  EXPECT_TRUE(p.stop(bg)) << "stopping nothing succeeds";
}

TEST(Node, ProcessStartErrors) {
  // A program missing from the search path gives a message with a fixed prefix; a plain file that
  // is not a program also fails to start.
  NodeProcess missing("corvane-no-such-node", {"daemon"});
  auto r = missing.start(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the IPFS service could not be found: ")) << r.error().message();
  TempDir d;
  std::ofstream(d / "plain") << "not a program";
  NodeProcess plain(d / "plain", {});
  ASSERT_FALSE(plain.start(bg));
}

TEST(Node, RunProgramReturnsOutputAndExitStatus) {
  auto [out, err] = runProgram(bg, {"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(err);
  // Standard output and standard error arrive as one text, in the order written.
  EXPECT_EQ(out, "out\nerr\n");
  auto [out2, err2] = runProgram(bg, {"sh", "-c", "exit 3"});
  ASSERT_FALSE(err2);
  // A non-zero exit is an error whose message names the status.
  EXPECT_EQ(err2.error().message(), "exit status 3");
  // A 200 ms limit cuts the 600 s sleep short, and the run reports an error.
  auto [cut, stop] = withTimeout(bg, 200ms);
  auto [out3, err3] = runProgram(cut, {"sleep", "600"});
  EXPECT_FALSE(err3) << "the context's end kills the run";
}

TEST(Node, MultiaddrToHTTP) {
  EXPECT_EQ(httpFromMultiaddr("/ip4/127.0.0.1/tcp/5001"), "http://127.0.0.1:5001");
  // A trailing newline is ignored and an IPv6 host gets brackets; a non-TCP or empty address gives
  // empty text.
  EXPECT_EQ(httpFromMultiaddr("/ip6/::1/tcp/5001\n"), "http://[::1]:5001");
  EXPECT_EQ(httpFromMultiaddr("/ip4/127.0.0.1/udp/5001"), "");
  EXPECT_EQ(httpFromMultiaddr(""), "");
}

// Returns the first line of the config command's output, or "error: " plus the message, so a
// failure shows up in the expectation.
std::string readConfig(const std::string& repo, const std::string& key) {
  auto [out, err] = runProgram(bg, {testing::IPFSPeer::Program(), "--repo-dir", repo, "config", key});
  return err ? out.substr(0, out.find('\n')) : "error: " + err.error().message();
}

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Launches the bundled node twice on one data directory: the first launch prepares the repository,
// and the second reuses it.
TEST(Node, LaunchPreparesOnceWithServingOffAndNewPorts) {
  TempDir data;
  const std::string repo = data / "ipfs";
  auto first = LaunchBundledNode(bg, testing::IPFSPeer::Program(), data.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE((*first)->process->running());
  const auto identity = readConfig(repo, "Identity.PeerID");
  EXPECT_EQ(readConfig(repo, "Bitswap.ServerEnabled"), "false") << "nothing is served before the person allows it";
  EXPECT_EQ(readConfig(repo, "Provide.Enabled"), "false");
  EXPECT_EQ(readConfig(repo, "Datastore.StorageMax"), "10GB");
  // The marker file that preparation leaves in the repository.
  EXPECT_TRUE(fs::exists(repo + "/corvane-prepared"));
  EXPECT_EQ(readConfig(repo, "Addresses.Gateway"), "/ip4/127.0.0.1/tcp/" + std::to_string(portOf((*first)->gateway)))
      << "the gateway's port is chosen at launch, so local links name it";
  const auto firstAPI = (*first)->api;
  ASSERT_TRUE((*first)->Close());
  EXPECT_FALSE((*first)->process->running());
  // Close may be called twice; the second call succeeds with nothing to stop.
  EXPECT_TRUE((*first)->Close()) << "a second close does nothing";

  // A setting the person changed stays: the repository is not prepared again.
  ASSERT_EQ(readConfig(repo, "Datastore.StorageMax"), "10GB");
  // The limit is changed by hand between launches and must survive the second launch.
  auto [o, e] = runProgram(bg, {testing::IPFSPeer::Program(), "--repo-dir", repo, "config", "Datastore.StorageMax", "30GB"});
  ASSERT_TRUE(e);
  auto second = LaunchBundledNode(bg, testing::IPFSPeer::Program(), data.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->api, firstAPI) << "a new API port on every launch";
  // The same repository keeps its identity across launches.
  EXPECT_EQ(readConfig(repo, "Identity.PeerID"), identity);
  EXPECT_EQ(readConfig(repo, "Datastore.StorageMax"), "30GB");
  EXPECT_TRUE((*second)->Close());
}

TEST(Node, HalfPreparedRepositoryIsFinished) {
  TempDir data;
  const std::string repo = data / "ipfs";
  // init ran, the steps after it did not.
  auto [o, e] = runProgram(bg, {testing::IPFSPeer::Program(), "--repo-dir", repo, "init", "--profile=lowpower"});
  ASSERT_TRUE(e) << o;
  ASSERT_EQ(readConfig(repo, "Bitswap.ServerEnabled"), "true");
  auto node = LaunchBundledNode(bg, testing::IPFSPeer::Program(), data.path());
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(readConfig(repo, "Bitswap.ServerEnabled"), "false");
  EXPECT_EQ(readConfig(repo, "Experimental.FilestoreEnabled"), "true");
  EXPECT_TRUE((*node)->Close());
}

TEST(Node, NodeLeftByAnEarlierRunIsShutDownFirst) {
  TempDir data;
  // A first launch plays a node left running by an earlier daemon.
  auto orphan = LaunchBundledNode(bg, testing::IPFSPeer::Program(), data.path());
  ASSERT_TRUE(orphan) << orphan.error().message();
  const pid_t old = (*orphan)->process->pid();
  // The daemon that launched it is gone without closing it; the next one
  // launches on the same repository.
  auto next = LaunchBundledNode(bg, testing::IPFSPeer::Program(), data.path());
  ASSERT_TRUE(next) << next.error().message();
  // The second launch on the same repository shuts the first node down before starting its own.
  EXPECT_FALSE((*orphan)->process->running()) << "the earlier node was shut down";
  EXPECT_NE((*next)->process->pid(), old);
  EXPECT_TRUE((*next)->Close());
}

// The engine with its managed node: a node killed behind its back comes
// back with the next restart, serving what the gate says now.
TEST(Node, EngineRestartsItsKilledNodeWithTheCurrentGate) {
  TempDir data;
  auto node = LaunchBundledNode(bg, testing::IPFSPeer::Program(), data.path());
  ASSERT_TRUE(node) << node.error().message();
  // The engine is given the managed node and that node's API address.
  auto e = Engine::Open(bg, {.DataDir = data.path(), .IPFSAPI = (*node)->api, .ManagedIPFS = *node});
  ASSERT_TRUE(e) << e.error().message();
  Engine& eng = **e;
  EXPECT_EQ(eng.localGateway(bg), (*node)->gateway) << "the managed node's gateway while the setting is empty";
  const auto peer = eng.peerID(bg);
  EXPECT_FALSE(peer.empty());

  ::kill((*node)->process->pid(), SIGKILL);
  ASSERT_TRUE(waitUntil("the watcher to see the kill", [&] { return !(*node)->process->running(); }, 10s));
  // With the node dead the gate cannot be applied, but the choice itself is kept.
  auto gate = eng.SetSharingAllowed(bg, true);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message(), "the local IPFS service is not running, so sharing could not be enabled yet");
  EXPECT_TRUE(eng.sharingAllowed(bg)) << "the choice is kept";

  // restartIPFS brings the killed node back; the gate written into the repository before start
  // makes both serving keys true.
  ASSERT_TRUE(eng.restartIPFS(bg));
  ASSERT_TRUE(eng.waitForIPFS(bg, std::chrono::milliseconds(60000)));
  EXPECT_EQ(eng.node().config(bg, "Bitswap.ServerEnabled").value_or(""), "true");
  EXPECT_EQ(eng.node().config(bg, "Provide.Enabled").value_or(""), "true");
  // The peer ID matches the one learned before the kill.
  EXPECT_EQ(eng.peerID(bg), peer);
  ASSERT_TRUE(eng.Close());
  EXPECT_FALSE((*node)->process->running()) << "the engine's close stops its node";
}

TEST(Node, ExternalNodeIsNeverStartedOrStopped) {
  TempDir data;
  // With ExternalIPFS, start, restart and stop all succeed without touching any process, even at
  // an unused port.
  auto e = Engine::Open(bg, {.DataDir = data.path(), .IPFSAPI = "http://127.0.0.1:9", .ExternalIPFS = true});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->ipfsAPI(), "http://127.0.0.1:9");
  EXPECT_TRUE((*e)->StartNode(bg));
  EXPECT_TRUE((*e)->restartIPFS(bg));
  EXPECT_TRUE((*e)->StopNode(bg));
  auto unset = Engine::Open(bg, {.DataDir = (data / "other")});
  ASSERT_TRUE(unset);
  // Without an address, the default local API is used.
  EXPECT_EQ((*unset)->ipfsAPI(), "http://127.0.0.1:5001");
  EXPECT_EQ((*unset)->setting(bg, "sharing_allowed", "false"), "false");
  // Only the exact text "true" turns sharing on; "TRUE" and "1" do not.
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"TRUE", false}, {"1", false}, {"false", false}}) {
    ASSERT_TRUE((*unset)->SetSetting(bg, "sharing_allowed", value));
    EXPECT_EQ((*unset)->sharingAllowed(bg), on) << value;
  }
  // An empty setting key is refused.
  EXPECT_FALSE((*unset)->SetSetting(bg, "", "x"));
}

}  // namespace
}  // namespace corvane::engine
