#include <gtest/gtest.h>

#include "engine/catalog.h"

namespace corvane::engine {
namespace {

TEST(Names, ProjectName) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:b\\c", "a-b-c"},
      {"  ", "_"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"line\nbreak\rhere", "line break here"},
      {std::string("nul\0led", 7), "nulled"},
      {" \xc2\xa0Padded\xe3\x80\x80 ", "Padded"},  // no-break and ideographic spaces trimmed too
      {"Keep CASE and .dots.", "Keep CASE and .dots."},
      {"\n..\n", "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(projectName(in), want) << in;
}

TEST(Names, Normalize) {
  const std::pair<std::string, std::string> cases[] = {
      {"Super Mario Bros. 3 (USA)", "super mario bros 3 usa"},
      {"Caf\xc3\xa9", "caf"},
      {"  --Hello__World--  ", "hello world"},
      {"\xe2\x84\xaa" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
      {"\xc4\xb0stanbul", "istanbul"},
      {"\xff\xfe", ""},
      {"A1b2", "a1b2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize(in), want) << in;
}

TEST(Names, EscapeLike) {
  EXPECT_EQ(escapeLike("a_b%c\\d"), "a\\_b\\%c\\\\d");
  EXPECT_EQ(escapeLike("plain"), "plain");
}

}  // namespace
}  // namespace corvane::engine
