// Unicode-aware text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Lower case by Unicode simple case mapping; invalid UTF-8 bytes are kept.
std::string to_lower(std::string_view s);

// Equal without regard to letter case (Unicode simple case mapping).
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace corvane
