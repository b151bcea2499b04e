#include <fmt/format.h>

#include "base/quote.h"
#include "engine/catalog.h"
#include "base/text.h"

namespace corvane::engine {

namespace {

// The longest file name the platform takes, in bytes.
constexpr std::size_t kNameMax = 255;

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The extension of a name ("" for none): from its last '.', unless that is
// its first character or the extension is too long to be one.
std::string_view extensionOf(std::string_view name) {
  constexpr std::size_t kExtensionMax = 32;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kExtensionMax) return {};
  return name.substr(dot);
}

// A name over the length limit cut to it, its extension kept.
std::string fitName(std::string_view name) {
  auto ext = extensionOf(name);
  auto stem = TrimSpace(cutUTF8(name.substr(0, name.size() - ext.size()), kNameMax - ext.size()));
  return std::string(stem) + std::string(ext);
}

}  // namespace

std::string projectName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == ':' || c == '\\' || c == '/') {
      out += '-';
    } else if (c == '\0') {
      continue;
    } else if (u < 0x20 || u == 0x7F) {
      out += ' ';
    } else {
      out += c;
    }
  }
  std::string trimmed(TrimSpace(out));
  if (trimmed.size() > kNameMax) trimmed = fitName(trimmed);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "_";
  return trimmed;
}

bool isFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kNameMax &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string numberedName(std::string_view base, bool isFile, int n) {
  std::string_view ext = isFile ? extensionOf(base) : std::string_view();
  std::string_view stem = base.substr(0, base.size() - ext.size());
  std::string suffix = fmt::format(" {}", n);
  suffix += ext;
  return std::string(cutUTF8(stem, kNameMax - suffix.size())) + suffix;
}

std::string normalize(std::string_view name) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < name.size();) {
    auto r = decodeUTF8(name, i);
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
