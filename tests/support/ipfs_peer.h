// The test IPFS peer (tests/support/ipfs-peer/ipfs) as a child process: a
// fresh repository prepared as the daemon prepares one, the daemon on
// loopback ports, its fault switches and request counts. Nothing here
// depends on GoogleTest: failures come back as errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace corvane::testing {

class IPFSPeer {
 public:
  // The peer's executable.
  static std::string Program();
  // Makes folder/ipfs a symbolic link to the peer, so that a corvaned
  // copied into folder finds it as its node program (a link, not a copy:
  // the peer loads its modules from beside its real path).
  static Status LinkInto(const std::string& folder);
  // Prepares a repository and starts the daemon; waits for its ready line.
  static Result<std::unique_ptr<IPFSPeer>> Start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, then SIGKILL when it does not end.
  ~IPFSPeer();

  const std::string& repo() const { return repo_.path(); }
  const std::string& api() const { return api_; }  // "http://127.0.0.1:<port>"
  std::chrono::milliseconds startTime() const { return start_time_; }

  // Runs the peer's command line on this repository; its standard output,
  // or an error holding its standard error.
  Result<std::string> run(const std::vector<std::string>& args) const;
  // Sets the fault switches (POST /test/v0/faults), e.g.
  // {"cat": {"hang": true}, "add": {"streamError": "x", "after": 1}}.
  Status setFaults(const nlohmann::json& faults) const;
  // Requests per command since the daemon started.
  Result<nlohmann::json> counts() const;
  // The daemon's first listening address with its /p2p component, and ID.
  Result<std::string> swarmAddress() const;
  Result<std::string> peerID() const;

 private:
  IPFSPeer() = default;
  Status startDaemon(std::chrono::milliseconds limit);
  void stopDaemon();

  TempDir repo_;
  TempDir logs_;
  // The daemon: its standard output comes through a pipe that one thread
  // reads, so the test waits on its lines (and on its end) as they come.
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  std::string api_;
  std::chrono::milliseconds start_time_{0};
};

}  // namespace corvane::testing
