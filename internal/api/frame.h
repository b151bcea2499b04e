// The API's frame without the HTTP server underneath: requests and responses
// as plain values, the router, authentication, JSON bodies in and out and
// the mapping of error kinds to statuses. Private to the api package.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace corvane::api {

inline constexpr std::size_t kMaxBody = 4194304;  // 4 MiB

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyTooLarge = false;  // more than kMaxBody was sent; body is empty
  Context ctx = Context::background();  // ends when the client goes away

  // Filled by the router.
  std::map<std::string, std::string, std::less<>> pathValues;

  // The first header of that name (any case), or empty.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  std::string pathValue(std::string_view name) const;
  std::string_view path() const;
};

struct Response;

// Sends a body while the handler is still producing it, for answers too big
// to hold or worth overlapping with their source. Each call blocks until the
// bytes are with the kernel; a client that stops reading for long or hangs
// up makes the call fail.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sends the status line and the response's headers with a Content-Length
  // of length. A body that ends short of it closes the connection.
  virtual Status begin(const Response& head, std::uint64_t length) = 0;
  // The same for a body of a length not known in advance: sent in chunks
  // (one per write), and complete only once end() is called. A handler
  // that fails after its head went out can only cut the answer short.
  virtual Status beginChunked(const Response& head) = 0;
  // Returns once the bytes are with the kernel (the client drains them
  // while the handler goes on).
  virtual Status write(const char* data, std::size_t n) = 0;
  // Ends a chunked body.
  virtual Status end() = 0;
  virtual bool started() const = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Offered by the server; a handler that never begins it answers with body
  // as usual. For HEAD it sends the head and discards the body.
  BodyStream* stream = nullptr;

  void set(std::string name, std::string value);
};

using Handler = std::function<void(Request&, Response&)>;

// Method-and-pattern routing: {name} matches one path segment
// (percent-decoded), a literal segment beats a wildcard in the same place,
// GET routes answer HEAD too, a known path with another method gets 405
// with Allow, anything else 404.
class Router {
 public:
  void handle(std::string method, std::string_view pattern, Handler h);
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{x}" for a wildcard
    Handler h;
  };
  std::vector<Route> routes_;
};

// The request filter: refuses browser requests (403) and wrong tokens (401)
// before next runs.
void authenticate(const std::string& token, const Request& req, Response& res, const Router& next);

// Compact JSON plus one newline, with < > & escaped inside strings.
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
// A body already written in writeJSON's form (compact, < > & escaped), for
// records too many to build as a document first.
void writeJSONText(Response& res, int status, std::string text);
// The error mapping: status and {"error","code"} by the first matching kind.
void writeErr(Response& res, const Error& err);

// Reads exactly one JSON value from the body (at most kMaxBody bytes; what
// follows the value is ignored).
Result<nlohmann::json> decode(const Request& req);

// Field readers for decoded bodies with the lenient rules of the API:
// absent or null keys give the zero value, a value of the wrong type fails.
Result<std::string> stringField(const nlohmann::json& body, std::string_view key);
Result<std::optional<std::string>> optStringField(const nlohmann::json& body, std::string_view key);
Result<std::vector<std::string>> stringListField(const nlohmann::json& body, std::string_view key);
// Fails for a body that is neither an object nor null.
Status needObject(const nlohmann::json& body);

// Go's strconv: a base-10 signed 64-bit integer with an optional sign.
std::optional<std::int64_t> parseInt64(std::string_view s);
// Percent-decoding; '+' becomes a blank only in query values.
std::optional<std::string> unescape(std::string_view s, bool query);

}  // namespace corvane::api
