// corvaned with its IPFS node as a person installs it: a folder holding a
// copy of corvaned and the test peer linked beside it as `ipfs` (never on
// the search path), and the daemon's data folder with the node's
// repository inside.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/programs.h"
#include "tests/support/tempdir.h"

namespace corvane::testing {

// A folder holding a copy of corvaned and the test peer as `ipfs` beside it.
struct NodeInstall {
  TempDir folder;
  std::string daemon = folder / "corvaned";
  NodeInstall() {
    std::filesystem::copy_file(binDir() + "/corvaned", daemon);
    EXPECT_TRUE(IPFSPeer::LinkInto(folder.path()));
  }
};

// The daemon's data folder and what the managed node leaves in it.
struct NodeData {
  TempDir dir;
  std::string repo() const { return dir / "ipfs"; }
  std::string nodeAPI() const {
    const auto ma = readFile(repo() + "/api");
    return "http://127.0.0.1:" + ma.substr(ma.rfind('/') + 1);
  }
  pid_t nodePID() const {
    auto t = readFile(dir / "ipfs.pid");
    return t.empty() ? -1 : static_cast<pid_t>(std::stol(t));
  }
};

// corvaned (program, or the one in binDir() when empty) on data, with no
// agent and no outside routers; args come first.
inline Result<std::unique_ptr<DaemonProcess>> StartNodeDaemon(const std::string& program, const NodeData& data,
                                                              std::vector<std::string> args = {}) {
  args.insert(args.end(), {"-ai=false", "-provider-routers", ""});
  return DaemonProcess::Start({.data = data.dir.path(), .args = args, .startLimit = std::chrono::seconds(120),
                               .program = program});
}

}  // namespace corvane::testing
