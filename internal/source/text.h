// Small text helpers of the drivers: HTTP-style white-space trimming,
// case-insensitive comparison, and URL reference resolution.
#pragma once

#include <memory>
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

// The same for many references against one base, which is parsed once.
class ReferenceBase {
 public:
  // Fails as ResolveReference fails for an unusable base.
  static Result<ReferenceBase> Parse(std::string_view base);
  ReferenceBase(ReferenceBase&&) noexcept;
  ReferenceBase& operator=(ReferenceBase&&) noexcept;
  ~ReferenceBase();
  Result<std::string> Resolve(std::string_view ref) const;

 private:
  struct Parsed;
  explicit ReferenceBase(std::unique_ptr<Parsed> p);
  std::unique_ptr<Parsed> p_;
};

}  // namespace corvane::source
