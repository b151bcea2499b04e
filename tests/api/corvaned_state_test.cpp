// The person's decisions carried by real programs: a backup that corvaned
// writes while it prepares and downloads from a real nginx, opened by
// another corvaned on a new data folder; and an export saved with the
// corvane program and imported into a fresh daemon.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "tests/support/files.h"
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
using testing::DaemonProcess;

const std::string kCLI = std::string(CORVANE_BIN_DIR) + "/corvane";
const std::string kCID = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
// No IPFS node: these daemons never start or ask one.
const std::vector<std::string> kNoNode{"-external-ipfs", "-ipfs-api", "http://127.0.0.1:1", "-ai=false"};

json fileEntry(const std::string& name, std::int64_t size) {
  return {{"name", name}, {"type", "file"}, {"url", name}, {"size", size}};
}

// games/: two 4 MiB files that nginx sends slowly, so their download runs
// for seconds; library/: 150 folders of 40 small files listed quickly, then
// one whose listing nginx sends slowly, so preparation is still at work
// long after the backup.
void makeSite(const std::string& root) {
  fs::create_directories(root + "/games");
  json games = json::array();
  for (const auto* name : {"a.rom", "b.rom"}) {
    std::ofstream(root + "/games/" + name, std::ios::binary) << std::string(4 << 20, name[0]);
    games.push_back(fileEntry(name, 4 << 20));
  }
  std::ofstream(root + "/games/m.json") << json{{"version", "1"}, {"entries", games}}.dump();

  json folders = json::array();
  for (int d = 0; d < 150; ++d) {
    const auto dir = fmt::format("d{:03}", d);
    fs::create_directories(root + "/library/" + dir);
    json files = json::array();
    for (int f = 0; f < 40; ++f) files.push_back(fileEntry(fmt::format("f{:02}.txt", f), 10));
    std::ofstream(root + "/library/" + dir + "/m.json") << json{{"version", "1"}, {"entries", files}}.dump();
    folders.push_back({{"name", dir}, {"type", "dir"}, {"list", dir + "/m.json"}});
  }
  fs::create_directories(root + "/library/slow");
  json many = json::array();
  for (int f = 0; f < 2000; ++f) many.push_back(fileEntry(fmt::format("s{:04}.txt", f), 10));
  std::ofstream(root + "/library/slow/m.json") << json{{"version", "1"}, {"entries", many}}.dump();
  folders.push_back({{"name", "slow"}, {"type", "dir"}, {"list", "slow/m.json"}});
  std::ofstream(root + "/library/m.json") << json{{"version", "1"}, {"entries", folders}}.dump();
}

const std::string kSlowServer =
    "location /games/ { limit_rate 256k; }\n"
    "location /library/slow/ { limit_rate 2k; }\n";

Result<std::unique_ptr<DaemonProcess>> daemonOn(const std::string& data) {
  return DaemonProcess::Start({.data = data, .args = kNoNode});
}

// Sources by identity: their IDs and inputs.
std::map<std::string, std::string> sourcesByIdentity(const DaemonProcess& d) {
  std::map<std::string, std::string> out;
  auto list = d.get("/v1/sources");
  EXPECT_TRUE(list) << list.error().message();
  if (!list || list->is_null()) return out;
  for (const auto& s : *list) out[s.value("identity", "")] = s.value("source_id", "") + " " + s.value("input", "");
  return out;
}

// Shared items as links with their labels.
std::set<std::string> sharedLinks(const DaemonProcess& d) {
  std::set<std::string> out;
  auto list = d.get("/v1/share");
  EXPECT_TRUE(list) << list.error().message();
  if (!list || list->is_null()) return out;
  for (const auto& s : *list) out.insert(s.value("link", "") + " " + s.value("label", "") + " " + s.value("identity", ""));
  return out;
}

