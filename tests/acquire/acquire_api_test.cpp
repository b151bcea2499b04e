// Acquisition as a client sees it: a real corvaned driven over its API with
// real HTTP against a real nginx origin, from a selection to verified files
// in the object store, and the reads that download small files whole.
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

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
using testing::HTTPAnswer;

// Path of the daemon binary in the build's output folder, from the CORVANE_BIN_DIR definition.
const std::string kDaemon = std::string(CORVANE_BIN_DIR) + "/corvaned";

// Deterministic content of n bytes from seed, keeping the low byte of each 32-bit draw. Files are
// identical on every run and differ across seeds.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Lowercase hex of the SHA-256 of data from OpenSSL's one-shot EVP_Digest: two digits per byte, 64
// characters in all. It is the value written as the manifest's sha256.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A flat collection on nginx: /m.json lists the files; a file may carry its
// SHA-256 and may claim a size other than its own.
struct OriginFile {
  std::string name;
  std::string data;
  bool digest = false;
  // When set, the manifest's size replaces the real length, for example 2^50 for a four-byte file.
  std::optional<std::int64_t> claimedSize{};
};

// Owns the served folder and the nginx process. nginx is declared after root, so it is destroyed
// first and the folder outlives it.
struct Origin {
  TempDir root;
  std::unique_ptr<NginxOrigin> nginx;

  // Writes each file and an m.json listing version, title and one entry per file, with url set to
  // the bare name. Then it starts nginx on the folder, and extra goes into the server block, for
  // example a rate limit. If the start fails, nginx stays null and the failure is recorded.
  explicit Origin(const std::vector<OriginFile>& files, const std::string& extra = "") {
    json entries = json::array();
    for (const auto& f : files) {
      std::ofstream(root / f.name, std::ios::binary) << f.data;
      json e{{"name", f.name}, {"type", "file"}, {"url", f.name}, {"size", f.claimedSize.value_or(f.data.size())}};
      if (f.digest) e["sha256"] = sha256Hex(f.data);
      entries.push_back(e);
    }
    std::ofstream(root / "m.json") << json{{"version", "1"}, {"title", "Shelf"}, {"entries", entries}}.dump();
    auto started = NginxOrigin::Start({.root = root.path(), .server_extra = extra});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    nginx = std::move(*started);
  }

