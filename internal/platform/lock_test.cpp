/*
 * Checks three things: the lock file is created with mode 0600, a second Lock fails with the fixed
 * message while the first is held, and after release the file stays while locking works again.
 */
#include "platform/lock.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace corvane::platform {
namespace {

TEST(Lock, SecondLockIsRefusedUntilReleased) {
  TempDir dir;
  auto path = dir.path() + "/engine.lock";
  auto first = Lock(path);
  ASSERT_TRUE(first) << first.error().message();

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second open makes its own open file description, so flock refuses it even within one
  // process.
  auto second = Lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Corvane is already using this data directory: Resource temporarily unavailable");

  first->release();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays after release";
  EXPECT_TRUE(Lock(path));
}

TEST(Lock, OpenFailureIsReturnedUnchanged) {
  auto r = Lock("/nonexistent-dir/engine.lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent-dir/engine.lock: No such file or directory");
}

}  // namespace
}  // namespace corvane::platform
