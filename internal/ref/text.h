// Small text helpers shared by reference and paste parsing.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace corvane::ref {

// White space as base defines it.
using corvane::IsSpace;
using corvane::LeadingSpace;
using corvane::TrimSpace;

// ASCII lower case; other bytes are left alone.
std::string lower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);

}  // namespace corvane::ref
