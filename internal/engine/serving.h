// The schedule arithmetic of serving checks and shared discovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::engine {

// A schedule time as stored: UTC, RFC 3339 with all nine fractional digits,
// so that stored times compare as text in time order.
std::string scheduleStamp(std::chrono::system_clock::time_point t);
// The pause after a failed check or announcement, by failures so far:
// 1, 5, 15 and 60 minutes, then 6 hours.
std::chrono::system_clock::duration backOff(std::int64_t attempts);
// The host (with any port) of an absolute URL, in lower case; empty when
// the text is no such URL.
std::string urlHost(std::string_view url);

}  // namespace corvane::engine
