/*
 * Byte-count helpers: Add checks signs and range before it sums, Accumulator folds values through
 * Add and stops at the first error, WireMaybe and Parse turn counts into decimal text and back,
 * and Human picks a decimal unit for display.
 */
#include "sizes/sizes.h"

#include <charconv>
#include <limits>

#include "base/quote.h"

namespace corvane::sizes {

const ErrorKind ErrOverflow{"byte arithmetic overflow"};

Result<std::int64_t> Add(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0) return fail(errorf("negative byte count {} + {}", a, b));
  // b is non-negative here, so max - b cannot overflow; max + 1 fails.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return fail(ErrOverflow);
  return a + b;
}

void Accumulator::AddKnown(std::int64_t n) {
  // After an error the total stays at the last good sum.
  if (err_) return;
  auto sum = Add(total_, n);
  if (!sum) {
    err_ = sum.error();
    return;
  }
  total_ = *sum;
}

std::optional<std::string> WireMaybe(std::optional<std::int64_t> n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

Result<std::int64_t> Parse(std::string_view text) {
  std::int64_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;  // an explicit plus sign is allowed
  auto [p, ec] = std::from_chars(first, last, n);
  // "+" alone leaves first == last; " 1" finds no digits, and "0x10" stops after the 0, so p !=
  // last.
  if (text.empty() || first == last || ec == std::errc::invalid_argument || p != last) {
    return fail(errorf("strconv.ParseInt: parsing {}: invalid syntax", quote(text)));
  }
  if (ec == std::errc::result_out_of_range) return fail(errorf("strconv.ParseInt: parsing {}: value out of range", quote(text)));
  if (n < 0) return fail(errorf("negative byte count {}", quote(text)));
  return n;
}

std::string Human(std::int64_t n) {
  if (n < 1000) return std::to_string(n) + " bytes";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  double divisor = 1000;
  std::int64_t q = n / 1000;
  // q is n in the current unit, truncated; the unit rises while q reaches 1000, but never past PB.
  // For example, 999999 stays in KB (q=999) and rounds to "1000.0 KB".
  while (q >= 1000 && unit + 1 < std::size(kUnits)) {
    ++unit;
    divisor *= 1000;
    q /= 1000;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(n) / divisor, kUnits[unit]);
}

}  // namespace corvane::sizes
