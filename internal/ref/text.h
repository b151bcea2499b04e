// Small text helpers shared by reference and paste parsing.
#pragma once

#include <string>
#include <string_view>

namespace corvane::ref {

// Unicode white space (the same set Go's unicode.IsSpace reports).
bool IsSpace(char32_t c);

// The number of bytes of white space that s begins with.
std::size_t LeadingSpace(std::string_view s);

// Removes Unicode white space (as a person sees blanks: spaces, tabs, line
// breaks, no-break and other Zs spaces) from both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes are left alone.
std::string lower(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);
bool starts_with_fold(std::string_view s, std::string_view prefix);

}  // namespace corvane::ref
