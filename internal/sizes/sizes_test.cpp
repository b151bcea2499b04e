/*
 * Checks each sizes helper against exact values at the edges: the int64 maximum, one past it,
 * negative input, and text the parser must refuse.
 */
#include "sizes/sizes.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::sizes {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(Sizes, Add) {
  EXPECT_EQ(*Add(kMax, 0), kMax);
  EXPECT_EQ(*Add(2, 3), 5);
  auto over = Add(kMax, 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrOverflow));
  EXPECT_EQ(over.error().message(), "byte arithmetic overflow");
  auto neg = Add(-1, 5);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "negative byte count -1 + 5");
  EXPECT_FALSE(is(neg.error(), ErrOverflow));
}

TEST(Sizes, AccumulatorKeepsFirstError) {
  Accumulator acc;
  acc.AddKnown(10);
  acc.AddKnown(kMax);
  acc.AddKnown(-4);  // ignored: the overflow came first
  acc.AddKnown(1);
  ASSERT_TRUE(acc.error());
  EXPECT_TRUE(is(*acc.error(), ErrOverflow));
  // The total is the last good sum, from before the overflow.
  EXPECT_EQ(acc.total(), 10);

  Accumulator fine;
  fine.AddKnown(1);
  fine.AddKnown(2);
  EXPECT_FALSE(fine.error());
  EXPECT_EQ(fine.total(), 3);
}

TEST(Sizes, Wire) {
  EXPECT_EQ(WireMaybe(std::nullopt), std::nullopt);
  EXPECT_EQ(WireMaybe(0), "0");
  EXPECT_EQ(WireMaybe(kMax), "9223372036854775807");
}

TEST(Sizes, Parse) {
  EXPECT_EQ(*Parse("12"), 12);
  EXPECT_EQ(*Parse("+7"), 7);
  EXPECT_EQ(*Parse("9223372036854775807"), kMax);
  EXPECT_EQ(Parse("-3").error().message(), "negative byte count \"-3\"");
  // Every refusal other than a negative number uses the strconv.ParseInt wording, including one
  // past the int64 maximum.
  for (const char* bad : {"1.5", "", " 1", "1 ", "0x10", "+", "-", "9223372036854775808"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("strconv.ParseInt: parsing ", 0), 0u) << r.error().message();
  }
}

TEST(Sizes, Human) {
  // The cases cover the cut at 1000, rounding up into "1000.0 KB", a negative count left in bytes,
  // and a value past the last unit.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 bytes"},          {999, "999 bytes"},         {-5, "-5 bytes"},
      {1000, "1.0 KB"},        {1500, "1.5 KB"},           {999'999, "1000.0 KB"},
      {1'000'000, "1.0 MB"},   {5'000'000'000'000'000'000, "5000.0 PB"},
      {1'234'567'890, "1.2 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(Human(n), want) << n;
}

}  // namespace
}  // namespace corvane::sizes
