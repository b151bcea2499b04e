/*
 * Unit tests for three pure helpers of the Linux file system layer: the inode number derived from
 * an entry's ID and version, the check that a folder's projected names are usable and distinct,
 * and the mapping of errors to errno values.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "linuxfs/fs.h"

namespace corvane::linuxfs {
namespace {

using driveclient::Entry;

TEST(InodeNumber, FNV1aOfIDZeroAndVersionWithTheHighBit) {
  // Pinned values catch any change to the hash, which would renumber every inode a mount reports;
  // each of these has its top bit set.
  EXPECT_EQ(InodeNumber("ent-1", "listing:1"), 0xd20a08360e8c9649ULL);
  EXPECT_EQ(InodeNumber("", ""), 0xaf63bd4c8601b7dfULL);
  EXPECT_EQ(InodeNumber("a", "b"), 0xe5d29919042666b2ULL);
  // The zero byte keeps "ab"+"" apart from "a"+"b".
  EXPECT_NE(InodeNumber("ab", ""), InodeNumber("a", "b"));
  // The version is part of the key, so a new version of one entry gets a different inode number.
  EXPECT_NE(InodeNumber("ent-1", "v1"), InodeNumber("ent-1", "v2"));
}

// The ID is derived from the name, so repeated names still carry distinct IDs and only the name
// check can refuse them.
Entry named(std::string name) {
  Entry e;
  e.id = "e-" + name;
  e.name = std::move(name);
  e.kind = "file";
  return e;
}

TEST(CheckNames, RefusesUnsafeAndDuplicateNames) {
  EXPECT_TRUE(CheckNames({}));
  EXPECT_TRUE(CheckNames({named("a"), named("A"), named(".hidden"), named("..."), named("a b")}));
  // Each bad name is refused even beside a valid one; the explicit length keeps the zero byte
  // inside the last string.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
    auto st = CheckNames({named("ok"), named(bad)});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "unsafe projected filename");
  }
  auto dup = CheckNames({named("x"), named("y"), named("x")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate projected filename");
}

// An error carrying an EngineError payload with the given HTTP status, which is the shape ErrnoOf
// maps by status.
Error engineErr(int status) {
  return errorf("engine HTTP {}: x", status).withPayload(std::make_shared<driveclient::EngineError>(status, "x"));
}

TEST(ErrnoOf, MapsEngineAnswersAndEndedContexts) {
  EXPECT_EQ(ErrnoOf(Error(ErrCanceled)), EINTR);
  // Wrapping keeps the cause visible, so a cancelled context still maps to EINTR.
  EXPECT_EQ(ErrnoOf(wrap(Error(ErrCanceled), "GET x")), EINTR);
  EXPECT_EQ(ErrnoOf(wrap(Error(ErrDeadlineExceeded), "GET x")), ETIMEDOUT);
  EXPECT_EQ(ErrnoOf(engineErr(404)), ENOENT);
  EXPECT_EQ(ErrnoOf(engineErr(409)), ESTALE);
  EXPECT_EQ(ErrnoOf(engineErr(507)), ENOSPC);
  EXPECT_EQ(ErrnoOf(engineErr(500)), EIO);
  // Unmapped statuses, and errors with no engine payload, fall back to EIO.
  EXPECT_EQ(ErrnoOf(engineErr(401)), EIO);
  EXPECT_EQ(ErrnoOf(Error("duplicate projected filename")), EIO);
  EXPECT_EQ(ErrnoOf(Error("unexpected EOF")), EIO);
}

}  // namespace
}  // namespace corvane::linuxfs
