// Fuzz target: one manifest page as the HTTP manifest driver reads it.
#include <cstdint>
#include <string>

#include "source/fuzz/checks.h"
#include "source/httpmanifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::source;
  const std::string first = "https://collections.test/c/page1.json";
  // Odd sizes parse the folder's first page and even sizes a later page in a subfolder. This
  // reaches both the "back to this page" and "back to the first page" refusals.
  const std::string url = size % 2 ? first : "https://collections.test/c/sub/page2.json";
  constexpr int kLimit = 1000;
  auto page = ParseManifestPage(std::string(reinterpret_cast<const char*>(data), size), url, first, kLimit);
  if (!page) return 0;
  fuzz::Require("manifest", fuzz::CheckPage(*page));
  if (page->Items.size() > kLimit) fuzz::Require("manifest", "more entries than the limit");
  // ParseManifestPage must have refused a next link equal to either of these URLs.
  if (page->NextCursor == url || page->NextCursor == first) fuzz::Require("manifest", "next page leads back");
  return 0;
}
