// corvane: the person's shell interface to a running corvaned. Each run
// reads the endpoint file, sends one command's request (or the few a command
// needs) to the loopback API, prints the answer as JSON indented by two
// spaces (the raw bytes for cat and export) and exits: 0 on success, 1 after
// "error: …", 2 after the usage text. It keeps no state and never starts the
// daemon.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/text.h"
#include "driveclient/client.h"
#include "platform/paths.h"

using namespace corvane;

namespace {

using nlohmann::json;          // request bodies
using nlohmann::ordered_json;  // answers, printed in the daemon's key order

constexpr std::string_view kUsage =
    "usage: corvane [-data DIR] <command> [args]\n"
    "\n"
    "  health\n"
    "  attach <link> [description]\n"
    "  add [file]                         bulk paste (stdin by default): save many sources\n"
    "  parse [file]                       parse a paste without saving\n"
    "  export                             copy all sources as link,description CSV\n"
    "  setting <key> [value]\n"
    "  copy-link <entry-id|share-id|path> [--host|--share]\n"
    "  shared                             list Shared by you\n"
    "  share-discovery <share-id>         file/subfolder announcement progress\n"
    "  share-item <share-id> on|off|latest|remove\n"
    "  sharing [on|off]                   global \"allow sharing from this computer\"\n"
    "  edit <source-id> description|link <value>\n"
    "  status | root | retained\n"
    "  sources\n"
    "  peers [source-id]                  remembered peers and connection health\n"
    "  connect-peer <multiaddr> [source-id] connect directly; optionally associate a collection\n"
    "  detach <source-id>                 stop preparation, leave retained files\n"
    "  ls <entry-id | source-id/path>\n"
    "  search <query> [source-id]\n"
    "  entry <entry-id>\n"
    "  keep-folder <entry-id>            Keep every file under a prepared folder\n"
    "  keep <entry-id>...                 Keep Local (approved by this user action)\n"
    "  download <entry-id>...             Download Now\n"
    "  unkeep <rule-id>                   Stop Keeping (releases one rule)\n"
    "  eviction | free-up-space\n"
    "  activity | storage\n"
    "  goal <goal-id> [--wait]\n"
    "  cancel <goal-id> [--remove-keep]\n"
    "  ask <source-id> \"<request>\"        semantic selection → plan card (no acquisition)\n"
    "  approve <plan-id>                  record your approval\n"
    "  submit <plan-id>                   admit the approved plan as a goal\n"
    "  selection <selection-id>\n"
    "  cat <entry-id>                     stream verified bytes (acquires if needed)";

// A command that cannot run as typed: the usage text is the answer.
const ErrorKind ErrUsage{"usage"};

// Goal states after which nothing changes any more.
bool finished(std::string_view state) {
  return state == "completed" || state == "partially_completed" || state == "failed" || state == "canceled";
}

// An ID or other word placed into a path: one segment, whatever it holds.
std::string seg(std::string_view s) { return driveclient::PathEscape(s); }

std::string q(std::string_view s) { return driveclient::QueryEscape(s); }

std::string text(const ordered_json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Writes all of s to standard output.
Status emit(std::string_view s) {
  if (s.empty()) return ok();
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) {
    return fail(wrap(sys_error(errno), "write standard output"));
  }
  return ok();
}

Status dump(const ordered_json& v) {
  return emit(v.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

// The daemon as this program talks to it.
class Engine {
 public:
  explicit Engine(std::unique_ptr<driveclient::Client> c) : client_(std::move(c)) {}

  // Sends method to path with body (compact JSON) and decodes the answer.
  // An answer of 400 or more is the error "METHOD PATH: <body>".
  Result<ordered_json> call(std::string_view method, const std::string& path,
                            const std::optional<json>& body = std::nullopt) const {
    std::string sent = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : "";
    auto a = client_->Call(ctx_, method, path, sent);
    if (!a) return fail(a.error());
    if (a->status >= 400) return fail(errorf("{} {}: {}", method, path, TrimSpace(a->body)));
    auto v = ordered_json::parse(a->body, nullptr, false);
    if (v.is_discarded()) return fail(errorf("{} {}: the engine's answer is not JSON", method, path));
    return v;
  }

  Result<ordered_json> get(const std::string& path) const { return call("GET", path); }
  Result<ordered_json> post(const std::string& path, const std::optional<json>& body = std::nullopt) const {
    return call("POST", path, body);
  }

  // Copies the body of GET path to standard output as it arrives; an answer
  // of 400 or more writes nothing there and is the error "GET PATH: <body>".
  Status stream(const std::string& path) const {
    std::string errorBody;
    std::optional<Error> writeErr;
    auto status = client_->Stream(ctx_, path, [&](int st, std::string_view bytes) {
      if (st >= 400) {
        errorBody.append(bytes);
        return true;
      }
      if (auto w = emit(bytes); !w) {
        writeErr = w.error();
        return false;
      }
      return true;
    });
    if (writeErr) return fail(*writeErr);
    if (!status) return fail(status.error());
    if (*status >= 400) return fail(errorf("GET {}: {}", path, TrimSpace(errorBody)));
    return ok();
  }

 private:
  Context ctx_ = Context::background();
  std::unique_ptr<driveclient::Client> client_;
};

using Args = std::vector<std::string>;  // the command's name, then its arguments

// The i-th word of the command line after the options (0 is the command's
// name), or an empty text when there are fewer.
const std::string& arg(const Args& a, std::size_t i) {
  static const std::string none;
  return i < a.size() ? a[i] : none;
}

Status printed(Result<ordered_json> r) {
  if (!r) return fail(r.error());
  return dump(*r);
}

Result<std::string> readPaste(const Args& a) {
  std::FILE* f = stdin;
  std::string name = "standard input";
  if (a.size() > 1) {
    name = a[1];
    f = std::fopen(name.c_str(), "rb");
    if (!f) return fail(wrap(sys_error(errno), "open {}", name));
  }
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int readErr = std::ferror(f) ? errno : 0;
  if (f != stdin) std::fclose(f);
  if (readErr != 0) return fail(wrap(sys_error(readErr), "read {}", name));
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

Status lsCommand(const Engine& e, const Args& a) {
  std::string id = a[1];
  if (auto slash = id.find('/'); slash != std::string::npos) {
    auto found = e.get("/v1/entries/by-path?source=" + q(id.substr(0, slash)) + "&path=" + q(id.substr(slash + 1)));
    if (!found) return fail(found.error());
    id = text(*found, "entry_id");
  }
  return printed(e.get("/v1/entries/" + seg(id) + "/children"));
}

Status copyLink(const Engine& e, const Args& a) {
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

Status shareItem(const Engine& e, const Args& a) {
  const std::string path = "/v1/share/" + seg(a[1]);
  const std::string& action = a[2];
  if (action == "on" || action == "off") return printed(e.post(path + "/provision", json{{"on", action == "on"}}));
  if (action == "latest") return printed(e.post(path + "/latest"));
  if (action == "remove") return printed(e.call("DELETE", path));
  return fail(Error(ErrUsage));
}

Status download(const Engine& e, const Args& a) {
  json members = json::array();
  for (std::size_t i = 1; i < a.size(); ++i) members.push_back({{"entry_id", a[i]}, {"status", "selected"}});
  auto sel = e.post("/v1/selections", json{{"members", members}, {"origin", "manual"}});
  if (!sel) return fail(sel.error());
  auto plan = e.post("/v1/plans", json{{"intent", "download_now"}, {"selection_id", text(*sel, "selection_id")}});
  if (!plan) return fail(plan.error());
  const std::string planID = text(*plan, "plan_id");
  if (auto approved = e.post("/v1/plans/" + seg(planID) + "/approve", json{{"approval_ref", "cli-download"}});
      !approved) {
    return fail(approved.error());
  }
  return printed(e.post("/v1/plans/" + seg(planID) + "/submit", json{{"idempotency_key", "cli-" + planID}}));
}

Status goal(const Engine& e, const Args& a) {
  const std::string path = "/v1/goals/" + seg(a[1]);
  for (;;) {
    auto g = e.get(path);
    if (!g) return fail(g.error());
    if (arg(a, 2) != "--wait" || finished(text(*g, "state"))) return dump(*g);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Status ask(const Engine& e, const Args& a) {
  auto out = e.post("/v1/ask", json{{"request", a[2]}, {"source_id", a[1]}});
  if (!out) return fail(out.error());
  if (auto st = emit(text(*out, "card")); !st) return st;
  auto plan = out->is_object() ? out->value("plan", ordered_json()) : ordered_json();
  if (plan.is_null()) return ok();
  auto selection = out->value("selection", ordered_json());
  const std::string planID = text(plan, "plan_id");
  return emit(fmt::format("\nReview:  corvane selection {}\nApprove: corvane approve {} && corvane submit {}\n",
                          text(selection, "selection_id"), planID, planID));
}

struct Command {
  std::string_view name;
  std::size_t args;  // how many arguments it needs at least
  Status (*run)(const Engine&, const Args&);
};

const Command kCommands[] = {
    {"health", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/health")); }},
    {"attach", 1,
     [](const Engine& e, const Args& a) {
       return printed(e.post("/v1/sources", json{{"description", arg(a, 2)}, {"input", a[1]}}));
     }},
    {"add", 0,
     [](const Engine& e, const Args& a) -> Status {
       auto t = readPaste(a);
       if (!t) return fail(t.error());
       return printed(e.post("/v1/sources/bulk", json{{"text", *t}}));
     }},
    {"parse", 0,
     [](const Engine& e, const Args& a) -> Status {
       auto t = readPaste(a);
       if (!t) return fail(t.error());
       return printed(e.post("/v1/sources/parse", json{{"text", *t}}));
     }},
    {"export", 0, [](const Engine& e, const Args&) { return e.stream("/v1/sources/export"); }},
    {"setting", 1,
     [](const Engine& e, const Args& a) {
       const std::string path = "/v1/settings/" + seg(a[1]);
       if (a.size() > 2) return printed(e.post(path, json{{"value", a[2]}}));
       return printed(e.get(path));
     }},
    {"copy-link", 1, copyLink},
    {"shared", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/share")); }},
    {"share-discovery", 1,
     [](const Engine& e, const Args& a) { return printed(e.get("/v1/share/" + seg(a[1]) + "/discovery")); }},
    {"share-item", 2, shareItem},
    {"sharing", 0,
     [](const Engine& e, const Args& a) {
       if (a.size() < 2) return printed(e.get("/v1/sharing"));
       return printed(e.post("/v1/sharing", json{{"allowed", a[1] == "on"}}));
     }},
    {"edit", 3,
     [](const Engine& e, const Args& a) {
       json body{{a[2] == "description" ? "description" : "link", a[3]}};
       return printed(e.call("PATCH", "/v1/sources/" + seg(a[1]), body));
     }},
    {"status", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/status")); }},
    {"root", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/projection/root")); }},
    {"retained", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/retained")); }},
    {"sources", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/sources")); }},
    {"peers", 0,
     [](const Engine& e, const Args& a) {
       return printed(e.get(a.size() > 1 ? "/v1/peers?source=" + q(a[1]) : "/v1/peers"));
     }},
    {"connect-peer", 1,
     [](const Engine& e, const Args& a) {
       json body{{"address", a[1]}};
       if (a.size() > 2) body["source_id"] = a[2];
       return printed(e.post("/v1/peers/connect", body));
     }},
    {"detach", 1,
     [](const Engine& e, const Args& a) { return printed(e.call("DELETE", "/v1/sources/" + seg(a[1]))); }},
    {"ls", 1, lsCommand},
    {"search", 1,
     [](const Engine& e, const Args& a) {
       return printed(e.get("/v1/search?q=" + q(a[1]) + "&source=" + q(arg(a, 2))));
     }},
    {"entry", 1, [](const Engine& e, const Args& a) { return printed(e.get("/v1/entries/" + seg(a[1]))); }},
    {"keep-folder", 1,
     [](const Engine& e, const Args& a) { return printed(e.post("/v1/entries/" + seg(a[1]) + "/keep")); }},
    {"keep", 1,
     [](const Engine& e, const Args& a) {
       return printed(e.post("/v1/keep", json{{"entry_ids", Args(a.begin() + 1, a.end())}, {"origin", "manual"}}));
     }},
    {"download", 1, download},
    {"unkeep", 1,
     [](const Engine& e, const Args& a) { return printed(e.call("DELETE", "/v1/keep-rules/" + seg(a[1]))); }},
    {"eviction", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/eviction")); }},
    {"free-up-space", 0, [](const Engine& e, const Args&) { return printed(e.post("/v1/free-up-space")); }},
    {"activity", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/activity")); }},
    {"storage", 0, [](const Engine& e, const Args&) { return printed(e.get("/v1/storage")); }},
    {"goal", 1, goal},
    {"cancel", 1,
     [](const Engine& e, const Args& a) {
       return printed(
           e.post("/v1/goals/" + seg(a[1]) + "/cancel", json{{"remove_keep", arg(a, 2) == "--remove-keep"}}));
     }},
    {"ask", 2, ask},
    {"approve", 1,
     [](const Engine& e, const Args& a) {
       return printed(e.post("/v1/plans/" + seg(a[1]) + "/approve", json{{"approval_ref", approvalRef()}}));
     }},
    {"submit", 1,
     [](const Engine& e, const Args& a) {
       return printed(e.post("/v1/plans/" + seg(a[1]) + "/submit", json{{"idempotency_key", "cli-" + a[1]}}));
     }},
    {"selection", 1,
     [](const Engine& e, const Args& a) { return printed(e.get("/v1/selections/" + seg(a[1]))); }},
    {"cat", 1, [](const Engine& e, const Args& a) { return e.stream("/v1/entries/" + seg(a[1]) + "/content"); }},
};

// Finds the daemon through the endpoint file in the data directory.
Result<Engine> load(const std::string& dataDir) {
  auto ep = driveclient::ReadEndpoint(dataDir + "/engine.json");
  if (!ep) {
    // A file that cannot be read means no daemon; one that reads but does
    // not decode is reported as it is.
    if (ep.error().payload<SysErrno>()) return fail(errorf("engine not running? {}", ep.error().message()));
    return fail(ep.error());
  }
  return Engine(driveclient::Client::New(ep->port, ep->token));
}

int usage() {
  fmt::print(stderr, "{}\n", kUsage);
  return 2;
}

int run(int argc, char** argv) {
  FlagSet flags("corvane");
  auto& dataDir = flags.string_flag("data", platform::DataDir(), "engine data directory");
  std::vector<std::string> all(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.parse(all);
  if (parsed.kind == FlagSet::Outcome::bad) fmt::print(stderr, "{}\n", parsed.message);
  if (parsed.kind != FlagSet::Outcome::ok || flags.args().empty()) return usage();
  const Args& a = flags.args();

  auto engine = load(dataDir);
  Status st = engine ? Status() : fail(engine.error());
  if (st) {
    st = fail(Error(ErrUsage));
    for (const auto& c : kCommands) {
      if (c.name != a[0]) continue;
      st = a.size() - 1 < c.args ? fail(Error(ErrUsage)) : c.run(*engine, a);
      break;
    }
  }
  if (st && std::fflush(stdout) != 0) st = fail(wrap(sys_error(errno), "write standard output"));
  if (st) return 0;
  if (is(st.error(), ErrUsage)) return usage();
  fmt::print(stderr, "error: {}\n", st.error().message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