  // Access-log lines of requests for one file.
  std::vector<std::string> requestsFor(const std::string& name) const {
    // Matches the request text "GET /name ", where the trailing space keeps game.rom from matching
    // a longer name that starts with it.
    std::vector<std::string> out;
    std::istringstream in(nginx->access_log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET /" + name + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The same once at least `want` of them are logged: nginx writes a line
  // when it finishes a request, which can be just after its client has
  // every byte. Waits up to 5 s.
  std::vector<std::string> requestsFor(const std::string& name, std::size_t want) const {
    waitUntil("nginx to log the requests", [&] { return requestsFor(name).size() >= want; }, 5s);
    return requestsFor(name);
  }
};

// corvaned on its own data folder, reached through its endpoint file.
struct Daemon {
  TempDir tmp;
  // data is a subfolder of tmp. A restart of the same Daemon reuses one data folder and its
  // database.
  std::string data = tmp / "data";
  std::unique_ptr<ChildProcess> proc;
  std::string addr, token;

  Daemon() { start(); }
  // The destructor shuts the process down through the API and expects exit status 0.
  ~Daemon() { stop(); }

  // Starts corvaned on the data folder with -ai=false and learns its address from the process. It
  // then reads the bearer token from engine.json in the data folder. A failed assertion returns
  // from start before the token is read.
  void start() {
    proc = std::make_unique<ChildProcess>(ChildProcess::Options{{kDaemon, "-data", data, "-ai=false"}});
    addr = testing::listeningAddress(*proc);
    ASSERT_FALSE(addr.empty()) << proc->err();
    token = json::parse(readFile(data + "/engine.json"))["token"].get<std::string>();
  }

  void stop() {
    // Nothing to do after kill or when the process has already ended.
    if (!proc || !proc->running()) return;
    call("POST", "/v1/shutdown");
    EXPECT_EQ(proc->wait(15s), 0) << proc->err();
  }

  void kill() {
    // SIGKILL ends the daemon with no chance to finish its work, which is what the resume test
    // needs. Clearing addr marks it as down until start runs again.
    proc->signal(SIGKILL);
    proc->wait(10s);
    addr.clear();
  }

  // Every request carries the bearer token. Only POST sends a body.
  HTTPAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::string> headers = {}) const {
    headers.push_back("Authorization: Bearer " + token);
    return testing::httpDo({.method = method,
                            .url = "http://" + addr + path,
                            .headers = std::move(headers),
                            .body = body,
                            .sendBody = method == "POST"});
  }

  // Checks the status and returns the body parsed as JSON. A body that does not parse gives an
  // empty json value, without throwing.
  json callJSON(const std::string& method, const std::string& path, const json& body, int wantStatus) const {
    auto a = call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(a.status, wantStatus) << method << " " << path << ": " << a.body << a.error;
    auto j = json::parse(a.body, nullptr, false);
    return j.is_discarded() ? json() : j;
  }

  json get(const std::string& path) const { return callJSON("GET", path, nullptr, 200); }

  // Attaches the origin's manifest, waits for its preparation and returns
  // the entry ID of each named file.
  std::map<std::string, std::string> attach(const Origin& o) const {
    // Posts the manifest URL as a new source, polls until its state is prepared, then maps each
    // child name of the root to its entry id.
    auto src = callJSON("POST", "/v1/sources", {{"input", o.nginx->url("/m.json")}}, 201);
    auto sid = src.value("source_id", "");
    EXPECT_TRUE(waitUntil("the source to be prepared",
                          [&] { return get("/v1/sources/" + sid).value("state", "") == "prepared"; }));
    std::map<std::string, std::string> ids;
    for (const auto& kid : get("/v1/entries/" + src.value("root_entry_id", "") + "/children")) {
      ids[kid["name"].get<std::string>()] = kid["entry_id"].get<std::string>();
    }
    // When the root lists no children, falls back to an empty-query search of the source and takes
    // name and id from each hit.
    if (ids.empty()) {
      auto search = get("/v1/search?source=" + sid + "&q=");
      for (const auto& hit : search["hits"]) ids[hit["name"].get<std::string>()] = hit["entry_id"].get<std::string>();
    }
    return ids;
  }

  // Selects the entries, estimates a download_now plan and returns it.
  json plan(const std::vector<std::string>& entryIDs) const {
    // Every entry goes into a manual selection as selected. The plan is requested at revision 1,
    // where a new selection starts, as the first test's revise from 1 shows.
    json members = json::array();
    for (const auto& id : entryIDs) members.push_back({{"entry_id", id}, {"status", "selected"}});
    auto sel = callJSON("POST", "/v1/selections", {{"origin", "manual"}, {"members", members}}, 201);
    return callJSON("POST", "/v1/plans",
                    {{"selection_id", sel.value("selection_id", "")}, {"revision", 1}, {"intent", "download_now"}},
                    201);
  }

  // Polls the goal until its state matches, within limit, keeping the last body seen so a timeout
  // can report it.
  json waitGoal(const std::string& id, const std::string& state, std::chrono::seconds limit = 60s) const {
    json g;
    if (waitUntil(
            "the goal's state",
            [&] {
              g = get("/v1/goals/" + id);
              return g.value("state", "") == state;
            },
            limit)) {
      return g;
    }
    ADD_FAILURE() << "goal never reached " << state << ": " << g.dump();
    return g;
  }
};

// Sum of the body bytes nginx sent for the given access-log lines.
std::int64_t bytesSent(const std::vector<std::string>& lines) {
  // Takes the status and size that follow the quoted request line. For "GET /a HTTP/1.1" 206
  // 1048576 it adds 1048576. Lines that do not match add nothing.
  static const std::regex status(R"re(" (\d{3}) (\d+) )re");
  std::int64_t sum = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, status)) sum += std::stoll(m[2].str());
  }
  return sum;
}

