// The HTTP client the drivers share, and the HTTP session that reads one file
// by ranges or whole with its validators pinned. Responses are streamed to a
// handler so that no body is held in memory unless the caller wants it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "source/driver.h"

namespace corvane::source {

struct HTTPHeader {
  std::string name;
  std::string value;
};

// A request body produced while it is sent: read fills up to n bytes of buf
// and returns how many it wrote, 0 at the end; an error ends the exchange
// with that error. Called on the requesting thread, as the connection takes
// the bytes, so nothing of the body is held beyond one buffer.
class HTTPBodySource {
 public:
  virtual ~HTTPBodySource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct HTTPRequest {
  std::string method = "GET";  // GET, HEAD, or POST (empty, or body)
  std::string url;
  std::string userAgent;
  std::vector<HTTPHeader> headers;
  // For bodies of any length (whole files): the client's time limit then
  // ends the exchange only when no bytes arrive for that long, instead of
  // bounding the whole transfer, which a large file could never meet.
  bool unboundedBody = false;
  // A POST body sent with chunked transfer coding as it is produced; the
  // caller names its type in headers. Not owned.
  HTTPBodySource* body = nullptr;
};

// Status and headers of the final response (after redirects).
struct HTTPResponseHead {
  int status = 0;
  std::vector<HTTPHeader> headers;  // values trimmed of white space

  // The first header of that name (any case), or null.
  const std::string* find(std::string_view name) const;
  // The first header's value, empty when there is none.
  std::string value(std::string_view name) const;
};

// Receives one response. Either step may stop the exchange early: with an
// error, which the request then returns unchanged, or with Stop, which ends
// it as a success without reading the rest of the body.
class HTTPResponseHandler {
 public:
  enum class Next { Continue, Stop };
  virtual ~HTTPResponseHandler() = default;
  // Called once, before the first body byte (or at the end for an empty body).
  virtual Result<Next> head(const HTTPResponseHead& h) = 0;
  virtual Result<Next> body(const char* data, std::size_t n) = 0;
  // Called once after the whole body arrived, with the trailers of a chunked
  // answer (none otherwise). Not called when the exchange stopped early.
  virtual Status trailers(const std::vector<HTTPHeader>& t) {
    (void)t;
    return ok();
  }
};

// An HTTP(S) client with an overall time limit per request (none when the
// limit is zero), redirects followed and connections reused across requests.
// Only http and https URLs are fetched, also across redirects. A proxy named
// by the environment is never used for loopback hosts. Safe for concurrent
// use.
class HTTPClient {
 public:
  explicit HTTPClient(Clock::duration timeout);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and streams the response to h. Fails with h's error
  // when h stops it with one; with ErrUnexpectedEOF when the body ends before
  // the length the origin announced; otherwise, when the exchange fails (no
  // connection, time limit, ctx cancelled or past its deadline, which end it
  // at once), with "source unavailable: GET "<url>": <why>"; with the body
  // source's error when it failed.
  Status Do(const Context& ctx, const HTTPRequest& req, HTTPResponseHandler& h) const;

 private:
  struct Pool;
  Clock::duration timeout_;
  std::unique_ptr<Pool> pool_;
};

// The session of one file at url, read through client with the User-Agent
// ua and the version given to Open. Offers validator pinning. No request is
// made until the first fetch.
std::unique_ptr<Session> NewHTTPSession(std::shared_ptr<const HTTPClient> client, std::string ua, std::string url,
                                        std::string version);

// A Content-Range value "bytes <start>-<end>/<total>"; total -1 for "*".
struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t total = -1;
};
Result<ContentRange> ParseContentRange(std::string_view value);

}  // namespace corvane::source
