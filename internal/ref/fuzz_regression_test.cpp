// Replays every fuzz input that once broke Parse or ParsePaste (kept under
// fuzz/regressions/), and the fuzz seeds, through the checks the fuzz
// targets make.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ref/fuzz/checks.h"

namespace corvane::ref::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> inputs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* kind : {"regressions", "seeds"}) {
    fs::path dir = fs::path(CORVANE_REF_FUZZ_DIR) / kind / target;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.emplace_back(std::string(kind) + "/" + entry.path().filename().string(), ss.str());
    }
  }
  return out;
}

TEST(RefFuzzRegressions, Parse) {
  for (const auto& [name, text] : inputs("parse")) EXPECT_EQ(CheckParse(text), "") << name;
}

TEST(RefFuzzRegressions, ParsePaste) {
  for (const auto& [name, text] : inputs("paste")) EXPECT_EQ(CheckParsePaste(text), "") << name;
}

}  // namespace
}  // namespace corvane::ref::fuzz
