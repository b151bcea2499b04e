// What must hold for any input to Parse and ParsePaste, shared by the fuzz
// targets and by the test that replays every input that once failed.
#pragma once

#include <string>
#include <string_view>

namespace corvane::ref::fuzz {

// Each returns an empty text when every property holds, else what broke.
std::string CheckParse(std::string_view text);
std::string CheckParsePaste(std::string_view text);

}  // namespace corvane::ref::fuzz
