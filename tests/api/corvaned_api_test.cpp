// corvaned with its API as a real process: the listening line, the endpoint
// files, shutdown by request and by signal, and a collection read with the
// curl program alone.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Path built from the CORVANE_BIN_DIR build macro; every test here starts this binary.
const std::string kDaemon = std::string(CORVANE_BIN_DIR) + "/corvaned";

// Waits for the "listening" line and returns the address in it.
std::string waitListening(ChildProcess& p, const std::string& dataDir) {
  // An empty address means no listening line was seen, so the failure is recorded and an empty
  // string returned for the caller's ASSERT_FALSE to stop on.
  const auto addr = testing::listeningAddress(p);
  if (addr.empty()) {
    ADD_FAILURE() << "no listening line: " << p.err();
    return "";
  }
  const std::string line = "Corvane engine listening on " + addr + " (data " + dataDir + ")\n";
  EXPECT_NE(p.out().find(line), std::string::npos) << p.out();
  return addr;
}

// Runs the curl program and returns its standard output.
std::string curl(const std::string& args) {
  // -s hides progress while -S still prints errors to stderr, and --max-time bounds each call to
  // 20 seconds; args goes to the shell unescaped, so callers quote URLs and bodies themselves.
  std::string cmd = "curl -s -S --max-time 20 " + args;
  FILE* f = ::popen(cmd.c_str(), "r");
  // With no pipe the result is empty, which json::parse in the callers then rejects.
  if (!f) return "";
  std::string out;
  // Output is read in 64 KiB chunks until EOF, and append with a length keeps binary bytes, NULs
  // included.
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(CorvanedAPI, ListeningLineEndpointFilesAndShutdownRequest) {
  TempDir tmp;
  auto data = tmp / "data";
  auto extra = tmp / "group/engine.json";
  ChildProcess d({{kDaemon, "-data", data, "-endpoint-file", extra}});
  auto addr = waitListening(d, data);
  ASSERT_FALSE(addr.empty());

  // Both the endpoint file in the data folder and the copy asked for with -endpoint-file must be
  // owner read/write only, as they carry the token.
  for (const auto& path : {data + "/engine.json", extra}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto endpoint = json::parse(readFile(data + "/engine.json"));
  EXPECT_EQ(readFile(extra), readFile(data + "/engine.json"));
  // The port stored in the file must rebuild the exact printed address.
  EXPECT_EQ("127.0.0.1:" + std::to_string(endpoint["port"].get<int>()), addr);
  EXPECT_EQ(endpoint["pid"], d.pid());
  auto token = endpoint["token"].get<std::string>();

  // With no bearer token the API answers 401; with a valid token but an Origin header it answers
  // 403.
  auto anon = testing::httpDo({.url = "http://" + addr + "/v1/health"});
  EXPECT_EQ(anon.status, 401);
  auto browser = testing::httpDo(
      {.url = "http://" + addr + "/v1/health", .headers = {"Authorization: Bearer " + token, "Origin: http://x"}});
  EXPECT_EQ(browser.status, 403);

  auto bye = testing::httpDo({.method = "POST", .url = "http://" + addr + "/v1/shutdown",
                              .headers = {"Authorization: Bearer " + token}, .sendBody = true});
  EXPECT_EQ(bye.status, 200);
  // Compared byte for byte, so field order and the trailing newline matter.
  EXPECT_EQ(bye.body, R"({"stopping":"true","warning":""})" "\n");
  ASSERT_EQ(d.wait(10s), 0) << d.err();
  // A clean exit deletes both endpoint files but leaves engine.lock behind.
  EXPECT_FALSE(fs::exists(data + "/engine.json"));
  EXPECT_FALSE(fs::exists(extra));
  EXPECT_TRUE(fs::exists(data + "/engine.lock"));
}

TEST(CorvanedAPI, SignalRemovesEndpointFiles) {
  TempDir tmp;
  auto data = tmp / "data";
  ChildProcess d({{kDaemon, "-data", data}});
  ASSERT_FALSE(waitListening(d, data).empty());
  EXPECT_TRUE(fs::exists(data + "/engine.json"));
  // SIGINT must also end in exit status 0 and remove the endpoint file.
  d.signal(SIGINT);
  ASSERT_EQ(d.wait(10s), 0) << d.err();
  EXPECT_FALSE(fs::exists(data + "/engine.json"));
}

TEST(CorvanedAPI, NonLoopbackListenIsFatal) {
  TempDir tmp;
  ChildProcess d({{kDaemon, "-data", tmp / "data", "-listen", "0.0.0.0:0"}});
  ASSERT_EQ(d.wait(10s), 1);
  EXPECT_NE(d.err().find("corvaned "), std::string::npos);
  EXPECT_NE(d.err().find("api: listen address must be loopback: \"0.0.0.0:0\""), std::string::npos) << d.err();
  EXPECT_FALSE(fs::exists(tmp / "data/engine.json"));
}

TEST(CorvanedAPI, UsableFromCurlAlone) {
  TempDir site;
  // Seed 5 gives the same 300000 bytes on every run; each draw keeps only its low byte.
  std::mt19937 gen(5);
  std::string bytes(300000, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(site / "game.rom", std::ios::binary) << bytes;
  fs::create_directories(site / "docs");
  std::ofstream(site / "docs/readme.txt") << "Read me first.\n";
  // The root manifest titles the collection "Games" and lists the file and a folder whose listing
  // is docs/m.json.
  std::ofstream(site / "m.json") << json{{"version", "1"},
                                         {"title", "Games"},
                                         {"entries",
                                          {{{"name", "game.rom"}, {"type", "file"}, {"url", "game.rom"}, {"size", 300000}},
                                           {{"name", "docs"}, {"type", "dir"}, {"list", "docs/m.json"}}}}}
                                         .dump();
  std::ofstream(site / "docs/m.json")
      << json{{"version", "1"}, {"entries", {{{"name", "readme.txt"}, {"type", "file"}, {"url", "readme.txt"}}}}}.dump();
  auto nginx = NginxOrigin::Start({.root = site.path(), .server_extra = ""});
  ASSERT_TRUE(nginx) << nginx.error().message();

  TempDir tmp;
  auto data = tmp / "data";
  ChildProcess d({{kDaemon, "-data", data}});
  auto addr = waitListening(d, data);
  ASSERT_FALSE(addr.empty());
  auto token = json::parse(readFile(data + "/engine.json"))["token"].get<std::string>();
  auto api = fmt::format("-H 'Authorization: Bearer {}' 'http://{}", token, addr);

  // -d makes curl send a POST carrying the JSON body.
  auto attached = json::parse(curl(api + "/v1/sources' -d '{\"input\":\"" + (*nginx)->url("/m.json") + "\"}'"));
  auto sid = attached["source_id"].get<std::string>();
  ASSERT_FALSE(sid.empty());
  // The tree is read only after polling shows the source as prepared.
  ASSERT_TRUE(waitUntil("the source to be prepared",
                        [&] { return json::parse(curl(api + "/v1/sources/" + sid + "'"))["state"] == "prepared"; }));

  auto root = json::parse(curl(api + "/v1/projection/root'"));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0]["projected_name"], "Games");
  // Children are expected in manifest order: the file, then the folder.
  auto kids = json::parse(curl(api + "/v1/entries/" + root[0]["entry_id"].get<std::string>() + "/children'"));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]["name"], "game.rom");
  EXPECT_EQ(kids[1]["name"], "docs");

  auto hits = json::parse(curl(api + "/v1/search?q=readme'"));
  ASSERT_EQ(hits["hits"].size(), 1u);
  auto readme = hits["hits"][0]["entry_id"].get<std::string>();
  // Asking for 100 bytes of a 15-byte file returns just its 15 bytes.
  EXPECT_EQ(curl(api + "/v1/entries/" + readme + "/range?offset=0&length=100'"), "Read me first.\n");

  auto game = kids[0]["entry_id"].get<std::string>();
  // A 65536-byte window from offset 1000 must equal the same slice of the generated bytes.
  EXPECT_TRUE(curl(api + "/v1/entries/" + game + "/range?offset=1000&length=65536'") == bytes.substr(1000, 65536));

  // Output is ignored; the exit status of 0 confirms the shutdown.
  curl(api + "/v1/shutdown' -X POST");
  EXPECT_EQ(d.wait(10s), 0) << d.err();
}

}  // namespace
}  // namespace corvane
