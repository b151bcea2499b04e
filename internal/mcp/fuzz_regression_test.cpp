// Replays every fuzz input that once broke the MCP reader or request parser
// (kept under fuzz/regressions/), and the fuzz seeds, through the checks the
// fuzz targets make.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mcp/fuzz/checks.h"

namespace corvane::mcp::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> inputs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* kind : {"regressions", "seeds"}) {
    fs::path dir = fs::path(CORVANE_MCP_FUZZ_DIR) / kind / target;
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

TEST(MCPFuzzRegressions, Request) {
  auto all = inputs("request");
  EXPECT_FALSE(all.empty());
  for (const auto& [name, text] : all) EXPECT_EQ(CheckRequest(text), "") << name;
}

TEST(MCPFuzzRegressions, Reader) {
  auto all = inputs("reader");
  EXPECT_FALSE(all.empty());
  for (const auto& [name, text] : all) {
    EXPECT_EQ(CheckServe(text), "") << name;
    // The same bytes as one message for the parser.
    EXPECT_EQ(CheckRequest(text), "") << name;
  }
}

}  // namespace
}  // namespace corvane::mcp::fuzz
