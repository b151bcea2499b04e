// How the package builds its kind errors: the kind's text, a colon and the
// details, recognised as the kind at any depth.
#pragma once

#include <utility>

#include "base/error.h"

namespace corvane::ref {

template <class... Args>
Error kind_error(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error::of_kind(kind, fmt::format("{}: {}", kind.text, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace corvane::ref
