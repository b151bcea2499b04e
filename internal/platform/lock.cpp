/*
 * Opens or creates the lock file and takes an exclusive flock without waiting. The DirLock
 * returned owns the descriptor, so the lock lasts exactly as long as that object holds it.
 */
#include "platform/lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane::platform {

Result<DirLock> Lock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(wrap(sysError(errno), "open {}", path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(wrap(sysError(errno), "Corvane is already using this data directory"));
  }
  return DirLock(std::move(fd));
}

}  // namespace corvane::platform
