// Times and identifiers as the whole system writes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// UTC in RFC 3339 with up to nine fractional digits, trailing zeros (and a
// bare point) removed, zone "Z": 2026-12-15T10:04:05.5Z.
std::string formatTime(std::chrono::system_clock::time_point t);
std::string now();
// Reads an RFC 3339 time (any zone offset, optional fraction).
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

// prefix, "-", then 24 lower-case hex digits from 12 random bytes.
std::string newID(std::string_view prefix);
// n such identifiers, from one read of the random source.
std::vector<std::string> newIDs(std::string_view prefix, std::size_t n);

// n bytes from the operating system's cryptographic random source.
std::string randomBytes(std::size_t n);

}  // namespace corvane
