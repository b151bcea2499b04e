// JSON-RPC 2.0 messages on a byte stream: requests read as a stream of JSON
// values of any size, each kept as the bytes it arrived as, and answers
// written as one compact line each.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::mcp {

namespace detail {
class Scanner;
}

// The kinds of the reader's and parser's failures that end one message but
// not the stream: bytes that are not JSON (a parse error), and a message
// larger than the reader keeps. The errors keep their own messages.
extern const ErrorKind ErrMalformed;
extern const ErrorKind ErrTooLarge;

// Reads one JSON value after another from a file descriptor through a
// 1 MiB buffer. A value may be spread over several reads; values may be
// separated by any white space. A value is returned as soon as its last
// byte has arrived, and refused at the byte that breaks it.
class Reader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  // The largest message kept: as much as the engine takes in one request.
  static constexpr std::size_t kMaxMessage = 4 << 20;

  // A smaller buffer than kBufferSize only makes values cross reads more
  // often; tests and the fuzz targets use one for that.
  explicit Reader(int fd, std::size_t maxMessage = kMaxMessage, std::size_t bufferSize = kBufferSize);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next value's text; nothing at the end of input (after white space
  // only). A refused message fails with ErrMalformed (the syntax error, or
  // "unexpected EOF" for input that ends inside a value) or ErrTooLarge;
  // the next call goes on after it: past the rest of the line that holds
  // the breaking byte, or past the end of the value too large to keep. A
  // failed read fails with its error, of neither kind.
  Result<std::optional<std::string>> Next();

 private:
  // More bytes into the buffer; false at the end of input.
  Result<bool> fill();
  // Drops what is left of the last refused message.
  Status skipRefused();

  enum class Skip { None, Line, Value };

  int fd_;
  std::size_t max_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: only what a read fills is looked at
  std::size_t pos_ = 0, len_ = 0;
  Skip skip_ = Skip::None;
  bool number_ = false;  // the value being read (or skipped) is a top-level number
  std::unique_ptr<detail::Scanner> scan_;
};

// A request as it arrived: id and params are kept as their JSON text.
struct Request {
  std::string jsonrpc;
  std::optional<std::string> id;  // absent for a notification; "null" is an id
  std::string method;
  std::optional<std::string> params;
  // Why this is not a valid JSON-RPC 2.0 request; empty when it is. An
  // invalid request is answered whether it has an id or not: with its id
  // when that is a string, a number or null, else with null.
  std::string invalid;
};

// One message: a request, or a batch (a JSON array) of them.
struct Message {
  bool batch = false;
  std::vector<Request> requests;  // one per element of a batch
};

// Reads text, one JSON value, as a request: an object whose "jsonrpc" is
// "2.0", whose "method" is a string and whose "id", when present, is a
// string, a number or null. Other JSON values and objects come back with
// the reason in invalid. Fails (ErrMalformed) only for text that is not one
// JSON value.
Result<Request> ParseRequest(std::string_view text);
// The same for a message that may be a batch; an empty batch holds no
// request.
Result<Message> ParseMessage(std::string_view text);

// JSON text without the white space between its tokens.
std::string Compact(std::string_view json);
// '<', '>' and '&' written as \u003c, \u003e and \u0026. Only for JSON text:
// outside strings these characters cannot occur.
std::string EscapeHTML(std::string_view json);

// One answer: {"jsonrpc":"2.0","id":<id>,"result":<result>} or with
// "error":{"code":<code>,"message":<message>}, with the id's bytes as they
// arrived (compacted) and HTML characters escaped. An empty result is
// written as {}. The ...Line forms end with a newline.
std::string ResultJSON(std::string_view id, std::string_view resultJSON);
std::string ErrorJSON(std::string_view id, int code, std::string_view message);
std::string ResultLine(std::string_view id, std::string_view resultJSON);
std::string ErrorLine(std::string_view id, int code, std::string_view message);

}  // namespace corvane::mcp
