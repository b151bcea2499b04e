/*
 * Wraps uriparser for link handling. ParseURL checks the text with uriparser and copies each
 * present part as written into a URL, taking the path straight from the raw text. String writes
 * those parts back. HarmlessQuery splits a query with uriparser and checks every key against a
 * fixed list. The path-segment escape helpers decode by hand and encode through uriparser. Small
 * deleters tie uriparser's allocations to unique_ptr so they are freed on every return.
 */
#include "ref/url.h"

#include <array>
#include <memory>

#include <uriparser/Uri.h>

#include "base/quote.h"
#include "ref/text.h"

namespace corvane::ref {

namespace {

// uriparser marks an absent part with null pointers, which gives an empty view here; the view
// points into the parsed text and lives only as long as it does.
std::string_view rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return {r.first, static_cast<std::size_t>(r.afterLast - r.first)};
}

// A part can be present yet empty (a bare "?"), so presence tests only first and not the length.
bool has(const UriTextRangeA& r) { return r.first != nullptr; }

// Gives -1 for any non-hex character, which UnescapePathSegment treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Frees the members uriparser allocated, then the struct ParseURL created with new.
struct UriDeleter {
  void operator()(UriUriA* u) const {
    uriFreeUriMembersA(u);
    delete u;
  }
};

struct QueryListDeleter {
  void operator()(UriQueryListA* q) const { uriFreeQueryListA(q); }
};

}  // namespace

std::string URL::String() const {
  std::string out = lower(scheme);
  out += "://";
  if (userInfo) out += *userInfo + "@";
  out += ipLiteral ? "[" + host + "]" : host;
  if (port) out += ":" + *port;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // Value-initialised, so the deleter sees zeroed members on every return path.
  std::unique_ptr<UriUriA, UriDeleter> uri(new UriUriA{});
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(uri.get(), text.data(), text.data() + text.size(), &errorPos) != URI_SUCCESS) {
    // The offset is reported 1-based: an error at the first character reads "offset 1".
    std::size_t at = errorPos != nullptr ? static_cast<std::size_t>(errorPos - text.data()) : 0;
    return fail(errorf("malformed URL at offset {}", at + 1));
  }
  if (!has(uri->scheme)) return fail(Error("missing scheme"));
  if (rangeText(uri->hostText).empty()) return fail(Error("missing host"));

  URL u;
  u.scheme = rangeText(uri->scheme);
  if (has(uri->userInfo)) u.userInfo = std::string(rangeText(uri->userInfo));
  u.host = rangeText(uri->hostText);
  // Only IPv6 and IPvFuture hosts are bracketed on output; a dotted IPv4 host is written bare.
  u.ipLiteral = uri->hostData.ip6 != nullptr || has(uri->hostData.ipFuture);
  if (has(uri->portText)) u.port = std::string(rangeText(uri->portText));
  // The path runs from the end of the authority to the query or fragment.
  // uriparser accepted the text, so the authority holds none of "/?#".
  std::size_t authority = u.scheme.size() + 3;  // "scheme://"
  std::size_t pathBegin = text.find_first_of("/?#", authority);
  if (pathBegin == std::string_view::npos) pathBegin = text.size();
  std::size_t pathEnd = text.find_first_of("?#", pathBegin);
  if (pathEnd == std::string_view::npos) pathEnd = text.size();
  u.path = text.substr(pathBegin, pathEnd - pathBegin);
  if (has(uri->query)) u.query = std::string(rangeText(uri->query));
  if (has(uri->fragment)) u.fragment = std::string(rangeText(uri->fragment));
  return u;
}

bool HarmlessQuery(std::string_view query) {
  static constexpr std::array<std::string_view, 5> kHarmless = {"format", "download", "filename", "car-scope",
                                                                 "dag-scope"};
  // Keys are compared case-insensitively and values are never looked at.
  if (query.empty()) return true;
  UriQueryListA* raw = nullptr;
  int count = 0;
  // URI_TRUE turns '+' into a space; a query uriparser cannot dissect counts as meaningful.
  if (uriDissectQueryMallocExA(&raw, &count, query.data(), query.data() + query.size(), URI_TRUE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS) {
    return false;
  }
  // From here the list is owned, so every return below frees it.
  std::unique_ptr<UriQueryListA, QueryListDeleter> list(raw);
  for (const UriQueryListA* q = list.get(); q != nullptr; q = q->next) {
    std::string_view key = q->key != nullptr ? q->key : "";
    if (key.empty() && q->value == nullptr) continue;  // "&&" or a trailing "&"
    // A pair with an empty key but a value, as in "=x", is not skipped and fails the check below.
    bool harmless = false;
    for (auto h : kHarmless) harmless = harmless || equalFold(key, h);
    if (!harmless) return false;
  }
  return true;
}

Result<std::string> UnescapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' near the end reads -1 for a missing digit, so "a%4" fails; substr(i, 3) is clamped to
    // the text. Example: "a%2Fb" decodes to "a/b".
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two hex digits; the loop's ++i then moves past the escape.
    i += 2;
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  // uriparser writes at most six characters per input character.
  std::string out(s.size() * 6 + 1, '\0');
  const char* end = uriEscapeExA(s.data(), s.data() + s.size(), out.data(), URI_FALSE, URI_FALSE);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace corvane::ref
