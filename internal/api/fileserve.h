// Serving a local file over HTTP the way caches and download tools expect:
// Range (one or several byte ranges), If-Modified-Since,
// If-Unmodified-Since, If-Range, and multipart/byteranges answers. The
// decisions are plain functions of the request's headers and the file's
// size and time, so they are tested without a server. Private to the api
// package.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.h"
#include "base/error.h"

namespace corvane::api {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::time_t t);
// The time of an IMF-fixdate, nothing for any other text.
std::optional<std::time_t> parseHTTPDate(std::string_view text);

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// A Range header ("bytes=0-9,20-,-5") against a file of size bytes: the
// ranges that overlap the file, clipped to it (an empty list when none
// can be satisfied), or nothing for a header that is not a byte range set.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::int64_t size);

// The request headers that decide a file's answer.
struct FileConditions {
  std::string range{};
  std::string ifRange{};
  std::string ifModifiedSince{};
  std::string ifUnmodifiedSince{};
  std::string ifNoneMatch{};

  static FileConditions of(const Request& req);
};

// What a request for a file gets before any byte is read: 412, 304, 416
// (a malformed or unsatisfiable Range), 206 with its ranges, or 200 (no
// Range, an If-Range that no longer matches, or ranges that add up to more
// than the file).
struct FileAnswer {
  int status = 200;
  std::vector<ByteRange> ranges;  // for 206
};
FileAnswer decideFileAnswer(const FileConditions& c, std::int64_t size, std::time_t mtime);

// "bytes <first>-<last>/<size>".
std::string contentRange(const ByteRange& r, std::int64_t size);

// A multipart/byteranges body of the ranges, their bytes read by read.
Result<std::string> multipartByteranges(std::string_view boundary, const std::vector<ByteRange>& ranges,
                                        std::int64_t size,
                                        const std::function<Result<std::string>(const ByteRange&)>& read);

// Answers req with the open file fd (size bytes, modified at mtime) as
// decideFileAnswer says: one file or one range streamed when the server
// offers a stream, several ranges assembled in memory up to maxAssembled
// bytes (more is refused with a message to ask for ranges).
void serveFile(const Request& req, Response& res, int fd, std::int64_t size, std::time_t mtime,
               std::int64_t maxAssembled);

}  // namespace corvane::api
