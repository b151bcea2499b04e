// Fuzz target: an Internet Archive metadata answer, read as an item and
// listed folder by folder the way preparation walks it.
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "source/fuzz/checks.h"
#include "source/ia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::source;
  constexpr int kMaxFiles = 1000;
  auto item = ParseItemMetadata("shelf", std::string(reinterpret_cast<const char*>(data), size), kMaxFiles);
  if (!item) return 0;
  std::deque<std::string> folders{""};
  std::set<std::string> seen{""};
  while (!folders.empty()) {
    auto page = ItemFolderPage(**item, folders.front());
    folders.pop_front();
    fuzz::Require("ia_metadata", fuzz::CheckPage(page));
    for (const auto& it : page.Items) {
      auto loc = nlohmann::json::parse(it.Locator, nullptr, false);
      if (loc.is_discarded() || !loc.is_object() || loc.value("item", "") != "shelf") {
        fuzz::Require("ia_metadata", "locator does not name the item: " + it.Locator);
      }
      if (!it.IsDir) continue;
      auto dir = loc.value("dir", "");
      // A folder listed twice would be walked for ever.
      if (!seen.insert(dir).second) fuzz::Require("ia_metadata", "folder \"" + dir + "\" listed twice");
      folders.push_back(dir);
    }
  }
  return 0;
}
