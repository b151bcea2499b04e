// Byte counts: overflow-checked sums, the JSON wire form (a decimal string,
// null when unknown) and short texts for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::sizes {

extern const ErrorKind ErrOverflow;  // "byte arithmetic overflow"

// a + b, failing on a negative operand or on overflow (ErrOverflow).
Result<std::int64_t> Add(std::int64_t a, std::int64_t b);

// A running total that keeps the first error it meets and ignores every
// value after it, so one bad value spoils the sum instead of skewing it.
class Accumulator {
 public:
  void AddKnown(std::int64_t n);
  std::int64_t total() const { return total_; }
  const std::optional<Error>& error() const { return err_; }

 private:
  std::int64_t total_ = 0;
  std::optional<Error> err_;
};

// The wire text of a count, or nothing (JSON null) for an unknown one.
std::optional<std::string> WireMaybe(std::optional<std::int64_t> n);

// Reads a wire text back; negative values are refused.
Result<std::int64_t> Parse(std::string_view text);

// "999 bytes", "1.5 KB", … "5000.0 PB" (decimal units).
std::string Human(std::int64_t n);

}  // namespace corvane::sizes
