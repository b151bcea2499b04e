/*
 * Starts and drives the real corvaned and corvane-mount programs as child processes for
 * whole-program tests. Start-up is detected by scanning the child's standard output for an
 * announced line. DaemonProcess then reads the endpoint file to get a bearer token, and every HTTP
 * call sends that token. Higher-level helpers chain those calls: attaching a source and walking
 * its entries, and submitting a download and waiting for its goal. Destructors stop a child still
 * running, first politely and then with SIGKILL; for a mount they also detach the folder.
 */
#include "tests/support/files.h"
#include "tests/support/programs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/support/wait.h"

namespace corvane::testing {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

}  // namespace

bool waitForOutput(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit) {
  const auto said = [&] { return p.out().find(text) != std::string::npos; };
  // Waiting also stops once the child ends, so a program that exits without printing the text
  // fails at once instead of after the full limit.
  waitUntil(text, [&] { return said() || !p.running(); }, limit);
  return said();
}

std::string listeningAddress(ChildProcess& p, std::chrono::milliseconds limit) {
  const std::string prefix = "Corvane engine listening on ";
  std::string line;
  // Only a complete line counts (its newline has arrived), so a partly written address is never
  // read.
  const auto said = [&] {
    const auto out = p.out();
    const auto at = out.find(prefix);
    const auto end = at == std::string::npos ? at : out.find('\n', at);
    if (end == std::string::npos) return false;
    line = out.substr(at + prefix.size(), end - at - prefix.size());
    return true;
  };
  waitUntil("the listening line", [&] { return said() || !p.running(); }, limit);
  if (!said()) return "";
  return line.substr(0, line.find(' '));
}

std::string binDir() {
  // A non-empty CORVANE_BIN_DIR overrides the directory fixed at build time.
  if (const char* d = std::getenv("CORVANE_BIN_DIR"); d && *d) return d;
  return CORVANE_TEST_BIN_DIR;
}

Result<std::unique_ptr<DaemonProcess>> DaemonProcess::Start(Options o) {
  std::unique_ptr<DaemonProcess> d(new DaemonProcess());
  d->data_ = o.data;
  // The program comes first, then "-data <folder>", then the caller's arguments.
  std::vector<std::string> argv = {o.program.empty() ? binDir() + "/corvaned" : o.program, "-data", o.data};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  d->proc_ = std::make_unique<ChildProcess>(ChildProcess::Options{argv});
  if (!d->proc_->started()) return std::unexpected(errorf("corvaned did not start"));
  const auto address = listeningAddress(*d->proc_, o.startLimit);
  if (address.empty()) return std::unexpected(errorf("corvaned did not come up: {}", d->proc_->err()));
  d->base_ = "http://" + address;
  // The endpoint file is read only after the listening line appears, and it must hold a "token".
  auto ep = json::parse(readFile(d->endpoint()), nullptr, false);
  if (ep.is_discarded() || !ep.contains("token")) return std::unexpected(errorf("unreadable {}", d->endpoint()));
  d->token_ = ep["token"].get<std::string>();
  return d;
}

DaemonProcess::~DaemonProcess() {
  // If stop fails (a timeout or a nonzero exit), the child is killed instead.
  if (proc_ && proc_->running() && !stop()) kill();
}

HTTPAnswer DaemonProcess::call(const std::string& method, const std::string& path, const std::string& body,
                               long timeoutMs) const {
  // A body is sent only for POST and PATCH; other methods ignore body.
  return httpDo({.method = method,
                 .url = base_ + path,
                 .headers = {"Authorization: Bearer " + token_},
                 .body = body,
                 .sendBody = method == "POST" || method == "PATCH",
                 .timeoutMs = timeoutMs});
}

Result<json> DaemonProcess::callJSON(const std::string& method, const std::string& path, const json& body,
                                     int want) const {
  // A null body sends nothing. The status must equal want exactly, and the error carries both the
  // answer body and any transport error.
  auto a = call(method, path, body.is_null() ? "" : body.dump());
  if (a.status != want) {
    return std::unexpected(errorf("{} {}: status {} (want {}): {}{}", method, path, a.status, want, a.body, a.error));
  }
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(errorf("{} {}: not JSON: {}", method, path, a.body));
  return j;
}

Result<std::string> DaemonProcess::attach(const std::string& link, std::chrono::milliseconds limit) const {
  auto src = callJSON("POST", "/v1/sources", {{"input", link}}, 201);
  if (!src) return std::unexpected(src.error());
  // state is kept outside the poll so that the error reports the last state seen.
  auto id = src->value("source_id", "");
  std::string state;
  const bool prepared = waitUntil(
      "the source to be prepared",
      [&] {
        auto s = get("/v1/sources/" + id);
        return s && (state = s->value("state", "")) == "prepared";
      },
      limit);
  if (prepared) return id;
  return std::unexpected(errorf("source {} not prepared (state {:?})", id, state));
}

