// URL handling for references, through uriparser: splitting a link into its
// parts exactly as written, writing it back with only the scheme's case
// changed, and the path-segment escapes that references use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::ref {

// An absolute URL with an authority, each part as written in the text (no
// normalisation: escapes, letter case and an empty query or fragment stay).
struct URL {
  std::string scheme;
  std::optional<std::string> userInfo;
  std::string host;  // without the brackets of an IP literal
  bool ipLiteral = false;
  std::optional<std::string> port;
  std::string path;  // escaped, beginning with '/' unless empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The link again with the scheme in lower case and everything else as written.
  std::string String() const;
};

// Parses text as an RFC 3986 URI; fails unless it has a scheme and a
// non-empty host.
Result<URL> ParseURL(std::string_view text);

// Whether every key of the query is one of the keys that do not change what
// a link denotes (format, download, filename, car-scope, dag-scope). A key
// that cannot be decoded counts as meaningful.
bool HarmlessQuery(std::string_view query);

// Percent-decodes one path segment; a malformed escape fails with the
// message `invalid URL escape "%zz"`.
Result<std::string> UnescapePathSegment(std::string_view s);

// Escapes text for use as one URL path segment (everything but the RFC 3986
// unreserved characters is percent-encoded).
std::string EscapePathSegment(std::string_view s);

}  // namespace corvane::ref
