/*
 * Closes held descriptors. reset closes the old one unless it equals the new one, and close
 * returns close's errno.
 */
#include "base/fd.h"

#include <cerrno>
#include <unistd.h>

namespace corvane {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace corvane
