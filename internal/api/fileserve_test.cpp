/*
 * Checks the file-serving decisions as plain functions, with no server: Range parsing against a
 * fixed size, the order in which conditional headers and Range decide the status, how strict date
 * parsing is, and the multipart body built from a stub reader. Each table row carries its input
 * and expected result, and a failure prints the row, so one bad case doesn't hide the others.
 */
#include "api/fileserve.h"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(FileServe, RangeHeaders) {
  // Every case is read against a 100-byte file whose last byte is 99: "bytes=-5" gives {95, 5} and
  // "bytes=50-500" is clipped to {50, 50}.
  constexpr std::int64_t kSize = 100;
  const struct {
    std::string_view header;
    std::optional<Ranges> want;  // nothing: malformed
  } cases[] = {
      {"bytes=0-9", Ranges{{0, 10}}},
      {"bytes=90-", Ranges{{90, 10}}},
      {"bytes=-5", Ranges{{95, 5}}},
      {"bytes=-500", Ranges{{0, 100}}},                  // more than the file: all of it
      {"bytes=50-500", Ranges{{50, 50}}},                // clipped at the end
      {"bytes=0-0, 10-19 ,\t-1", Ranges{{0, 1}, {10, 10}, {99, 1}}},
      {"bytes=0-9,,", Ranges{{0, 10}}},                  // empty list elements are skipped
      {"bytes=100-", Ranges{}},                          // starts past the end: unsatisfiable
      {"bytes=-0", Ranges{}},
      {"bytes=", Ranges{}},
      {"bytes=5-5", Ranges{{5, 1}}},
      {"", std::nullopt},
      {"items=0-9", std::nullopt},
      {"Bytes=0-9", std::nullopt},
      {"bytes=9-0", std::nullopt},                       // last before first
      {"bytes=0", std::nullopt},
      {"bytes=a-9", std::nullopt},
      {"bytes=0-9x", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes=0-9,x", std::nullopt},                     // one bad element spoils the set
      {"bytes=99999999999999999999-", std::nullopt},     // overflows
      {"bytes=--5", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps malformed (nothing) apart from unsatisfiable (an empty list); both
    // lead to 416, but they are different parser results.
    EXPECT_EQ(parseRanges(c.header, kSize), c.want) << c.header;
  }
  // With size 0 no byte exists, so even a suffix or open-ended range gives an empty list rather
  // than a malformed result.
  EXPECT_EQ(parseRanges("bytes=-5", 0), Ranges{}) << "nothing of an empty file";
  EXPECT_EQ(parseRanges("bytes=0-", 0), Ranges{});
}

TEST(FileServe, ConditionsDecideTheAnswer) {
  constexpr std::int64_t kSize = 100;
  const std::time_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  // The round trip is asserted first because the rows below compare the file's time with these
  // strings; a mismatch here would make every dated row fail for one cause.
  ASSERT_EQ(httpDate(mtime), at);
  ASSERT_EQ(parseHTTPDate(at), mtime);

  // The rows also fix precedence: If-Unmodified-Since (412) is decided before If-Modified-Since
  // (304), and both come before Range, so a junk Range under a matching If-Modified-Since still
  // gets 304. If-Range must equal the file's time exactly: an earlier date counts as changed, and
  // an entity tag counts as no match, so the whole file is sent.
  const struct {
    const char* what;
    FileConditions c;
    int status;
    Ranges ranges;
  } cases[] = {
      {"no conditions", {}, 200, {}},
      {"a range", {.range = "bytes=10-19"}, 206, {{10, 10}}},
      {"several ranges", {.range = "bytes=0-1,-2"}, 206, {{0, 2}, {98, 2}}},
      {"ranges past the file's size", {.range = "bytes=0-99,0-99"}, 200, {}},
      {"unsatisfiable", {.range = "bytes=200-"}, 416, {}},
      {"malformed", {.range = "lines=1-2"}, 416, {}},
      {"If-Range at the file's time", {.range = "bytes=0-9", .ifRange = at}, 206, {{0, 10}}},
      {"If-Range of another time", {.range = "bytes=0-9", .ifRange = before}, 200, {}},
      {"If-Range not a date", {.range = "bytes=0-9", .ifRange = "\"etag\""}, 200, {}},
      {"If-Range without Range", {.ifRange = before}, 200, {}},
      {"If-Range over a malformed Range", {.range = "lines=1-2", .ifRange = before}, 200, {}},
      {"not modified since", {.ifModifiedSince = at}, 304, {}},
      {"modified since", {.ifModifiedSince = before}, 200, {}},
      {"If-Modified-Since not a date", {.ifModifiedSince = "yesterday"}, 200, {}},
      {"If-None-Match overrides If-Modified-Since", {.ifModifiedSince = at, .ifNoneMatch = "\"x\""}, 200, {}},
      {"unmodified since", {.range = "bytes=0-0", .ifUnmodifiedSince = at}, 206, {{0, 1}}},
      {"modified after If-Unmodified-Since", {.range = "bytes=0-0", .ifUnmodifiedSince = before}, 412, {}},
      {"412 before 304", {.ifModifiedSince = after, .ifUnmodifiedSince = before}, 412, {}},
      {"304 before a malformed Range", {.range = "junk", .ifModifiedSince = after}, 304, {}},
  };
  for (const auto& c : cases) {
    FileAnswer a = decideFileAnswer(c.c, kSize, mtime);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.ranges, c.ranges) << c.what;
  }
}

TEST(FileServe, DatesOtherThanIMFFixdateAreRefused) {
  // Only the IMF-fixdate form passes; the RFC 850 and asctime forms, trailing text and a missing
  // zone are all refused.
  for (std::string_view text : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                                "Sun, 06 Nov 1994 08:49:37 GMT junk", "Sun, 06 Nov 1994 08:49:37"}) {
    EXPECT_EQ(parseHTTPDate(text), std::nullopt) << text;
  }
}

TEST(FileServe, MultipartByteranges) {
  const std::string file = "0123456789";
  auto read = [&](const ByteRange& r) -> Result<std::string> {
    return file.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
  };
  // Two parts of a 10-byte file: each has the boundary line, its own Content-Type and
  // Content-Range, a blank line, then its bytes plus CRLF, and the body closes with "--B--".
  auto body = multipartByteranges("B", {{0, 2}, {8, 2}}, 10, read);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            "--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n"
            "--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 8-9/10\r\n\r\n89\r\n"
            "--B--\r\n");

  // A failing read ends the whole body, and its error comes back with the message unchanged.
  auto failing = multipartByteranges("B", {{0, 2}}, 10,
                                     [](const ByteRange&) -> Result<std::string> { return fail(Error("gone")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "gone");
}

}  // namespace
}  // namespace corvane::api