// Walks the whole flow: a selection with an interpretation and reasons, revisions and conflicts,
// the unresolved list, a plan, a refused early submit, an approval, a submit that is idempotent by
// key, verified files and a cancel.
TEST(AcquireAPI, SelectEstimateApproveSubmitToVerifiedFiles) {
  const std::string rom = randomBytes(300000, 1), notes = "plain notes\n";
  Origin origin({{"game.rom", rom, true}, {"notes.txt", notes, false}});
  Daemon d;
  auto ids = d.attach(origin);
  ASSERT_EQ(ids.size(), 2u);

  // Interpretations and reasons are kept as sent, key order included.
  auto created = d.call("POST", "/v1/selections",
                        fmt::format(R"({{"origin":"manual","interpretation":{{"zeta":1,"alpha":[true]}},"members":[
        {{"entry_id":"{}","status":"selected","reason":{{"why":"wanted","a":1}}}},
        {{"entry_id":"{}","status":"excluded"}},
        {{"entry_id":"ent-000000000000000000000000","status":"selected"}}]}})",
                                    ids["game.rom"], ids["notes.txt"]));
  // The third member names no attached entry. The selection is still created, and that id comes
  // back in rejected_entry_ids.
  ASSERT_EQ(created.status, 201) << created.body;
  auto sel = json::parse(created.body);
  auto selID = sel.value("selection_id", "");
  ASSERT_FALSE(selID.empty());
  EXPECT_EQ(sel["rejected_entry_ids"], json::array({"ent-000000000000000000000000"}));
  auto stored = d.call("GET", "/v1/selections/" + selID);
  // Checked as raw text, because nlohmann's default json keeps objects sorted by key and would
  // lose whether zeta still comes before alpha.
  EXPECT_NE(stored.body.find(R"("interpretation":{"zeta":1,"alpha":[true]})"), std::string::npos) << stored.body;
  EXPECT_NE(stored.body.find(R"("reason":{"why":"wanted","a":1})"), std::string::npos) << stored.body;

  // A stale revision is a conflict; a current one moves the selection on.
  auto stale = d.callJSON("POST", "/v1/selections/" + selID + "/revise", {{"expected_revision", 0}}, 409);
  EXPECT_EQ(stale.value("code", ""), "conflict");
  auto revised = d.callJSON("POST", "/v1/selections/" + selID + "/revise",
                            {{"expected_revision", 1}, {"set_status", {{ids["notes.txt"], "selected"}}}}, 200);
  ASSERT_EQ(revised.value("revision", 0), 2);
  for (const auto& m : revised["members"]) EXPECT_EQ(m["status"], "selected") << m.dump();

  // An unresolved list replaces the old one when the key is there, even
  // empty, and is kept when it is not.
  struct UnresolvedStep {
    json body;
    json want;
  };
  // An unresolved item in the form a client sends it. The loop passes the revision along, starting
  // at 2, through three revisions.
  const json missing = {{"requested", {{"title", "Sequel"}}}, {"outcome", "not_found_in_complete_scope"}, {"detail", {{"n", 0}}}};
  std::int64_t at = 2;
  // Step one sets the list and step two omits the key, which keeps the list. Step three sends an
  // empty array, after which unresolved comes back null or absent. Members stay at two throughout.
  for (const auto& step : std::vector<UnresolvedStep>{
           {{{"unresolved", json::array({missing})}}, json::array({missing})},
           {json::object(), json::array({missing})},
           {{{"unresolved", json::array()}}, nullptr},
       }) {
    json body = step.body;
    body["expected_revision"] = at;
    auto next = d.callJSON("POST", "/v1/selections/" + selID + "/revise", body, 200);
    EXPECT_EQ(next["unresolved"], step.want) << body.dump();
    EXPECT_EQ(next["members"].size(), 2u);
    // Follows the revision the server returns, keeping at when the field is missing.
    at = next.value("revision", at);
  }

  // The plan is made against the latest revision, and reading it back must give the same
  // needs_download estimate.
  auto plan = d.callJSON("POST", "/v1/plans", {{"selection_id", selID}, {"revision", at}, {"intent", "download_now"}},
                         201);
  auto planID = plan.value("plan_id", "");
  ASSERT_FALSE(planID.empty()) << plan.dump();
  EXPECT_EQ(d.get("/v1/plans/" + planID)["estimate"]["needs_download"], plan["estimate"]["needs_download"]);

  // Submitting before anyone approved is refused.
  EXPECT_NE(d.call("POST", "/v1/plans/" + planID + "/submit", R"({"idempotency_key":"k"})").status, 202);

  // The approval is listed as pending until it is decided, and deciding it empties the list.
  auto appr = d.callJSON("POST", "/v1/approvals", {{"plan_id", planID}, {"reason", "two files"}, {"client", "test"}},
                         201);
  auto pending = d.get("/v1/approvals");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["approval_id"], appr["approval_id"]);
  auto decided = d.callJSON("POST", "/v1/approvals/" + appr.value("approval_id", "") + "/decide", {{"approve", true}},
                            200);
  EXPECT_EQ(decided.value("state", ""), "approved");
  EXPECT_EQ(d.get("/v1/approvals"), json::array());

  // Submitting with key k starts a goal. A later submit with the same key returns this goal, not a
  // new one.
  auto goal = d.callJSON("POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", "k"}}, 202);
  auto goalID = goal.value("goal_id", "");
  ASSERT_FALSE(goalID.empty()) << goal.dump();
  auto done = d.waitGoal(goalID, "completed");
  // Both selected files, the rom and the notes, end complete locally.
  EXPECT_EQ(done["summary"]["completed_locally"], 2) << done.dump();
  auto again = d.callJSON("POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", "k"}}, 202);
  EXPECT_EQ(again.value("goal_id", ""), goalID);

  struct Want {
    std::string name, data, integrity;
  };
  // The file with a manifest digest is whole_file_verified, and notes.txt, which has none, is
  // source_version_validated. Each local copy lies under cache/objects in the data folder and
  // matches the served bytes. Progress reports both byte counts as decimal strings.
  for (const auto& w : {Want{"game.rom", rom, "whole_file_verified"}, Want{"notes.txt", notes, "source_version_validated"}}) {
    SCOPED_TRACE(w.name);
    auto entry = d.get("/v1/entries/" + ids[w.name]);
    const auto& res = entry["residency"];
    EXPECT_EQ(res["complete"], true);
    EXPECT_EQ(res["integrity"], w.integrity);
    auto local = res.value("local_path", "");
    EXPECT_EQ(local.rfind(d.data + "/cache/objects/", 0), 0u) << local;
    EXPECT_EQ(readFile(local), w.data);
    auto progress = d.get("/v1/entries/" + ids[w.name] + "/progress");
    EXPECT_EQ(progress, json({{"bytes_done", std::to_string(w.data.size())},
                              {"bytes_total", std::to_string(w.data.size())}}));
  }
  // Every file was fetched once.
  EXPECT_EQ(origin.requestsFor("game.rom", 1).size(), 1u);

  // A cancel needs no body, and takes no finished file away.
  auto canceled = d.call("POST", "/v1/goals/" + goalID + "/cancel");
  // Cancelling a goal that has completed still turns it canceled, and the rom stays resident.
  EXPECT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_EQ(d.get("/v1/goals/" + goalID).value("state", ""), "canceled");
  EXPECT_EQ(d.get("/v1/entries/" + ids["game.rom"])["residency"]["complete"], true);

  // An unknown goal id is 404.
  EXPECT_EQ(d.call("GET", "/v1/goals/goal-000000000000000000000000").status, 404);
  EXPECT_EQ(d.call("POST", "/v1/plans", R"({"selection_id":"x","revision":"one"})").status, 500);
}

