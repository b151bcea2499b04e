// JSON-RPC 2.0 messages on a byte stream: requests read as a stream of JSON
// values of any size, each kept as the bytes it arrived as, and answers
// written as one compact line each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::mcp {

// Reads one JSON value after another from a file descriptor through a
// 1 MiB buffer. A value may be of any size and may be spread over several
// reads; values may be separated by any white space. A value is returned as
// soon as its last byte has arrived.
class Reader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  explicit Reader(int fd);

  // The next value's text; nothing at the end of input (after white space
  // only). Fails with "unexpected EOF" for input that ends inside a value,
  // with the syntax error for bytes that cannot start one, or with the
  // read's error.
  Result<std::optional<std::string>> Next();

 private:
  // More bytes into the buffer; false at the end of input.
  Result<bool> fill();

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// A request as it arrived: id and params are kept as their JSON text.
struct Request {
  std::string jsonrpc;
  std::optional<std::string> id;  // absent for a notification; "null" is an id
  std::string method;
  std::optional<std::string> params;
};

// Checks that text is one JSON value and reads it as a request: an object
// (or null, an empty request) whose "jsonrpc" and "method" are strings or
// null. Anything else fails with what is wrong.
Result<Request> ParseRequest(std::string_view text);

// JSON text without the white space between its tokens.
std::string Compact(std::string_view json);
// '<', '>' and '&' written as \u003c, \u003e and \u0026. Only for JSON text:
// outside strings these characters cannot occur.
std::string EscapeHTML(std::string_view json);

// One answer line: {"jsonrpc":"2.0","id":<id>,"result":<result>} or with
// "error":{"code":<code>,"message":<message>}, with the id's bytes as they
// arrived (compacted), HTML characters escaped, and a newline at the end.
// An empty result leaves the "result" key out.
std::string ResultLine(std::string_view id, std::string_view resultJSON);
std::string ErrorLine(std::string_view id, int code, std::string_view message);

}  // namespace corvane::mcp
