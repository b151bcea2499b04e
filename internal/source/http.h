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

struct HTTPRequest {
  std::string method = "GET";  // GET, or POST without a body
  std::string url;
  std::string user_agent;
  std::vector<HTTPHeader> headers;
  // For bodies of any length (whole files): the client's time limit then
  // ends the exchange only when no bytes arrive for that long, instead of
  // bounding the whole transfer, which a large file could never meet.
  bool unbounded_body = false;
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
};

// An HTTP(S) client with an overall time limit per request, redirects
// followed and connections reused across requests. Only http and https URLs
// are fetched, also across redirects. Safe for concurrent use.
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
  // at once), with "source unavailable: GET "<url>": <why>".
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
