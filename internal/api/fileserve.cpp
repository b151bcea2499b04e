/*
 * Answers HTTP requests for a local file given by its descriptor, size and modification time.
 * decideFileAnswer weighs the conditional headers and the Range header, then picks 200, 206, 304,
 * 412 or 416 along with the byte ranges to send. serveFile then streams a whole file or a single
 * range through the response's body stream when there is one. Otherwise it builds the body in
 * memory up to maxAssembled bytes, as multipart/byteranges when there are several ranges. Reads
 * use pread at explicit offsets, never the descriptor's position, and dates compare at whole
 * seconds.
 */
#include "api/fileserve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

namespace corvane::api {

// Formats in UTC; time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts only the exact format httpDate writes, with no trailing text, and reads the fields as
// UTC through timegm.
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

namespace {

bool allDigits(std::string_view d) {
  return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One range spec against the file: a range, nothing to add (it lies past
// the end, or asks for no bytes), or malformed.
enum class Spec { Range, Skip, Malformed };
Spec parseSpec(std::string_view part, std::int64_t size, ByteRange& out) {
  auto dash = part.find('-');
  if (dash == std::string_view::npos) return Spec::Malformed;
  auto first = part.substr(0, dash), last = part.substr(dash + 1);
  // Suffix form: "-500" on a 1000-byte file gives start 500, length 500; "-5000" is clamped to the
  // whole file.
  if (first.empty()) {
    // The last n bytes.
    auto n = allDigits(last) ? parseInt64(last) : std::nullopt;
    if (!n) return Spec::Malformed;
    if (*n == 0 || size == 0) return Spec::Skip;
    auto len = std::min(*n, size);
    out = {size - len, len};
    return Spec::Range;
  }
  auto a = allDigits(first) ? parseInt64(first) : std::nullopt;
  if (!a || (!last.empty() && !allDigits(last))) return Spec::Malformed;
  // A start at or past the end is skipped, not malformed: "1000-" on a 1000-byte file adds
  // nothing.
  if (*a >= size) return Spec::Skip;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto b = parseInt64(last);
    // An end before the start, as in "5-3", makes the whole header malformed.
    if (!b || *b < *a) return Spec::Malformed;
    // The end is clamped: "200-5000" on 1000 bytes gives start 200, length 800.
    end = std::min(*b, size - 1);
  }
  out = {*a, end - *a + 1};
  return Spec::Range;
}

}  // namespace

// Returns nullopt for another unit or any malformed spec, and an empty vector when every spec was
// skipped; decideFileAnswer answers both with 416.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view part = trimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty items from stray commas, as in "bytes=0-1,,2-3", are ignored.
    if (part.empty()) continue;
    ByteRange r;
    switch (parseSpec(part, size, r)) {
      case Spec::Malformed: return std::nullopt;
      case Spec::Skip: continue;
      case Spec::Range: out.push_back(r); break;
    }
  }
  return out;
}

FileConditions FileConditions::of(const Request& req) {
  return {.range = req.header("Range"),
          .ifRange = req.header("If-Range"),
          .ifModifiedSince = req.header("If-Modified-Since"),
          .ifUnmodifiedSince = req.header("If-Unmodified-Since"),
          .ifNoneMatch = req.header("If-None-Match")};
}

FileAnswer decideFileAnswer(const FileConditions& c, std::int64_t size, std::time_t mtime) {
  // If-Unmodified-Since is checked first, so a file changed after that date fails with 412 before
  // any other answer; an unreadable date is ignored.
  if (auto ius = parseHTTPDate(c.ifUnmodifiedSince); ius && mtime > *ius) return {412, {}};
  // If-Modified-Since is ignored whenever If-None-Match is present.
  if (c.ifNoneMatch.empty()) {
    if (auto ims = parseHTTPDate(c.ifModifiedSince); ims && mtime <= *ims) return {304, {}};
  }
  if (c.range.empty()) return {200, {}};
  // A Range under an If-Range for another version of the file asks for the
  // whole new file.
  if (!c.ifRange.empty()) {
    auto when = parseHTTPDate(c.ifRange);
    if (!when || *when != mtime) return {200, {}};
  }
  auto ranges = parseRanges(c.range, size);
  if (!ranges || ranges->empty()) return {416, {}};
  // Example: "bytes=0-599,400-999" on 1000 bytes sums to 1200 and is answered with 200.
  std::int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // Ranges that add up to more than the file are answered with the file.
  if (sum > size) return {200, {}};
  return {206, std::move(*ranges)};
}

