// The data-directory lock: one daemon (or launcher) per data directory.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::platform {

// Holds an exclusive flock on the lock file; releasing closes the file,
// which drops the lock. The file stays on disk.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock() { release(); }

  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating with mode 0600) and locks the file without waiting.
// A refused lock fails with "Corvane is already using this data directory: …".
Result<DirLock> Lock(const std::string& path);

}  // namespace corvane::platform