TEST(CorvanedState, ABackupTakenWhileTheEngineWorksOpensElsewhereWithEveryDecision) {
  TempDir site;
  makeSite(site.path());
  auto nginx = NginxOrigin::Start({.root = site.path(), .server_extra = kSlowServer});
  ASSERT_TRUE(nginx) << nginx.error().message();

  TempDir tmp;
  auto a = daemonOn(tmp / "a");
  ASSERT_TRUE(a) << a.error().message();
  auto& d = **a;
  auto games = d.attach((*nginx)->url("/games/m.json"));
  ASSERT_TRUE(games) << games.error().message();
  auto tree = d.tree(*games);
  ASSERT_TRUE(tree) << tree.error().message();
  const std::string fileA = (*tree)["a.rom"].value("entry_id", "");
  const std::string fileB = (*tree)["b.rom"].value("entry_id", "");

  // The person's decisions: keep both games (their download starts), a
  // shared link, a content never to serve.
  auto keep = d.callJSON("POST", "/v1/keep", {{"entry_ids", {fileA, fileB}}}, 202);
  ASSERT_TRUE(keep) << keep.error().message();
  const std::string goalID = keep->value("goal_id", "");
  ASSERT_TRUE(d.callJSON("POST", "/v1/share/copy", {{"entry_id", fileA}}, 200));
  ASSERT_TRUE(d.callJSON("POST", "/v1/state", {{"never_serve", {{{"cid", kCID}, {"label", "Private"}}}}}, 200));
  // The library's preparation starts now.
  auto library = d.callJSON("POST", "/v1/sources", {{"input", (*nginx)->url("/library/m.json")}}, 201);
  ASSERT_TRUE(library) << library.error().message();
  const std::string libraryID = library->value("source_id", "");
  ASSERT_TRUE(waitUntil("the games' download to start", [&] {
    auto p = d.get("/v1/entries/" + fileA + "/progress");
    return p && p->value("bytes_done", "0") != "0";
  }));

  // Backups while both run.
  std::vector<std::string> written;
  for (int i = 0; i < 2; ++i) {
    auto b = d.callJSON("POST", "/v1/state/backup", nullptr, 200);
    ASSERT_TRUE(b) << b.error().message();
    written.push_back(b->value("written", ""));
  }
  // Both were still at work when the backups were written.
  auto goal = d.get("/v1/goals/" + goalID);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->value("state", ""), "running") << goal->dump();
  auto lib = d.get("/v1/sources/" + libraryID);
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->value("state", ""), "prepared");
  EXPECT_GT((*lib)["coverage"].value("entries_known", 0), 0) << lib->dump();

  const auto before = sourcesByIdentity(d);
  const auto shared = sharedLinks(d);
  auto keptA = d.get("/v1/entries/" + fileA);
  ASSERT_TRUE(keptA);
  ASSERT_FALSE((*keptA)["retention_reasons"].is_null());
  const std::string ruleA = (*keptA)["retention_reasons"][0].value("rule_id", "");
  ASSERT_TRUE(d.stop());

  EXPECT_NE(written[0], written[1]);
  const std::string dir = tmp / "a/backups";
  EXPECT_EQ(modeOf(dir), 0700u);
  std::string copy;
  for (const auto& path : written) {
    ASSERT_EQ(fs::path(path).parent_path().string(), dir);
    const std::string stamp = fs::path(path).stem().string().substr(std::string("decisions-").size());
    copy = dir + "/corvane-" + stamp + ".db";
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(copy), 0600u);
    auto doc = json::parse(readFile(path));
    EXPECT_EQ(doc["sources"].size(), 2u) << doc.dump();
    // A consistent database (checked on a copy of it: opening writes).
    fs::copy_file(copy, tmp / ("check-" + stamp + ".db"));
    auto db = store::DB::Open(Context::background(), tmp / ("check-" + stamp + ".db"));
    ASSERT_TRUE(db) << db.error().message();
    auto c = (*db)->lock();
    EXPECT_EQ(*c->texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << copy;
    EXPECT_TRUE(c->exec("INSERT INTO entries_search(entries_search) VALUES ('integrity-check')")) << copy;
  }

  // corvaned on a new data folder holding the last copy: every source (by
  // ID and identity), keep rule and decision is there.
  fs::create_directories(tmp / "b");
  fs::copy_file(copy, tmp / "b/corvane.db");
  auto b = daemonOn(tmp / "b");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(sourcesByIdentity(**b), before);
  EXPECT_EQ(sharedLinks(**b), shared);
  auto keptB = (*b)->get("/v1/entries/" + fileA);
  ASSERT_TRUE(keptB) << keptB.error().message();
  ASSERT_FALSE((*keptB)["retention_reasons"].is_null()) << keptB->dump();
  EXPECT_EQ((*keptB)["retention_reasons"][0].value("rule_id", ""), ruleA);
  auto state = (*b)->get("/v1/state");
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["never_serve"].size(), 1u) << state->dump();
  EXPECT_EQ((*state)["never_serve"][0].value("cid", ""), kCID);
}

