// Small text helpers of the drivers: HTTP-style white-space trimming,
// case-insensitive comparison, and URL reference resolution.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::source {

// s without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// ASCII case-insensitive equality, as header names compare.
bool equalFold(std::string_view a, std::string_view b);

// The absolute URL that ref names when read relative to the absolute URL
// base (RFC 3986 reference resolution, dot segments removed). Spaces and
// bytes outside ASCII are percent-encoded first, as browsers and most
// clients do; control characters and unparsable text fail.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace corvane::source
