/*
 * Works on UTF-8 text by code point. Whitespace tests and trimming decode with decodeUTF8 and stop
 * at any invalid sequence. Lowering maps ASCII directly and other code points through towlower_l
 * in a private locale, then re-encodes them with AppendUTF8.
 */
#include "base/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/quote.h"

namespace corvane {

namespace {

// A UTF-8 character-type locale of our own, so results never depend on the
// process's locale settings.
locale_t utf8Locale() {
  // Built once on first use and kept for the life of the process.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}


}  // namespace

// E.g. U+00E9 gives C3 A9, since 0xC0|(0xE9>>6) is 0xC3 and 0x80|(0xE9&0x3F) is 0xA9.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Also takes the spaces U+2000 through U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t LeadingSpace(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    Rune r = decodeUTF8(s, n);
    if (!r.valid || !IsSpace(r.value)) break;
    n += static_cast<std::size_t>(r.width);
  }
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = LeadingSpace(s);
  std::size_t end = s.size();
  // Walks back one sequence at a time; anything that is not a valid space sequence ending exactly
  // at end stops the trim.
  while (end > begin) {
    // Step back to the first byte of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decodeUTF8(s, start);
    // Example: text ending in C2 A0 steps back from A0 to C2 and decodes U+00A0 with width 2,
    // which reaches end, so both bytes are dropped.
    if (!r.valid || start + static_cast<std::size_t>(r.width) != end || !IsSpace(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = decodeUTF8(s, i);
    // Invalid bytes are copied unchanged, one at a time.
    if (!r.valid) {
      out += s[i];
      i += 1;
      continue;
    }
    char32_t c = r.value;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8Locale()));
    }
    AppendUTF8(out, c);
    i += static_cast<std::size_t>(r.width);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

}  // namespace corvane
