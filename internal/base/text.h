// Unicode-aware text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Unicode white space (the set Go's unicode.IsSpace reports).
bool IsSpace(char32_t c);
// The number of bytes of white space that s begins with.
std::size_t LeadingSpace(std::string_view s);
// s without white space at either end (spaces, tabs, line breaks,
// no-break and the other Zs spaces).
std::string_view TrimSpace(std::string_view s);

// Lower case by Unicode simple case mapping; invalid UTF-8 bytes are kept.
std::string toLower(std::string_view s);

// Equal without regard to letter case (Unicode simple case mapping).
bool equalFold(std::string_view a, std::string_view b);

// Appends the UTF-8 encoding of c.
void AppendUTF8(std::string& out, char32_t c);

}  // namespace corvane
