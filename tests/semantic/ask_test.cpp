// Asking the semantic agent through a real corvaned: a request in words
// becomes a reviewed selection and an estimated plan over a catalogue
// served by nginx, and nothing is approved or downloaded.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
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
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HTTPAnswer;

// The daemon binary is found under the build's bin folder, whose path is fixed at compile time by
// CORVANE_BIN_DIR.
const std::string kDaemon = std::string(CORVANE_BIN_DIR) + "/corvaned";
// One request sentence shared by several tests; the refusal test shows that a differently worded
// request about the same publisher is not understood.
const std::string kAsk = "Keep every game published by Meridian Arcade, except sports games.";

// Percent-encodes a relative path for a manifest URL: letters, digits, '/', '.' and '-' stay as
// they are, and every other byte becomes %XX in upper-case hex, so "a b(1).zip" becomes
// "a%20b%281%29.zip".
std::string escapePath(const std::string& s) {
  std::string out;
  // Each byte is taken unsigned, so a byte of a multi-byte UTF-8 character is both passed safely
  // to isalnum and encoded as exactly two hex digits.
  for (unsigned char c : s) {
    out += std::isalnum(c) || c == '/' || c == '.' || c == '-' ? std::string(1, static_cast<char>(c))
                                                                : fmt::format("%{:02X}", c);
  }
  return out;
}

// A collection of release files on nginx, one folder per platform; each
// file holds its own path, so its size is known.
struct Shelf {
  // nginx serves this folder as its root: the release files, one list file per folder and the top
  // manifest m.json.
  TempDir root;
  std::unique_ptr<NginxOrigin> nginx;

  // Folders come from a std::map, so they are listed in name order and their list files are
  // numbered in that order; with folders "B" and "A", "A" gets list-0.json.
  explicit Shelf(const std::map<std::string, std::vector<std::string>>& folders) {
    json top = json::array();
    int n = 0;
    for (const auto& [folder, files] : folders) {
      json entries = json::array();
      for (const auto& f : files) {
        const auto rel = folder + "/" + f;
        fs::create_directories(root / folder);
        // Each file's content is its own relative path, so "a/b.zip" holds 7 bytes, and the size
        // written into its manifest entry, rel.size(), is exact.
        std::ofstream(root / rel) << rel;
        entries.push_back({{"name", f}, {"type", "file"}, {"url", escapePath(rel)}, {"size", rel.size()}});
      }
      const auto list = fmt::format("list-{}.json", n++);
      std::ofstream(root / list) << json{{"version", "1"}, {"entries", entries}}.dump();
      top.push_back({{"name", folder}, {"type", "dir"}, {"list", list}});
    }
    // The top manifest names each folder's list file; attach() hands the daemon the URL of
    // /m.json.
    std::ofstream(root / "m.json") << json{{"version", "1"}, {"title", "Shelf"}, {"entries", top}}.dump();
    auto started = NginxOrigin::Start({.root = root.path(), .server_extra = ""});
    // If nginx does not start, the failure is recorded and construction ends with nginx left
    // empty.
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    nginx = std::move(*started);
  }

