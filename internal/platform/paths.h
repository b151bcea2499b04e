// Where every program finds the data directory, the endpoint file and the
// mount folder.
#pragma once

#include <string>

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

}  // namespace corvane::platform
