// Fuzz target: Parse (declared with corvane_fuzz_target; run by scripts/fuzz).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ref/fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string broken = corvane::ref::fuzz::CheckParse({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "Parse: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
