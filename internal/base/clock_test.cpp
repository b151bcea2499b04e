/*
 * Checks formatTime output on fixed instants, that parseTime reads back what formatTime writes and
 * rejects malformed text, and the shape and distinctness of generated identifiers.
 */
#include "base/clock.h"

#include <set>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using std::chrono::system_clock;

// Builds a time point from seconds and nanoseconds since the epoch, cast to the clock's own
// resolution.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(Clock, FormatsRfc3339WithTrimmedFraction) {
  const std::int64_t noon = 1797336000;  // 2026-12-15T12:00:00Z
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {at(noon, 0), "2026-12-15T12:00:00Z"},
      {at(noon, 500'000'000), "2026-12-15T12:00:00.5Z"},
      {at(noon, 123'456'789), "2026-12-15T12:00:00.123456789Z"},
      {at(noon, 1'000), "2026-12-15T12:00:00.000001Z"},
      {at(0, 0), "1970-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatTime(t), want);
}

TEST(Clock, ParseReadsWhatFormatWrites) {
  const std::int64_t noon = 1797336000;
  for (auto t : {at(noon, 0), at(noon, 500'000'000), at(noon, 123'456'789)}) {
    EXPECT_EQ(parseTime(formatTime(t)), t);
  }
  // 13:00 at +01:00 is 12:00 UTC, since a positive offset is subtracted.
  EXPECT_EQ(parseTime("2026-12-15T13:00:00+01:00"), at(noon, 0));
  // "…00.Z" fails because a point needs at least one digit, and "Zjunk" fails because Z must be
  // the last character. The date-only and zone-less forms lack required parts.
  for (auto bad : {"", "2026-12-15", "2026-12-15T12:00:00", "2026-13-01T00:00:00Z", "2026-12-15T12:00:00.Z",
                   "2026-12-15T12:00:00Zjunk"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST(Clock, NowIsUtcRfc3339) {
  std::string n = now();
  EXPECT_EQ(n.back(), 'Z');
  EXPECT_EQ(n[10], 'T');
}

TEST(Ids, PrefixAnd24HexDigitsAndDistinct) {
  std::set<std::string> seen;
  auto batch = newIDs("src", 50);
  ASSERT_EQ(batch.size(), 50u);
  for (int i = 0; i < 100; ++i) {
    auto id = i < 50 ? newID("src") : batch[static_cast<std::size_t>(i - 50)];
    // Four characters of "src-" plus 24 hex digits.
    ASSERT_EQ(id.size(), 28u);
    EXPECT_EQ(id.substr(0, 4), "src-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace corvane
