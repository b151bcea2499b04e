// corvane: the person's shell interface to a running corvaned. Each run
// reads the endpoint file, sends one command's request (or the few a command
// needs) to the loopback API, prints the answer as JSON indented by two
// spaces (the raw bytes for cat and export) and exits: 0 on success, 1 after
// "error: …", 2 after the usage text. It keeps no state and never starts the
// daemon.
//
// At a terminal it also talks to a person: listings become tables (unless
// -json), and standard error shows what a slow command is waiting for.
// Output that goes to a pipe or a file is always the JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/flags.h"
#include "cmd/corvane/fields.h"
#include "cmd/corvane/follow.h"
#include "cmd/corvane/link.h"
#include "cmd/corvane/tables.h"
#include "cmd/corvane/terminal.h"
#include "driveclient/client.h"
#include "platform/paths.h"

using namespace corvane;
using namespace corvane::cli;

namespace {

// A command that cannot run as typed: the usage text is the answer.
const ErrorKind ErrUsage{"usage"};

// An ID or other word placed into a path: one segment, whatever it holds.
std::string seg(std::string_view s) { return driveclient::PathEscape(s); }

std::string q(std::string_view s) { return driveclient::QueryEscape(s); }

// Writes all of s to standard output.
Status emit(std::string_view s) {
  if (s.empty()) return ok();
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) {
    return fail(wrap(sysError(errno), "write standard output"));
  }
  return ok();
}