struct Run {
  int status = -1;
  std::string out, err;
};

Run corvane(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kCLI};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p({argv});
  Run r;
  r.status = p.wait(60s).value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

TEST(CorvanedState, AnExportImportedIntoAFreshDaemonRestoresTheDecisionsOnce) {
  TempDir site;
  makeSite(site.path());
  auto nginx = NginxOrigin::Start({.root = site.path(), .server_extra = ""});
  ASSERT_TRUE(nginx) << nginx.error().message();

  TempDir tmp;
  auto a = daemonOn(tmp / "a");
  ASSERT_TRUE(a) << a.error().message();
  auto games = (*a)->attach((*nginx)->url("/games/m.json"));
  ASSERT_TRUE(games) << games.error().message();
  ASSERT_TRUE((*a)->callJSON("POST", "/v1/sources", {{"input", "ipfs://" + kCID + "/docs"}, {"description", "Docs"}},
                             201));
  auto gone = (*a)->callJSON("POST", "/v1/sources", {{"input", (*nginx)->url("/library/m.json")}}, 201);
  ASSERT_TRUE(gone);
  ASSERT_TRUE((*a)->callJSON("DELETE", "/v1/sources/" + gone->value("source_id", ""), nullptr, 200));
  auto tree = (*a)->tree(*games);
  ASSERT_TRUE(tree);
  const std::string fileB = (*tree)["b.rom"].value("entry_id", "");
  ASSERT_TRUE((*a)->callJSON("POST", "/v1/share/copy", {{"entry_id", fileB}}, 200));
  ASSERT_TRUE((*a)->callJSON("POST", "/v1/state", {{"never_serve", {{{"cid", kCID}, {"label", "Private"}}}}}, 200));

  const std::string file = tmp / "decisions.json";
  auto exported = corvane({"-data", tmp / "a", "export-state", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(modeOf(file), 0600u);
  const auto sources = sourcesByIdentity(**a);
  const auto shared = sharedLinks(**a);
  ASSERT_EQ(sources.size(), 2u);  // the detached library is not carried over
  auto neverA = (*a)->get("/v1/state");
  ASSERT_TRUE(neverA);

  auto c = daemonOn(tmp / "c");
  ASSERT_TRUE(c) << c.error().message();
  auto first = corvane({"-data", tmp / "c", "import-state", file});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(first.out).dump(),
            R"({"sources_added":2,"sources_already_saved":0,"never_serve_restored":1,"failed":0,"shared_restored":1})");
  auto second = corvane({"-data", tmp / "c", "import-state", file});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(second.out).dump(),
            R"({"sources_added":0,"sources_already_saved":2,"never_serve_restored":1,"failed":0,"shared_restored":0})");

  // The same identities and inputs (under IDs of the new daemon), the same
  // shared links, the same never-serve list.
  auto got = sourcesByIdentity(**c);
  ASSERT_EQ(got.size(), sources.size());
  for (const auto& [identity, idAndInput] : sources) {
    ASSERT_TRUE(got.contains(identity)) << identity;
    EXPECT_EQ(got[identity].substr(got[identity].find(' ')), idAndInput.substr(idAndInput.find(' ')));
  }
  EXPECT_EQ(sharedLinks(**c), shared);
  auto neverC = (*c)->get("/v1/state");
  ASSERT_TRUE(neverC);
  EXPECT_EQ((*neverC)["never_serve"], (*neverA)["never_serve"]);

  // A document that is not right is refused whole and names the field.
  const std::string bad = tmp / "bad.json";
  std::ofstream(bad) << R"({"sources":[{"link":"https://127.0.0.1:9/new.json"},{"link":42}]})";
  auto refused = corvane({"-data", tmp / "c", "import-state", bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("sources[1].link: must be a string"), std::string::npos) << refused.err;
  EXPECT_EQ(sourcesByIdentity(**c).size(), sources.size());
}

}  // namespace
}  // namespace corvane
