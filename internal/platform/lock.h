// The data-directory lock: one daemon (or launcher) per data directory.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace corvane::platform {

// Holds an exclusive flock on the lock file; releasing closes the file,
// which drops the lock. The file stays on disk.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(UniqueFd fd) : fd_(std::move(fd)) {}

  void release() { fd_.reset(); }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Opens (creating with mode 0600) and locks the file without waiting.
// A refused lock fails with "Corvane is already using this data directory: …".
Result<DirLock> Lock(const std::string& path);

}  // namespace corvane::platform
