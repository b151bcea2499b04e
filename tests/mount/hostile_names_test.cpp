// Collections whose titles and names are hostile to a file tree, seen
// through a real mount: the engine of this process (preparation driven by
// the test), its loopback API, the engine client and the FUSE file system,
// over an nginx origin. Every entry must be listed and reachable under a
// distinct name, and keep it across a restart and a new listing.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "driveclient/client.h"
#include "engine/engine.h"
#include "linuxfs/fs.h"
#include "tests/support/files.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/programs.h"
#include "tests/support/tempdir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
auto bg = Context::background();

// Names that a tree cannot take as they are, or that meet once projected.
json hostileEntries(const std::string& sub = "") {
  json entries = json::array();
  const std::vector<std::string> names{"a:b",      "a-b",     "a\\b",   "Games",      "games",
                                       "GAMES",    "tab\there", "bell\x07", " .. ",       "\n",
                                       "x\r\ny",   std::string(300, 'L'), std::string(300, 'L') + ".bin",
                                       "caf\xc3\xa9", "cafe\xcc\x81"};
  for (const auto& name : names) {
    entries.push_back({{"name", name}, {"type", "file"}, {"url", "f.bin"}, {"size", 3}});
  }
  if (!sub.empty()) {
    entries.push_back({{"name", "sub:dir"}, {"type", "dir"}, {"list", sub}});
    entries.push_back({{"name", "sub-dir"}, {"type", "dir"}, {"list", sub}});
  }
  return entries;
}

// The engine, its API and a mount over them; gone in reverse order.
struct Stack {
  std::unique_ptr<engine::Engine> e;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<driveclient::Client> client;
  std::unique_ptr<linuxfs::Reader> reader;
  std::unique_ptr<linuxfs::Server> mount;

  ::testing::AssertionResult up(const std::string& data, const std::string& folder) {
    auto opened = engine::Engine::Open(bg, {.DataDir = data});
    if (!opened) return ::testing::AssertionFailure() << opened.error().message();
    e = std::move(*opened);
    auto s = api::Server::Start(bg, *e, {.EndpointFiles = {data + "/engine.json"}});
    if (!s) return ::testing::AssertionFailure() << s.error().message();
    server = std::move(*s);
    auto c = driveclient::Client::Open(data + "/engine.json");
    if (!c) return ::testing::AssertionFailure() << c.error().message();
    client = std::move(*c);
    reader = linuxfs::ClientReader(*client);
    auto m = linuxfs::Server::Mount(folder, *reader);
    if (!m) return ::testing::AssertionFailure() << m.error().message();
    mount = std::move(*m);
    return ::testing::AssertionSuccess();
  }
  void drain() {
    while (e->prepOne(bg).did) {
    }
  }
  ~Stack() {
    mount.reset();
    reader.reset();
    client.reset();
    if (server) (void)server->Close();
    if (e) (void)e->Close();
  }
};

// Every path below the mount, each checked with stat: relative path -> size
// (-1 for folders).
std::map<std::string, std::int64_t> walk(const std::string& folder) {
  std::map<std::string, std::int64_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st{};
    EXPECT_EQ(::stat(entry.path().c_str(), &st), 0) << entry.path() << ": " << std::strerror(errno);
    out[entry.path().lexically_relative(folder).string()] = S_ISDIR(st.st_mode) ? -1 : st.st_size;
  }
  return out;
}

TEST(HostileNames, EveryEntryIsListedAndReachableAndKeepsItsName) {
  if (auto why = testing::fuseMissing(); !why.empty()) GTEST_SKIP() << why;
  TempDir www, tmp;
  for (const auto& [file, title] : {std::pair{"one.json", "AC/DC Live"}, std::pair{"two.json", "AC-DC Live"}}) {
    writeFile(www / file, json{{"version", "1"}, {"title", title}, {"entries", hostileEntries("sub.json")}}.dump());
  }
  writeFile(www / "sub.json", json{{"version", "1"}, {"entries", hostileEntries()}}.dump());
  writeFile(www / "f.bin", "abc");
  auto origin = NginxOrigin::Start({.root = www.path(), .server_extra = ""});
  ASSERT_TRUE(origin) << origin.error().message();
  const std::string data = tmp / "data", folder = tmp / "mnt";

  std::map<std::string, std::int64_t> first;
  std::size_t entries = 0;
  {
    Stack st;
    ASSERT_TRUE(st.up(data, folder));
    for (auto* link : {"/one.json", "/two.json"}) {
      auto s = st.e->AttachSource(bg, (*origin)->url(link), "");
      ASSERT_TRUE(s) << s.error().message();
    }
    // A third source named by its description alone.
    ASSERT_TRUE(st.e->AttachSource(bg, (*origin)->url("/sub.json"), "x:y/z\t.."));
    st.drain();
    auto sources = st.e->ListSources(bg);
    ASSERT_TRUE(sources);
    for (const auto& s : *sources) {
      ASSERT_EQ(s.State, "prepared") << s.Input;
      entries += static_cast<std::size_t>(s.Coverage.Entries);
    }
    first = walk(folder);
  }
  EXPECT_EQ(first.size(), entries);
  std::set<std::string> tops;
  for (const auto& [path, size] : first) {
    if (path.find('/') == std::string::npos) tops.insert(path);
  }
  EXPECT_EQ(tops, (std::set<std::string>{"AC-DC Live", "AC-DC Live 2", "x-y-z .."}));
  EXPECT_EQ(first.at("AC-DC Live/a-b"), 3);
  EXPECT_EQ(first.at("AC-DC Live/a-b 2"), 3);
  EXPECT_EQ(first.at("AC-DC Live/a-b 3"), 3);
  EXPECT_EQ(first.at("AC-DC Live/sub-dir 2/a-b 3"), 3);
  EXPECT_EQ(first.at("AC-DC Live 2/" + std::string(251, 'L') + ".bin"), 3);
  EXPECT_EQ(first.at("x-y-z ../x  y"), 3);

  {
    // A restarted engine, and every folder listed again.
    Stack st;
    ASSERT_TRUE(st.up(data, folder));
    {
      auto c = st.e->db().lock();
      ASSERT_TRUE(c->exec("UPDATE prep_frontier SET state = 'error'"));
    }
    auto sources = st.e->ListSources(bg);
    ASSERT_TRUE(sources);
    for (const auto& s : *sources) ASSERT_TRUE(st.e->PrepareScope(bg, s.RootID));
    st.drain();
    EXPECT_EQ(walk(folder), first);
  }
}

}  // namespace
}  // namespace corvane
