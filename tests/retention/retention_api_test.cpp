// Retention as a client sees it: a real corvaned driven over its API against
// a real nginx origin: keeping files and folders, the eviction plan, freeing
// space, the storage ledger and activity, and retained files of a detached
// source exported to an ordinary folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

const std::string kDaemon = std::string(CORVANE_BIN_DIR) + "/corvaned";

// Bytes of the regular files below a folder, as the disk has them.
std::int64_t bytesBelow(const std::string& folder) {
  // Walk errors end the walk quietly, so a missing folder sums to 0.
  std::int64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) sum += static_cast<std::int64_t>(it->file_size());
  }
  return sum;
}

// A collection on nginx: two files at the top and a folder "games" of two.
struct Origin {
  TempDir root;
  std::unique_ptr<NginxOrigin> nginx;
  // 1000 + 2000 + 300 + 400 = 3700 bytes in all. Several expected ledger figures below derive from
  // these sizes.
  std::map<std::string, std::string> files{{"a.bin", std::string(1000, 'a')},
                                           {"b.bin", std::string(2000, 'b')},
                                           {"games/x.rom", std::string(300, 'x')},
                                           {"games/y.rom", std::string(400, 'y')}};
  Origin() {
    for (const auto& [path, data] : files) writeFile(root / path, data);
    // The top manifest lists "games" through a separate games.json at the root, and that listing's
    // URLs carry the "games/" prefix.
    writeFile(root / "m.json", R"({"version":"1","title":"Shelf","entries":[
        {"name":"a.bin","type":"file","url":"a.bin","size":1000},
        {"name":"b.bin","type":"file","url":"b.bin","size":2000},
        {"name":"games","type":"dir","list":"games.json"}]})");
    writeFile(root / "games.json", R"({"version":"1","entries":[
        {"name":"x.rom","type":"file","url":"games/x.rom","size":300},
        {"name":"y.rom","type":"file","url":"games/y.rom","size":400}]})");
    // A failed start is recorded with EXPECT, and nginx is then left null; each test that uses the
    // origin dereferences it.
    auto n = NginxOrigin::Start({.root = root.path(), .server_extra = ""});
    EXPECT_TRUE(n) << n.error().message();
    if (n) nginx = std::move(*n);
  }
};

struct Daemon {
  TempDir tmp;
  std::string data = tmp / "data";
  std::unique_ptr<ChildProcess> proc;
  std::string addr, token;

  Daemon() {
    // Each Daemon gets its own data folder inside its own temporary folder, so tests share no
    // state.
    proc = std::make_unique<ChildProcess>(ChildProcess::Options{{kDaemon, "-data", data, "-ai=false"}});
    addr = testing::listeningAddress(*proc);
    EXPECT_FALSE(addr.empty()) << proc->err();
    // The bearer token is read from the endpoint file the daemon writes in its data folder. This
    // parse throws if that file is not valid JSON.
    token = json::parse(readFile(data + "/engine.json"))["token"].get<std::string>();
  }
  ~Daemon() {
    // An engine that has already exited is not asked to shut down again. Otherwise it must exit
    // with status 0 within 15 s of /v1/shutdown.
    if (!proc->running()) return;
    call("POST", "/v1/shutdown");
    EXPECT_EQ(proc->wait(15s), 0) << proc->err();
  }

