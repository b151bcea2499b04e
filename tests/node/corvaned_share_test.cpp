// Sharing end to end: corvaned with its managed node (the test peer beside
// a copy of it), driven by the command-line client, the API and the MCP
// server: links of local files and folders as the Go node makes them,
// nothing stored for a link, hosting that pins, never-serve that holds with
// the node killed and across a restart, removal, and an import's progress.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/ipfs_content.h"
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

struct Data : testing::NodeData {
  std::size_t blocks() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fs::path(repo()) / "blocks", ec), end; !ec && it != end; it.increment(ec)) {
      n += it->is_regular_file();
    }
    return n;
  }
  bool pinned(const std::string& cid) const { return testing::PeerPins(repo(), cid); }
};

Result<std::unique_ptr<DaemonProcess>> startDaemon(const std::string& program, const Data& d) {
  return testing::StartNodeDaemon(program, d);
}

// The command-line client's answer (JSON, as it prints when piped).
json cli(const Data& d, std::vector<std::string> args) {
  args.insert(args.begin(), {testing::binDir() + "/corvane", "-data", d.dir.path()});
  ChildProcess p(ChildProcess::Options{args});
  auto st = p.wait(300s);
  if (!st || *st != 0) return json{{"exit", st ? *st : -1}, {"err", p.err()}};
  auto j = json::parse(p.out(), nullptr, false);
  return j.is_discarded() ? json{{"out", p.out()}} : j;
}

// One tool call through corvane-mcp: initialize, the call, end of input.
json mcpTool(const Data& d, const std::string& tool, const json& args) {
  const std::string in =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
           {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
          .dump() + "\n" +
      json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
      json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
          .dump() + "\n";
  TempDir t;
  std::ofstream(t / "in") << in;
  ChildProcess p(ChildProcess::Options{
      {"/bin/sh", "-c", "exec \"$0\" -data \"$1\" < \"$2\"", testing::binDir() + "/corvane-mcp", d.dir.path(), t / "in"}});
  auto st = p.wait(120s);
  if (!st) return json{{"error", "no exit"}};
  std::istringstream lines(p.out());
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("id", 0) == 2) return j;
  }
  return json{{"out", p.out()}, {"err", p.err()}};
}

