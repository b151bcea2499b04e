/*
 * Checks toLower on ASCII, two-byte Latin and Greek letters and an invalid byte, and equalFold on
 * mixed case and on differing lengths.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Text, LowerAndFold) {
  EXPECT_EQ(toLower("GAMES Caf\xc3\x89 \xce\xa3"), "games caf\xc3\xa9 \xcf\x83");
  EXPECT_EQ(toLower("bad\xff"), "bad\xff");
  EXPECT_TRUE(equalFold("Games", "gAMES"));
  EXPECT_TRUE(equalFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(equalFold("Games", "Game"));
}

}  // namespace
}  // namespace corvane