Status dump(const ordered_json& v) {
  return emit(v.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

// How answers are shown: tables for a person at a terminal, else JSON.
struct View {
  bool tables = false;
  int width = 80;
};
View view;

using Render = std::optional<std::string> (*)(const ordered_json&, int);

// The answer as a table when a person reads it, else as JSON.
Status show(const ordered_json& v, Render render = nullptr) {
  if (render && view.tables) {
    if (auto t = render(v, view.width)) return emit(*t);
  }
  return dump(v);
}

using Args = std::vector<std::string>;  // the command's name, then its arguments

// The i-th word of the command line after the options (0 is the command's
// name), or an empty text when there are fewer.
const std::string& arg(const Args& a, std::size_t i) {
  static const std::string kNone;
  return i < a.size() ? a[i] : kNone;
}

Status printed(Result<ordered_json> r, Render render = nullptr) {
  if (!r) return fail(r.error());
  return show(*r, render);
}

// How long cat waits for a byte (of the file, or of its download) before
// it gives up: CORVANE_STALL_SECONDS, 600 by default.
std::chrono::seconds stallLimit() {
  if (const char* v = std::getenv("CORVANE_STALL_SECONDS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(600);
}

Result<std::string> readPaste(const Args& a) {
  std::FILE* f = stdin;
  std::string name = "standard input";
  if (a.size() > 1) {
    name = a[1];
    f = std::fopen(name.c_str(), "rb");
    if (!f) return fail(wrap(sysError(errno), "open {}", name));
  }
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int readErr = std::ferror(f) ? errno : 0;
  if (f != stdin) std::fclose(f);
  if (readErr != 0) return fail(wrap(sysError(readErr), "read {}", name));
  return out;
}

// "cli-user-" and the time now in UTC, to the second.
std::string approvalRef() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string("cli-user-") + buf;
}

// A local file named on the command line, as an absolute clean path.
Result<std::string> absolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return fail(errorf("{}: {}", p, ec.message()));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Status lsCommand(const EngineLink& e, const Args& a) {
  std::string id = a[1];
  if (auto slash = id.find('/'); slash != std::string::npos) {
    auto found = e.get("/v1/entries/by-path?source=" + q(id.substr(0, slash)) + "&path=" + q(id.substr(slash + 1)));
    if (!found) return fail(found.error());
    id = str(*found, "entry_id");
  }
  return printed(e.get("/v1/entries/" + seg(id) + "/children"), EntriesTable);
}

Status copyLink(const EngineLink& e, const Args& a) {
  const std::string& target = a[1];
  const std::string& flag = arg(a, 2);
  json body{{"host", flag == "--host" || flag == "--share"}, {"enable_sharing", flag == "--share"}};
  if (target.starts_with("ent-")) {
    body["entry_id"] = target;
  } else if (target.starts_with("share-")) {
    body["shared_id"] = target;
  } else {
    auto abs = absolutePath(target);
    if (!abs) return fail(abs.error());
    body["local_path"] = *abs;
  }
  return printed(e.post("/v1/share/copy", body));
}

Status shareItem(const EngineLink& e, const Args& a) {
  const std::string path = "/v1/share/" + seg(a[1]);
  const std::string& action = a[2];
  if (action == "on" || action == "off") return printed(e.post(path + "/provision", json{{"on", action == "on"}}));
  if (action == "latest") return printed(e.post(path + "/latest"));
  if (action == "remove") return printed(e.call("DELETE", path));
  return fail(Error(ErrUsage));
}

// Download Now: selection, plan, approval and submit. At a terminal the
// download is then followed to its end on standard error (Ctrl-C stops
// watching; the goal goes on without this program).
Status download(const EngineLink& e, const Args& a) {
  json members = json::array();
  for (std::size_t i = 1; i < a.size(); ++i) members.push_back({{"entry_id", a[i]}, {"status", "selected"}});
  auto sel = e.post("/v1/selections", json{{"members", members}, {"origin", "manual"}});
  if (!sel) return fail(sel.error());
  auto plan = e.post("/v1/plans", json{{"intent", "download_now"}, {"selection_id", str(*sel, "selection_id")}});
  if (!plan) return fail(plan.error());
  const std::string planID = str(*plan, "plan_id");
  if (auto approved = e.post("/v1/plans/" + seg(planID) + "/approve", json{{"approval_ref", "cli-download"}});
      !approved) {
    return fail(approved.error());
  }
  auto goal = e.post("/v1/plans/" + seg(planID) + "/submit", json{{"idempotency_key", "cli-" + planID}});
  if (!goal) return fail(goal.error());
  StatusLine& line = e.line();
  const std::string goalID = str(*goal, "goal_id");
  if (!line.enabled() || goalID.empty()) return show(*goal, GoalTable);
  // The goal as admitted goes out at once to whatever reads it.
  if (!view.tables) {
    if (auto st = dump(*goal); !st) return st;
    if (std::fflush(stdout) != 0) return fail(wrap(sysError(errno), "write standard output"));
  }
  line.note(fmt::format("Downloading as goal {}; Ctrl-C stops watching, the download goes on.", goalID));
  auto last = FollowGoal(e, goalID, *goal);
  if (!last) return fail(last.error());
  if (view.tables) return show(*last, GoalTable);
  std::string end = fmt::format("Goal {}: {}", goalID, str(*last, "state"));
  if (auto it = last->find("members"); it != last->end() && it->is_array()) {
    for (const auto& m : *it) {
      if (auto err = str(m, "error"); !err.empty()) {
        end += fmt::format(" ({}: {})", str(m, "original_path"), err);
        break;
      }
    }
  }
  line.note(end);
  return ok();
}

Status goal(const EngineLink& e, const Args& a) {
  auto g = e.get("/v1/goals/" + seg(a[1]));
  if (!g) return fail(g.error());
  if (arg(a, 2) != "--wait") return show(*g, GoalTable);
  auto last = FollowGoal(e, a[1], std::move(*g));
  if (!last) return fail(last.error());
  return show(*last, GoalTable);
}

// The decisions document, saved to a file only its owner may read (it
// names local paths): written beside it under a temporary name, then
// renamed over it.
Status exportState(const EngineLink& e, const Args& a) {
  auto doc = e.get("/v1/state");
  if (!doc) return fail(doc.error());
  auto path = absolutePath(a[1]);
  if (!path) return fail(path.error());
  const std::string text = doc->dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  const std::string partial = *path + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrap(sysError(errno), "create {}", partial));
  std::string_view rest = text;
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  while (err == 0 && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(partial.c_str(), path->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(partial.c_str());
    return fail(wrap(sysError(err), "write {}", *path));
  }
  return dump(ordered_json{{"written", *path}});
}

Status importState(const EngineLink& e, const Args& a) {
  auto text = readPaste(a);
  if (!text) return fail(text.error());
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return fail(errorf("{}: not a JSON document", a[1]));
  return printed(e.post("/v1/state", doc));
}

Status ask(const EngineLink& e, const Args& a) {
  auto out = e.post("/v1/ask", json{{"request", a[2]}, {"source_id", a[1]}});
  if (!out) return fail(out.error());
  if (auto st = emit(str(*out, "card")); !st) return st;
  auto plan = out->is_object() ? out->value("plan", ordered_json()) : ordered_json();
  if (plan.is_null()) return ok();
  auto selection = out->value("selection", ordered_json());
  const std::string planID = str(plan, "plan_id");
  return emit(fmt::format("\nReview:  corvane selection {}\nApprove: corvane approve {} && corvane submit {}\n",
                          str(selection, "selection_id"), planID, planID));
}

struct Command {
  std::string_view name;
  std::string_view synopsis;  // the arguments, as the usage text shows them
  std::string_view about;     // what it does, in one line
  std::size_t args;           // how many arguments it needs at least
  Status (*run)(const EngineLink&, const Args&);
  std::string_view busy = {};  // what a person is told while its answer is slow
  bool tabled = false;         // prints a table at a terminal; -json turns that off
};

const Command kCommands[] = {
    {"health", "", "check that the engine answers", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/health")); }},
    {"attach", "<link> [description]", "save a collection by its link", 1,
     [](const EngineLink& e, const Args& a) {
       return printed(e.post("/v1/sources", json{{"description", arg(a, 2)}, {"input", a[1]}}));
     },
     "attaching the link"},
    {"add", "[file]", "bulk paste (stdin by default): save many sources", 0,
     [](const EngineLink& e, const Args& a) -> Status {
       auto t = readPaste(a);
       if (!t) return fail(t.error());
       return printed(e.post("/v1/sources/bulk", json{{"text", *t}}));
     },
     "saving the sources"},
    {"parse", "[file]", "parse a paste without saving", 0,
     [](const EngineLink& e, const Args& a) -> Status {
       auto t = readPaste(a);
       if (!t) return fail(t.error());
       return printed(e.post("/v1/sources/parse", json{{"text", *t}}));
     }},
    {"export", "", "copy all sources as link,description CSV", 0,
     [](const EngineLink& e, const Args&) { return e.stream(Context::background(), "/v1/sources/export", emit); }},
    {"setting", "<key> [value]", "show a setting, or change it", 1,
     [](const EngineLink& e, const Args& a) {
       const std::string path = "/v1/settings/" + seg(a[1]);
       if (a.size() > 2) return printed(e.post(path, json{{"value", a[2]}}));
       return printed(e.get(path));
     }},
    {"copy-link", "<entry-id|share-id|path> [--host|--share]", "an IPFS link to a file, shared item or local path", 1,
     copyLink, "making the link"},
    {"shared", "", "list Shared by you", 0, [](const EngineLink& e, const Args&) { return printed(e.get("/v1/share")); }},
    {"share-discovery", "<share-id>", "file/subfolder announcement progress", 1,
     [](const EngineLink& e, const Args& a) { return printed(e.get("/v1/share/" + seg(a[1]) + "/discovery")); }},
    {"share-item", "<share-id> on|off|latest|remove", "host, stop hosting, update or remove a shared item", 2,
     shareItem},
    {"sharing", "[on|off]", "global \"allow sharing from this computer\"", 0,
     [](const EngineLink& e, const Args& a) {
       if (a.size() < 2) return printed(e.get("/v1/sharing"));
       return printed(e.post("/v1/sharing", json{{"allowed", a[1] == "on"}}));
     }},
    {"edit", "<source-id> description|link <value>", "change a source's description or link", 3,
     [](const EngineLink& e, const Args& a) {
       json body{{a[2] == "description" ? "description" : "link", a[3]}};
       return printed(e.call("PATCH", "/v1/sources/" + seg(a[1]), body));
     }},
    {"status", "", "preparation and storage of every source", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/status")); }},
    {"root", "", "the top folder: one entry per source", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/projection/root")); }},
    {"retained", "", "every stored file, also those of detached sources", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/retained"), RetainedTable); }, {}, true},
    {"sources", "", "saved sources with their state and file counts", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/sources"), SourcesTable); }, {}, true},
    {"peers", "[source-id]", "remembered peers and connection health", 0,
     [](const EngineLink& e, const Args& a) {
       return printed(e.get(a.size() > 1 ? "/v1/peers?source=" + q(a[1]) : "/v1/peers"));
     }},
    {"connect-peer", "<multiaddr> [source-id]", "connect directly; optionally associate a collection", 1,
     [](const EngineLink& e, const Args& a) {
       json body{{"address", a[1]}};
       if (a.size() > 2) body["source_id"] = a[2];
       return printed(e.post("/v1/peers/connect", body));
     },
     "connecting"},
    {"detach", "<source-id>", "stop preparation, leave retained files", 1,
     [](const EngineLink& e, const Args& a) { return printed(e.call("DELETE", "/v1/sources/" + seg(a[1]))); }},
    {"ls", "<entry-id | source-id/path>", "list a folder", 1, lsCommand, {}, true},
    {"search", "<query> [source-id]", "find files and folders by name", 1,
     [](const EngineLink& e, const Args& a) {
       return printed(e.get("/v1/search?q=" + q(a[1]) + "&source=" + q(arg(a, 2))), SearchTable);
     },
     "searching", true},
    {"entry", "<entry-id>", "one file or folder in full", 1,
     [](const EngineLink& e, const Args& a) { return printed(e.get("/v1/entries/" + seg(a[1]))); }},
    {"keep-folder", "<entry-id>", "Keep every file under a prepared folder", 1,
     [](const EngineLink& e, const Args& a) { return printed(e.post("/v1/entries/" + seg(a[1]) + "/keep")); },
     "planning the folder"},
    {"keep", "<entry-id>...", "Keep Local (approved by this user action)", 1,
     [](const EngineLink& e, const Args& a) {
       return printed(e.post("/v1/keep", json{{"entry_ids", Args(a.begin() + 1, a.end())}, {"origin", "manual"}}));
     },
     "planning"},
    {"download", "<entry-id>...", "Download Now", 1, download, "planning the download", true},
    {"unkeep", "<rule-id>", "Stop Keeping (releases one rule)", 1,
     [](const EngineLink& e, const Args& a) { return printed(e.call("DELETE", "/v1/keep-rules/" + seg(a[1]))); }},
    {"eviction", "", "what freeing space would remove, and what stays protected", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/eviction")); }},
    {"free-up-space", "", "remove the stored files that no keep rule protects", 0,
     [](const EngineLink& e, const Args&) { return printed(e.post("/v1/free-up-space")); }, "freeing space"},
    {"activity", "", "recent goals, newest first", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/activity")); }},
    {"storage", "", "bytes stored, kept, in the read cache and free", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/storage"), StorageTable); }, {}, true},
    {"goal", "<goal-id> [--wait]", "a goal's files and states; --wait follows it to the end", 1, goal, {}, true},
    {"cancel", "<goal-id> [--remove-keep]", "stop a goal; --remove-keep also lifts its keep rules", 1,
     [](const EngineLink& e, const Args& a) {
       return printed(
           e.post("/v1/goals/" + seg(a[1]) + "/cancel", json{{"remove_keep", arg(a, 2) == "--remove-keep"}}));
     }},
    {"ask", "<source-id> \"<request>\"", "semantic selection → plan card (no acquisition)", 2, ask,
     "working on the request"},
    {"approvals", "", "approval requests waiting for you, with their plans", 0,
     [](const EngineLink& e, const Args&) { return printed(e.get("/v1/approvals"), ApprovalsTable); }, {}, true},
    {"approve", "<plan-id>", "record your approval", 1,
     [](const EngineLink& e, const Args& a) {
       return printed(e.post("/v1/plans/" + seg(a[1]) + "/approve", json{{"approval_ref", approvalRef()}}));
     }},
    {"submit", "<plan-id>", "admit the approved plan as a goal", 1,
     [](const EngineLink& e, const Args& a) {
       return printed(e.post("/v1/plans/" + seg(a[1]) + "/submit", json{{"idempotency_key", "cli-" + a[1]}}));
     },
     "submitting"},
    {"selection", "<selection-id>", "a selection and its members", 1,
     [](const EngineLink& e, const Args& a) { return printed(e.get("/v1/selections/" + seg(a[1]))); }},
    {"cat", "<entry-id>", "stream verified bytes (acquires if needed)", 1,
     [](const EngineLink& e, const Args& a) { return Cat(e, a[1], stallLimit(), emit); }},
    {"backup", "", "save your decisions and a copy of the database now", 0,
     [](const EngineLink& e, const Args&) { return printed(e.post("/v1/state/backup")); }, "writing the backup"},
    {"export-state", "<file>", "save your decisions (sources, shared, never-serve) to a file", 1, exportState},
    {"import-state", "<file>", "restore decisions saved by export-state or a backup", 1, importState,
     "importing"},
};

const Command* find(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

constexpr std::string_view kSynopsis = "corvane [-data DIR] [-json] <command> [args]";

// "  name args", then the description from the 38th column (on a line of
// its own when the command is longer than that).
std::string commandLine(const Command& c) {
  std::string left = fmt::format("  {}{}{}", c.name, c.synopsis.empty() ? "" : " ", c.synopsis);
  constexpr std::size_t kColumn = 37;
  left += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : "\n" + std::string(kColumn, ' ');
  return left + std::string(c.about);
}

std::string usageText() {
  std::string out = fmt::format("usage: {}\n\n", kSynopsis);
  for (const auto& c : kCommands) out += commandLine(c) + "\n";
  out += commandLine({"help", "[command]", "this text, or one command's", 0, nullptr}) + "\n";
  out +=
      "\noptions (before the command):\n"
      "  -data DIR                          engine data directory\n"
      "  -json                              print JSON even at a terminal\n";
  return out;
}

std::string commandHelp(const Command& c) {
  std::string out = fmt::format("usage: corvane [-data DIR] [-json] {}{}{}\n\n{}\n", c.name,
                                c.synopsis.empty() ? "" : " ", c.synopsis, c.about);
  if (c.tabled) out += "\nAt a terminal the answer is a table; -json, or output to a pipe, prints the JSON.\n";
  return out;
}

int usage() {
  fmt::print(stderr, "{}", usageText());
  return 2;
}

bool asksForHelp(const std::string& word) { return word == "-h" || word == "-help" || word == "--help"; }

// How to start the engine, for errors that find it not running.
std::string startHint(const FlagSet& flags, const std::string& dataDir) {
  std::string cmd = "corvaned";
  if (flags.wasSet("data")) cmd += " -data " + dataDir;
  return fmt::format("Start the engine with \"{}\" (or \"corvane-desktop\", which also mounts the folder), "
                     "then try again.",
                     cmd);
}

// Finds the daemon through the endpoint file in the data directory.
Result<std::unique_ptr<driveclient::Client>> load(const std::string& endpointFile) {
  auto ep = driveclient::ReadEndpoint(endpointFile);
  if (!ep) {
    // A file that cannot be read means no daemon; one that reads but does
    // not decode is reported as it is.
    if (ep.error().payload<SysErrno>()) {
      return fail(Error::ofKind(ErrNotRunning, "engine not running? " + ep.error().message()));
    }
    return fail(ep.error());
  }
  return driveclient::Client::New(ep->port, ep->token);
}

int run(int argc, char** argv) {
  FlagSet flags("corvane");
  auto& dataDir = flags.stringFlag("data", platform::DataDir(), "engine data directory");
  auto& jsonOut = flags.boolFlag("json", false, "print JSON even at a terminal");
  std::vector<std::string> all(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.parse(all);
  if (parsed.kind == FlagSet::Outcome::Bad) fmt::print(stderr, "{}\n", parsed.message);
  if (parsed.kind != FlagSet::Outcome::Ok || flags.args().empty()) return usage();
  Args a = flags.args();

  // Help needs no engine.
  if (a[0] == "help") {
    if (a.size() == 1) {
      fmt::print("{}", usageText());
      return 0;
    }
    const Command* c = find(a[1]);
    if (!c) return usage();
    fmt::print("{}", commandHelp(*c));
    return 0;
  }
  const Command* cmd = find(a[0]);
  if (std::any_of(a.begin() + 1, a.end(), asksForHelp)) {
    if (!cmd) return usage();
    fmt::print("{}", commandHelp(*cmd));
    return 0;
  }
  if (cmd && cmd->tabled) {
    // -json may also follow a command that prints a table.
    for (auto it = a.begin() + 1; it != a.end();) {
      if (*it == "-json" || *it == "--json") {
        jsonOut = true;
        it = a.erase(it);
      } else {
        ++it;
      }
    }
  }
  view.tables = !jsonOut && IsTerminal(1);
  view.width = view.tables ? Columns(1) : 80;
  StatusLine line(IsTerminal(2));

  const std::string endpointFile = dataDir + "/engine.json";
  auto client = load(endpointFile);
  Status st = client ? Status() : fail(client.error());
  if (st) {
    st = fail(Error(ErrUsage));
    if (cmd) {
      EngineLink engine(std::move(*client), endpointFile, line);
      if (!cmd->busy.empty()) engine.setActivity(std::string(cmd->busy));
      st = a.size() - 1 < cmd->args ? fail(Error(ErrUsage)) : cmd->run(engine, a);
    }
  }
  line.clear();
  if (st && std::fflush(stdout) != 0) st = fail(wrap(sysError(errno), "write standard output"));
  if (st) return 0;
  if (is(st.error(), ErrUsage)) return usage();
  fmt::print(stderr, "error: {}\n", st.error().message());
  if (is(st.error(), ErrNotRunning)) fmt::print(stderr, "{}\n", startHint(flags, dataDir));
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