  testing::HTTPAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return testing::httpDo({.method = method,
                            .url = "http://" + addr + path,
                            .headers = {"Authorization: Bearer " + token},
                            .body = body,
                            .sendBody = method == "POST"});
  }

  json callJSON(const std::string& method, const std::string& path, const json& body, int wantStatus) const {
    auto a = call(method, path, body.is_null() ? "" : body.dump());
    // A wrong status is recorded but does not stop the test. The body and the transport error are
    // printed beside it.
    EXPECT_EQ(a.status, wantStatus) << method << " " << path << ": " << a.body << a.error;
    auto j = json::parse(a.body, nullptr, false);
    // A body that is not JSON yields a null json rather than throwing.
    return j.is_discarded() ? json() : j;
  }
  json get(const std::string& path) const { return callJSON("GET", path, nullptr, 200); }

  // Attaches the origin, waits for it to be prepared and returns the entry
  // ID of every file and folder by path, with the source's ID under "".
  std::map<std::string, std::string> attach(const Origin& o) const {
    auto src = callJSON("POST", "/v1/sources", {{"input", o.nginx->url("/m.json")}, {"description", "Shelf"}}, 201);
    auto sid = src.value("source_id", "");
    EXPECT_TRUE(waitUntil("the source to be prepared",
                          [&] { return get("/v1/sources/" + sid).value("state", "") == "prepared"; }));
    std::map<std::string, std::string> ids{{"", sid}};
    for (const auto& path : {"a.bin", "b.bin", "games", "games/x.rom", "games/y.rom"}) {
      ids[path] = get("/v1/entries/by-path?source=" + sid + "&path=" + path).value("entry_id", "");
    }
    return ids;
  }

  json waitGoal(const std::string& id) const {
    json g;
    // The goal is polled for up to 60 s until it is neither queued nor running. The last state
    // seen is returned in both cases, with a test failure added on timeout.
    if (waitUntil(
            "the goal to close",
            [&] {
              g = get("/v1/goals/" + id);
              auto state = g.value("state", "");
              return state != "queued" && state != "running";
            },
            60s)) {
      return g;
    }
    ADD_FAILURE() << "goal never closed: " << g.dump();
    return g;
  }

  json download(const std::string& entryID) const {
    // A plain download runs selection, plan, approval and submission, with an idempotency key
    // unique to each plan, and keeps nothing.
    auto sel = callJSON("POST", "/v1/selections",
                        {{"origin", "manual"}, {"members", {{{"entry_id", entryID}, {"status", "selected"}}}}}, 201);
    auto plan = callJSON("POST", "/v1/plans", {{"selection_id", sel["selection_id"]}, {"intent", "download_now"}}, 201);
    auto planID = plan.value("plan_id", "");
    callJSON("POST", "/v1/plans/" + planID + "/approve", {{"approval_ref", "test"}}, 200);
    auto g = callJSON("POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", "t-" + planID}}, 202);
    return waitGoal(g.value("goal_id", ""));
  }
};

std::vector<std::string> paths(const json& items) {
  std::vector<std::string> out;
  // Each item becomes "path:reason", for example "b.bin:eligible", so whole lists compare in one
  // check.
  for (const auto& i : items) out.push_back(i.value("original_path", "") + ":" + i.value("reason", ""));
  return out;
}

