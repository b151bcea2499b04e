#include "ref/text.h"

#include "base/quote.h"

namespace corvane::ref {

namespace {

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t LeadingSpace(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    Rune r = decode_utf8(s, n);
    if (!r.valid || !IsSpace(r.value)) break;
    n += static_cast<std::size_t>(r.width);
  }
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = LeadingSpace(s);
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decode_utf8(s, start);
    if (!r.valid || start + static_cast<std::size_t>(r.width) != end || !IsSpace(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_fold(s.substr(0, prefix.size()), prefix);
}

}  // namespace corvane::ref