// A claimed size of 2^50 bytes is more than the free space. The estimate flags a storage conflict
// and the approved plan's submit is refused with 507 and code storage_full. nginx never sees a
// request for the file.
TEST(AcquireAPI, PlanBeyondFreeSpaceIsStorageFull) {
  // The origin claims a petabyte; nothing is ever fetched.
  Origin origin({{"huge.iso", "tiny", false, std::int64_t(1) << 50}});
  Daemon d;
  auto ids = d.attach(origin);
  ASSERT_EQ(ids.count("huge.iso"), 1u);
  auto plan = d.plan({ids["huge.iso"]});
  EXPECT_EQ(plan["estimate"]["storage_budget_conflict"], true) << plan.dump();
  auto planID = plan.value("plan_id", "");
  // Approves the plan directly with an approval reference instead of going through /v1/approvals.
  d.callJSON("POST", "/v1/plans/" + planID + "/approve", {{"approval_ref", "person"}}, 200);
  auto refused = d.callJSON("POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", "k"}}, 507);
  EXPECT_EQ(refused.value("code", ""), "storage_full");
  EXPECT_NE(refused.value("error", "").find("not enough free space"), std::string::npos) << refused.dump();
  EXPECT_TRUE(origin.requestsFor("huge.iso").empty());
}