  // Requests for anything but the manifests.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> out;
    // Any access-log line containing ".json " is taken as a manifest request and dropped, so
    // whatever remains is a fetch of a release file; an empty result means no release file was
    // read.
    std::istringstream in(nginx->access_log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(".json ") == std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// corvaned on its own data folder with the given options.
struct Daemon {
  TempDir tmp;
  // The data folder sits inside the temporary folder, so each Daemon starts with a fresh database
  // and cache, and both are removed along with it.
  std::string data = tmp / "data";
  std::unique_ptr<ChildProcess> proc;
  std::string addr, token;

  // Extra options follow "-data <folder>". start can be called again after stop on the same data
  // folder, as the wiki test does, and the database carries over between the two runs.
  void start(std::vector<std::string> args) {
    std::vector<std::string> argv{kDaemon, "-data", data};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<ChildProcess>(ChildProcess::Options{argv});
    addr.clear();
    // Blocks until the child reports its listening address; an empty address fails the test and
    // shows the daemon's stderr.
    addr = testing::listeningAddress(*proc);
    ASSERT_FALSE(addr.empty()) << proc->err();
    // The bearer token for every later call is read from engine.json in the data folder, once the
    // address is known.
    token = json::parse(readFile(data + "/engine.json"))["token"].get<std::string>();
  }

  ~Daemon() { stop(); }

  void stop() {
    // Calling stop a second time, or after the process has already exited, does nothing; so the
    // destructor is harmless after an explicit stop.
    if (!proc || !proc->running()) return;
    // Shutdown is requested over the API, and the daemon must then exit with status 0 within 15
    // seconds.
    call("POST", "/v1/shutdown");
    EXPECT_EQ(proc->wait(15s), 0) << proc->err();
  }

  // sendBody is set for every POST, so a POST with an empty body still goes out with a zero-length
  // body.
  HTTPAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return testing::httpDo({.method = method,
                            .url = "http://" + addr + path,
                            .headers = {"Authorization: Bearer " + token},
                            .body = body,
                            .sendBody = method == "POST"});
  }

  json callJSON(const std::string& method, const std::string& path, const json& body, int wantStatus) const {
    // A null body is sent as no body at all; GET calls in these tests pass nullptr.
    auto a = call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(a.status, wantStatus) << method << " " << path << ": " << a.body << a.error;
    // Parsing here does not throw: a body that is not JSON yields a null json, and the status
    // check above has already reported any mismatch.
    auto j = json::parse(a.body, nullptr, false);
    return j.is_discarded() ? json() : j;
  }

  // Attaches the shelf and waits until every folder is listed.
  std::string attach(const Shelf& s) const {
    auto src = callJSON("POST", "/v1/sources", {{"input", s.nginx->url("/m.json")}}, 201);
    auto id = src.value("source_id", "");
    EXPECT_TRUE(waitUntil("the source to be prepared", [&] {
      return callJSON("GET", "/v1/sources/" + id, nullptr, 200).value("state", "") == "prepared";
    }));
    return id;
  }

  // One number from the database, read beside the running daemon.
  std::int64_t count(const std::string& sql) const {
    sqlite3* db = nullptr;
    // -1 stands for "no answer": the open, the prepare or the first step failed, or the query
    // returned no row.
    std::int64_t n = -1;
    // The database is opened read-only next to the running daemon, so the test never writes to it
    // while the daemon has it open.
    if (sqlite3_open_v2((data + "/corvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        // Only the first column of the first row is read.
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }
};

// Formats byte counts the way the card shows them: below 1024 as "500 B", then whole kilobytes
// (2048 gives "2 KB"), then one decimal for MB and GB (3145728 gives "3.0 MB"). KB is checked last
// because it covers whatever lies between 1024 and 1 MiB.
std::string human(std::int64_t n) {
  if (n >= (1LL << 30)) return fmt::format("{:.1f} GB", n / double(1LL << 30));
  if (n >= (1LL << 20)) return fmt::format("{:.1f} MB", n / double(1LL << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", n / 1024.0);
}

TEST(Ask, FixtureResearchBecomesAReviewedSelectionAndAPlan) {
  Shelf shelf({
      {"Orbit 64",
       {"Starfall Rangers (Europe).zip", "Starfall Rangers (USA).zip", "Starfall Rangers (USA) (Rev 1).zip",
        "Starfall Rangers (USA) (Beta).zip", "Iron Harvest (USA).zip", "Iron Harvest (Japan) (Proto).zip",
        "Gravel Cup Pro (USA, Europe).zip", "Dune Rally Circuit (USA).zip"}},
      {"Lumen Deck",
       {"Tidal Knights (USA) (Disc 1 of 2).chd", "Tidal Knights (USA) (Disc 2 of 2).chd",
        "Tidal Knights (Japan) (Disc 1 of 2).chd", "Lantern Vale (USA) (Disc 1 of 2).chd", "Moth Signal (USA).iso"}},
      {"Pocket Nova",
       {"Kitebreaker (USA).zip", "Kitebreaker (World) (Rev 2).zip", "Puzzle Lattice (Japan).zip",
        "Orchard Keeper (USA).zip"}},
  });
  Daemon d;
  // Research comes from the fixture, and a list page is also configured for one folder.
  d.start({"-research", "fixture", "-wiki-lists", "Orbit 64=Ignored_Page"});
  auto source = d.attach(shelf);
  ASSERT_FALSE(source.empty());

  // source_id limits the ask to the attached shelf.
  auto o = d.callJSON("POST", "/v1/ask", {{"source_id", source}, {"request", kAsk}}, 200);
  ASSERT_TRUE(o.is_object());

  EXPECT_EQ(o["interpretation"]["subject"], "Meridian Arcade");
  EXPECT_EQ(o["research"]["semantic_coverage"], "source_bounded");
  // The research returns eight works: the 6 logical items below, plus the 1 excluded work and the
  // 1 unclassified work.
  EXPECT_EQ(o["research"]["items"].size(), 8u);
  // The resolution is compared as dumped text, so its keys appear in sorted order and any extra or
  // missing key fails the test. For works, 5 resolved plus 1 incomplete set make up the 6 logical
  // items; for files, 6 are selected and 1 needs review.
  EXPECT_EQ(o["resolution"].dump(), R"({"ambiguous":0,"files_needs_review":1,"files_selected":6,)"
                                    R"("incomplete_file_set":1,"index_incomplete":0,"logical_items":6,)"
                                    R"("not_found_in_complete_scope":0,"resolved":5})");
  ASSERT_EQ(o["excluded"].size(), 1u);
  EXPECT_EQ(o["excluded"][0]["title"], "Gravel Cup Pro");
  ASSERT_EQ(o["unknown_classification"].size(), 1u);
  EXPECT_EQ(o["unknown_classification"][0]["title"], "Moth Signal");
  EXPECT_FALSE(o.contains("problems"));

  // One release per work and platform under USA > World > Europe.
  std::map<std::string, std::string> members;
  // Members are keyed by path, so a path listed twice would keep only its last status.
  for (const auto& m : o["selection"]["members"]) members[m["original_path"].get<std::string>()] = m["status"];
  // Under USA > World > Europe, Kitebreaker takes USA over World Rev 2, and Starfall Rangers takes
  // USA Rev 1 over plain USA, Europe and Beta. A work released only in Japan keeps that release,
  // and Lantern Vale, which has only disc 1, needs review.
  const std::map<std::string, std::string> want{
      {"Orbit 64/Starfall Rangers (USA) (Rev 1).zip", "selected"},
      {"Orbit 64/Iron Harvest (USA).zip", "selected"},
      {"Lumen Deck/Tidal Knights (USA) (Disc 1 of 2).chd", "selected"},
      {"Lumen Deck/Tidal Knights (USA) (Disc 2 of 2).chd", "selected"},
      {"Lumen Deck/Lantern Vale (USA) (Disc 1 of 2).chd", "needs_review"},
      {"Pocket Nova/Kitebreaker (USA).zip", "selected"},
      {"Pocket Nova/Puzzle Lattice (Japan).zip", "selected"},
  };
  EXPECT_EQ(members, want);
  EXPECT_EQ(o["selection"]["origin"], "semantic");
  ASSERT_EQ(o["selection"]["unresolved"].size(), 1u);
  EXPECT_EQ(o["selection"]["unresolved"][0]["outcome"], "incomplete_file_set");
  // "Disc 1 of 2" says the set has two discs, so disc 2 is reported as the missing one.
  EXPECT_EQ(o["selection"]["unresolved"][0]["detail"]["missing_discs"], json::array({2}));
  for (const auto& m : o["selection"]["members"]) {
    if (m["status"] == "needs_review") {
      EXPECT_EQ(m["reason"]["category"], "incomplete_file_set");
    }
  }

  // An estimated keep_local plan, waiting for the person.
  const auto& plan = o["plan"];
  EXPECT_EQ(plan["intent"], "keep_local");
  EXPECT_EQ(plan["status"], "awaiting_authorization");
  // The expected download is the sum of the selected paths' lengths, since each file holds its own
  // path; the member needing review is not counted. Six paths of a few dozen bytes each stay well
  // under 1024, so human() prints plain bytes.
  std::int64_t bytes = 0;
  for (const auto& [path, status] : want) {
    if (status == "selected") bytes += static_cast<std::int64_t>(path.size());
  }
  EXPECT_EQ(plan["estimate"]["additional_download_bytes"], std::to_string(bytes));
  // The peak is read back from the answer rather than computed, so the card check below tests only
  // its formatting.
  const auto peak = std::stoll(plan["estimate"]["peak_additional_disk_bytes"].get<std::string>());

  // The card is compared in full; the plan and selection ids are taken from the answer itself.
  const std::string card = fmt::format(
      "Keep local: published by Meridian Arcade\n"
      "Scope: attached collection \u00b7 one per work platform \u00b7 regions USA > World > Europe\n"
      "Excluding: sports (unknown genre kept visible, not assumed)\n"
      "Research: source_bounded (8 sources, 8 works)\n"
      "Corpus: complete_for_scope (4 dirs prepared, 0 pending, 0 errors)\n"
      "Works resolved: 5 of 6 \u00b7 files selected: 6 \u00b7 needs review: 1\n"
      "Ambiguous: 0 \u00b7 incomplete file sets: 1 \u00b7 not found (scope complete): 0 \u00b7 not found (index "
      "incomplete): 0\n"
      "Excluded by predicate: 1 \u00b7 unknown classification (omitted, reviewable): 1\n"
      "Already local: 0 \u00b7 to download: 6 \u00b7 additional download: {} (exact)\n"
      "Peak additional disk: {} \u00b7 new keep obligations: 6 \u00b7 already kept: 0\n"
      "Plan {} (selection {} rev 1): awaiting_authorization\n",
      human(bytes), human(peak), plan["plan_id"].get<std::string>(), o["selection"]["selection_id"].get<std::string>());
  EXPECT_EQ(o["card"], card);

  // Refresh: a new plan of the same selection, for another intent.
  auto again = d.callJSON("POST", "/v1/ask/refresh",
                          {{"selection_id", o["selection"]["selection_id"]}, {"intent", "download_now"}}, 200);
  EXPECT_EQ(again["plan"]["intent"], "download_now");
  EXPECT_NE(again["plan"]["plan_id"], plan["plan_id"]);
  // The card follows the refreshed plan's intent and shows real states.
  const auto refreshed = again["card"].get<std::string>();
  EXPECT_TRUE(refreshed.starts_with("Download now: published by Meridian Arcade\n")) << refreshed;
  EXPECT_NE(refreshed.find("\nResearch: not repeated (plan refreshed from the stored selection)\n"
                           "Corpus: complete_for_scope (4 dirs prepared, 0 pending, 0 errors)\n"),
            std::string::npos)
      << refreshed;
  // No research is repeated on a refresh, so it reports 0 logical items.
  EXPECT_EQ(again["resolution"]["logical_items"], 0);

  // Nothing was approved, admitted or downloaded.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM plans WHERE status <> 'awaiting_authorization'"), 0);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM goals"), 0);
  // The object cache is still empty, and nginx served nothing beyond the manifests.
  EXPECT_TRUE(fs::is_empty(d.data + "/cache/objects"));
  EXPECT_TRUE(shelf.fileRequests().empty()) << shelf.nginx->access_log();
}

TEST(Ask, RefusalsAndLimits) {
  Daemon d;
  // No source is attached in this test.
  d.start({"-research", "fixture"});

  // A sentence the agent does not understand is the person's to rephrase:
  // 400, with the shapes it does understand.
  auto refused = d.callJSON("POST", "/v1/ask", {{"request", "please keep every game published by Meridian Arcade"}}, 400);
  EXPECT_EQ(refused["code"], "not_understood");
  EXPECT_EQ(refused["error"], R"(scripted model cannot interpret "please keep every game published by Meridian Arcade")");
  ASSERT_TRUE(refused["understood"].is_array()) << refused.dump();
  EXPECT_EQ(refused["understood"].size(), 3u);
  EXPECT_NE(refused["understood"][0].get<std::string>().find("<published|developed> by <company>"), std::string::npos);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM selections"), 0);

  // The limit counts bytes: 2000 pass, 2001 do not.
  std::string padded = "Keep every game published by Meridian Arcade, except sports games";
  // The sentence plus spaces fills 1999 bytes, and "." makes 2000; the assertion confirms the
  // total.
  padded += std::string(2000 - padded.size() - 1, ' ') + ".";
  ASSERT_EQ(padded.size(), 2000u);
  auto ok = d.callJSON("POST", "/v1/ask", {{"request", padded}}, 200);
  // With no source attached, all 6 works end as index_incomplete, yet the 2000-byte request is
  // still accepted.
  EXPECT_EQ(ok["resolution"]["index_incomplete"], 6);  // no sources attached
  // One more byte, 2001 in total, is refused with a 500 and code internal.
  auto tooLong = d.callJSON("POST", "/v1/ask", {{"request", padded + "."}}, 500);
  EXPECT_EQ(tooLong.dump(), R"({"code":"internal","error":"request too long"})");
  std::string accents = "Keep every game published by Meridian Arcade, " + std::string(975, ' ');
  // 46 prefix bytes, 975 spaces and 490 two-byte characters make 2001 bytes but only 1511
  // characters. A limit on characters would let this pass; it is refused.
  for (int i = 0; i < 490; ++i) accents += "\u00e9";  // two bytes each: 2001 bytes, 1511 characters
  ASSERT_EQ(accents.size(), 2001u);
  d.callJSON("POST", "/v1/ask", {{"request", accents}}, 500);

  // Only the accepted 2000-byte ask left a selection; the refused and over-long requests stored
  // none.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM selections"), 1);
  // A request given as a number instead of a string is answered 500, and refreshing an unknown
  // selection id gives 404.
  d.callJSON("POST", "/v1/ask", {{"request", 5}}, 500);
  d.callJSON("POST", "/v1/ask/refresh", {{"selection_id", "sel-000000000000000000000000"}}, 404);
}

// The budget of 2000 tool calls belongs to each ask and each refresh:
// however many asks came before, the next one has all of it.
TEST(Ask, EachAskHasItsOwnBudget) {
  Shelf shelf({{"Orbit 64", {"Starfall Rangers (USA).zip", "Iron Harvest (USA).zip", "Gravel Cup Pro (USA).zip"}},
               {"Lumen Deck", {"Tidal Knights (USA) (Disc 1 of 2).chd", "Lantern Vale (USA).chd"}},
               {"Pocket Nova", {"Kitebreaker (USA).zip", "Puzzle Lattice (USA).zip"}}});
  Daemon d;
  d.start({"-research", "fixture"});
  d.attach(shelf);
  // An ask here makes 12 calls: research, sources, resolution, seven
  // searches, selection and estimate; 170 asks make more than 2000.
  std::string selection;
  // 170 asks of 12 calls each make 2040 calls, more than 2000 if the budget were shared; every ask
  // must still answer 200.
  for (int asks = 0; asks < 170; ++asks) {
    auto a = d.call("POST", "/v1/ask", json{{"request", kAsk}}.dump());
    ASSERT_EQ(a.status, 200) << "ask " << asks << ": " << a.body;
    // Only the first ask's selection is kept for the refresh below.
    if (selection.empty()) selection = json::parse(a.body)["selection"]["selection_id"];
  }
  auto a = d.call("POST", "/v1/ask/refresh", json{{"selection_id", selection}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
}

// A work whose files sort after the first hundred hits of its title's
// search is found, not reported absent.
TEST(Ask, FindsAWorkPastTheFirstHundredSearchHits) {
  std::vector<std::string> orbit{"Starfall Rangers (USA).zip", "Iron Harvest (USA).zip"};
  // 480 filler files whose names share words with the searched title; with the two real files this
  // platform holds 482 files.
  for (int i = 0; i < 480; ++i) orbit.push_back(fmt::format("Harvest of Iron {:03} (USA).zip", i));
  std::vector<std::string> pocket{"Kitebreaker (USA).zip", "Puzzle Lattice (USA).zip"};
  for (int i = 0; i < 12; ++i) pocket.push_back(fmt::format("Filler {:02} (USA).zip", i));
  Shelf shelf({{"Orbit 64", orbit},
               {"Lumen Deck",
                {"Tidal Knights (USA) (Disc 1 of 2).chd", "Tidal Knights (USA) (Disc 2 of 2).chd",
                 "Lantern Vale (USA) (Disc 1 of 2).chd", "Lantern Vale (USA) (Disc 2 of 2).chd"}},
               {"Pocket Nova", pocket}});
  Daemon d;
  d.start({"-research", "fixture"});
  auto source = d.attach(shelf);
  // 482 + 4 + 14 = 500 files are known once the source is prepared.
  EXPECT_EQ(d.callJSON("GET", "/v1/sources/" + source, nullptr, 200)["coverage"]["files_known"], 500);
  // The title's search alone is cut short before the wanted file.
  auto search = d.callJSON("GET", "/v1/search?q=Iron+Harvest&source=" + source, nullptr, 200);
  // The title search is marked truncated, so its hits alone do not reach the wanted file.
  EXPECT_EQ(search["truncated"], true) << search.dump().substr(0, 300);

  auto o = d.callJSON("POST", "/v1/ask", {{"source_id", source}, {"request", kAsk}}, 200);
  // All six works resolve, including the one whose file lies past the truncated hits.
  EXPECT_EQ(o["resolution"]["logical_items"], 6);
  EXPECT_EQ(o["resolution"]["resolved"], 6) << o["card"];
  EXPECT_EQ(o["resolution"]["not_found_in_complete_scope"], 0);
  std::map<std::string, std::string> members;
  for (const auto& m : o["selection"]["members"]) members[m["original_path"].get<std::string>()] = m["status"];
  EXPECT_EQ(members["Orbit 64/Iron Harvest (USA).zip"], "selected");
  // 8 members: six works, two of which are two-disc sets.
  EXPECT_EQ(members.size(), 8u);
  EXPECT_NE(o["card"].get<std::string>().find("Works resolved: 6 of 6 \u00b7 files selected: 8"), std::string::npos)
      << o["card"];
}

TEST(Ask, DisabledAgentAnswers503) {
  Daemon d;
  // The daemon runs with the semantic agent turned off.
  d.start({"-ai=false"});
  for (const auto& path : {"/v1/ask", "/v1/ask/refresh"}) {
    // Empty, malformed and valid bodies all get the same 503, so the body plays no part in the
    // answer.
    for (const auto& body : {std::string(), std::string("{bad"), json{{"request", kAsk}}.dump()}) {
      auto a = d.call("POST", path, body);
      EXPECT_EQ(a.status, 503) << path << " " << body;
      // The exact body is compared, including key order and the trailing newline.
      EXPECT_EQ(a.body, "{\"error\":\"semantic agent disabled\",\"code\":\"ai_disabled\"}\n");
    }
  }
}

// The wiki research as the daemon wires it: the wiki's origin is a setting
// and the list pages come from -wiki-lists.
TEST(Ask, WikiResearchReadsTheConfiguredListPages) {
  // A scripted HTTP origin answers the wiki requests made during research.
  auto wiki = ScriptedOrigin::Start();
  ASSERT_TRUE(wiki) << wiki.error().message();
  // The table has two header rows. Starfall Rangers lists NA and EU dates and JP "Unreleased", and
  // the assertions below expect only USA and Europe as its regions.
  const std::string page = R"(<table class="wikitable sortable"><tbody>
<tr><th rowspan="2">Title</th><th rowspan="2">Developer(s)</th><th rowspan="2">Publisher(s)</th><th colspan="3">Release date</th></tr>
<tr><th>NA</th><th>EU</th><th>JP</th></tr>
<tr><td><i>Starfall Rangers</i></td><td>Meridian Arcade</td><td>Meridian Arcade<sup>[1]</sup></td><td>1994</td><td>1995</td><td>Unreleased</td></tr>
<tr><td><i>Dune Rally Circuit</i></td><td>Harbor Light</td><td>Harbor Light</td><td>1995</td><td>&#8212;</td><td>1995</td></tr>
</tbody></table>)";
  (*wiki)->set_handler([&](const RecordedRequest& r) {
    ScriptedResponse res;
    // Only the Orbit 64 list page is answered; every other target, including the second configured
    // page, gets 404.
    if (r.target.find("page=List_of_Orbit_64_games&") == std::string::npos) {
      res.status = 404;
    } else {
      res.body = json{{"parse", {{"text", page}}}}.dump();
    }
    return res;
  });
  Shelf shelf({{"Orbit 64", {"Starfall Rangers (USA).zip", "Dune Rally Circuit (USA).zip"}}});

  Daemon d;
  // The first start, with the agent off, only creates the data folder and database. It is stopped
  // so that no daemon is running while the test writes to the database.
  d.start({"-ai=false"});
  d.stop();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((d.data + "/corvane.db").c_str(), &db), SQLITE_OK);
    // The wiki's base URL is a database setting, and the next start picks it up.
    const auto sql = "INSERT INTO settings(key, value) VALUES ('wikipedia_base_url', '" + (*wiki)->url("") + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Two list pages are configured, and only the first exists on the scripted origin.
  d.start({"-wiki-lists", "Orbit 64=List_of_Orbit_64_games, Lumen Deck=List_of_Lumen_Deck_games"});
  d.attach(shelf);
  auto o = d.callJSON("POST", "/v1/ask", {{"request", kAsk}}, 200);
  // One of the two pages failed, so coverage is partial and the 404 is recorded in the notes.
  EXPECT_EQ(o["research"]["semantic_coverage"], "partial");
  EXPECT_EQ(o["research"]["sources"], json::array({(*wiki)->url("/wiki/List_of_Orbit_64_games")}));
  EXPECT_EQ(o["research"]["notes"], json::array({"wikipedia: status 404 for List_of_Lumen_Deck_games"}));
  // Only one of the two table rows, the Starfall Rangers row, becomes a research item.
  ASSERT_EQ(o["research"]["items"].size(), 1u);
  EXPECT_EQ(o["research"]["items"][0]["regions"], json::array({"USA", "Europe"}));
  // Without a genre the work is unclassified while sports are excluded.
  EXPECT_EQ(o["unknown_classification"].size(), 1u);
  auto requests = (*wiki)->requests();
  ASSERT_FALSE(requests.empty());
  // The first wiki request must identify itself with a User-Agent starting "Corvane/0.1 (+".
  EXPECT_TRUE(requests[0].header("User-Agent").value_or("").starts_with("Corvane/0.1 (+")) << requests[0].header("User-Agent").value_or("");
}

}  // namespace
}  // namespace corvane
