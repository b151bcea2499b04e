#include "engine/nodeprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/fd.h"
#include "source/noderpc.h"

extern char** environ;

namespace corvane::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A bare name is searched on PATH; a path must name an executable file.
Result<std::string> lookPath(const std::string& bin) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (bin.find('/') != std::string::npos) {
    if (executable(bin)) return bin;
    return fail(errorf("{}: not an executable file", bin));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + bin;
    if (executable(candidate)) return candidate;
  }
  return fail(errorf("exec: \"{}\": executable file not found in $PATH", bin));
}

// Starts path with argv: an empty signal mask, standard input from
// /dev/null, output to out (or /dev/null when out < 0), no other inherited
// descriptor, its own process group when group is set, and SIGTERM when the
// thread that calls this ends (so call it from a thread that lives as long
// as the child is watched). Exec failures come back as errors.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, int out, bool group) {
  std::vector<std::string> argvText = args;
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(sysError(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(sysError(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (group) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    ::dup2(out >= 0 ? out : devnull, 2);
    // Every other descriptor closes, the report pipe on exec; the daemon's
    // lock file above all must not outlive the daemon in its node.
    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1]) - 1, 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1]) + 1, ~0U, 0U);
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return fail(sysError(e));
  }
  return pid;
}

// A port the system has free on 127.0.0.1 right now. The listener is
// closed again: the node binds it a moment later.
Result<int> freePort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(sysError(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(sysError(errno));
  if (::listen(s.get(), 1) != 0) return fail(sysError(errno));
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(sysError(errno));
  return static_cast<int>(ntohs(a.sin_port));
}

std::string readSmallFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  auto s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::shared_ptr<const source::HTTPClient> rpcClient() {
  static const auto kClient = std::make_shared<const source::HTTPClient>(Clock::duration::zero());
  return kClient;
}

// Whether the node at api answers id within limit.
bool answers(const Context& ctx, const std::string& api, Clock::duration limit) {
  auto [probe, cancel] = withTimeout(ctx, limit);
  auto a = source::NodeRPC(api, rpcClient()).Call(probe, "id", {});
  cancel();
  return a && a->status == 200;
}

void shutdownNode(const std::string& api) {
  auto [bounded, cancel] = withTimeout(Context::background(), 2s);
  (void)source::NodeRPC(api, rpcClient()).Call(bounded, "shutdown", {});
  cancel();
}

// Waits for a process that is not our child to end (a pidfd's readiness),
// up to limit; true when it is gone.
bool awaitExit(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  UniqueFd owned(fd);
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The node an earlier run of the daemon left behind on this repository (a
// daemon killed before it could stop it): the PID it recorded, when that
// process still runs this repository's node.
pid_t recordedNode(const std::string& pidFile, const std::string& repo) {
  auto text = readSmallFile(pidFile);
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || pid <= 1) return -1;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (args.find(std::string("--repo-dir") + '\0' + repo + '\0') == std::string::npos) return -1;
  return static_cast<pid_t>(pid);
}

// A node still holding the repository would make the new one fail on its
// lock: the one answering at the repository's recorded API address is asked
// to shut down, the one an earlier daemon started is awaited (and killed
// when it will not end).
void stopEarlierNode(const Context& ctx, const std::string& repo, const std::string& pidFile) {
  auto api = httpFromMultiaddr(readSmallFile(repo + "/api"));
  bool asked = false;
  if (!api.empty() && answers(ctx, api, 1s)) {
    shutdownNode(api);
    asked = true;
  }
  if (pid_t pid = recordedNode(pidFile, repo); pid > 0) {
    if (!asked) ::kill(pid, SIGTERM);
    if (!awaitExit(pid, 10s)) {
      ::kill(pid, SIGKILL);
      (void)awaitExit(pid, 5s);
    }
  } else if (asked) {
    // Someone else's node on our repository: it releases the repository
    // when it has removed its API file.
    auto [bounded, cancel] = withTimeout(ctx, 10s);
    while (fs::exists(repo + "/api") && !bounded.waitFor(100ms)) {
    }
    cancel();
  }
  std::error_code ignored;
  fs::remove(pidFile, ignored);
}

}  // namespace

std::string httpFromMultiaddr(std::string_view ma) {
  auto parts = std::vector<std::string>{};
  std::string cur;
  for (char ch : ma) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    if (ch == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.size() < 4 || parts[2] != "tcp") return {};
  if (parts[0] == "ip4") return "http://" + parts[1] + ":" + parts[3];
  if (parts[0] == "ip6") return "http://[" + parts[1] + "]:" + parts[3];
  return {};
}

// ---- NodeProcess

struct NodeProcess::Child {
  pid_t pid = -1;
  Mutex mu;  // taken after NodeProcess::mu_ is released, never under it
  std::condition_variable cv;
  bool exited GUARDED_BY(mu) = false;

  // Signals only a child not yet reaped, so a reused PID is never hit.
  void signal(int sig) {
    MutexLock l(mu);
    if (!exited) ::kill(pid, sig);
  }
  bool waitExit(std::chrono::milliseconds limit) {
    MutexLock l(mu);
    return l.waitFor(cv, limit, [&] {
      mu.assertHeld();
      return exited;
    });
  }
};

NodeProcess::NodeProcess(std::string bin, std::vector<std::string> args, std::string pidFile)
    : bin_(std::move(bin)), args_(std::move(args)), pidFile_(std::move(pidFile)) {}

NodeProcess::~NodeProcess() {
  (void)stop(Context::background());
  std::vector<std::thread> watchers;
  {
    MutexLock l(watchersMu_);
    watchers.swap(watchers_);
  }
  for (auto& t : watchers) t.join();
}

bool NodeProcess::running() const {
  MutexLock l(mu_);
  return cmd_ != nullptr;
}

pid_t NodeProcess::pid() const {
  MutexLock l(mu_);
  return cmd_ ? cmd_->pid : -1;
}

Result<void> NodeProcess::start(const Context& ctx) {
  (void)ctx;
  MutexLock l(mu_);
  if (cmd_) return ok();
  auto path = lookPath(bin_);
  if (!path) return fail(wrap(path.error(), "the IPFS service could not be found"));
  std::vector<std::string> argv = {bin_};
  argv.insert(argv.end(), args_.begin(), args_.end());

  // The watcher forks the child: the parent-death signal follows the thread
  // that forked, and the watcher lives exactly as long as the child.
  auto child = std::make_shared<Child>();
  auto spawned = std::make_shared<std::promise<Result<pid_t>>>();
  auto result = spawned->get_future();
  std::thread watcher([this, child, path = *path, argv, spawned] {
    auto pid = spawn(path, argv, -1, true);
    const bool started = pid.has_value();
    if (started) child->pid = *pid;
    spawned->set_value(std::move(pid));
    if (started) watch(child);
  });
  auto pid = result.get();
  {
    MutexLock w(watchersMu_);
    watchers_.push_back(std::move(watcher));
  }
  if (!pid) return fail(wrap(pid.error(), "the IPFS service could not be started"));
  cmd_ = child;
  if (!pidFile_.empty()) {
    std::ofstream(pidFile_, std::ios::trunc) << *pid << "\n";
  }
  return ok();
}

void NodeProcess::watch(const std::shared_ptr<Child>& child) {
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, its PID unused, until it is marked
  // exited under its lock.
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    MutexLock l(child->mu);
    int st = 0;
    ::waitpid(child->pid, &st, 0);
    if (!pidFile_.empty() && readSmallFile(pidFile_) == std::to_string(child->pid)) {
      std::error_code ignored;
      fs::remove(pidFile_, ignored);
    }
  }
  {
    MutexLock l(mu_);
    if (cmd_ == child) cmd_.reset();
  }
  MutexLock l(child->mu);
  child->exited = true;
  child->cv.notify_all();
}