TEST(RetentionAPI, KeepFreeSpaceDetachAndExport) {
  Origin origin;
  Daemon d;
  auto ids = d.attach(origin);
  ASSERT_FALSE(ids["games"].empty());

  // Keep a folder and one file; download another without keeping it.
  auto folder = d.callJSON("POST", "/v1/entries/" + ids["games"] + "/keep", nullptr, 200);
  EXPECT_EQ(folder.value("intent", ""), "keep_local");
  EXPECT_EQ(d.waitGoal(folder.value("goal_id", "")).value("state", ""), "completed");
  auto kept = d.callJSON("POST", "/v1/keep", {{"entry_ids", {ids["a.bin"]}}}, 202);
  EXPECT_EQ(d.waitGoal(kept.value("goal_id", "")).value("state", ""), "completed");
  // The keep call made its own plan: a manual selection, approved under the ref "app-keep-local".
  auto plan = d.get("/v1/plans/" + kept.value("plan_id", ""));
  EXPECT_EQ(d.get("/v1/selections/" + plan.value("selection_id", "")).value("origin", ""), "manual");
  EXPECT_EQ(plan.value("approval_ref", ""), "app-keep-local");
  // b.bin is downloaded but not kept, so it is the one file that freeing space may take.
  EXPECT_EQ(d.download(ids["b.bin"]).value("state", ""), "completed");

  auto unknown = d.callJSON("POST", "/v1/keep", {{"entry_ids", {"ent-000000000000000000000000"}}}, 400);
  EXPECT_EQ(unknown.value("error", ""), "unknown or non-file entries: ent-000000000000000000000000");
  // Here entry_ids is a string instead of a list, and the API answers 500.
  EXPECT_EQ(d.call("POST", "/v1/keep", R"({"entry_ids":"a"})").status, 500) << "a list is required";

  // The ledger agrees with the disk.
  auto storage = d.get("/v1/storage");
  // Byte counts arrive as strings. The ledger must match what is actually on disk under
  // cache/objects.
  EXPECT_EQ(storage.value("objects_bytes", ""), std::to_string(bytesBelow(d.data + "/cache/objects")));
  // 1000 + 2000 + 300 + 400: all four files are local.
  EXPECT_EQ(storage.value("objects_bytes", ""), "3700");
  // 1000 + 300 + 400: a.bin and the games folder are kept; b.bin is not.
  EXPECT_EQ(storage.value("kept_bytes", ""), "1700");
  EXPECT_EQ(storage.value("staging_bytes", ""), "0");
  EXPECT_NE(storage.value("free_bytes", ""), "-1");

  auto eviction = d.get("/v1/eviction");
  EXPECT_EQ(paths(eviction["eligible"]), std::vector<std::string>{"b.bin:eligible"});
  EXPECT_EQ(paths(eviction["protected"]),
            std::vector<std::string>({"a.bin:kept", "games/x.rom:kept", "games/y.rom:kept"}));
  // Only b.bin's 2000 bytes can be reclaimed.
  EXPECT_EQ(eviction.value("reclaim_bytes", ""), "2000");

  // Freeing space takes only what is not kept.
  const auto aLocal = d.get("/v1/entries/" + ids["a.bin"])["residency"].value("local_path", "");
  const auto bLocal = d.get("/v1/entries/" + ids["b.bin"])["residency"].value("local_path", "");
  auto freed = d.callJSON("POST", "/v1/free-up-space", nullptr, 200);
  EXPECT_EQ(paths(freed["eligible"]), std::vector<std::string>{"b.bin:eligible"});
  EXPECT_EQ(readFile(aLocal), origin.files["a.bin"]);
  EXPECT_FALSE(fs::exists(bLocal));
  EXPECT_EQ(d.get("/v1/entries/" + ids["b.bin"])["residency"]["complete"], false);
  // 3700 − 2000 = 1700: only kept bytes remain.
  EXPECT_EQ(d.get("/v1/storage").value("objects_bytes", ""), "1700");
  EXPECT_EQ(d.get("/v1/storage").value("ranges_bytes", ""), "0");

  auto activity = d.get("/v1/activity");
  // Three goals ran: the folder keep, the a.bin keep and the b.bin download. With the newest
  // first, the folder goal is last, and it completed x.rom and y.rom locally.
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity[0].value("intent", ""), "download_now") << "newest first";
  EXPECT_EQ(activity[2].value("goal_id", ""), folder.value("goal_id", ""));
  EXPECT_EQ(activity[2]["summary"].value("completed_locally", 0), 2);

  // Removing a rule: the other rules of the entry remain; the last leaves [].
  auto rule = d.get("/v1/entries/" + ids["a.bin"])["retention_reasons"][0].value("rule_id", "");
  auto removed = d.callJSON("DELETE", "/v1/keep-rules/" + rule, nullptr, 200);
  EXPECT_EQ(removed.dump(), R"({"remaining_retention_reasons":[]})");
  EXPECT_EQ(d.callJSON("DELETE", "/v1/keep-rules/" + rule, nullptr, 404).value("code", ""), "not_found");

  // Detached, the source's files stay and can be listed and exported.
  d.callJSON("DELETE", "/v1/sources/" + ids[""], nullptr, 200);
  // After the source is removed, three files are retained: a.bin, x.rom and y.rom. b.bin was freed
  // above. Both "removed=true" and "removed=1" select them all.
  auto all = d.get("/v1/retained");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(d.get("/v1/retained?removed=true"), all);
  auto detached = d.get("/v1/retained?removed=1");
  ASSERT_EQ(detached.size(), 3u);
  for (const auto& f : detached) {
    EXPECT_EQ(f["source_removed"], true);
    EXPECT_EQ(f.value("source_description", ""), "Shelf");
  }
  EXPECT_EQ(detached[0].value("original_path", ""), "a.bin");
  // a.bin stays retained after its rule is gone, but it is no longer kept.
  EXPECT_EQ(detached[0]["kept"], false) << "its only rule was removed";
  EXPECT_EQ(detached[1]["kept"], true);

  TempDir out;
  const std::string dest = out / "export";
  json want = json::array({ids["a.bin"], ids["b.bin"], ids["games/x.rom"], ids["games/y.rom"]});
  // The request names b.bin too, but only files with local bytes are copied, into a tree that
  // mirrors their original paths.
  auto copied = d.callJSON("POST", "/v1/retained/export", {{"entry_ids", want}, {"destination", dest}}, 200);
  EXPECT_EQ(copied, json({{"copied", {dest + "/a.bin", dest + "/games/x.rom", dest + "/games/y.rom"}}}));
  for (const auto& p : {"a.bin", "games/x.rom", "games/y.rom"}) EXPECT_EQ(readFile(dest + "/" + p), origin.files[p]);

  // Again into the same folder: the first target exists, nothing is replaced.
  writeFile(dest + "/a.bin", "changed by the person");
  // A second export stops with 409 at the first file that exists, and leaves the person's edited
  // copy untouched.
  auto again = d.callJSON("POST", "/v1/retained/export", {{"entry_ids", want}, {"destination", dest}}, 409);
  EXPECT_EQ(again.value("error", ""), "open " + dest + "/a.bin: File exists");
  EXPECT_EQ(readFile(dest + "/a.bin"), "changed by the person");
  auto none = d.callJSON("POST", "/v1/retained/export", {{"entry_ids", want}, {"destination", ""}}, 400);
  EXPECT_EQ(none.value("error", ""), "destination required");
  // An empty list succeeds, copies nothing, and does not create the destination folder.
  EXPECT_EQ(d.callJSON("POST", "/v1/retained/export", {{"entry_ids", json::array()}, {"destination", out / "empty"}},
                       200),
            json({{"copied", json::array()}}));
  EXPECT_FALSE(fs::exists(out / "empty"));
}

