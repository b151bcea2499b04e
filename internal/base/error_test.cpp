/*
 * Checks three things. Kinds are matched by identity through wrapping, and messages join with ": "
 * at each level. Payloads and errno values are found along the chain of causes.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvane {
namespace {

const ErrorKind ErrTestA{"kind a"};
const ErrorKind ErrTestB{"kind a"};  // same text, different kind

struct Extra : ErrorPayload {
  explicit Extra(int v) : value(v) {}
  int value;
};

TEST(Error, BareKindUsesItsText) {
  Error e = ErrTestA;
  EXPECT_EQ(e.message(), "kind a");
  EXPECT_TRUE(is(e, ErrTestA));
  EXPECT_FALSE(is(e, ErrTestB)) << "kinds are told apart by identity, not text";
}

TEST(Error, WrappingKeepsKindThroughEveryLevel) {
  // Each wrap puts its text in front, so the innermost kind's text "kind a" ends the message.
  Error e = wrap(wrap(wrap(Error(ErrTestA), "inner {}", 1), "middle"), "outer {}", "x");
  EXPECT_EQ(e.message(), "outer x: middle: inner 1: kind a");
  EXPECT_TRUE(is(e, ErrTestA));
  EXPECT_FALSE(is(e, ErrTestB));
  EXPECT_FALSE(is(errorf("kind a"), ErrTestA)) << "a plain message is no kind";
}

TEST(Error, KindWithOwnMessage) {
  // ofKind attaches the kind but not its text, so "kind a" is absent from the message.
  Error e = wrap(Error::ofKind(ErrTestB, "negative byte count -1 + 5"), "sum");
  EXPECT_EQ(e.message(), "sum: negative byte count -1 + 5");
  EXPECT_TRUE(is(e, ErrTestB));
}

TEST(Error, KindFollowedByDetail) {
  Error e = wrap(kindf(ErrTestA, "plan status is {}", "approved"), "approve");
  EXPECT_EQ(e.message(), "approve: kind a: plan status is approved");
  EXPECT_TRUE(is(e, ErrTestA));
}

TEST(Error, PayloadFoundThroughWrapping) {
  // The payload sits on the inner error. The lookup passes the outer level, whose payload is null,
  // and finds it one cause down.
  Error e = wrap(Error(ErrTestA).withPayload(std::make_shared<Extra>(7)), "outer");
  ASSERT_NE(e.payload<Extra>(), nullptr);
  EXPECT_EQ(e.payload<Extra>()->value, 7);
  EXPECT_EQ(Error(ErrTestA).payload<Extra>(), nullptr);
}

TEST(Error, SysErrorCarriesErrno) {
  Error e = wrap(sysError(ENOENT), "open {}", "/x");
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  ASSERT_NE(e.payload<SysErrno>(), nullptr);
  EXPECT_EQ(e.payload<SysErrno>()->code, ENOENT);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // 3 is odd, so fail gives the error side; 4 gives the value 2.
    if (n % 2) return fail(errorf("odd {}", n));
    return n / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd 3");
}

}  // namespace
}  // namespace corvane
