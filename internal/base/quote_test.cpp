/*
 * Checks quote against expected Go-style output for empty, plain, escaped, multibyte, invalid and
 * non-printing input. Also checks that validUTF8 accepts well-formed text and rejects overlong,
 * out-of-range, truncated, stray-continuation and surrogate sequences.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Quote, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r\a\b\f\v", "\"a\\nb\\tc\\r\\a\\b\\f\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\xa6\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is invalid UTF-8
      {"\xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf", "\"\\u0085 \\u2028 \\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  // The raw input is streamed with a failure, so a mismatch names the case.
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(validUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  // Failures are reported through quote, so the bad bytes show as \x escapes.
  for (std::string bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xc3", "\x80", "a\xed\xbf\xbf"}) {
    EXPECT_FALSE(validUTF8(bad)) << quote(bad);
  }
}

}  // namespace
}  // namespace corvane