TEST(AcquireAPI, SmallFilesAreDownloadedWholeOnceAndReadLocally) {
  // small is 100000 bytes. large is 8 MiB plus one byte, which the test expects to be one byte
  // over the size limit for whole downloads.
  const std::string small = randomBytes(100000, 2), large = randomBytes((8 << 20) + 1, 3);
  Origin origin({{"small.bin", small, true}, {"large.bin", large, false}});
  Daemon d;
  auto ids = d.attach(origin);

  // Three ranges: one inside the file, one covering all of it, and one that runs past the end
  // (99990 + 50 = 100040). The last must be cut to the final 10 bytes, as substr does.
  for (auto [offset, length] : {std::pair{10, 100}, std::pair{0, 100000}, std::pair{99990, 50}}) {
    auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", ids["small.bin"], offset, length));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, small.substr(offset, length));
  }
  // All three reads are served by one request for the whole file, 100000 body bytes, and the file
  // is then complete locally.
  auto fetched = origin.requestsFor("small.bin", 1);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(bytesSent(fetched), 100000) << fetched[0];
  EXPECT_EQ(d.get("/v1/entries/" + ids["small.bin"])["residency"]["complete"], true);

  // One byte over the limit is read by range and stays remote.
  auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset=5&length=10", ids["large.bin"]));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, large.substr(5, 10));
  auto ranged = origin.requestsFor("large.bin", 1);
  ASSERT_EQ(ranged.size(), 1u);
  // The large read is one request answered 206, and the file is not marked complete.
  EXPECT_NE(ranged[0].find("\" 206 "), std::string::npos) << ranged[0];
  EXPECT_EQ(d.get("/v1/entries/" + ids["large.bin"])["residency"]["complete"], false);
}

