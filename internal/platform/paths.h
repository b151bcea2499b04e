// Where every program finds the data directory, the endpoint file and the
// mount folder.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::platform {

// "corvane" inside $XDG_DATA_HOME when that is set and absolute, else inside
// ~/.local/share (a relative .local/share/corvane when no home is known).
std::string DataDir();
// engine.json inside DataDir(): the endpoint file clients read.
std::string Endpoint();
// "Corvane" inside the home directory: where the mount shows the tree.
std::string MountDir();
// The user's home directory, or empty when it cannot be found.
std::string HomeDir();
// The folder holding the running executable, or "." when unknown.
std::string ExecutableDir();
// Creates the data directory and its missing parents with mode 0700; an
// existing one is left as it is. Fails when path is not a folder.
Status MakeDataDir(const std::string& path);

}  // namespace corvane::platform