TEST(Sharing, LinksHostingNeverServeAndRemovalThroughTheClients) {
  testing::NodeInstall install;
  Data data;
  TempDir files;
  auto d = startDaemon(install.daemon, data);
  ASSERT_TRUE(d) << d.error().message();

  // Links of local content as the Go node gives them; nothing stored.
  writeFile(files / "planets/mars.txt", "Hello Mars!\n");
  writeFile(files / "planets/venus.txt", "Hello Venus!\n");
  writeFile(files / "hello.txt", "hello\n");
  const auto blocksBefore = data.blocks();
  auto planets = cli(data, {"copy-link", files / "planets"});
  ASSERT_EQ(planets.value("cid", ""), "bafybeih7e5dmkyk25up5vxug4q3hrg2fxbzf23dfrac2fns5h7z4aa7ioi") << planets.dump();
  EXPECT_EQ(planets["link"], "https://ipfs.io/ipfs/bafybeih7e5dmkyk25up5vxug4q3hrg2fxbzf23dfrac2fns5h7z4aa7ioi/");
  EXPECT_EQ(planets["identified"], true);
  EXPECT_EQ(planets["state"], "link_only");
  EXPECT_EQ(data.blocks(), blocksBefore) << "only the link was wanted";
  auto again = cli(data, {"copy-link", files / "planets"});
  EXPECT_EQ(again["identified"], false) << again.dump();
  EXPECT_EQ(again["shared_id"], planets["shared_id"]);

  // --share turns the gate on (the node restarts), hosts and pins.
  auto hello = cli(data, {"copy-link", files / "hello.txt", "--share"});
  ASSERT_EQ(hello.value("state", ""), "sharing") << hello.dump();
  EXPECT_EQ(hello["gate_enabled"], true);
  EXPECT_EQ(hello["message"],
            "Sharing from this computer is now on. Link copied. This computer is sharing these files while it is "
            "running.");
  const std::string helloID = hello["shared_id"], helloCID = hello["cid"];
  EXPECT_EQ(hello["link"], "https://ipfs.io/ipfs/" + helloCID + "/hello.txt");
  EXPECT_TRUE(data.pinned(helloCID));

  auto shared = cli(data, {"shared"});
  ASSERT_TRUE(shared.is_array()) << shared.dump();
  EXPECT_EQ(shared.size(), 2U);
  EXPECT_EQ(shared[0]["shared_id"], helloID) << "newest first";
  EXPECT_EQ(shared[0]["provision_intended"], true);

  // The assistant reads the exact link, and nothing else happens.
  auto link = mcpTool(data, "get_share_link", json{{"shared_id", helloID}});
  EXPECT_NE(link.dump().find(hello["link"].get<std::string>()), std::string::npos) << link.dump();

  // Off unpins, on pins again.
  auto off = cli(data, {"share-item", helloID, "off"});
  EXPECT_EQ(off.value("state", ""), "link_only") << off.dump();
  EXPECT_FALSE(data.pinned(helloCID));
  auto on = cli(data, {"share-item", helloID, "on"});
  EXPECT_EQ(on.value("state", ""), "sharing") << on.dump();
  EXPECT_TRUE(data.pinned(helloCID));

  // Never-serve with the node killed: recorded at once; a malformed body
  // does not lift it; after a restart the node no longer pins the content.
  const pid_t node = data.nodePID();
  ASSERT_GT(node, 0);
  ::kill(node, SIGKILL);
  ASSERT_TRUE(waitUntil("the killed node to be gone", [&] { return ::kill(node, 0) != 0; }, 30s));
  auto never = (*d)->callJSON("POST", "/v1/share/" + helloID + "/never", json{{"never", true}}, 200);
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_EQ((*never)["state"], "never_served");
  EXPECT_EQ((*never)["never_serve"], true);
  auto malformed = (*d)->call("POST", "/v1/share/" + helloID + "/never", "{never");
  EXPECT_EQ(malformed.status, 400) << malformed.body;
  EXPECT_EQ((*(*d)->get("/v1/share/" + helloID))["never_serve"], true);
  ASSERT_TRUE((*d)->stop());
  auto second = startDaemon(install.daemon, data);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(waitUntil("the unpin once the node is back", [&] { return !data.pinned(helloCID); }, 60s));
  EXPECT_EQ((*(*second)->get("/v1/share/" + helloID))["state"], "never_served");
  auto refused = cli(data, {"share-item", helloID, "on"});
  EXPECT_NE(refused.value("err", "").find("never to serve these contents"), std::string::npos) << refused.dump();

  // A missing body allows serving again; removal answers the ID.
  auto allowed = (*second)->callJSON("POST", "/v1/share/" + helloID + "/never", nullptr, 200);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ((*allowed)["never_serve"], false);
  EXPECT_EQ(cli(data, {"share-item", helloID, "remove"}), (json{{"removed", helloID}}));
  auto gone = (*second)->call("GET", "/v1/share/" + helloID);
  EXPECT_EQ(gone.status, 404);

  // Provision's body is optional: none, or one that is not JSON, stops
  // sharing; only true starts it.
  const std::string planetsID = planets["shared_id"];
  auto started = (*second)->callJSON("POST", "/v1/share/" + planetsID + "/provision", json{{"on", true}}, 200);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)["state"], "sharing");
  EXPECT_TRUE(data.pinned(planets["cid"]));
  for (const std::string body : {"", "{on"}) {
    auto stopped = (*second)->call("POST", "/v1/share/" + planetsID + "/provision", body);
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_NE(stopped.body.find("\"provision_intended\":false"), std::string::npos) << stopped.body;
  }
  EXPECT_FALSE(data.pinned(planets["cid"]));
}

// A large folder is imported with its progress on GET /v1/work while the
// daemon's memory stays flat: the files are streamed, never held.
TEST(Sharing, LargeImportShowsProgressWithFlatMemory) {
  testing::NodeInstall install;
  Data data;
  TempDir files;
  auto d = startDaemon(install.daemon, data);
  ASSERT_TRUE(d) << d.error().message();
  // Sparse files: no disk, the same bytes to read.
  constexpr std::int64_t kEach = 512LL << 20;
  fs::create_directories(files / "big");
  for (int i = 0; i < 4; ++i) {
    const auto part = fs::path(files / "big") / ("part" + std::to_string(i) + ".bin");
    std::ofstream{part};
    fs::resize_file(part, kEach);
  }
  auto rss = [&](const char* key) -> std::int64_t {
    std::ifstream f("/proc/" + std::to_string((*d)->pid()) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with(key)) return std::stoll(line.substr(std::string(key).size())) * 1024;
    }
    return -1;
  };
  const auto before = rss("VmRSS:");
  json result;
  std::thread copy([&] { result = cli(data, {"copy-link", files / "big"}); });
  json seen;
  EXPECT_TRUE(waitUntil("progress on /v1/work", [&] {
    auto w = (*d)->get("/v1/work");
    if (!w || !w->is_array()) return false;
    for (const auto& item : *w) {
      if (item.value("kind", "") == "publish" && item.value("bytes_done", 0LL) > 0) seen = item;
    }
    return !seen.is_null();
  }, 300s));
  copy.join();
  EXPECT_EQ(seen.value("label", ""), "big");
  EXPECT_EQ(seen.value("bytes_total", 0LL), 4 * kEach);
  EXPECT_EQ(result.value("bytes", 0LL), 4 * kEach) << result.dump();
  EXPECT_EQ(result.value("files", 0), 4);
  const auto peak = rss("VmHWM:");
  EXPECT_LT(peak - before, 96LL << 20) << "2 GiB went through; the daemon's peak grew by " << (peak - before);
}

}  // namespace
}  // namespace corvane