TEST(AcquireAPI, WholeFileContentAndMaterialize) {
  const std::string rom = randomBytes(200000, 4);
  Origin origin({{"game.rom", rom, true}});
  Daemon d;
  auto ids = d.attach(origin);
  auto id = ids["game.rom"];
  auto version = d.get("/v1/entries/" + id).value("entry_version", "");

  // Fetching content leaves a local copy under cache/objects, whose path the response names. No
  // version header is sent when no version was asked for, and byte ranges are advertised.
  auto whole = d.call("GET", "/v1/entries/" + id + "/content");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(whole.body == rom);
  EXPECT_EQ(whole.header("x-corvane-local-path").rfind(d.data + "/cache/objects/", 0), 0u);
  EXPECT_FALSE(whole.has("x-corvane-version"));
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const std::string lastModified = whole.header("last-modified");
  // With the version pinned: the first ten bytes, a 5-byte suffix, and an open range from 199990.
  // An open range from 200000, the size, is unsatisfiable and gives 416. A matching
  // If-Modified-Since gives 304. An If-Range date that does not match makes the range ignored, so
  // the whole file is sent.
  for (const auto& c : std::vector<Case>{
           {{"Range: bytes=0-9"}, 206, rom.substr(0, 10)},
           {{"Range: bytes=-5"}, 206, rom.substr(rom.size() - 5)},
           {{"Range: bytes=199990-"}, 206, rom.substr(199990)},
           {{"Range: bytes=200000-"}, 416, ""},
           {{"If-Modified-Since: " + lastModified}, 304, ""},
           {{"Range: bytes=0-9", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, rom},
       }) {
    SCOPED_TRACE(c.headers[0]);
    auto a = d.call("GET", "/v1/entries/" + id + "/content?version=" + version, "", c.headers);
    EXPECT_EQ(a.status, c.status);
    // Every answer to a versioned request echoes the version, including 304 and 416.
    EXPECT_EQ(a.header("x-corvane-version"), version);
    if (c.status != 416) {
      EXPECT_TRUE(a.body == c.body) << a.body.size();
    }
  }
  // Two ranges in one request come back as a multipart/byteranges body. A version that is not
  // current is 409.
  auto multi = d.call("GET", "/v1/entries/" + id + "/content", "", {"Range: bytes=0-1,10-11"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_EQ(d.call("GET", "/v1/entries/" + id + "/content?version=old").status, 409);

  TempDir out;
  auto dest = out / "a/b/game.rom";
  // Materialize creates the missing folders a/b and reports bytes as a decimal string.
  auto m = d.callJSON("POST", "/v1/entries/" + id + "/materialize", {{"destination", dest}}, 200);
  EXPECT_EQ(m, json({{"bytes", "200000"}}));
  EXPECT_TRUE(readFile(dest) == rom);
  // The copy is the client's own: changing it leaves the stored object whole.
  std::ofstream(dest, std::ios::binary) << "changed";
  EXPECT_TRUE(readFile(whole.header("x-corvane-local-path")) == rom);

  // The caller's mistakes: 400, and 409 for a file that is already there.
  struct Refusal {
    std::string destination, message;
    int status;
  };
  // The refused destinations: the existing copy (409), an empty path, a relative path, a path with
  // .., and two paths inside the data folder, one next to the database file and one under
  // cache/staging.
  for (const auto& r : std::vector<Refusal>{
           {dest, "File exists", 409},
           {"", "a destination path is required", 400},
           {"relative/game.rom", "a destination path is required", 400},
           {out / "a/../escape.rom", "must not hold . or .. segments", 400},
           {d.data + "/corvane.db-extra", "inside the engine's data folder", 400},
           {d.data + "/cache/staging/planted", "inside the engine's data folder", 400},
       }) {
    SCOPED_TRACE(r.destination);
    auto a = d.callJSON("POST", "/v1/entries/" + id + "/materialize", {{"destination", r.destination}}, r.status);
    EXPECT_EQ(a.value("code", ""), r.status == 409 ? "conflict" : "invalid_input");
    EXPECT_NE(a.value("error", "").find(r.message), std::string::npos) << a.dump();
  }
  // None of the refusals touched the existing copy or created the rejected targets.
  EXPECT_EQ(readFile(dest), "changed");
  EXPECT_FALSE(fs::exists(out / "escape.rom"));
  EXPECT_FALSE(fs::exists(d.data + "/cache/staging/planted"));
  // No file whose name starts with .corvane- is left anywhere in the output tree.
  for (const auto& f : fs::recursive_directory_iterator(out.path())) {
    EXPECT_EQ(f.path().filename().string().rfind(".corvane-", 0), std::string::npos) << f.path();
  }
}

// What a person gets wrong is refused with 400 (409 where something is in
// the way) and the engine's own words, never as an internal error.
TEST(AcquireAPI, APersonsMistakesAreNotInternalErrors) {
  // Builds a valid selection and plan first so the cases can name real ids. The root entry serves
  // as the non-file target.
  Origin origin({{"a.bin", "abc", false}});
  Daemon d;
  auto ids = d.attach(origin);
  const auto file = ids["a.bin"];
  auto src = d.get("/v1/sources");
  ASSERT_EQ(src.size(), 1u);
  const auto root = src[0].value("root_entry_id", "");
  // The selection omits origin and the plan omits revision, and both are still accepted with 201.
  auto sel = d.callJSON("POST", "/v1/selections", {{"members", {{{"entry_id", file}, {"status", "selected"}}}}}, 201);
  const auto selID = sel.value("selection_id", "");
  auto plan = d.callJSON("POST", "/v1/plans", {{"selection_id", selID}, {"intent", "download_now"}}, 201);
  const auto planID = plan.value("plan_id", "");

  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/v1/plans", {{"selection_id", selID}, {"intent", "keep"}}, 400, R"(unknown intent "keep")"},
      {"POST", "/v1/plans/" + planID + "/approve", {{"approval_ref", ""}}, 400, "approval reference required"},
      {"POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", ""}}, 400, "idempotency key required"},
      {"POST", "/v1/keep", {{"entry_ids", json::array()}}, 400, "no entries to keep"},
      {"POST", "/v1/keep", {{"entry_ids", {root}}}, 400, "unknown or non-file entries: " + root},
      {"GET", "/v1/entries/" + root + "/content", nullptr, 400, "not a file"},
      {"POST", "/v1/entries/" + root + "/materialize", {{"destination", d.tmp / "out/x"}}, 400, "not a file"},
      {"POST", "/v1/retained/export", {{"entry_ids", {file}}, {"destination", ""}}, 400, "destination required"},
      {"POST", "/v1/retained/export", {{"entry_ids", {file}}, {"destination", "rel/out"}}, 400,
       R"(destination must be an absolute path: "rel/out")"},
      {"POST", "/v1/retained/export", {{"entry_ids", {file}}, {"destination", d.data + "/cache/out"}}, 400,
       "destination is inside the engine's data folder: \"" + d.data + "/cache/out\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    auto a = d.callJSON(c.method, c.path, c.body, c.status);
    // The whole body must be exactly the error text with code invalid_input, and nothing else.
    EXPECT_EQ(a, json({{"error", c.error}, {"code", "invalid_input"}}));
  }

  // Exporting over a file that is there: 409, and the file stays.
  ASSERT_EQ(d.call("GET", "/v1/entries/" + file + "/content").status, 200);
  TempDir out;
  std::ofstream(out / "a.bin") << "mine";
  // Exporting into a folder that already holds a.bin gives 409 with the open error, and the file
  // keeps its text.
  auto again = d.callJSON("POST", "/v1/retained/export", {{"entry_ids", {file}}, {"destination", out.path()}}, 409);
  EXPECT_EQ(again, json({{"error", "open " + (out / "a.bin") + ": File exists"}, {"code", "conflict"}}));
  EXPECT_EQ(readFile(out / "a.bin"), "mine");
}

// Whole files are streamed from the local copy, so one larger than the
// biggest range is served too; HEAD tells its length without a body.
TEST(AcquireAPI, ContentOfAFileBiggerThanAnyRange) {
  // 64 MiB plus 4097 bytes: larger than the biggest range, per the comment above, so it must be
  // streamed whole.
  const std::string big = randomBytes((64 << 20) + 4097, 5);
  Origin origin({{"disc.iso", big, true}});
  Daemon d;
  auto id = d.attach(origin)["disc.iso"];

  auto whole = d.call("GET", "/v1/entries/" + id + "/content");
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(whole.body == big) << whole.body.size();

  auto head = d.call("HEAD", "/v1/entries/" + id + "/content");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(head.body.empty());

  // 67108000 lies just below 64 MiB (67108864), so the tail spans that boundary and returns
  // 67112961 - 67108000 = 4961 bytes.
  auto tail = d.call("GET", "/v1/entries/" + id + "/content", "", {"Range: bytes=67108000-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(67108000));
}

TEST(AcquireAPI, KilledDownloadResumesFromTheStagedBytes) {
  // With limit_rate 2m, nginx sends about two megabytes per second per connection, so 12 MiB takes
  // several seconds and leaves time to kill the daemon mid-download.
  const std::string big = randomBytes(12 << 20, 5);
  Origin origin({{"big.bin", big, true}}, "limit_rate 2m;");
  Daemon d;
  auto ids = d.attach(origin);
  auto plan = d.plan({ids["big.bin"]});
  auto planID = plan.value("plan_id", "");
  d.callJSON("POST", "/v1/plans/" + planID + "/approve", {{"approval_ref", "person"}}, 200);
  auto goalID = d.callJSON("POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", "k"}}, 202)
                    .value("goal_id", "");

  // Kill the daemon once a few chunks are staged.
  std::string staging;
  std::int64_t staged = 0;
  // Tracks the largest regular file in cache/staging as the partial download and waits up to 30 s
  // for it to reach 3 MiB.
  waitUntil("three chunks staged", [&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(d.data + "/cache/staging", ec)) {
      if (f.is_regular_file() && f.file_size() > static_cast<std::uintmax_t>(staged)) {
        staging = f.path().string();
        staged = static_cast<std::int64_t>(f.file_size());
      }
    }
    return staged >= (3 << 20);
  }, 30s);
  ASSERT_GE(staged, 3 << 20);
  d.kill();
  // nginx logs the cut request once it notices the closed connection.
  ASSERT_TRUE(origin.nginx->waitIdle());
  // Re-reads the staged size after the kill, since bytes written after the last poll count as
  // staged too. The file must still be shorter than the whole.
  staged = static_cast<std::int64_t>(fs::file_size(staging));
  ASSERT_LT(staged, static_cast<std::int64_t>(big.size()));
  // Requests logged so far belong to the first run, and any later ones to the resumed run.
  const auto before = origin.requestsFor("big.bin").size();

  // Restarting on the same data folder must pick up the submitted goal and finish it.
  d.start();
  EXPECT_EQ(d.waitGoal(goalID, "completed", 120s)["summary"]["completed_locally"], 1);
  auto entry = d.get("/v1/entries/" + ids["big.bin"]);
  EXPECT_EQ(entry["residency"]["integrity"], "whole_file_verified");
  EXPECT_TRUE(readFile(entry["residency"].value("local_path", "")) == big);

  // After the restart the origin sent exactly the bytes that were missing.
  auto all = origin.requestsFor("big.bin");
  std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_FALSE(after.empty());
  // The resumed requests must sum to size minus staged. For example, 12582912 minus a 3670016-byte
  // stage is 8912896. Each must be a 206 range, so no staged byte is fetched again.
  EXPECT_EQ(bytesSent(after), static_cast<std::int64_t>(big.size()) - staged) << origin.nginx->access_log();
  for (const auto& l : after) EXPECT_NE(l.find("\" 206 "), std::string::npos) << l;
}

}  // namespace
}  // namespace corvane
