// The IPFS node program as a supervised child process; the managed node
// that corvaned launches with its repository in the data directory; one-off
// runs of the node's command line.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace corvane::engine {

// One supervised node process, shared by everyone who holds it. A child is
// in its own process group (a terminal's Ctrl-C reaches the daemon, which
// stops the node in order) and gets SIGTERM when the daemon dies, however it
// dies, so that no orphan keeps the repository.
class NodeProcess {
 public:
  // bin: a full path, or a bare name looked up on the search path. pidFile,
  // when given, holds the running child's PID (removed when it ends).
  NodeProcess(std::string bin, std::vector<std::string> args, std::string pidFile = {});
  // Stops a child still running and joins the watchers.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Starts the child unless one is running; it is not tied to ctx.
  Result<void> start(const Context& ctx);
  // SIGTERM, 5 s, SIGKILL, 5 s; "the IPFS service did not stop" after that.
  Result<void> stop(const Context& ctx);
  // stop, then start; the first error.
  Result<void> restart(const Context& ctx);
  bool running() const;
  // The running child's PID, or -1.
  pid_t pid() const;
  const std::string& bin() const { return bin_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  struct Child;
  void watch(const std::shared_ptr<Child>& child);

  const std::string bin_;
  const std::vector<std::string> args_;
  const std::string pidFile_;
  // Guards cmd_; never held while waiting for a child. A leaf but for
  // Child::mu, which the watcher takes before it (to settle the exit) and
  // never under it.
  mutable Mutex mu_;
  std::shared_ptr<Child> cmd_ GUARDED_BY(mu_);
  Mutex watchersMu_;  // a leaf
  std::vector<std::thread> watchers_ GUARDED_BY(watchersMu_);
};

// The node corvaned launched: the ipfs program beside it, its repository
// in the data directory. Closed by the engine and again by the daemon.
struct ManagedNode {
  std::shared_ptr<NodeProcess> process;
  std::string api;      // "http://127.0.0.1:<port>", a new port on every launch
  std::string gateway;  // "http://127.0.0.1:<port>", chosen the same way
  std::string bin;      // the node program
  std::string repo;     // its repository

  // Asks the node to shut down (2 s), then stops the process. Succeeds at
  // once when it is not running; safe to call twice.
  Result<void> Close();
};

// Prepares the repository <dataDir>/ipfs (once: a fresh one is initialised
// and configured with serving off, and marked as prepared only after the
// last step), shuts down a node still holding it from an earlier run,
// chooses new API and gateway ports, starts bin's daemon and waits until it
// answers. ctx bounds the preparation and the wait, not the node.
Result<std::shared_ptr<ManagedNode>> LaunchBundledNode(const Context& ctx, const std::string& bin,
                                                       const std::string& dataDir);

// Runs argv[0] (a path, or a name on the search path) with the rest of
// argv, bound to ctx (killed when it ends); its standard output and error
// together, and the run's error (a non-zero exit is one).
std::pair<std::string, Result<void>> runProgram(const Context& ctx, const std::vector<std::string>& argv);

// "http://127.0.0.1:5001" from the multiaddress "/ip4/127.0.0.1/tcp/5001";
// empty when it is not an IPv4 or IPv6 TCP address.
std::string httpFromMultiaddr(std::string_view ma);

}  // namespace corvane::engine
