/*
 * Runs a test IPFS node as a child process and talks to it. Start prepares a repository through
 * one-shot commands via run, then startDaemon launches the long-running daemon with its stdout on
 * a pipe. A reader thread appends that output to out_ under mu_ and signals cv_, and startDaemon
 * waits for the ready line and parses the RPC address into api_. stopDaemon ends the daemon and
 * joins the reader. counts, setFaults, swarmAddress and peerID use api_, so they work only after a
 * successful start.
 */
#include "tests/support/files.h"
#include "tests/support/ipfs_peer.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/http_client.h"

// The child inherits the test process's environment.
extern char** environ;

namespace corvane::testing {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {
}  // namespace

std::string IPFSPeer::Program() { return CORVANE_IPFS_PEER; }

Status IPFSPeer::LinkInto(const std::string& folder) {
  std::error_code ec;
  // A link named ipfs in the given folder lets a program that looks for "ipfs" there run the test
  // peer instead.
  std::filesystem::create_symlink(Program(), folder + "/ipfs", ec);
  if (ec) return std::unexpected(errorf("link {}/ipfs: {}", folder, ec.message()));
  return {};
}

Result<std::string> IPFSPeer::run(const std::vector<std::string>& args) const {
  // Every one-shot command targets this peer's own repository.
  std::vector<std::string> argv = {Program(), "--repo-dir", repo()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(ChildProcess::Options{argv});
  if (!p.started()) return std::unexpected(errorf("{} did not start", Program()));
  // Each command gets 60 seconds. A failed start, a timeout or a non-zero exit becomes an error,
  // and the exit case carries the command's stderr.
  auto status = p.wait(60s);
  if (!status) return std::unexpected(errorf("ipfs {} did not finish", args.empty() ? "" : args[0]));
  if (*status != 0) return std::unexpected(errorf("ipfs {}: exit {}: {}", args.empty() ? "" : args[0], *status, p.err()));
  return p.out();
}

Result<std::unique_ptr<IPFSPeer>> IPFSPeer::Start(std::chrono::milliseconds limit) {
  std::unique_ptr<IPFSPeer> p(new IPFSPeer());
  // Port 0 in each address lets the system pick free ports, so the real RPC port has to be read
  // from the daemon's output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "--profile=lowpower"},
           {"config", "--json", "Addresses.Swarm", R"(["/ip4/0.0.0.0/tcp/0","/ip4/0.0.0.0/udp/0/quic-v1"])"},
           {"config", "Addresses.Gateway", "/ip4/127.0.0.1/tcp/0"},
           {"config", "Addresses.API", "/ip4/127.0.0.1/tcp/0"}}) {
    if (auto r = p->run(args); !r) return std::unexpected(r.error());
  }
  if (auto st = p->startDaemon(limit); !st) return std::unexpected(st.error());
  return p;
}

Status IPFSPeer::startDaemon(std::chrono::milliseconds limit) {
  auto began = std::chrono::steady_clock::now();
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; the dup onto descriptor 1 in this child does
  // not keep the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError(errno));
  std::vector<std::string> args = {Program(), "--repo-dir", repo(), "daemon", "--enable-gc"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, (logs_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals, so the SIGTERM sent by stopDaemon reaches it even if
  // the test blocks signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    return std::unexpected(wrap(sysError(rc), "start the IPFS peer"));
  }
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted read is retried; any other error, or end of file, sets eof_ and ends the
      // thread.
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard g(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        break;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  });
  std::unique_lock lk(mu_);
  // The limit counts from before the spawn. An early end of output stops the wait, and the check
  // below then fails with the daemon's stderr.
  bool ready = cv_.wait_until(lk, began + limit, [&] { return eof_ || out_.find("Daemon is ready\n") != std::string::npos; });
  if (!ready || out_.find("Daemon is ready\n") == std::string::npos) {
    lk.unlock();
    return std::unexpected(errorf("the IPFS peer did not get ready: {}", readFile(logs_ / "stderr")));
  }
  start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const std::string prefix = "RPC API server listening on /ip4/127.0.0.1/tcp/";
  auto at = out_.find(prefix);
  if (at == std::string::npos) return std::unexpected(errorf("no RPC address in {}", out_));
  at += prefix.size();
  api_ = "http://127.0.0.1:" + out_.substr(at, out_.find('\n', at) - at);
  return {};
}

void IPFSPeer::stopDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  {
    std::unique_lock lk(mu_);
    // After SIGTERM the daemon has 15 seconds to close its output before it is killed; it is then
    // reaped and the reader joined.
    if (!cv_.wait_for(lk, 15s, [&] { return eof_; })) ::kill(pid_, SIGKILL);
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // With pid_ at -1, later calls, including the one from the destructor, return at once.
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

IPFSPeer::~IPFSPeer() { stopDaemon(); }

Status IPFSPeer::setFaults(const json& faults) const {
  auto a = httpDo({.method = "POST", .url = api_ + "/test/v0/faults", .body = faults.dump(), .sendBody = true});
  if (a.status != 200) return std::unexpected(errorf("setting faults: {} {}", a.status, a.error + a.body));
  return {};
}

Result<json> IPFSPeer::counts() const {
  auto a = httpDo({.method = "GET", .url = api_ + "/test/v0/counts"});
  auto j = json::parse(a.body, nullptr, false);
  if (a.status != 200 || j.is_discarded()) return std::unexpected(errorf("counts: {} {}", a.status, a.error));
  return j;
}

Result<std::string> IPFSPeer::swarmAddress() const {
  auto a = httpDo({.method = "POST", .url = api_ + "/api/v0/id", .sendBody = true});
  auto j = json::parse(a.body, nullptr, false);
  if (a.status != 200 || j.is_discarded() || !j["Addresses"].is_array() || j["Addresses"].empty()) {
    return std::unexpected(errorf("id: {} {}", a.status, a.body));
  }
  // Only the first address the node lists is returned.
  return j["Addresses"][0].get<std::string>();
}

Result<std::string> IPFSPeer::peerID() const {
  auto a = httpDo({.method = "POST", .url = api_ + "/api/v0/id", .sendBody = true});
  auto j = json::parse(a.body, nullptr, false);
  if (a.status != 200 || j.is_discarded()) return std::unexpected(errorf("id: {} {}", a.status, a.body));
  return j["ID"].get<std::string>();
}

}  // namespace corvane::testing
