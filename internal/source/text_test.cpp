/*
 * Checks URL reference resolution against expected absolute URLs and refusals, and the
 * Content-Range parser's accepted fields and exact error messages, each table-driven with the
 * input named in every failing assertion.
 */
#include "source/text.h"

#include <gtest/gtest.h>

#include "source/http.h"

namespace corvane::source {
namespace {

TEST(ResolveReference, ResolvesAgainstThePage) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // Cover relative paths, dot segments, absolute paths, scheme-relative and absolute references,
  // query-only references, and raw spaces or UTF-8 that must come out percent-encoded.
  const Case cases[] = {
      {"https://h/c/page1.json", "page2.json", "https://h/c/page2.json"},
      {"https://h/c/page1.json", "./d/index.json", "https://h/c/d/index.json"},
      {"https://h/c/d/page.json", "../up.bin", "https://h/c/up.bin"},
      {"https://h/c/page.json", "/root.bin", "https://h/root.bin"},
      {"https://h/c/page.json", "//mirror/x.bin", "https://mirror/x.bin"},
      {"https://h/c/page.json", "http://other:8080/y?z=1", "http://other:8080/y?z=1"},
      {"https://h/c/page.json?cursor=1", "?cursor=2", "https://h/c/page.json?cursor=2"},
      {"https://h/c/page.json", "a%20b.bin", "https://h/c/a%20b.bin"},
      // Links people write without escaping still name the file they mean.
      {"https://h/c/page.json", "a b.bin", "https://h/c/a%20b.bin"},
      {"https://h/c/page.json", "caf\xc3\xa9.bin", "https://h/c/caf%C3%A9.bin"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
}

TEST(ResolveReference, RefusesWhatIsNoURL) {
  // A newline and an embedded NUL are control characters refused before parsing; %zz fails in the
  // URI parse; a base without a scheme is not absolute.
  EXPECT_FALSE(ResolveReference("https://h/c/page.json", "a\nb"));
  EXPECT_FALSE(ResolveReference("https://h/c/page.json", std::string("a\0b", 3)));
  EXPECT_FALSE(ResolveReference("https://h/c/page.json", "%zz"));
  EXPECT_FALSE(ResolveReference("relative/page.json", "x"));
}

TEST(ParseContentRange, Accepts) {
  struct Case {
    const char* value;
    ContentRange want;
  };
  // An unknown total written as * comes back as -1; end is inclusive, so 5-5 is one byte.
  const Case cases[] = {
      {"bytes 0-99/100", {0, 99, 100}},
      {"  bytes 10-19/100 ", {10, 19, 100}},
      {"bytes 0-99/*", {0, 99, -1}},
      {"bytes 5-5/6", {5, 5, 6}},
  };
  for (const auto& c : cases) {
    auto got = ParseContentRange(c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().message();
    EXPECT_EQ(got->start, c.want.start) << c.value;
    EXPECT_EQ(got->end, c.want.end) << c.value;
    EXPECT_EQ(got->total, c.want.total) << c.value;
  }
}

TEST(ParseContentRange, Refuses) {
  struct Case {
    const char* value;
    const char* message;
  };
  // A null message marks a value that must parse: 0-9/10 passes where 0-10/10 runs past the last
  // byte of a ten-byte total.
  const Case cases[] = {
      {"", "not a bytes range"},
      {"Bytes 0-1/2", "not a bytes range"},
      {"bytes=0-1/2", "not a bytes range"},
      {"bytes 0-1", "missing total"},
      {"bytes 01/2", "missing dash"},
      {"bytes x-1/2", "parsing \"x\": invalid syntax"},
      {"bytes 0-/2", "parsing \"\": invalid syntax"},
      {"bytes 0-99999999999999999999/*", "parsing \"99999999999999999999\": value out of range"},
      {"bytes 5-4/10", "end before start"},
      {"bytes 0-9/10", nullptr},
      {"bytes 0-10/10", "end beyond total"},
      {"bytes 0-9/x", "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseContentRange(c.value);
    if (!c.message) {
      EXPECT_TRUE(got) << c.value;
      continue;
    }
    // ASSERT ends the test before error() is read from a result holding a value.
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().message(), c.message) << c.value;
  }
}

}  // namespace
}  // namespace corvane::source