Result<std::map<std::string, json>> DaemonProcess::tree(const std::string& sourceID) const {
  auto src = get("/v1/sources/" + sourceID);
  if (!src) return std::unexpected(src.error());
  std::map<std::string, json> out;
  // Depth-first walk with a stack of (entry ID, path prefix). Keys are paths relative to the root:
  // a directory "a" is stored as "a", and its child "b" as "a/b".
  std::vector<std::pair<std::string, std::string>> todo{{src->value("root_entry_id", ""), ""}};
  while (!todo.empty()) {
    auto [id, prefix] = todo.back();
    todo.pop_back();
    auto kids = get("/v1/entries/" + id + "/children");
    if (!kids) return std::unexpected(kids.error());
    // A null children list means there is nothing to add under that entry.
    if (kids->is_null()) continue;
    for (const auto& e : *kids) {
      auto path = prefix + e.value("name", "");
      if (e.value("kind", "") == "dir") todo.emplace_back(e.value("entry_id", ""), path + "/");
      out[path] = e;
    }
  }
  return out;
}

Result<std::string> DaemonProcess::submitDownload(const std::vector<std::string>& entryIDs,
                                                  const std::string& key) const {
  json members = json::array();
  // Four calls in order, each using the ID the previous one returned: selection, plan, approve,
  // submit. The goal ID comes from the submit answer.
  for (const auto& id : entryIDs) members.push_back({{"entry_id", id}, {"status", "selected"}});
  auto sel = callJSON("POST", "/v1/selections", {{"origin", "manual"}, {"members", members}}, 201);
  if (!sel) return std::unexpected(sel.error());
  auto plan = callJSON("POST", "/v1/plans", {{"selection_id", (*sel)["selection_id"]}, {"intent", "download_now"}}, 201);
  if (!plan) return std::unexpected(plan.error());
  auto planID = plan->value("plan_id", "");
  if (auto a = callJSON("POST", "/v1/plans/" + planID + "/approve", {{"approval_ref", "test"}}, 200); !a) {
    return std::unexpected(a.error());
  }
  auto g = callJSON("POST", "/v1/plans/" + planID + "/submit", {{"idempotency_key", key}}, 202);
  if (!g) return std::unexpected(g.error());
  return g->value("goal_id", "");
}

Result<json> DaemonProcess::waitGoal(const std::string& goalID, std::chrono::milliseconds limit) const {
  json last;
  const bool closed = waitUntil(
      "the goal to close",
      [&] {
        auto g = get("/v1/goals/" + goalID);
        if (!g) return false;
        last = *g;
        auto state = g->value("state", "");
        // Any state other than queued or running counts as closed, failure states included. The
        // last snapshot read is returned.
        return state != "queued" && state != "running";
      },
      limit);
  if (closed) return last;
  return std::unexpected(errorf("goal {} still open: {}", goalID, last.dump()));
}

Status DaemonProcess::stop(std::chrono::milliseconds limit) {
  // A child that has already exited counts as stopped, whatever its status.
  if (!proc_->running()) return ok();
  // The answer is ignored; whether the process exits decides the result.
  call("POST", "/v1/shutdown", "", 5000);
  auto st = proc_->wait(limit);
  // A child still running here is left running; the destructor then kills it.
  if (!st) return std::unexpected(errorf("corvaned still running {} ms after shutdown", limit.count()));
  if (*st != 0) return std::unexpected(errorf("corvaned exited {}: {}", *st, proc_->err()));
  return ok();
}

void DaemonProcess::kill() {
  proc_->signal(SIGKILL);
  (void)proc_->wait(10s);
}

std::optional<int> DaemonProcess::signalAndWait(int sig, std::chrono::milliseconds limit) {
  // Returns nothing when the child is still running after limit. A signal to a child that has
  // already ended is skipped, and its stored status is returned.
  proc_->signal(sig);
  return proc_->wait(limit);
}

Result<std::unique_ptr<MountProcess>> MountProcess::Start(const std::string& folder, const std::string& endpointFile,
                                                          std::vector<std::string> extra) {
  std::unique_ptr<MountProcess> m(new MountProcess());
  m->folder_ = folder;
  std::vector<std::string> argv = {binDir() + "/corvane-mount", "-mount", folder, "-endpoint-file", endpointFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  m->proc_ = std::make_unique<ChildProcess>(ChildProcess::Options{argv});
  // The exact line with its newline is required. On failure m is destroyed, and its destructor
  // stops the child and unmounts the folder.
  if (!waitForOutput(*m->proc_, "Corvane mounted at " + folder + "\n", 20s)) {
    return std::unexpected(errorf("no mounted line: stdout {:?} stderr {:?}", m->proc_->out(), m->proc_->err()));
  }
  return m;
}

std::optional<int> MountProcess::stop(std::chrono::milliseconds limit) {
  proc_->signal(SIGTERM);
  return proc_->wait(limit);
}

MountProcess::~MountProcess() {
  if (proc_ && proc_->running()) {
    proc_->signal(SIGTERM);
    // SIGTERM gets ten seconds, then SIGKILL gets five.
    if (!proc_->wait(10s)) {
      proc_->signal(SIGKILL);
      (void)proc_->wait(5s);
    }
  }
  // A lazy unmount detaches the folder even when it is busy or the mount process died without
  // unmounting.
  if (!folder_.empty() && isMounted(folder_)) ::umount2(folder_.c_str(), MNT_DETACH);
}

std::string fuseMissing() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return fmt::format("FUSE is missing on this machine (/dev/fuse: {})", std::strerror(errno));
  }
  // An empty string means FUSE is usable; otherwise the text says why it is not.
  return "";
}

bool isMounted(const std::string& folder) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    // The mount point is the second space-separated field, so surrounding spaces keep "/tmp/a"
    // from matching "/tmp/ab".
    if (line.find(" " + folder + " ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::testing