TEST(RetentionAPI, EmptyLedgersAndUnknownIDs) {
  Daemon d;
  // With nothing attached, bodies are compared byte for byte, trailing newline included, and zero
  // counts appear as the string "0".
  EXPECT_EQ(d.call("GET", "/v1/eviction").body, "{\"eligible\":[],\"protected\":[],\"reclaim_bytes\":\"0\"}\n");
  EXPECT_EQ(d.call("GET", "/v1/activity").body, "[]\n");
  EXPECT_EQ(d.call("GET", "/v1/retained").body, "[]\n");
  auto storage = d.get("/v1/storage");
  for (const auto& key : {"ranges_bytes", "objects_bytes", "staging_bytes", "kept_bytes"}) {
    EXPECT_EQ(storage.value(key, ""), "0") << key;
  }
  // Unknown IDs for keeping an entry or deleting a rule answer 404, while freeing space with
  // nothing held answers 200 and reclaims "0".
  EXPECT_EQ(d.call("POST", "/v1/entries/ent-000000000000000000000000/keep").status, 404);
  EXPECT_EQ(d.call("DELETE", "/v1/keep-rules/keep-000000000000000000000000").status, 404);
  EXPECT_EQ(d.callJSON("POST", "/v1/free-up-space", nullptr, 200)["reclaim_bytes"], "0");
}

}  // namespace
}  // namespace corvane
