// The real programs as whole-program tests and the reliability scenarios
// drive them: a corvaned on its own data folder with API helpers, and a
// corvane-mount that never leaves its folder mounted. Nothing here depends
// on GoogleTest: failures come back as errors for the caller to report.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace corvane::testing {

// The folder holding the built programs: $CORVANE_BIN_DIR, else the folder
// the test suite was configured with.
std::string binDir();

// Waits until text appears in the child's standard output; false when the
// child ends or the limit passes first.
bool waitForOutput(ChildProcess& p, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
// Waits for a corvaned child's "listening" line; the address it names
// ("127.0.0.1:<port>"), or "" when the child ended or the limit passed first.
std::string listeningAddress(ChildProcess& p, std::chrono::milliseconds limit = std::chrono::seconds(30));

class DaemonProcess {
 public:
  struct Options {
    std::string data;                // the data folder; kept after the daemon ends
    std::vector<std::string> args{};  // more command-line options, e.g. "-ai=false"
    std::chrono::milliseconds startLimit{std::chrono::seconds(30)};
    std::string program{};  // the daemon's executable; empty: corvaned in binDir()
  };

  // Starts corvaned and waits for its "listening" line.
  static Result<std::unique_ptr<DaemonProcess>> Start(Options o);
  // Shuts down over the API unless stopped already; SIGKILL if that fails.
  ~DaemonProcess();

  pid_t pid() const { return proc_->pid(); }
  bool running() { return proc_->running(); }
  const std::string& base() const { return base_; }  // "http://127.0.0.1:<port>"
  const std::string& token() const { return token_; }
  std::string endpoint() const { return data_ + "/engine.json"; }
  const std::string& data() const { return data_; }
  std::string err() const { return proc_->err(); }

  HTTPAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  long timeoutMs = 30000) const;
  // The answer's JSON when its status is want, else an error naming both.
  Result<nlohmann::json> callJSON(const std::string& method, const std::string& path,
                                  const nlohmann::json& body, int want) const;
  Result<nlohmann::json> get(const std::string& path) const { return callJSON("GET", path, nullptr, 200); }

  // Attaches a link and waits until the source is prepared; its source ID.
  Result<std::string> attach(const std::string& link,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Every file and folder of a source by its path below the source: the
  // catalogue's own view, walked through the children route.
  Result<std::map<std::string, nlohmann::json>> tree(const std::string& sourceID) const;
  // Selects, estimates, approves and submits a download_now of the entries;
  // the goal's ID. The same key gives the same goal.
  Result<std::string> submitDownload(const std::vector<std::string>& entryIDs, const std::string& key) const;
  // Polls the goal until it leaves queued/running; its last record.
  Result<nlohmann::json> waitGoal(const std::string& goalID,
                                  std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // POST /v1/shutdown and wait for exit status 0.
  Status stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // SIGKILL and reap: the crash case.
  void kill();
  // Sends sig and waits for the exit status (nothing when still running).
  std::optional<int> signalAndWait(int sig, std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  DaemonProcess() = default;
  std::unique_ptr<ChildProcess> proc_;
  std::string data_, base_, token_;
};

class MountProcess {
 public:
  // Starts corvane-mount on an empty folder and waits for "Corvane mounted at".
  static Result<std::unique_ptr<MountProcess>> Start(const std::string& folder, const std::string& endpointFile,
                                                     std::vector<std::string> extra = {});
  // SIGTERM, then SIGKILL; a folder still mounted is detached.
  ~MountProcess();

  pid_t pid() const { return proc_->pid(); }
  bool running() { return proc_->running(); }
  const std::string& folder() const { return folder_; }
  std::string at(const std::string& rel) const { return folder_ + "/" + rel; }
  std::string err() const { return proc_->err(); }
  // SIGTERM and wait for the exit status.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  MountProcess() = default;
  std::unique_ptr<ChildProcess> proc_;
  std::string folder_;
};

// "" when this machine can mount FUSE file systems, else why not.
std::string fuseMissing();
bool isMounted(const std::string& folder);

}  // namespace corvane::testing
