// The corvane program as a person runs it: without a daemon, against a
// recording stand-in for the daemon (what each command sends and how it
// prints answers and errors), and against a real corvaned preparing a
// manifest collection that a real nginx serves.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/routing_standin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/cli/terminal_child.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string kBin = CORVANE_BIN_DIR;
const std::string kCli = kBin + "/corvane";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

const std::string kUsage = R"(usage: corvane [-data DIR] [-json] <command> [args]

  health                             check that the engine answers
  attach <link> [description]        save a collection by its link
  add [file]                         bulk paste (stdin by default): save many sources
  parse [file]                       parse a paste without saving
  export                             copy all sources as link,description CSV
  setting <key> [value]              show a setting, or change it
  copy-link <entry-id|share-id|path> [--host|--share]
                                     an IPFS link to a file, shared item or local path
  shared                             list Shared by you
  share-discovery <share-id>         file/subfolder announcement progress
  share-item <share-id> on|off|latest|remove
                                     host, stop hosting, update or remove a shared item
  sharing [on|off]                   global "allow sharing from this computer"
  edit <source-id> description|link <value>
                                     change a source's description or link
  status                             preparation and storage of every source
  root                               the top folder: one entry per source
  retained                           every stored file, also those of detached sources
  sources                            saved sources with their state and file counts
  peers [source-id]                  remembered peers and connection health
  connect-peer <multiaddr> [source-id]
                                     connect directly; optionally associate a collection
  detach <source-id>                 stop preparation, leave retained files
  ls <entry-id | source-id/path>     list a folder
  search <query> [source-id]         find files and folders by name
  entry <entry-id>                   one file or folder in full
  keep-folder <entry-id>             Keep every file under a prepared folder
  keep <entry-id>...                 Keep Local (approved by this user action)
  download <entry-id>...             Download Now
  unkeep <rule-id>                   Stop Keeping (releases one rule)
  eviction                           what freeing space would remove, and what stays protected
  free-up-space                      remove the stored files that no keep rule protects
  activity                           recent goals, newest first
  storage                            bytes stored, kept, in the read cache and free
  goal <goal-id> [--wait]            a goal's files and states; --wait follows it to the end
  cancel <goal-id> [--remove-keep]   stop a goal; --remove-keep also lifts its keep rules
  ask <source-id> "<request>"        semantic selection → plan card (no acquisition)
  approvals                          approval requests waiting for you, with their plans
  approve <plan-id>                  record your approval
  submit <plan-id>                   admit the approved plan as a goal
  selection <selection-id>           a selection and its members
  cat <entry-id>                     stream verified bytes (acquires if needed)
  backup                             save your decisions and a copy of the database now
  export-state <file>                save your decisions (sources, shared, never-serve) to a file
  import-state <file>                restore decisions saved by export-state or a backup
  help [command]                     this text, or one command's

options (before the command):
  -data DIR                          engine data directory
  -json                              print JSON even at a terminal
)";

struct Run {
  int status = -1;
  std::string out, err;
};

struct Invocation {
  std::vector<std::string> args;
  ChildProcess::Options::Env env{};
  std::string stdinFile{};  // standard input; /dev/null when empty
};

