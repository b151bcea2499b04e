// HTML character references (&amp;, &#233;, &#xE9;) decoded to UTF-8, for
// text taken out of wiki markup.
#pragma once

#include <string>
#include <string_view>

namespace corvane::semantic {

// Decodes named references of HTML 4 (with &apos;), which need their ';',
// and numeric ones, whose ';' may be missing. Numbers that name no
// character (0, surrogates, beyond U+10FFFF) become U+FFFD and 0x80-0x9F
// are read as Windows-1252, as browsers do. Anything else stays as written.
std::string decodeEntities(std::string_view s);

}  // namespace corvane::semantic
