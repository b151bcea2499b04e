/*
 * Table tests for the catalog's name helpers. projectName turns any text into a usable name of at
 * most 255 bytes. numberedName adds a counter while staying within that limit. normalize folds
 * titles into lower-case match keys, and escapeLike escapes LIKE wildcards.
 */
#include <gtest/gtest.h>

#include "engine/catalog.h"

namespace corvane::engine {
namespace {

// Builds n copies of s, so the long multi-byte inputs below stay short to write.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Empty, all-space or dot-only names become "_", slashes and colons become "-", and control
// characters become spaces or vanish. Length is cut to 255 bytes: 300 a's plus ".bin" keeps the
// 4-byte extension and 251 a's, so 251 + 4 = 255.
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
      {"AC/DC Live", "AC-DC Live"},
      {"Trailing/", "Trailing-"},
      {"/", "-"},
      {"tab\tand\x01" "bell\x7f", "tab and bell"},
      {"\x1f.\x1f", "_"},
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(300, 'a') + ".bin", std::string(251, 'a') + ".bin"},  // the extension kept
      {std::string(300, 'a') + "." + std::string(40, 'e'), std::string(255, 'a')},  // no extension that long
      // Cut at 255 bytes, never inside a character (a 2-byte e-acute here).
      {"a" + repeat("\xc3\xa9", 200), "a" + repeat("\xc3\xa9", 127)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(projectName(in), want) << in;
}

TEST(Names, NumberedNames) {
  struct Case {
    std::string base;
    bool file;
    int n;
    std::string want;
  };
  // The counter goes before a file's last extension but after a folder's whole name. At full
  // length the stem shrinks: 255 x's become 253 x's plus " 2", and 251 x's plus ".bin" become 249
  // + 2 + 4 = 255 bytes.
  const Case cases[] = {
      {"a-b.zip", true, 2, "a-b 2.zip"},
      {"a-b.zip", false, 2, "a-b.zip 2"},
      {"archive.tar.gz", true, 3, "archive.tar 3.gz"},
      {".hidden", true, 2, ".hidden 2"},
      {"Games", false, 12, "Games 12"},
      {std::string(255, 'x'), false, 2, std::string(253, 'x') + " 2"},
      {std::string(251, 'x') + ".bin", true, 2, std::string(249, 'x') + " 2.bin"},
  };
  for (const auto& c : cases) {
    auto got = numberedName(c.base, c.file, c.n);
    EXPECT_EQ(got, c.want) << c.base;
    // Every result, shortened or not, must fit in 255 bytes.
    EXPECT_LE(got.size(), 255u);
  }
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
