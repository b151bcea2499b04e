#include "base/quote.h"
#include "engine/catalog.h"
#include "base/text.h"

namespace corvane::engine {

std::string projectName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case ':':
      case '\\': out += '-'; break;
      case '\0': break;
      case '\n':
      case '\r': out += ' '; break;
      default: out += c;
    }
  }
  std::string trimmed(TrimSpace(out));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "_";
  return trimmed;
}

std::string normalize(std::string_view name) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < name.size();) {
    auto r = decode_utf8(name, i);
    i += static_cast<std::size_t>(r.width);
    char32_t c = r.valid ? r.value : 0xFFFD;
    // The two letters outside ASCII whose lower case is an ASCII letter.
    if (c == 0x212A) c = 'k';  // KELVIN SIGN
    if (c == 0x0130) c = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  return out;
}

std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace corvane::engine
