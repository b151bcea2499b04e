// Go-style quoting: double quotes around the text, with backslash escapes for
// quotes, backslashes, control and non-printing characters and invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]: returns the code point and its length,
// or -1 and length 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Rune {
  char32_t value;
  int width;
  bool valid;
};
Rune decodeUTF8(std::string_view s, std::size_t i);

// Whether the text is valid UTF-8 throughout.
bool validUTF8(std::string_view s);

}  // namespace corvane
