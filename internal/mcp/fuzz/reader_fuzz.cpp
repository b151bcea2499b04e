// Fuzz target: the message reader behind the server loop (Reader, Serve);
// declared with corvane_fuzz_target, run by scripts/fuzz.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mcp/fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string broken = corvane::mcp::fuzz::CheckServe({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "Serve: %s\n", broken.c_str());
    std::abort();
  }
  // The same bytes as one message for the parser.
  broken = corvane::mcp::fuzz::CheckRequest({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "ParseMessage: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