Result<void> NodeProcess::stop(const Context& ctx) {
  (void)ctx;
  std::shared_ptr<Child> child;
  {
    MutexLock l(mu_);
    child = std::move(cmd_);
    cmd_.reset();
  }
  if (!child) return ok();
  child->signal(SIGTERM);
  if (child->waitExit(5s)) return ok();
  child->signal(SIGKILL);
  if (child->waitExit(5s)) return ok();
  return fail(Error("the IPFS service did not stop"));
}

Result<void> NodeProcess::restart(const Context& ctx) {
  auto stopped = stop(ctx);
  auto started = start(ctx);
  if (!stopped) return stopped;
  return started;
}

// ---- ManagedNode

Result<void> ManagedNode::Close() {
  if (!process || !process->running()) return ok();
  shutdownNode(api);
  return process->stop(Context::background());
}

// ---- Launch

namespace {

constexpr std::string_view kPreparedMark = "corvane-prepared";

// The steps of a fresh repository, after init. Nothing is served (blocks to
// other peers, provider records) until the person allows sharing: the
// engine then switches both on.
const std::vector<std::vector<std::string>>& freshSteps() {
  static const std::vector<std::vector<std::string>> kSteps = {
      {"config", "--json", "Addresses.Swarm", R"(["/ip4/0.0.0.0/tcp/0","/ip4/0.0.0.0/udp/0/quic-v1"])"},
      {"config", "Addresses.Gateway", "/ip4/127.0.0.1/tcp/0"},
      {"config", "Datastore.StorageMax", "10GB"},
      {"config", "--json", "Routing.AcceleratedDHTClient", "true"},
      {"config", "--json", "Experimental.FilestoreEnabled", "true"},
      {"config", "--json", "Bitswap.ServerEnabled", "false"},
      {"config", "--json", "Provide.Enabled", "false"},
  };
  return kSteps;
}

}  // namespace

