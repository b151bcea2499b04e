// What must hold for any listing page a driver reads from an answer of the
// network, shared by the source fuzz targets.
#pragma once

#include <string>

#include "source/driver.h"

namespace corvane::source::fuzz {

// An empty text when every property holds, else what broke.
std::string CheckPage(const Page& page);

// Aborts with the target's name and what broke, so that the fuzzer (or the
// replay of kept inputs) reports the input.
void Require(const char* target, const std::string& broken);

}  // namespace corvane::source::fuzz