// Runs the corvane binary with the invocation's words and returns its exit status and both
// captured streams. When a stdin file is named, it runs corvane through /bin/sh instead, so that
// the shell opens that file as standard input before it execs the program.
Run corvane(const Invocation& inv) {
  std::vector<std::string> argv;
  auto env = inv.env;
  if (inv.stdinFile.empty()) {
    argv.push_back(kCli);
  } else {
    // The shell sees kCli as $0 and the arguments appended below as "$@". It reads the file's path
    // from CORVANE_TEST_STDIN, so a path with spaces or quotes is never split or parsed by the
    // shell.
    argv = {"/bin/sh", "-c", R"(exec "$0" "$@" <"$CORVANE_TEST_STDIN")", kCli};
    env.emplace_back("CORVANE_TEST_STDIN", inv.stdinFile);
  }
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  ChildProcess p({argv, env});
  Run r;
  // A wait that yields no status within 120 seconds shows up as -1, which no expected status in
  // these tests equals.
  r.status = p.wait(120s).value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// What a person sees of a failed command.
std::string describe(const std::vector<std::string>& args, const Run& r) {
  // Rebuilds the command line as a person would type it, words joined by single spaces, for use in
  // SCOPED_TRACE and failure messages.
  std::string line = "corvane";
  for (const auto& a : args) line += " " + a;
  // Every field goes on its own line, so a failing expectation inside a SCOPED_TRACE shows exactly
  // what the program printed on each stream.
  return fmt::format("{}\n  exit {}\n  stdout: {}\n  stderr: {}", line, r.status, r.out, r.err);
}

// Without a daemon the program must still give usage and help, and it must explain a missing,
// unreadable or stale endpoint file. Each case checks the exact exit status and standard error,
// and that standard output stays empty.
TEST(CorvaneCLI, WithoutADaemon) {
  TempDir tmp;
  const std::string data = tmp / "data";
  fs::create_directories(data);
  const std::string garbled = tmp / "garbled";
  fs::create_directories(garbled);
  // An endpoint file that is not valid JSON, for the "decode … invalid JSON" case.
  std::ofstream(garbled + "/engine.json") << "{port: 1";
  // An endpoint whose port nobody listens on any more.
  const std::string stale = tmp / "stale";
  fs::create_directories(stale);
  {
    // The origin lives only inside this block. Its port is written to engine.json, then the origin
    // is destroyed at the closing brace, so the named port no longer has a listener when corvane
    // connects.
    auto gone = ScriptedOrigin::Start();
    ASSERT_TRUE(gone) << gone.error().message();
    auto url = (*gone)->url("");
    std::ofstream(stale + "/engine.json")
        << json{{"port", std::stoi(url.substr(url.rfind(':') + 1))}, {"token", kToken}}.dump();
  }

  // One run without a daemon. For example, {{{}}, 2, kUsage} is an Invocation with no words,
  // expecting exit 2 and the usage text as the whole of standard error.
  struct Case {
    Invocation run;
    int status;
    std::string err;  // the whole of standard error, or a pattern when regex
    bool regex = false;
  };
  const std::string startIt =
      "Start the engine with \"corvaned -data " + data +
      "\" (or \"corvane-desktop\", which also mounts the folder), then try again.\n";
  // The message expected when -data names a folder that has no engine.json: the failed open, then
  // the hint naming the same folder.
  const std::string notRunning =
      "error: engine not running? open " + data + "/engine.json: No such file or directory\n" + startIt;
  // The XDG_DATA_HOME case shows the default data folder is that variable plus "/corvane", and
  // that the hint then leaves out -data. The frobnicate and cat cases show the endpoint is read
  // before the command is checked.
  for (const Case& c : std::vector<Case>{
           {{{}}, 2, kUsage},
           {{{"-data", data}}, 2, kUsage},
           {{{"-h"}}, 2, kUsage},
           {{{"-nosuch", "health"}}, 2, "flag provided but not defined: -nosuch\n" + kUsage},
           {{{"health"}, {{"XDG_DATA_HOME", data}}}, 1,
            "error: engine not running? open " + data + "/corvane/engine.json: No such file or directory\n"
            "Start the engine with \"corvaned\" (or \"corvane-desktop\", which also mounts the folder), then try again.\n"},
           // The endpoint is read before the command is looked at.
           {{{"-data", data, "frobnicate"}}, 1, notRunning},
           {{{"-data", data, "cat", "ent-000000000000000000000001"}}, 1, notRunning},
           {{{"-data=" + data, "health"}}, 1, notRunning},
           {{{"-data", garbled, "health"}}, 1, "error: decode [^\n]*engine.json: invalid JSON\n", true},
           // The file of an engine that was killed: nobody on its port.
           {{{"-data", stale, "health"}}, 1,
            "error: engine not running\\? nothing answers at http://127\\.0\\.0\\.1:[0-9]+, which " + stale +
                "/engine\\.json names \\(left behind by an engine that was stopped\\)\n"
                "Start the engine with \"corvaned -data " + stale + "\" \\(or \"corvane-desktop\", which also "
                "mounts the folder\\), then try again\\.\n",
            true},
       }) {
    auto r = corvane(c.run);
    SCOPED_TRACE(describe(c.run.args, r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.regex) {
      // regex_match must cover the whole of standard error. The stale case escapes '?', '.' and
      // the parentheses because the text is used as a pattern.
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err)));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }

  // Help is there without an engine, on standard output.
  const std::string goalHelp =
      "usage: corvane [-data DIR] [-json] goal <goal-id> [--wait]\n\n"
      "a goal's files and states; --wait follows it to the end\n\n"
      "At a terminal the answer is a table; -json, or output to a pipe, prints the JSON.\n";
  const std::string catHelp =
      "usage: corvane [-data DIR] [-json] cat <entry-id>\n\nstream verified bytes (acquires if needed)\n";
  // Help requests must exit 0, print only to standard output, and give either the full usage or
  // one command's text. Asking for help with -h, --help, -help or "help <cmd>" all give the same
  // text, even after other arguments of the command.
  for (const auto& [args, out] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-data", data, "help"}, kUsage},
           {{"help"}, kUsage},
           {{"-data", data, "help", "goal"}, goalHelp},
           {{"-data", data, "goal", "-h"}, goalHelp},
           {{"-data", data, "goal", "goal-1", "--help"}, goalHelp},
           {{"-data", data, "cat", "-help"}, catHelp},
       }) {
    auto r = corvane({args});
    SCOPED_TRACE(describe(args, r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // Help for an unknown command, and a flag after an unknown command, are both usage errors: exit
  // 2, with the full usage on standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "frobnicate"}, {"frobnicate", "-h"}}) {
    auto r = corvane({args});
    SCOPED_TRACE(describe(args, r));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

// A recording stand-in for the daemon, found through an endpoint file.
struct StandIn {
  // Owns the data folder. It is destroyed after origin because members are destroyed in reverse
  // order of declaration.
  TempDir tmp;
  std::string data = tmp / "data";
  // The scripted HTTP server that records every request. Tests set its handler or push replies,
  // then read back requests().
  std::unique_ptr<ScriptedOrigin> origin;

  // Starts the scripted origin and writes data/engine.json with its port and kToken, so any
  // corvane given -data for this folder talks to this origin.
  StandIn() {
    auto o = ScriptedOrigin::Start();
    EXPECT_TRUE(o) << o.error().message();
    origin = std::move(*o);
    auto url = origin->url("");
    fs::create_directories(data);
    std::ofstream(data + "/engine.json")
        << json{{"port", std::stoi(url.substr(url.rfind(':') + 1))}, {"token", kToken}, {"pid", 1}}.dump();
  }

  // Prepends "-data <folder>", so every command reaches this StandIn's origin; args is taken by
  // value so the caller's vector is left as it was.
  Run run(std::vector<std::string> args, std::string stdinFile = "") const {
    args.insert(args.begin(), {"-data", data});
    return corvane({args, {}, std::move(stdinFile)});
  }
};

// Builds a reply of the given status with a JSON content type. This lets the CLI's JSON handling
// be tested separately from raw replies, which carry no such header.
ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// One expected request, as the origin records it. An empty body means nothing was sent.
struct Sent {
  std::string method, target, body;
};

// Checks, command by command, the method, target, body and headers the CLI sends. Every reply is
// the same JSON, which is expected back on standard output pretty-printed with two-space indents.
TEST(CorvaneCLI, WhatEachCommandSends) {
  StandIn d;
  // Keys out of alphabetical order: the answer is printed in the daemon's order.
  const std::string reply =
      R"({"state":"completed","selection_id":"sel-9","plan_id":"plan-9","entry_id":"ent-9","size":"12"})";
  // The one reply serves every request. That is why multi-step commands pick up its IDs: ls by
  // path lists ent-9's children, and download chains sel-9 into plan-9.
  d.origin->set_handler([&](const RecordedRequest&) { return answer(200, reply); });
  // A one-line paste file. add and parse must send its whole text unchanged inside {"text": …},
  // whether it is named as an argument or read from standard input.
  const std::string paste = d.tmp / "paste.txt";
  std::ofstream(paste) << "https://example.org/m.json \"Shelf\"\n";
  const std::string pasteJSON = json{{"text", readFile(paste)}}.dump();
  const std::string state = d.tmp / "state.json";
  // The state file carries a null field and non-alphabetical keys, to check that import-state
  // sends the parsed document rather than the raw file bytes.
  std::ofstream(state) << R"({"version": 1, "sources": [{"link": "https://example.org/m.json"}], "never_serve": null})";
  // nlohmann::json keeps object keys sorted and dump() is compact, so the expected body is
  // {"never_serve":null,"sources":[…],"version":1} on one line.
  const std::string stateJSON = json::parse(readFile(state)).dump();
  // copy-link with a local path must send an absolute, normalised path based on the test's working
  // directory. For example, "./notes/../notes.txt" becomes cwd + "/notes.txt".
  const std::string cwd = fs::current_path().string();

  // A command, the requests it must send in order, and an optional file for standard input.
  struct Case {
    std::vector<std::string> args;
    std::vector<Sent> sent;
    std::string stdinFile{};
  };
  // Expected bodies are compact, with keys in alphabetical order. IDs are escaped as one path
  // segment ("share 1" → share%201), and query values are form-encoded ("src 1&x" → src+1%26x).
  // The "--hosted" and "--wat" cases expect an unrecognised trailing word to leave the request
  // unchanged.
  for (const Case& c : std::vector<Case>{
           {{"health"}, {{"GET", "/v1/health", ""}}},
           {{"attach", "https://example.org/m.json"},
            {{"POST", "/v1/sources", R"({"description":"","input":"https://example.org/m.json"})"}}},
           {{"attach", "https://example.org/m.json", "My shelf"},
            {{"POST", "/v1/sources", R"({"description":"My shelf","input":"https://example.org/m.json"})"}}},
           {{"add", paste}, {{"POST", "/v1/sources/bulk", pasteJSON}}},
           {{"add"}, {{"POST", "/v1/sources/bulk", pasteJSON}}, paste},
           {{"parse", paste}, {{"POST", "/v1/sources/parse", pasteJSON}}},
           {{"setting", "local_gateway"}, {{"GET", "/v1/settings/local_gateway", ""}}},
           {{"setting", "local_gateway", ""}, {{"POST", "/v1/settings/local_gateway", R"({"value":""})"}}},
           {{"copy-link", "ent-1"}, {{"POST", "/v1/share/copy", R"({"enable_sharing":false,"entry_id":"ent-1","host":false})"}}},
           {{"copy-link", "share-1", "--host"},
            {{"POST", "/v1/share/copy", R"({"enable_sharing":false,"host":true,"shared_id":"share-1"})"}}},
           {{"copy-link", "./notes/../notes.txt", "--share"},
            {{"POST", "/v1/share/copy",
              json{{"enable_sharing", true}, {"host", true}, {"local_path", cwd + "/notes.txt"}}.dump()}}},
           {{"copy-link", "notes.txt", "--hosted"},
            {{"POST", "/v1/share/copy",
              json{{"enable_sharing", false}, {"host", false}, {"local_path", cwd + "/notes.txt"}}.dump()}}},
           {{"shared"}, {{"GET", "/v1/share", ""}}},
           {{"share-discovery", "share 1"}, {{"GET", "/v1/share/share%201/discovery", ""}}},
           {{"share-item", "share-1", "on"}, {{"POST", "/v1/share/share-1/provision", R"({"on":true})"}}},
           {{"share-item", "share-1", "off"}, {{"POST", "/v1/share/share-1/provision", R"({"on":false})"}}},
           {{"share-item", "share-1", "latest"}, {{"POST", "/v1/share/share-1/latest", ""}}},
           {{"share-item", "share-1", "remove"}, {{"DELETE", "/v1/share/share-1", ""}}},
           {{"sharing"}, {{"GET", "/v1/sharing", ""}}},
           {{"sharing", "on"}, {{"POST", "/v1/sharing", R"({"allowed":true})"}}},
           {{"sharing", "yes"}, {{"POST", "/v1/sharing", R"({"allowed":false})"}}},
           {{"edit", "src-1", "description", "D"}, {{"PATCH", "/v1/sources/src-1", R"({"description":"D"})"}}},
           {{"edit", "src-1", "label", "X"}, {{"PATCH", "/v1/sources/src-1", R"({"link":"X"})"}}},
           {{"status"}, {{"GET", "/v1/status", ""}}},
           {{"root"}, {{"GET", "/v1/projection/root", ""}}},
           {{"retained"}, {{"GET", "/v1/retained", ""}}},
           {{"sources"}, {{"GET", "/v1/sources", ""}}},
           {{"peers"}, {{"GET", "/v1/peers", ""}}},
           {{"peers", "src 1&x"}, {{"GET", "/v1/peers?source=src+1%26x", ""}}},
           {{"connect-peer", "/ip4/10.0.0.1/tcp/4001"},
            {{"POST", "/v1/peers/connect", R"({"address":"/ip4/10.0.0.1/tcp/4001"})"}}},
           {{"connect-peer", "/ip4/10.0.0.1/tcp/4001", "src-1"},
            {{"POST", "/v1/peers/connect", R"({"address":"/ip4/10.0.0.1/tcp/4001","source_id":"src-1"})"}}},
           {{"detach", "src-1"}, {{"DELETE", "/v1/sources/src-1", ""}}},
           {{"ls", "ent-1"}, {{"GET", "/v1/entries/ent-1/children", ""}}},
           {{"ls", "src-1/Docs/a b"},
            {{"GET", "/v1/entries/by-path?source=src-1&path=Docs%2Fa+b", ""},
             {"GET", "/v1/entries/ent-9/children", ""}}},
           {{"search", "a b&c"}, {{"GET", "/v1/search?q=a+b%26c&source=", ""}}},
           {{"search", "x", "src-1"}, {{"GET", "/v1/search?q=x&source=src-1", ""}}},
           {{"entry", "ent-1"}, {{"GET", "/v1/entries/ent-1", ""}}},
           // An ID is one path segment, whatever it holds.
           {{"entry", "../sources?x=1"}, {{"GET", "/v1/entries/..%2Fsources%3Fx=1", ""}}},
           {{"keep-folder", "ent-1"}, {{"POST", "/v1/entries/ent-1/keep", ""}}},
           {{"keep", "ent-1", "ent-2"}, {{"POST", "/v1/keep", R"({"entry_ids":["ent-1","ent-2"],"origin":"manual"})"}}},
           {{"download", "ent-1", "ent-2"},
            {{"POST", "/v1/selections",
              R"({"members":[{"entry_id":"ent-1","status":"selected"},{"entry_id":"ent-2","status":"selected"}],"origin":"manual"})"},
             {"POST", "/v1/plans", R"({"intent":"download_now","selection_id":"sel-9"})"},
             {"POST", "/v1/plans/plan-9/approve", R"({"approval_ref":"cli-download"})"},
             {"POST", "/v1/plans/plan-9/submit", R"({"idempotency_key":"cli-plan-9"})"}}},
           {{"unkeep", "keep-1"}, {{"DELETE", "/v1/keep-rules/keep-1", ""}}},
           {{"eviction"}, {{"GET", "/v1/eviction", ""}}},
           {{"free-up-space"}, {{"POST", "/v1/free-up-space", ""}}},
           {{"activity"}, {{"GET", "/v1/activity", ""}}},
           {{"storage"}, {{"GET", "/v1/storage", ""}}},
           {{"goal", "goal-1"}, {{"GET", "/v1/goals/goal-1", ""}}},
           {{"goal", "goal-1", "--wat"}, {{"GET", "/v1/goals/goal-1", ""}}},
           {{"cancel", "goal-1"}, {{"POST", "/v1/goals/goal-1/cancel", R"({"remove_keep":false})"}}},
           {{"cancel", "goal-1", "--remove-keep"}, {{"POST", "/v1/goals/goal-1/cancel", R"({"remove_keep":true})"}}},
           {{"submit", "plan-1"}, {{"POST", "/v1/plans/plan-1/submit", R"({"idempotency_key":"cli-plan-1"})"}}},
           {{"selection", "sel-1"}, {{"GET", "/v1/selections/sel-1", ""}}},
           {{"backup"}, {{"POST", "/v1/state/backup", ""}}},
           {{"import-state", state}, {{"POST", "/v1/state", stateJSON}}},
           {{"approvals"}, {{"GET", "/v1/approvals", ""}}},
           // -json before the command, or among the words of one that prints a table.
           {{"-json", "sources"}, {{"GET", "/v1/sources", ""}}},
           {{"ls", "-json", "ent-1"}, {{"GET", "/v1/entries/ent-1/children", ""}}},
           {{"goal", "goal-1", "--json"}, {{"GET", "/v1/goals/goal-1", ""}}},
       }) {
    // Only the requests added by this run are compared, since the origin keeps every request from
    // earlier cases.
    const auto before = d.origin->requests().size();
    auto r = d.run(c.args, c.stdinFile);
    SCOPED_TRACE(describe(c.args, r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The reply's keys are out of alphabetical order on purpose; ordered_json keeps the daemon's
    // order, so this proves the CLI prints keys as they came rather than re-sorting them.
    EXPECT_EQ(r.out, ordered_json::parse(reply).dump(2) + "\n");
    auto reqs = d.origin->requests();
    // ASSERT rather than EXPECT: if the count is wrong, indexing c.sent against reqs below would
    // compare the wrong pairs or run past the end.
    ASSERT_EQ(reqs.size() - before, c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const auto& got = reqs[before + i];
      EXPECT_EQ(got.method, c.sent[i].method);
      EXPECT_EQ(got.target, c.sent[i].target);
      EXPECT_EQ(got.body, c.sent[i].body);
      // Every request carries the bearer token and a JSON content type, GETs with empty bodies
      // included.
      EXPECT_EQ(got.header("Authorization"), "Bearer " + kToken);
      EXPECT_EQ(got.header("Content-Type"), "application/json");
    }
  }

  // The approval carries the time to the second, in UTC.
  auto r = d.run({"approve", "plan-1"});
  // The approval reference embeds the current time, so it cannot sit in the table above; it is
  // matched by pattern instead.
  ASSERT_EQ(r.status, 0) << r.err;
  auto approve = d.origin->requests().back();
  EXPECT_EQ(approve.target, "/v1/plans/plan-1/approve");
  // The pattern requires "cli-user-" followed by an ISO-8601 UTC timestamp with seconds and a
  // trailing Z, e.g. cli-user-2030-01-02T03:04:05Z.
  EXPECT_TRUE(std::regex_match(approve.body, std::regex(R"(\{"approval_ref":"cli-user-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << approve.body;

  // export-state saves the document, in the daemon's key order, to a file
  // only its owner reads, and says where.
  {
    // The target file already exists with other content and mode 0644. A 0600 result then shows
    // that export-state sets the mode itself rather than keeping the file's old one.
    const std::string saved = d.tmp / "saved.json";
    std::ofstream(saved) << "an older export";
    ::chmod(saved.c_str(), 0644);
    auto out = d.run({"export-state", saved});
    SCOPED_TRACE(describe({"export-state", saved}, out));
    EXPECT_EQ(out.status, 0);
    // Standard output reports only where the document was written, as {"written": path}. The
    // document itself goes to the file in the daemon's key order.
    EXPECT_EQ(out.out, (ordered_json{{"written", saved}}.dump(2) + "\n"));
    EXPECT_EQ(readFile(saved), ordered_json::parse(reply).dump(2) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No file named with a ".partial" suffix may be left beside the export.
    EXPECT_FALSE(fs::exists(saved + ".partial"));
    auto got = d.origin->requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/v1/state");
  }
  // A file that is not JSON is refused before anything is sent.
  {
    // import-state must parse the file locally; a truncated document exits 1 and the origin
    // records no new request.
    const auto before = d.origin->requests().size();
    const std::string broken = d.tmp / "broken.json";
    std::ofstream(broken) << "{\"sources\": [";
    auto out = d.run({"import-state", broken});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "error: " + broken + ": not a JSON document\n");
    EXPECT_EQ(d.origin->requests().size(), before);
  }

  // cat and export send the token only, and copy the body unchanged.
  d.origin->set_handler([](const RecordedRequest&) {
    // A raw reply with no Content-Type. The 15-byte body is "bytes", a NUL, "with nul" and a
    // newline (5+1+8+1). It is built with an explicit length because the C-string constructor
    // would stop at the NUL.
    ScriptedResponse raw;
    raw.body = std::string("bytes\0with nul\n", 15);
    return raw;
  });
  // cat and export pass the body to standard output byte for byte, NUL included, instead of
  // parsing or re-printing it as JSON.
  for (const auto& [cmd, target] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"cat", "ent-1"}, "/v1/entries/ent-1/content"}, {{"export"}, "/v1/sources/export"}}) {
    auto out = d.run(cmd);
    SCOPED_TRACE(describe(cmd, out));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, std::string("bytes\0with nul\n", 15));
    auto got = d.origin->requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, target);
    EXPECT_EQ(got.header("Authorization"), "Bearer " + kToken);
    // These GETs send no Content-Type header, unlike the JSON commands above.
    EXPECT_EQ(got.header("Content-Type"), std::nullopt);
  }
}

// Each command with missing or bad arguments is refused before any contact. These include a
// share-item action other than on, off, latest or remove, ask without its request, and a command
// name in the wrong case ("HEALTH"). Each must exit 2 with the usage on standard error.
TEST(CorvaneCLI, MissingArgumentsAndUnknownCommandsPrintTheUsage) {
  StandIn d;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"attach"}, {"setting"}, {"copy-link"}, {"share-discovery"}, {"share-item", "share-1"},
           {"share-item", "share-1", "sideways"}, {"edit", "src-1", "description"}, {"connect-peer"}, {"detach"},
           {"ls"}, {"search"}, {"entry"}, {"keep-folder"}, {"keep"}, {"download"}, {"unkeep"}, {"goal"},
           {"cancel"}, {"ask", "src-1"}, {"approve"}, {"submit"}, {"selection"}, {"cat"}, {"export-state"},
           {"import-state"}, {"HEALTH"}}) {
    auto r = d.run(args);
    SCOPED_TRACE(describe(args, r));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  // Checked once after all cases: none of them reached the origin, although the endpoint file was
  // valid.
  EXPECT_TRUE(d.origin->requests().empty());
}

// The scripted origin returns failures and odd bodies. Error text goes to standard error as
// "error: METHOD PATH: body" with exit 1, and standard output stays empty.
TEST(CorvaneCLI, AnswersAndErrorsAsPrinted) {
  StandIn d;
  const std::string notFound = R"({"error":"entry ent-x: not found","code":"not_found"})";

  // An error answer: its trimmed body after the method and path, nothing
  // on standard output; cat and export the same way.
  struct Case {
    std::vector<std::string> args;
    ScriptedResponse reply;
    std::string err;
  };
  // A 200 reply whose body is not JSON is an error for commands that print JSON.
  ScriptedResponse notJSON = answer(200, "<html>");
  // The first case pads the body with spaces and newlines; the message must carry it trimmed. 404,
  // 500 and 503 are all reported the same way.
  for (const Case& c : std::vector<Case>{
           {{"status"}, answer(500, "  \n" + notFound + "\n\n"), "error: GET /v1/status: " + notFound + "\n"},
           {{"detach", "src-1"}, answer(404, notFound), "error: DELETE /v1/sources/src-1: " + notFound + "\n"},
           {{"cat", "ent-x"}, answer(404, notFound + "\n"), "error: GET /v1/entries/ent-x/content: " + notFound + "\n"},
           {{"export"}, answer(500, "boom"), "error: GET /v1/sources/export: boom\n"},
           {{"ask", "src-1", "games"}, answer(503, R"({"error":"semantic agent disabled","code":"ai_disabled"})"),
            R"(error: POST /v1/ask: {"error":"semantic agent disabled","code":"ai_disabled"})" "\n"},
           {{"health"}, notJSON, "error: GET /v1/health: the engine's answer is not JSON\n"},
       }) {
    // The pushed reply answers the one request each of these commands sends.
    d.origin->push(c.reply);
    auto r = d.run(c.args);
    SCOPED_TRACE(describe(c.args, r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // A body cut off on the way fails after the bytes that came.
  ScriptedResponse cut = answer(200, "part");
  // The reply promises 100 bytes but sends 4. cat must write the 4 bytes it got, then fail with
  // unexpected EOF. The message in this case names the full URL, not just the path.
  cut.content_length = 100;
  d.origin->push(cut);
  auto r = d.run({"cat", "ent-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "part");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(error: GET http://127\.0\.0\.1:\d+/v1/entries/ent-1/content: unexpected EOF
)"))) << r.err;

  // A failing step of download stops it there.
  d.origin->push(answer(201, R"({"selection_id":"sel-1"})"));
  // The second step of download (POST /v1/plans) fails. Exactly two requests are expected, so
  // approve and submit are never sent after a failure.
  d.origin->push(answer(409, R"({"error":"conflict: empty selection","code":"conflict"})"));
  auto before = d.origin->requests().size();
  r = d.run({"download", "ent-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, R"(error: POST /v1/plans: {"error":"conflict: empty selection","code":"conflict"})" "\n");
  EXPECT_EQ(d.origin->requests().size() - before, 2u);

  // The card exactly as sent, then the next commands when there is a plan.
  d.origin->push(answer(200, R"({"card":"Two games.\n","plan":{"plan_id":"plan-7"},"selection":{"selection_id":"sel-7"}})"));
  // With a plan in the answer, the card is printed unchanged, followed by a blank line and the
  // Review and Approve commands, which use the answer's selection and plan IDs.
  r = d.run({"ask", "src-1", "keep every game"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The request body has alphabetical keys: request before source_id.
  EXPECT_EQ(r.out,
            "Two games.\n\nReview:  corvane selection sel-7\nApprove: corvane approve plan-7 && corvane submit plan-7\n");
  EXPECT_EQ(d.origin->requests().back().body, R"({"request":"keep every game","source_id":"src-1"})");
  // With a null plan only the card is printed, as is. It ends without a newline, and none is
  // added.
  d.origin->push(answer(200, R"({"card":"Nothing matched.","plan":null,"selection":{"selection_id":"sel-8"}})"));
  r = d.run({"ask", "src-1", "keep nothing"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing matched.");

  // goal --wait polls until a final state and prints the last answer.
  for (const char* state : {"downloading", "queued", "partially_completed"}) {
    // Three queued replies, the last in a final state. --wait must poll until it reaches that
    // state.
    d.origin->push(answer(200, fmt::format(R"({{"goal_id":"goal-1","state":"{}"}})", state)));
  }
  before = d.origin->requests().size();
  // Three polls with two pauses between them took at least 400 ms in all. Only the answer to the
  // last poll is printed.
  auto start = std::chrono::steady_clock::now();
  r = d.run({"goal", "goal-1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(d.origin->requests().size() - before, 3u);
  EXPECT_EQ(r.out, "{\n  \"goal_id\": \"goal-1\",\n  \"state\": \"partially_completed\"\n}\n");
  // An error while waiting ends the wait.
  d.origin->push(answer(200, R"({"goal_id":"goal-1","state":"downloading"})"));
  // The second poll fails with 404. The wait stops at that failure, exits 1, and reports the error
  // as for a single request.
  d.origin->push(answer(404, notFound));
  r = d.run({"goal", "goal-1", "--wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: GET /v1/goals/goal-1: " + notFound + "\n");

  // A paste file that cannot be read is reported before anything is sent.
  before = d.origin->requests().size();
  // An unreadable paste file fails on the local open, before any request is sent.
  r = d.run({"add", d.tmp / "missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + d.tmp / "missing.txt" + ": No such file or directory\n");
  EXPECT_EQ(d.origin->requests().size(), before);
}

// A nested manifest collection on nginx: one manifest per folder.
struct Collection {
  // The folder nginx serves: the files plus one m.json per folder.
  TempDir root;
  std::unique_ptr<NginxOrigin> nginx;
  // Every served file by its path relative to root, so tests can compare what corvane reads with
  // the bytes written.
  std::map<std::string, std::string> files;  // path → bytes

  // serverExtra: more nginx directives, e.g. a rate limit that makes every
  // download take seconds.
  explicit Collection(std::string serverExtra = "", std::map<std::string, std::string> more = {}) {
    // A fixed seed makes demo.rom the same 700 × 1024 = 716800 bytes on every run; the tables show
    // that size as 716.8 KB.
    std::mt19937 gen(7);
    std::string rom(700 * 1024, '\0');
    for (auto& c : rom) c = static_cast<char>(gen());
    files = {{"README.txt", "Welcome to the shelf.\n"},
             {"Docs/guide.txt", "How to read the shelf.\n"},
             {"Docs/notes.txt", "Notes.\n"},
             {"Games/demo.rom", rom}};
    // std::map::merge leaves any key that already exists in files in place. An extra file with the
    // same path as a default one is dropped and never written.
    files.merge(more);
    for (const auto& [path, data] : files) {
      fs::create_directories(fs::path(root / path).parent_path());
      std::ofstream(root / path, std::ios::binary) << data;
    }
    // The manifests are written after every file exists and before nginx starts, so the sizes they
    // record match the bytes served.
    manifest("", "Shelf");
    // serverExtra goes into nginx's server block. If nginx fails to start, the test fails and
    // nginx stays null.
    auto started = NginxOrigin::Start({.root = root.path(), .server_extra = serverExtra});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    nginx = std::move(*started);
  }

  // Writes dir/m.json listing each entry of that folder, recursing into subfolders first. Only the
  // call with a non-empty title adds a title, so only the top manifest has one.
  void manifest(const std::string& rel, const std::string& title) {
    const std::string dir = rel.empty() ? root.path() : root / rel;
    json entries = json::array();
    for (const auto& item : fs::directory_iterator(dir)) {
      auto name = item.path().filename().string();
      // A manifest never lists itself, or an m.json already written into the folder.
      if (name == "m.json") continue;
      if (item.is_directory()) {
        // A folder entry points at its own manifest by a relative link, e.g. "Docs/m.json" from
        // the top.
        entries.push_back({{"name", name}, {"type", "dir"}, {"list", name + "/m.json"}});
        manifest(rel.empty() ? name : rel + "/" + name, "");
      } else {
        // File URLs are relative names. The size comes from the file on disk, so a file added
        // through `more` is listed with its true size.
        entries.push_back({{"name", name}, {"type", "file"}, {"url", name}, {"size", fs::file_size(item.path())}});
      }
    }
    json m{{"version", "1"}, {"entries", entries}};
    if (!title.empty()) m["title"] = title;
    std::ofstream(dir + "/m.json") << m.dump();
  }

  // The link to attach: the top manifest, served by nginx.
  std::string link() const { return nginx->url("/m.json"); }
};

// A real corvaned on its own data folder.
struct Daemon {
  // Owns the data folder. corvaned writes engine.json into it, and corvane is pointed at it with
  // -data.
  TempDir tmp;
  std::string data = tmp / "data";
  std::unique_ptr<ChildProcess> proc;
  // The address the daemon listens on, and the bearer token read from its engine.json once it is
  // listening.
  std::string addr, token;

  explicit Daemon(const std::vector<std::string>& flags = {}) { start(flags); }

  // Starts corvaned on the data folder, with flags after the usual ones.
  void start(const std::vector<std::string>& flags) {
    // The semantic agent is off (-ai=false), so ask always fails in these tests. Extra flags come
    // after these.
    std::vector<std::string> argv = {kBin + "/corvaned", "-data", data, "-ai=false"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc = std::make_unique<ChildProcess>(ChildProcess::Options{argv});
    // An empty address means corvaned never started listening. The token is read only when there
    // is an address, so a failed start leaves the token empty instead of throwing.
    addr = testing::listeningAddress(*proc);
    EXPECT_FALSE(addr.empty()) << proc->err();
    if (!addr.empty()) token = json::parse(readFile(data + "/engine.json"))["token"].get<std::string>();
  }

  // Stops the daemon on scope exit. A daemon already stopped or killed is skipped by stop().
  ~Daemon() { stop(); }

  void stop() {
    // Makes stop() safe to repeat. It matters after a SIGKILL and after an explicit stop()
    // followed by the destructor.
    if (!proc->running()) return;
    // Shuts the daemon down through its HTTP API, then requires a clean exit 0 within 15 seconds.
    testing::httpDo({.method = "POST",
                     .url = "http://" + addr + "/v1/shutdown",
                     .headers = {"Authorization: Bearer " + token},
                     .sendBody = true});
    EXPECT_EQ(proc->wait(15s), 0) << proc->err();
  }

  // Like StandIn::run, but against this daemon's data folder.
  Run run(std::vector<std::string> args, std::string stdinFile = "") const {
    args.insert(args.begin(), {"-data", data});
    return corvane({args, {}, std::move(stdinFile)});
  }

  // Runs a command that must succeed and returns its printed JSON.
  ordered_json json(const std::vector<std::string>& args) const {
    // A failed or noisy command adds a test failure that names the command and its output.
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << describe(args, r);
    EXPECT_EQ(r.err, "") << describe(args, r);
    // Parses without exceptions; output that is not JSON yields a discarded value instead of
    // throwing.
    auto j = ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << describe(args, r);
    // Printed as the daemon's answer indented by two spaces.
    if (!j.is_discarded()) {
      EXPECT_EQ(r.out, j.dump(2) + "\n");
    }
    // Returns null when the output was not JSON, so callers get a value and the failure is already
    // recorded.
    return j.is_discarded() ? ordered_json() : j;
  }

  // Attaches the collection and waits until it is prepared.
  ordered_json attach(const Collection& c, const std::string& description) const {
    // Saves the source through the CLI, then polls `sources` until this source ID shows the state
    // "prepared", for up to 60 seconds.
    auto src = json({"attach", c.link(), description});
    const std::string id = src.value("source_id", "");
    const bool prepared = waitUntil(
        "the source to be prepared",
        [&] {
          for (const auto& s : json({"sources"})) {
            if (s.value("source_id", "") == id && s.value("state", "") == "prepared") return true;
          }
          return false;
        },
        60s);
    // The attach answer is returned either way; a source never prepared is only recorded as a
    // failure.
    if (prepared) return src;
    ADD_FAILURE() << "source never prepared";
    return src;
  }

  // The entry IDs of a folder's children by name.
  std::map<std::string, std::string> children(const std::string& arg) const {
    // Runs `ls` on an entry ID or "source-id/path" and maps each child's name to its entry ID. A
    // duplicate name would keep only the last one.
    std::map<std::string, std::string> out;
    for (const auto& kid : json({"ls", arg})) out[kid.value("name", "")] = kid.value("entry_id", "");
    return out;
  }
};

// A hosted folder from the command line: share-discovery follows the
// announcement of its folders and files to the end, and the item's local
// gateway link comes from the local route. The daemon speaks to the test
// IPFS peer (connected to a second one) and to loopback stand-ins for the
// routing service and gateways, written into its settings before it starts.
TEST(CorvaneCLI, ShareDiscoveryFollowsAHostedFolder) {
  // Two IPFS peers joined by a swarm connect. The daemon uses peer a through its API, so content
  // it announces has a peer b to reach.
  auto a = testing::IPFSPeer::Start();
  ASSERT_TRUE(a) << a.error().message();
  auto b = testing::IPFSPeer::Start();
  ASSERT_TRUE(b) << b.error().message();
  auto addr = (*b)->swarmAddress();
  ASSERT_TRUE(addr) << addr.error().message();
  auto connected = testing::httpDo({.method = "POST", .url = (*a)->api() + "/api/v0/swarm/connect?arg=" + *addr});
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto routing = testing::RoutingStandin::Start();
  ASSERT_TRUE(routing) << routing.error().message();
  auto gateway = testing::GatewayStandin::Start();
  ASSERT_TRUE(gateway) << gateway.error().message();

  // -external-ipfs with -ipfs-api points corvaned at peer a. The same flags are used again on
  // restart so the daemon keeps that node.
  const std::vector<std::string> flags = {"-ipfs-api", (*a)->api(), "-external-ipfs"};
  Daemon d(flags);
  ASSERT_FALSE(d.addr.empty());
  // The settings are written through the CLI. The daemon is then stopped and started with the same
  // flags so that they apply from its start.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"ipfs_gateway_host", "127.0.0.1:1"},
           {"public_gateways", (*gateway)->base()},
           {"delegated_routing_default", (*routing)->base()},
           {"local_gateway", "http://127.0.0.1:8181"},
           {"sharing_allowed", "true"}}) {
    d.json({"setting", k, v});
  }
  d.stop();
  d.start(flags);
  ASSERT_FALSE(d.addr.empty());

  TempDir files;
  const std::filesystem::path album = files / "album";
  std::filesystem::create_directories(album / "disc 2");
  // 40 files: even numbers in album, odd ones in "disc 2", 20 each. With the two folders that
  // makes 42 entities to announce.
  for (int i = 0; i < 40; ++i) {
    std::ofstream((i % 2 ? album / "disc 2" : album) / fmt::format("track {}.txt", i)) << "track " << i;
  }
  // Hosts the local folder. The answer's shared_id and cid are used for the discovery and
  // local-link checks below.
  auto hosted = d.json({"copy-link", album.string(), "--host"});
  const std::string id = hosted.value("shared_id", "");
  ASSERT_FALSE(id.empty()) << hosted.dump();

  ordered_json status;
  // Polls share-discovery until all 42 entities are counted and none is waiting for submission,
  // for up to 60 seconds.
  ASSERT_TRUE(waitUntil("every folder and file announced", [&] {
    status = d.json({"share-discovery", id});
    return status.value("entities", 0) == 42 && status.value("pending_submission", -1) == 0;
  }, 60s)) << status.dump();
  // The whole final progress document, in the daemon's key order, with nothing pending.
  EXPECT_EQ(status, ordered_json::parse(R"({"entities":42,"directories_pending":0,"submitted_to_node":42,)"
                                        R"("pending_submission":0})"));

  // The local link is read straight from the HTTP API with the daemon's token. It must be the
  // local_gateway setting followed by /ipfs/ and the hosted cid.
  auto local = testing::httpDo({.url = "http://" + d.addr + "/v1/share/" + id + "/local",
                                .headers = {"Authorization: Bearer " + d.token}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(json::parse(local.body)["link"], "http://127.0.0.1:8181/ipfs/" + hosted.value("cid", ""));

  // An unknown share ID exits 1, and the message names the discovery path.
  auto missing = d.run({"share-discovery", "share-missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/v1/share/share-missing/discovery"), std::string::npos) << missing.err;
}

// Runs corvane as a person would against a real corvaned and nginx: health, attach, browsing,
// reading, downloading, pasting, exporting, and the daemon's own errors.
TEST(CorvaneCLI, BrowsesReadsAndDownloadsFromARealDaemon) {
  Collection shelf;
  Daemon d;
  ASSERT_FALSE(d.addr.empty());

  // The daemon's keys come out sorted (device_id, ok, product); the device ID can be any non-empty
  // value.
  auto health = d.run({"health"});
  EXPECT_EQ(health.status, 0);
  EXPECT_TRUE(std::regex_match(
      health.out, std::regex("\\{\n  \"device_id\": \"[^\"]+\",\n  \"ok\": true,\n  \"product\": \"Corvane\"\n\\}\n")))
      << health.out;

  auto src = d.attach(shelf, "The shelf");
  const std::string sid = src.value("source_id", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(src.value("description", ""), "The shelf");

  // A second attach of the same link is the daemon's duplicate answer.
  auto again = d.run({"attach", shelf.link()});
  // The daemon refuses the second attach. Its answer body is passed on after the method and path,
  // with exit 1.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with(R"(error: POST /v1/sources: {"code":"duplicate","error":"This source is already saved.")"))
      << again.err;

  // Browsing: the top by the source's root, a folder by its path.
  auto top = d.children(src.value("root_entry_id", ""));
  // Three entries at the top: README.txt and the Docs and Games folders.
  EXPECT_EQ(top.size(), 3u);
  ASSERT_TRUE(top.contains("README.txt"));
  auto docs = d.children(sid + "/Docs");
  ASSERT_EQ(docs.size(), 2u);
  ASSERT_TRUE(docs.contains("guide.txt"));
  auto games = d.children(sid + "/Games");
  ASSERT_TRUE(games.contains("demo.rom"));
  // A path that does not exist in the source fails on the by-path lookup. Its query is
  // form-encoded, so spaces become '+'.
  auto byPath = d.run({"ls", sid + "/No such folder"});
  EXPECT_EQ(byPath.status, 1);
  EXPECT_TRUE(byPath.err.starts_with("error: GET /v1/entries/by-path?source=" + sid + "&path=No+such+folder: "))
      << byPath.err;

  auto hits = d.json({"search", "guide", sid});
  ASSERT_TRUE(hits.contains("hits"));
  bool found = false;
  // Succeeds if any hit is guide.txt; other hits are allowed.
  for (const auto& h : hits["hits"]) found |= h.value("entry_id", "") == docs["guide.txt"];
  EXPECT_TRUE(found) << hits.dump();
  EXPECT_EQ(d.json({"entry", games["demo.rom"]}).value("entry_id", ""), games["demo.rom"]);

  // cat of a file that is not local yet downloads it first, then streams it.
  auto rom = d.run({"cat", games["demo.rom"]});
  // The first cat must fetch the file from nginx (checked in the access log) and print all 716800
  // bytes exactly.
  EXPECT_EQ(rom.status, 0) << rom.err;
  EXPECT_EQ(rom.err, "");
  EXPECT_TRUE(rom.out == shelf.files["Games/demo.rom"]) << "cat gave " << rom.out.size() << " bytes";
  EXPECT_NE(shelf.nginx->access_log().find("GET /Games/demo.rom "), std::string::npos);
  // An unknown entry writes nothing to standard output.
  auto unknown = d.run({"cat", "ent-000000000000000000000000"});
  // An ID that names no entry fails with the daemon's not_found body and prints no bytes.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(std::regex_match(unknown.err, std::regex(R"(error: GET /v1/entries/ent-0{24}/content: \{"error":"[^\n]*","code":"not_found"\}
)"))) << unknown.err;

  // Download Now of two files, then waiting for the goal.
  auto goal = d.json({"download", docs["guide.txt"], top["README.txt"]});
  // The download answer must carry a goal ID; --wait then prints the goal in its final state,
  // which must be "completed".
  const std::string gid = goal.value("goal_id", "");
  ASSERT_FALSE(gid.empty()) << goal.dump();
  auto done = d.json({"goal", gid, "--wait"});
  EXPECT_EQ(done.value("state", ""), "completed") << done.dump();
  auto readme = d.run({"cat", top["README.txt"]});
  EXPECT_EQ(readme.out, shelf.files["README.txt"]);

  // The pasted link of a saved source is reported, not saved again.
  const std::string paste = d.tmp / "paste.txt";
  // Tab-separated paste lines: the link already saved, and the Docs folder's own manifest, which
  // is new.
  std::ofstream(paste) << shelf.link() << "\tThe shelf\n" << shelf.nginx->url("/Docs/m.json") << "\tDocuments\n";
  // parse only counts: one line already saved, one new. add then saves the new one from standard
  // input, which brings the sources to two.
  auto parsed = d.json({"parse", paste});
  EXPECT_EQ(parsed.value("already_saved", -1), 1) << parsed.dump();
  EXPECT_EQ(parsed.value("new", -1), 1) << parsed.dump();
  auto added = d.run({"add"}, paste);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(d.json({"sources"}).size(), 2u);

  // The CSV export must contain both saved links.
  auto csv = d.run({"export"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find(shelf.link()), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(shelf.nginx->url("/Docs/m.json")), std::string::npos) << csv.out;

  // The agent is off in this daemon: its error, as the daemon says it.
  auto ask = d.run({"ask", sid, "every guide"});
  // ask fails because the agent is off; the daemon's message is passed on after "POST /v1/ask: ".
  EXPECT_EQ(ask.status, 1);
  EXPECT_EQ(ask.out, "");
  EXPECT_TRUE(ask.err.starts_with("error: POST /v1/ask: ")) << ask.err;

  // With a daemon running, an unknown command is a usage error.
  auto unknownCmd = d.run({"frobnicate"});
  // An unknown command fails with usage and exit 2 even though the endpoint is valid and the
  // daemon answers.
  EXPECT_EQ(unknownCmd.status, 2);
  EXPECT_EQ(unknownCmd.err, kUsage);

  // Detaching answers with the detached source's ID.
  EXPECT_EQ(d.json({"detach", sid}).value("source_id", ""), sid);
}

// The ledger gives byte counts as JSON strings. A missing key reads as "-1", and so as -1.
std::int64_t bytesOf(const ordered_json& j, const char* key) { return std::stoll(j.value(key, std::string("-1"))); }

// The set of original_path values of a JSON array of items; order and repeats are dropped.
std::set<std::string> pathsIn(const ordered_json& items) {
  std::set<std::string> out;
  for (const auto& i : items) out.insert(i.value("original_path", ""));
  return out;
}

// What a new user does with the README and the usage text only: attach,
// browse, search, keep a folder, watch the goal, read the ledger, free
// space, detach, and copy the retained files out.
TEST(CorvaneCLI, NewUserKeepsAFolderFreesSpaceDetachesAndCopiesOut) {
  // A fresh collection and daemon for this test, so the byte counts below contain only what it
  // stores.
  Collection shelf;
  Daemon d;
  ASSERT_FALSE(d.addr.empty());
  auto src = d.attach(shelf, "The shelf");
  const std::string sid = src.value("source_id", "");
  auto top = d.children(src.value("root_entry_id", ""));
  auto docs = d.children(sid + "/Docs");
  auto games = d.children(sid + "/Games");
  ASSERT_TRUE(top.contains("Docs") && docs.contains("guide.txt") && games.contains("demo.rom"));
  EXPECT_FALSE(d.json({"search", "notes", sid})["hits"].empty());

  // Keep the folder; the goal downloads both files and protects them.
  auto goal = d.json({"keep-folder", top["Docs"]});
  // keep-folder on Docs must start a goal, and waiting must end "completed".
  const std::string gid = goal.value("goal_id", "");
  ASSERT_FALSE(gid.empty()) << goal.dump();
  EXPECT_EQ(d.json({"goal", gid, "--wait"}).value("state", ""), "completed");
  // A file read but not kept is stored too, unprotected.
  EXPECT_EQ(d.run({"cat", games["demo.rom"]}).out, shelf.files["Games/demo.rom"]);

  // Docs holds "How to read the shelf.\n" (23 bytes) and "Notes.\n" (7 bytes), so 30 bytes are
  // kept. With the 716800-byte rom read by cat, 716830 bytes are stored.
  const std::int64_t keptSize = shelf.files["Docs/guide.txt"].size() + shelf.files["Docs/notes.txt"].size();
  const std::int64_t romSize = shelf.files["Games/demo.rom"].size();
  // kept_bytes counts only the kept Docs files; objects_bytes also counts the rom.
  auto ledger = d.json({"storage"});
  EXPECT_EQ(bytesOf(ledger, "kept_bytes"), keptSize) << ledger.dump();
  EXPECT_EQ(bytesOf(ledger, "objects_bytes"), keptSize + romSize) << ledger.dump();
  // The eviction plan shows the rom as eligible and both Docs files as protected by their keep
  // rule.
  auto plan = d.json({"eviction"});
  EXPECT_EQ(pathsIn(plan["eligible"]), std::set<std::string>{"Games/demo.rom"}) << plan.dump();
  EXPECT_EQ(pathsIn(plan["protected"]), (std::set<std::string>{"Docs/guide.txt", "Docs/notes.txt"})) << plan.dump();
  EXPECT_FALSE(d.json({"activity"}).empty());

  // Freeing space takes the unprotected file only.
  auto freed = d.json({"free-up-space"});
  // free-up-space answers with what it removed. Afterwards only the 30 kept bytes remain, and they
  // are still counted as kept.
  EXPECT_EQ(pathsIn(freed["eligible"]), std::set<std::string>{"Games/demo.rom"}) << freed.dump();
  ledger = d.json({"storage"});
  EXPECT_EQ(bytesOf(ledger, "objects_bytes"), keptSize) << ledger.dump();
  EXPECT_EQ(bytesOf(ledger, "kept_bytes"), keptSize) << ledger.dump();

  // Detached, the source's kept files stay and can be copied out.
  d.json({"detach", sid});
  // After detach the two kept files remain as retained. Each is marked kept and source_removed,
  // and can still be read by entry ID.
  auto retained = d.json({"retained"});
  ASSERT_EQ(retained.size(), 2u) << retained.dump();
  TempDir saved;
  // Writes each file by cat into a fresh folder at its original path and compares it with what
  // nginx served.
  for (const auto& f : retained) {
    EXPECT_TRUE(f.value("kept", false)) << f.dump();
    EXPECT_TRUE(f.value("source_removed", false)) << f.dump();
    const std::string path = f.value("original_path", "");
    auto copy = d.run({"cat", f.value("entry_id", "")});
    ASSERT_EQ(copy.status, 0) << describe({"cat", f.value("entry_id", "")}, copy);
    fs::create_directories(fs::path(saved / path).parent_path());
    std::ofstream(saved / path, std::ios::binary) << copy.out;
    EXPECT_EQ(readFile(saved / path), shelf.files[path]) << path;
  }

  // Releasing a rule leaves the file to the next freeing.
  auto guide = d.json({"entry", docs["guide.txt"]});
  // guide.txt has exactly one retention reason, the keep rule from keep-folder; its rule ID is
  // used to release it.
  ASSERT_EQ(guide["retention_reasons"].size(), 1u) << guide.dump();
  // Releasing the only rule leaves an empty array of reasons. The next free-up-space then takes
  // guide.txt, and only notes.txt stays retained.
  auto released = d.json({"unkeep", guide["retention_reasons"][0].value("rule_id", "")});
  EXPECT_EQ(released["remaining_retention_reasons"], ordered_json::array()) << released.dump();
  EXPECT_EQ(pathsIn(d.json({"free-up-space"})["eligible"]), std::set<std::string>{"Docs/guide.txt"});
  EXPECT_EQ(pathsIn(d.json({"retained"})), std::set<std::string>{"Docs/notes.txt"});
}

// The program at a terminal, through a pseudo-terminal: stdout, stderr or
// both on it; the other stream in a file, as for a pipe.
struct AtTerminal {
  // Whether standard output is on the pseudo-terminal. When false it is captured as if piped, and
  // read back as TerminalRun::out.
  bool out = true;
  // The same for standard error.
  bool err = true;
  // The terminal width the program sees. Tables narrow their name column to fit it.
  unsigned short columns = 160;
  std::vector<std::pair<std::string, std::string>> env{};
};

struct TerminalRun {
  int status = -1;
  // screen is everything written to the pseudo-terminal.
  std::string screen, out, err;  // out and err: the streams not on the terminal
};

// Runs corvane with one or both streams on a pseudo-terminal. It reads back the screen and
// whichever streams were captured as pipes.
TerminalRun atTerminal(const std::vector<std::string>& args, AtTerminal t = {}) {
  std::vector<std::string> argv{kCli};
  argv.insert(argv.end(), args.begin(), args.end());
  TerminalChild p({argv, t.out, t.err, t.env, t.columns});
  TerminalRun r;
  r.status = p.wait().value_or(-1);
  r.screen = p.screen();
  // A stream that was on the terminal is part of screen, so it is not read separately.
  if (!t.out) r.out = p.out();
  if (!t.err) r.err = p.err();
  return r;
}

// The SCOPED_TRACE text for a terminal run, with the screen beside the piped streams.
std::string describe(const std::vector<std::string>& args, const TerminalRun& r) {
  std::string line = "corvane";
  for (const auto& a : args) line += " " + a;
  return fmt::format("{}\n  exit {}\n  screen: {}\n  stdout: {}\n  stderr: {}", line, r.status, r.screen, r.out, r.err);
}

// Substring test for screens checked only in part.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers of a daemon with one source, for the tables.
ScriptedResponse listingAnswer(const RecordedRequest& req) {
  // Residency of a stored, kept file: 716800 bytes local, with one manual keep rule (shown as
  // "stored, kept").
  const std::string kept = R"("residency":{"complete":true,"bytes_local":"716800","integrity":"whole_file_verified"},"retention_reasons":[{"rule_id":"keep-1","origin":"manual"}])";
  // Residency of a file with nothing local and no rules; the table leaves its state blank.
  const std::string none = R"("residency":{"complete":false,"bytes_local":"0","integrity":"none"},"retention_reasons":null)";
  // Folder entries. "complete" coverage shows no state; "pending" shows "not listed yet".
  const std::string dir = R"({"entry_id":"ent-d","source_id":"src-1","parent_id":"ent-r","name":"Docs","projected_name":"Docs","original_path":"Docs","kind":"dir","logical_size_bytes":null,"entry_version":"dir",)" + none + R"(,"dir_coverage":"complete"})";
  const std::string pending = R"({"entry_id":"ent-p","source_id":"src-1","parent_id":"ent-r","name":"Later","projected_name":"Later","original_path":"Later","kind":"dir","logical_size_bytes":null,"entry_version":"dir",)" + none + R"(,"dir_coverage":"pending"})";
  const std::string rom = R"({"entry_id":"ent-r1","source_id":"src-1","parent_id":"ent-r","name":"demo.rom","projected_name":"demo.rom","original_path":"Games/demo.rom","kind":"file","logical_size_bytes":"716800","entry_version":"v1",)" + kept + "}";
  const std::string iso = R"({"entry_id":"ent-i1","source_id":"src-1","parent_id":"ent-r","name":"A very long name of a disc image, Europe (Rev 1).iso","projected_name":"A very long name of a disc image, Europe (Rev 1).iso","original_path":"Games/A very long name of a disc image, Europe (Rev 1).iso","kind":"file","logical_size_bytes":"4700000000","entry_version":"v2",)" + none + "}";
  // Canned answers keyed by exact request target. Sizes are decimal: 716800 bytes prints as 716.8
  // KB, 4700000000 as 4.7 GB, and 1048576 as 1.0 MB.
  std::map<std::string, std::string> bodies{
      {"/v1/entries/ent-1/children", "[" + dir + "," + pending + "," + rom + "," + iso + "]"},
      {"/v1/entries/ent-empty/children", "[]"},
      {"/v1/search?q=rom&source=", R"({"hits":[)" + rom + "," + iso + R"(],"coverage":{"dirs_complete":1,"dirs_pending":1,"dirs_error":0,"entries_known":5,"files_known":2,"state":"partially_prepared"},"limit":2,"truncated":true})"},
      {"/v1/sources", R"([{"source_id":"src-1","kind":"http-manifest","input":"http://127.0.0.1:1/m.json","label":"The shelf","description":"The shelf","identity":"x","state":"prepared","root_entry_id":"ent-r","coverage":{"dirs_complete":3,"dirs_pending":0,"dirs_error":1,"entries_known":9,"files_known":5,"state":"source_errors"},"capabilities":{}}])"},
      {"/v1/storage", R"({"ranges_bytes":"1048576","objects_bytes":"716823","staging_bytes":"0","kept_bytes":"716800","free_bytes":"-1"})"},
      {"/v1/retained", R"([{"entry_id":"ent-r1","source_id":"src-1","source_description":"The shelf","original_path":"Games/demo.rom","bytes_local":"716800","kept":true,"local_path":"/x","source_removed":true}])"},
      {"/v1/goals/goal-1", R"({"goal_id":"goal-1","plan_id":"plan-1","intent":"keep_local","state":"partially_completed","members":[{"entry_id":"ent-r1","entry_version":"v1","original_path":"Games/demo.rom","state":"completed_locally","bytes_received":"716800"},{"entry_id":"ent-i1","entry_version":"v2","original_path":"Games/disc.iso","state":"integrity_failure","bytes_received":"0","error":"digest mismatch"}],"summary":{"total":2,"completed_locally":1,"already_local":0,"in_progress":0,"waiting_for_source":0,"failed":1,"canceled":0}})"},
      {"/v1/approvals", R"([{"approval_id":"appr-1","plan_id":"plan-1","client":"mcp","reason":"keep the demo","state":"pending","created_at":"2026-12-15T23:00:00Z","plan":{"plan_id":"plan-1","selection_id":"sel-1","selection_revision":1,"device_id":"d","intent":"keep_local","members":[],"estimate":{"selected_files":2,"already_local":1,"needs_download":1,"additional_download_bytes":"4700000000","peak_additional_disk_bytes":"4700000000","quality":"exact","unknown_components":[],"free_bytes_observed":"1000000000","free_space_floor":"0","storage_budget_conflict":true},"changes":{"new_keep_obligations":2,"already_complete_but_not_kept":1,"already_kept":0},"requires_approval":true,"status":"awaiting_authorization","expires_at":"2026-12-16T23:00:00Z"}}])"},
  };
  auto it = bodies.find(req.target);
  // Any other target gets a not_found answer, so an unexpected request fails the command and shows
  // up as a non-zero status.
  return it == bodies.end() ? answer(404, R"({"error":"not found","code":"not_found"})") : answer(200, it->second);
}

// The same answers are printed as tables when standard output is a terminal. -json at a terminal,
// or standard output on a pipe, prints the JSON instead.
TEST(CorvaneCLI, AtATerminalListingsAreTablesAndElsewhereTheJSON) {
  StandIn d;
  d.origin->set_handler(listingAnswer);
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string table;
    unsigned short columns = 100;
  };
  // The expected screens encode each rule. A free_bytes of -1 prints "unknown", truncated search
  // results add a narrowing hint, a storage_budget_conflict adds a free-space line, and
  // source_removed adds "(detached)".
  for (const Case& c : std::vector<Case>{
           {{"ls", "ent-1"}, "/v1/entries/ent-1/children",
            "NAME                                                      SIZE  STATE           ID\n"
            "Docs/                                                                           ent-d\n"
            "Later/                                                          not listed yet  ent-p\n"
            "demo.rom                                              716.8 KB  stored, kept    ent-r1\n"
            "A very long name of a disc image, Europe (Rev 1).iso    4.7 GB                  ent-i1\n"
            "2 folders, 2 files\n"},
           // Fifty columns: the name gives up its width.
           {{"ls", "ent-1"}, "/v1/entries/ent-1/children",
            "NAME                  SIZE  STATE           ID\n"
            "Docs/                                       ent-d\n"
            "Later/                      not listed yet  ent-p\n"
            "demo.rom          716.8 KB  stored, kept    ent-r1\n"
            "A very long nam…    4.7 GB                  ent-i1\n"
            "2 folders, 2 files\n",
            50},
           {{"ls", "ent-empty"}, "/v1/entries/ent-empty/children", "(empty folder)\n"},
           {{"search", "rom"}, "/v1/search?q=rom&source=",
            "PATH                                                            SIZE  STATE         ID\n"
            "Games/demo.rom                                              716.8 KB  stored, kept  ent-r1\n"
            "Games/A very long name of a disc image, Europe (Rev 1).iso    4.7 GB                ent-i1\n"
            "The first 2 matches; more match: narrow the search.\n"
            "The catalogue is still being listed: more may match later.\n"},
           {{"sources"}, "/v1/sources",
            "SOURCE  KIND           STATE              FILES  LABEL      LINK\n"
            "src-1   http-manifest  prepared (errors)      5  The shelf  http://127.0.0.1:1/m.json\n"},
           {{"storage"}, "/v1/storage",
            "Stored files          716.8 KB\n"
            "  of which kept       716.8 KB\n"
            "Downloads under way   0 bytes\n"
            "Read cache            1.0 MB\n"
            "Free on disk          unknown\n"},
           {{"retained"}, "/v1/retained",
            "PATH                SIZE  KEPT  SOURCE                ID\n"
            "Games/demo.rom  716.8 KB  kept  The shelf (detached)  ent-r1\n"},
           {{"goal", "goal-1"}, "/v1/goals/goal-1",
            "Goal goal-1 (keep_local): partially_completed\n"
            "1 of 2 files done, 1 failed\n"
            "\n"
            "PATH            STATE              RECEIVED  ID\n"
            "Games/demo.rom  completed_locally  716.8 KB  ent-r1\n"
            "Games/disc.iso  integrity_failure   0 bytes  ent-i1\n"
            "\n"
            "Games/disc.iso: digest mismatch\n"},
           {{"approvals"}, "/v1/approvals",
            "appr-1  from mcp, 2026-12-15T23:00:00Z\n"
            "  Reason: keep the demo\n"
            "  Plan plan-1 (keep_local, awaiting_authorization): 2 files, 1 already stored, 4.7 GB to download\n"
            "  Not enough free space: 1.0 GB free.\n"
            "  Keeps 2 new, 1 already stored, 0 already kept.\n"
            "  Approve: corvane approve plan-1 && corvane submit plan-1\n"},
       }) {
    // The words of the run: -data for the StandIn folder, then the case's command.
    std::vector<std::string> args{"-data", d.data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The expected JSON comes from calling listingAnswer directly with the case's target, then
    // pretty-printing it in the daemon's key order with two-space indents.
    const std::string json = ordered_json::parse(listingAnswer({"GET", c.target, {}, ""}).body).dump(2) + "\n";

    // Both streams on a terminal of the case's width; 100 columns unless a case says 50.
    auto table = atTerminal(args, {.columns = c.columns});
    SCOPED_TRACE(describe(args, table));
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.screen, c.table);

    // -json at a terminal, before the command or after it.
    for (auto asJSON : {std::vector<std::string>{"-json"}, std::vector<std::string>{}}) {
      // The non-empty selector puts -json at index 2, after "-data DIR" and before the command.
      // The empty one appends it last. For example, -data D ls ent-1 becomes -data D -json ls
      // ent-1 or -data D ls ent-1 -json.
      auto words = args;
      if (asJSON.empty()) {
        words.push_back("-json");
      } else {
        words.insert(words.begin() + 2, "-json");
      }
      auto r = atTerminal(words);
      SCOPED_TRACE(describe(words, r));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.screen, json);
    }
    // Standard output piped, standard error at the terminal: the JSON,
    // byte for byte, and nothing said on the terminal.
    auto piped = atTerminal(args, {.out = false});
    // With standard output on a pipe, stdout must equal the JSON exactly and standard error must
    // write nothing to the terminal.
    SCOPED_TRACE(describe(args, piped));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, json);
    EXPECT_EQ(piped.screen, "");
  }
}

// An answer that takes seconds (the agent working on a request): the
// terminal says what is being waited for, and the card alone goes to
// standard output.
TEST(CorvaneCLI, ASlowAnswerSaysWhatItWaitsFor) {
  // An ask whose answer arrives after 2.5 seconds of silence. Standard error is on a terminal;
  // standard output is piped.
  StandIn d;
  const std::string card = R"({"card":"Two games.\n","plan":null,"selection":{"selection_id":"sel-7"}})";
  ScriptedResponse slow = answer(200, card);
  // One piece of the whole body, preceded by the pause, so nothing arrives for 2.5 seconds.
  slow.piece = slow.body.size();
  slow.pause = 2500ms;
  d.origin->push(slow);
  auto r = atTerminal({"-data", d.data, "ask", "src-1", "keep every game"}, {.out = false});
  SCOPED_TRACE(describe({"ask"}, r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Two games.\n");
  EXPECT_TRUE(std::regex_search(r.screen, std::regex("\r[|/\\\\-] working on the request… [0-9]s\x1b\\[K")))
      << r.screen;
  // The last bytes return to the line start and erase it, so the spinner leaves no text behind.
  EXPECT_TRUE(r.screen.ends_with("\r\x1b[K")) << "the line is left on the screen";

  // A quick answer says nothing.
  d.origin->push(answer(200, card));
  // The same request answered at once: the card on standard output, nothing on the terminal.
  r = atTerminal({"-data", d.data, "ask", "src-1", "keep every game"}, {.out = false});
  EXPECT_EQ(r.out, "Two games.\n");
  EXPECT_EQ(r.screen, "");
}

// A goal whose every file changed after its plan is never worked on and
// stays queued: waiting for it ends with a word instead of lasting for ever.
TEST(CorvaneCLI, GoalWaitEndsWhenNoFileIsLeftToWorkOn) {
  // A queued goal whose only member failed with source_version_changed, and whose summary has
  // nothing in progress or waiting for its source.
  StandIn d;
  const std::string stuck =
      R"({"goal_id":"goal-2","plan_id":"plan-2","intent":"download_now","state":"queued","members":[{"entry_id":"ent-1","entry_version":"v1","original_path":"a.bin","state":"source_version_changed","bytes_received":"0","error":"entry version changed after plan"}],"summary":{"total":1,"completed_locally":0,"already_local":0,"in_progress":0,"waiting_for_source":0,"failed":1,"canceled":0}})";
  // The same answer every time. A wait that kept polling while the goal stays queued would never
  // end; the wait must instead stop after the answer.
  d.origin->set_handler([&](const RecordedRequest&) { return answer(200, stuck); });
  auto r = d.run({"goal", "goal-2", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ordered_json::parse(stuck).dump(2) + "\n");
  // The JSON goes to standard output and the explanation to standard error, with exit 0.
  EXPECT_EQ(r.err, "Goal goal-2 has no file left to work on; it stays queued.\n");
}

// A stand-in whose content answers come slowly, with the stall limit set
// low: the limit is on silence, not on the whole answer.
TEST(CorvaneCLI, CatHasNoTotalTimeoutButGivesUpOnSilence) {
  // A stall limit on silence, not on total time. cat may take longer than CORVANE_STALL_SECONDS as
  // long as bytes keep coming or the download's progress keeps changing.
  TempDir tmp;
  // The concurrent origin is used because corvane's progress polls must be answered while the
  // content request is still waiting for its first piece.
  auto started = ScriptedOrigin::StartConcurrent();
  ASSERT_TRUE(started) << started.error().message();
  auto origin = std::move(*started);
  const std::string data = tmp / "data";
  fs::create_directories(data);
  auto url = origin->url("");
  std::ofstream(data + "/engine.json") << json{{"port", std::stoi(url.substr(url.rfind(':') + 1))}, {"token", kToken}}.dump();

  std::mutex mu;  // guards content and moving
  ScriptedResponse content;
  bool moving = false;
  // Counts progress polls across handler threads; reset before each case.
  std::atomic<int> polled{0};
  // Progress requests report a count that rises on every poll when `moving` is set, and stays at 7
  // otherwise. Every other request gets the case's content reply.
  origin->set_handler([&](const RecordedRequest& req) {
    std::lock_guard g(mu);
    if (req.target.ends_with("/progress")) {
      // The download before the first byte: moving on at every look, or not.
      int n = ++polled;
      return answer(200, fmt::format(R"({{"bytes_done":"{}","bytes_total":"100"}})", moving ? n : 7));
    }
    // Returned by copy under the lock, so a case that changes content cannot race a reply being
    // built.
    return content;
  });
  // A case: the stall limit in seconds (as text for the environment), the body with its piece size
  // and the pause before each piece, whether progress moves, and the expected result.
  struct Case {
    std::string name;
    std::string stall;
    std::string body;
    std::size_t piece;
    std::chrono::milliseconds pause;
    bool moving;
    int status;
    std::string out, err;
  };
  // 12 one-byte pieces 250 ms apart take 3 s, longer than the limit of 2, but silence never lasts
  // 2 s. Five silent seconds with moving progress pass under a limit of 3. Thirty silent seconds
  // with progress stuck at 7 fail after 1 s with empty output.
  for (const Case& c : std::vector<Case>{
           // Twelve pieces a quarter second apart: three seconds in all.
           {"bytes keep flowing", "2", "0123456789ab", 1, 250ms, false, 0, "0123456789ab", ""},
           // Five seconds before the first byte while the download moves.
           {"the download moves", "3", "done", 4, 5000ms, true, 0, "done", ""},
           {"nothing moves", "1", "late", 4, 30000ms, false, 1, "",
            "error: GET /v1/entries/ent-1/content: nothing came from the engine for 1 s; gave up\n"},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      content = ScriptedResponse{};
      content.body = c.body;
      content.piece = c.piece;
      content.pause = c.pause;
      moving = c.moving;
    }
    // Cleared between cases so the check of at least two polls counts this run's polls only.
    polled = 0;
    // Only the stall variable is added to the child's environment.
    auto r = corvane({{"-data", data, "cat", "ent-1"}, {{"CORVANE_STALL_SECONDS", c.stall}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // A moving download was polled at least twice, which is how cat saw the progress change.
    if (c.moving) {
      EXPECT_GE(polled.load(), 2);
    }
  }
}

// Games/other.rom: a second file as large as the demo.
std::string otherRom() {
  // A different seed from the demo gives different bytes of the same 716800-byte size, so the two
  // roms are told apart by content.
  std::mt19937 gen(11);
  std::string rom(700 * 1024, '\0');
  for (auto& c : rom) c = static_cast<char>(gen());
  return rom;
}

// Posts JSON straight to the daemon's HTTP API with its token, bypassing the CLI. Any status of
// 300 or above is a test failure; the body is returned either way.
std::string post(const Daemon& d, const std::string& path, const json& body) {
  auto a = testing::httpDo({.method = "POST",
                            .url = "http://" + d.addr + path,
                            .headers = {"Authorization: Bearer " + d.token, "Content-Type: application/json"},
                            .body = body.dump()});
  EXPECT_LT(a.status, 300) << path << ": " << a.body;
  return a.body;
}

TEST(CorvaneCLI, APersonAtATerminalSeesTablesAndProgress) {
  // Every download takes seconds: 700 KB at 200 KB/s.
  Collection shelf("limit_rate 200k;", {{"Games/other.rom", otherRom()}});
  // nginx's limit_rate 200k caps each response at 200 × 1024 bytes per second, so each 716800-byte
  // rom takes about 3.5 seconds: long enough for progress lines to appear.
  Daemon d;
  ASSERT_FALSE(d.addr.empty());
  auto src = d.attach(shelf, "The shelf");
  const std::string sid = src.value("source_id", "");
  auto games = d.children(sid + "/Games");
  ASSERT_TRUE(games.contains("demo.rom") && games.contains("other.rom"));
  // Prepends this daemon's "-data DIR" to a command's words.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-data", d.data});
    return args;
  };

  // A folder: names, sizes in human units and IDs; piped it stays the JSON.
  auto ls = atTerminal(with({"ls", sid + "/Games"}));
  // A folder listing at the terminal: a NAME header, each file's size in decimal units with its
  // entry ID, and a count line.
  SCOPED_TRACE(describe({"ls"}, ls));
  EXPECT_EQ(ls.status, 0);
  EXPECT_TRUE(ls.screen.starts_with("NAME ")) << ls.screen;
  EXPECT_TRUE(std::regex_search(ls.screen, std::regex("demo\\.rom +716\\.8 KB +" + games["demo.rom"] + "\n")))
      << ls.screen;
  EXPECT_TRUE(contains(ls.screen, "0 folders, 2 files\n")) << ls.screen;
  // -json at the terminal prints the same bytes as the piped output of the same ls.
  EXPECT_EQ(atTerminal(with({"-json", "ls", sid + "/Games"})).screen, d.run({"ls", sid + "/Games"}).out);

  // cat of a file that is not stored yet: its download, then the bytes.
  auto cat = atTerminal(with({"cat", games["demo.rom"]}), {.out = false});
  // cat of a file not yet stored: the bytes on standard output, and a progress line on the
  // terminal counting up to 716.8 KB.
  SCOPED_TRACE(describe({"cat"}, cat));
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(cat.out == shelf.files["Games/demo.rom"]) << "cat gave " << cat.out.size() << " bytes";
  EXPECT_TRUE(std::regex_search(cat.screen, std::regex(R"(\rDownloading demo\.rom: [0-9.]+ (bytes|KB) of 716\.8 KB)")))
      << cat.screen;
  // The progress line is erased at the end, so nothing of it remains before the shell prompt.
  EXPECT_TRUE(cat.screen.ends_with("\r\x1b[K")) << "the progress line is left on the screen";

  // Download Now: the goal on standard output at once, its progress on the
  // terminal until it ends.
  auto dl = atTerminal(with({"download", games["other.rom"]}), {.out = false});
  // The goal JSON goes to standard output at once. The terminal says how to stop watching, shows
  // file and byte progress, and ends with the goal's final state.
  SCOPED_TRACE(describe({"download"}, dl));
  EXPECT_EQ(dl.status, 0);
  // Standard output must be JSON pretty-printed with two spaces, one document.
  auto goal = ordered_json::parse(dl.out, nullptr, false);
  ASSERT_FALSE(goal.is_discarded()) << dl.out;
  EXPECT_EQ(dl.out, goal.dump(2) + "\n");
  const std::string gid = goal.value("goal_id", "");
  EXPECT_TRUE(contains(dl.screen, "Downloading as goal " + gid + "; Ctrl-C stops watching, the download goes on.\n"))
      << dl.screen;
  // Progress is reported per goal: files done of total, and bytes of the rom's 716.8 KB.
  EXPECT_TRUE(std::regex_search(dl.screen, std::regex(gid + R"(: 0 of 1 files, [0-9.]+ (bytes|KB) of 716\.8 KB)")))
      << dl.screen;
  // The final line reports the goal as completed once the download ends.
  EXPECT_TRUE(contains(dl.screen, "Goal " + gid + ": completed\n")) << dl.screen;

  // The goal, the sources, the ledger, the stored files and a search as
  // tables.
  for (const auto& [args, parts] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"goal", gid},
            {"Goal " + gid + " (download_now): completed\n1 of 1 file done\n",
             "Games/other.rom  completed_locally  716.8 KB  " + games["other.rom"] + "\n"}},
           {{"sources"}, {sid + "  http-manifest  prepared      5  The shelf  " + shelf.link() + "\n"}},
           {{"storage"}, {"Stored files          1.4 MB\n", "  of which kept       0 bytes\n"}},
           {{"retained"}, {"Games/demo.rom   716.8 KB", "Games/other.rom  716.8 KB"}},
           {{"search", "rom", sid}, {"Games/demo.rom ", "Games/other.rom ", "stored  ", "2 matches\n"}},
       }) {
    // Each table is checked by parts only. Together the two roms make 1.4 MB stored, and none of
    // it is kept, because cat and download do not add keep rules.
    auto r = atTerminal(with(args));
    SCOPED_TRACE(describe(args, r));
    EXPECT_EQ(r.status, 0);
    for (const auto& part : parts) EXPECT_TRUE(contains(r.screen, part)) << part;
  }

  // An approval an assistant asked for, with the plan it is for.
  EXPECT_EQ(atTerminal(with({"approvals"})).screen, "No approval requests are waiting.\n");
  // Sets up an approval request as another client would, through the HTTP API: a selection of
  // guide.txt, a keep_local plan for it, then the request naming the plan, a reason and client
  // "mcp".
  auto sel = json::parse(post(d, "/v1/selections",
                         {{"members", {{{"entry_id", d.children(sid + "/Docs")["guide.txt"]}, {"status", "selected"}}}},
                          {"origin", "manual"}}));
  auto plan = json::parse(post(d, "/v1/plans", {{"selection_id", sel["selection_id"]}, {"intent", "keep_local"}}));
  const std::string pid = plan.value("plan_id", "");
  post(d, "/v1/approvals", {{"plan_id", pid}, {"reason", "keep the guide"}, {"client", "mcp"}});
  // The JSON listing has exactly that one request, for the plan just made.
  auto listed = d.json({"approvals"});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("plan_id", ""), pid);
  auto approvals = atTerminal(with({"approvals"}));
  SCOPED_TRACE(describe({"approvals"}, approvals));
  // At the terminal, the request lists its client, its reason, the plan's intent, status and size
  // (guide.txt's 23 bytes), and the commands to approve and submit it.
  for (const std::string& part : std::vector<std::string>{"  from mcp, ", "  Reason: keep the guide\n",
                                  "  Plan " + pid + " (keep_local, awaiting_authorization): 1 file, 23 bytes to download\n",
                                  "  Approve: corvane approve " + pid + " && corvane submit " + pid + "\n"}) {
    EXPECT_TRUE(contains(approvals.screen, part)) << part;
  }
}

TEST(CorvaneCLI, GoalWaitSaysWhatItWaitsForAndStopsWhenTheEngineIsKilled) {
  Collection shelf;
  Daemon d;
  ASSERT_FALSE(d.addr.empty());
  auto src = d.attach(shelf, "The shelf");
  auto games = d.children(src.value("source_id", "") + "/Games");
  ASSERT_TRUE(games.contains("demo.rom"));
  // The origin goes away: the file waits for its source.
  shelf.nginx.reset();
  // With nginx gone, the goal's file cannot be fetched and waits for its source.
  auto goal = d.json({"download", games["demo.rom"]});
  const std::string gid = goal.value("goal_id", "");
  ASSERT_FALSE(gid.empty()) << goal.dump();

  // Standard output is piped and standard error is on the terminal, where --wait reports what it
  // is waiting for.
  TerminalChild wait({{kCli, "-data", d.data, "goal", gid, "--wait"}, false, true});
  // Blocks until the wait message appears on the screen, or fails with the screen so far.
  ASSERT_TRUE(wait.waitFor("Waiting for the source of Games/demo.rom (source unavailable: ")) << wait.screen();
  EXPECT_TRUE(wait.waitFor("the engine tries again every few seconds. Ctrl-C stops waiting; the goal goes on.\n"))
      << wait.screen();
  // The daemon is killed without the shutdown request, so its engine.json stays behind. The Daemon
  // destructor later finds the process not running and skips stop.
  d.proc->signal(SIGKILL);
  // The waiting command notices the engine is gone and exits 1. It writes nothing to standard
  // output and prints the start hint for this data folder.
  EXPECT_EQ(wait.wait(), 1) << wait.screen();
  EXPECT_EQ(wait.out(), "");
  EXPECT_TRUE(contains(wait.screen(), "error: waiting for goal " + gid + ": the engine has stopped (")) << wait.screen();
  EXPECT_TRUE(contains(wait.screen(), "Start the engine with \"corvaned -data " + d.data + "\"")) << wait.screen();

  // Its endpoint file is still there: the engine is not running all the same.
  auto r = d.run({"sources"});
  // A new command reads the endpoint file left behind, finds nothing listening on the named port,
  // and reports the engine as not running, as in the stale case without a daemon.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: engine not running\\? nothing answers at http://127\\.0\\.0\\.1:[0-9]+, "
                                                 "which " + d.data + "/engine\\.json names [^\n]*\nStart the engine with [^\n]*\n")))
      << r.err;
}

}  // namespace
}  // namespace corvane
