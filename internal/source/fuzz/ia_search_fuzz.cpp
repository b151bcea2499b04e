// Fuzz target: an Internet Archive search answer for one page of a
// collection's members.
#include <cstdint>
#include <string>

#include "source/fuzz/checks.h"
#include "source/ia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::source;
  // The page number, 1 to 5, comes from the input's length so that several next cursors get
  // checked. For example, size 7 gives page 3.
  const std::int64_t pageNo = 1 + static_cast<std::int64_t>(size % 5);
  auto page = ParseSearchPage("shelf", pageNo, 100, std::string(reinterpret_cast<const char*>(data), size));
  if (!page) return 0;
  fuzz::Require("ia_search", fuzz::CheckPage(*page));
  for (const auto& it : page->Items) {
    // Every member must be a folder, and none may carry the collection's own name "shelf".
    if (!it.IsDir || it.Name == "shelf") {
      fuzz::Require("ia_search", "member \"" + it.Name + "\" is not a folder of its own");
    }
  }
  // For example, from page 3 the only next cursor allowed is "page:4".
  if (!page->NextCursor.empty() && page->NextCursor != "page:" + std::to_string(pageNo + 1)) {
    fuzz::Require("ia_search", "next cursor " + page->NextCursor);
  }
  return 0;
}
