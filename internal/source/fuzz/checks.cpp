/*
 * Checks the properties every fuzzed listing page must keep, and turns a broken one into an abort.
 * CheckPage stops at the first failing item and returns its message. Require prints that message
 * and aborts only when it is non-empty.
 */
#include "source/fuzz/checks.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::source::fuzz {

std::string CheckPage(const Page& page) {
  for (const auto& item : page.Items) {
    const auto& n = item.Name;
    // The contract's names: each becomes one folder or file of the tree.
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos) {
      return "unsafe item name \"" + n + "\"";
    }
    if (item.Locator.empty()) return "item \"" + n + "\" without locator";
    // Only files need a version, since Open takes one. Directories are reached through their
    // locator alone.
    if (!item.IsDir && item.Version.empty()) return "file \"" + n + "\" without version";
    if (item.Size && *item.Size < 0) return "file \"" + n + "\" with a negative size";
  }
  return "";
}

void Require(const char* target, const std::string& broken) {
  if (broken.empty()) return;
  std::fprintf(stderr, "%s: %s\n", target, broken.c_str());
  std::abort();
}

}  // namespace corvane::source::fuzz