Result<std::shared_ptr<ManagedNode>> LaunchBundledNode(const Context& ctx, const std::string& bin,
                                                       const std::string& dataDir) {
  const std::string repo = (fs::path(dataDir) / "ipfs").string();
  const std::string pidFile = (fs::path(dataDir) / "ipfs.pid").string();
  std::error_code ec;
  fs::create_directories(repo, ec);
  if (ec) return fail(errorf("mkdir {}: {}", repo, ec.message()));
  ::chmod(repo.c_str(), 0700);

  auto prepare = [&](const std::vector<std::string>& args) -> Result<void> {
    std::vector<std::string> argv = {bin, "--repo-dir", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [out, err] = runProgram(ctx, argv);
    if (!err) return fail(wrap(err.error(), "bundled IPFS {} failed", args.front()));
    return ok();
  };

  stopEarlierNode(ctx, repo, pidFile);

  // A repository is prepared until its mark says every step succeeded: a
  // step that failed last time is tried again (init only while there is no
  // config).
  const auto mark = fs::path(repo) / kPreparedMark;
  if (!fs::exists(mark, ec) && !ec) {
    if (!fs::exists(fs::path(repo) / "config", ec) && !ec) {
      if (auto r = prepare({"init", "--profile=lowpower"}); !r) return fail(r.error());
    }
    for (const auto& step : freshSteps()) {
      if (auto r = prepare(step); !r) return fail(r.error());
    }
    std::ofstream(mark) << "1\n";
  }

  auto apiPort = freePort();
  if (!apiPort) return fail(apiPort.error());
  auto gatewayPort = freePort();
  if (!gatewayPort) return fail(gatewayPort.error());
  if (*gatewayPort == *apiPort) {
    gatewayPort = freePort();
    if (!gatewayPort) return fail(gatewayPort.error());
  }
  if (auto r = prepare({"config", "Addresses.API", "/ip4/127.0.0.1/tcp/" + std::to_string(*apiPort)}); !r) {
    return fail(r.error());
  }
  if (auto r = prepare({"config", "Addresses.Gateway", "/ip4/127.0.0.1/tcp/" + std::to_string(*gatewayPort)}); !r) {
    return fail(r.error());
  }

  auto node = std::make_shared<ManagedNode>();
  node->process = std::make_shared<NodeProcess>(
      bin, std::vector<std::string>{"--repo-dir", repo, "daemon", "--enable-gc"}, pidFile);
  node->api = "http://127.0.0.1:" + std::to_string(*apiPort);
  node->gateway = "http://127.0.0.1:" + std::to_string(*gatewayPort);
  node->bin = bin;
  node->repo = repo;
  if (auto r = node->process->start(ctx); !r) return fail(r.error());

  auto [ready, cancel] = withTimeout(ctx, 40s);
  for (;;) {
    if (answers(ready, node->api, 1s)) {
      cancel();
      return node;
    }
    if (!node->process->running()) {
      cancel();
      (void)node->Close();
      return fail(Error("bundled IPFS stopped during startup"));
    }
    if (ready.waitFor(100ms)) {
      auto why = ready.err();
      cancel();
      (void)node->Close();
      return fail(wrap(why ? *why : Error("canceled"), "bundled IPFS startup"));
    }
  }
}

// ---- One-off runs

std::pair<std::string, Result<void>> runProgram(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return {"", fail(Error("nothing to run"))};
  auto path = lookPath(argv[0]);
  if (!path) return {"", fail(path.error())};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", fail(sysError(errno))};
  UniqueFd readEnd(out[0]);
  auto pid = spawn(*path, argv, out[1], false);
  ::close(out[1]);
  if (!pid) return {"", fail(pid.error())};

  // The context's end kills the child; its output then ends too.
  Mutex mu;
  bool reaped = false;
  CancelHook hook = ctx.onCancel([&, p = *pid] {
    MutexLock l(mu);
    if (!reaped) ::kill(p, SIGKILL);
  });
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  {
    MutexLock l(mu);
    ::waitpid(*pid, &st, 0);
    reaped = true;
  }
  hook = CancelHook();
  if (ctx.err()) return {text, fail(*ctx.err())};
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {text, ok()};
  if (WIFSIGNALED(st)) return {text, fail(errorf("signal: {}", ::strsignal(WTERMSIG(st))))};
  return {text, fail(errorf("exit status {}", WEXITSTATUS(st)))};
}

}  // namespace corvane::engine