// The end is inclusive: start 200, length 800 and size 1000 give "bytes 200-999/1000".
std::string contentRange(const ByteRange& r, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Every part is read before returning, so the whole body is held in memory; the first failed read
// abandons it.
Result<std::string> multipartByteranges(std::string_view boundary, const std::vector<ByteRange>& ranges,
                                        std::int64_t size,
                                        const std::function<Result<std::string>(const ByteRange&)>& read) {
  std::string body;
  for (const auto& r : ranges) {
    auto part = read(r);
    if (!part) return fail(part.error());
    body += fmt::format("--{}\r\nContent-Type: application/octet-stream\r\nContent-Range: {}\r\n\r\n", boundary,
                        contentRange(r, size));
    body += *part;
    body += "\r\n";
  }
  body += fmt::format("--{}--\r\n", boundary);
  return body;
}

namespace {

// Reads exactly length bytes at offset into out.
Result<std::int64_t> readAt(int fd, std::int64_t offset, std::int64_t length, char* out) {
  std::int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, static_cast<std::size_t>(length - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(sysError(errno), "read local copy"));
    if (n == 0) return fail(Error("read local copy: file shrank while it was served"));
    done += n;
  }
  return done;
}

Result<std::string> readAt(int fd, std::int64_t offset, std::int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  if (auto n = readAt(fd, offset, length, out.data()); !n) return fail(n.error());
  return out;
}

// Sends length bytes of the file from offset through the response's body
// stream, a piece at a time. A HEAD request sends the head alone.
void streamFile(const Request& req, Response& res, int fd, std::int64_t offset, std::int64_t length) {
  // begin gets the exact length for the head; a failed begin or a HEAD request returns before any
  // data is read.
  if (auto st = res.stream->begin(res, static_cast<std::uint64_t>(length)); !st || req.method == "HEAD") return;
  constexpr std::int64_t kPiece = 1 << 20;
  // One buffer of at most 1 MiB, and at least one byte so an empty body still allocates.
  auto buf = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::min(kPiece, std::max<std::int64_t>(length, 1))));
  // Also stops once the request's context is done, which leaves the body short.
  for (std::int64_t done = 0; done < length && !req.ctx.done();) {
    auto piece = readAt(fd, offset + done, std::min(kPiece, length - done), buf.get());
    // A short body closes the connection: the client sees the failure.
    if (!piece || !res.stream->write(buf.get(), static_cast<std::size_t>(*piece))) return;
    done += *piece;
  }
}

std::string newBoundary() {
  std::random_device rd;
  return fmt::format("{:016x}{:016x}", (std::uint64_t(rd()) << 32) | rd(), (std::uint64_t(rd()) << 32) | rd());
}

}  // namespace

void serveFile(const Request& req, Response& res, int fd, std::int64_t size, std::time_t mtime,
               std::int64_t maxAssembled) {
  // Set first so they go out with every answer, including 304 and 412.
  res.set("Last-Modified", httpDate(mtime));
  res.set("Accept-Ranges", "bytes");
  FileAnswer answer = decideFileAnswer(FileConditions::of(req), size, mtime);
  if (answer.status == 412 || answer.status == 304) {
    res.status = answer.status;
    return;
  }
  if (answer.status == 416) {
    res.set("Content-Range", "bytes */" + std::to_string(size));
    writeJSON(res, 416, {{"error", "requested range not satisfiable"}, {"code", ""}});
    return;
  }
  const auto& ranges = answer.ranges;
  std::int64_t total = size;
  if (!ranges.empty()) {
    total = 0;
    for (const auto& r : ranges) total += r.length;
  }
  // Streaming is taken for zero or one range only; several ranges always go through the in-memory
  // multipart path.
  if (res.stream && ranges.size() <= 1) {
    if (ranges.empty()) {
      res.status = 200;
      return streamFile(req, res, fd, 0, size);
    }
    res.status = 206;
    res.set("Content-Range", contentRange(ranges[0], size));
    return streamFile(req, res, fd, ranges[0].start, ranges[0].length);
  }
  // Example: ranges of 600 and 500 bytes with a limit of 1000 give an error instead of a body.
  if (total > maxAssembled) {
    writeErr(res, errorf("this answer would hold {} bytes; whole files are served up to {} bytes, ask for ranges",
                         total, maxAssembled));
    return;
  }
  if (ranges.size() <= 1) {
    const ByteRange whole{0, size};
    const ByteRange& r = ranges.empty() ? whole : ranges[0];
    auto body = readAt(fd, r.start, r.length);
    if (!body) return writeErr(res, body.error());
    res.status = ranges.empty() ? 200 : 206;
    if (!ranges.empty()) res.set("Content-Range", contentRange(r, size));
    res.body = std::move(*body);
    return;
  }
  std::string boundary = newBoundary();
  // A random boundary is unlikely to appear inside the file's bytes.
  auto body = multipartByteranges(boundary, ranges, size,
                                  [fd](const ByteRange& r) { return readAt(fd, r.start, r.length); });
  if (!body) return writeErr(res, body.error());
  res.status = 206;
  res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  res.body = std::move(*body);
}

}  // namespace corvane::api
