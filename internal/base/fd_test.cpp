/*
 * Checks UniqueFd by asking fcntl whether a descriptor number is still open after moves, reset,
 * release and close.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// F_GETFD fails on a number that names no open descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnEveryWayOut) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  // Both moves emptied their source, so only c closes raw, once, when the scope ends.
  EXPECT_FALSE(isOpen(raw));

  // reset closes the old descriptor, release hands it over open.
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd d(first);
  d.reset(second);
  EXPECT_FALSE(isOpen(first));
  int given = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(isOpen(given));
  EXPECT_EQ(::close(given), 0);
}

TEST(UniqueFd, CloseReportsItsOwnFailure) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd a(raw);
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.close(), 0);  // nothing held, nothing to report
  // raw was closed above, so ::close fails here with EBADF.
  UniqueFd stale(raw);      // already closed above
  EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
}  // namespace corvane
