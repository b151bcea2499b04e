/*
 * Reads and checks JSON-RPC messages for the MCP server, and builds the answer lines. Reader takes
 * values off a file descriptor one at a time and feeds every byte to a Scanner, so a value is
 * known to be complete or broken at the byte that decides it. After a refused value, its remaining
 * bytes are skipped at the start of the next call. ParseMessage and ParseRequest check complete
 * text with Parser, then pick out id, params, jsonrpc and method. JSON that is well formed but is
 * not a valid request is returned with a reason in invalid rather than failing. The writers
 * compact the id, format the envelope and escape HTML characters.
 */
#include "mcp/jsonrpc.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace corvane::mcp {

// The kind carried by every syntax error built through malformed(): bad characters, unexpected
// EOF, excess depth and undecodable strings. Callers tell these apart from read failures with
// is().
const ErrorKind ErrMalformed{"malformed JSON"};
const ErrorKind ErrTooLarge{"message too large"};

namespace {

using nlohmann::json;

// The nesting limit shared by Parser (depth plus its own stack) and Scanner (its open_ stack).
// With 10000 containers open, the next '{' or '[' gives "exceeded max depth".
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Renders a byte for error text. Printable ASCII is shown in single quotes, with the quote itself
// escaped. Other bytes are shown in hex, so byte 0x01 reads '\x01'.
std::string charText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return c == '\'' ? "'\\''" : fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

Error malformed(std::string message) { return Error::ofKind(ErrMalformed, std::move(message)); }

Error invalidChar(char c, std::string_view where) {
  return malformed(fmt::format("invalid character {} {}", charText(c), where));
}

Error unexpectedEOF() { return malformed("unexpected EOF"); }
Error tooDeep() { return malformed("exceeded max depth"); }

// A strict JSON syntax check over complete text that also reports where
// each value starts and ends.
class Parser {
 public:
  // Holds a view of the whole text with a cursor i_; every step advances i_ and never moves it
  // back.
  explicit Parser(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  // Has no bounds check, so callers test atEnd() first.
  char peek() const { return s_[i_]; }
  std::size_t pos() const { return i_; }
  // The bytes from `from` up to the cursor, used to cut out the value just read.
  std::string_view slice(std::size_t from) const { return s_.substr(from, i_ - from); }

  // Skips white space first. ParseRequest and ParseMessage pass in the byte they just peeked, so
  // this call only consumes it.
  Status expect(char c, std::string_view where) {
    ws();
    if (atEnd()) return fail(unexpectedEOF());
    if (s_[i_] != c) return fail(invalidChar(s_[i_], where));
    ++i_;
    return ok();
  }

  // One value, containers walked with a stack of their own so that deep
  // nesting costs no call depth; depth counts the containers around it.
  Status value(int depth) {
    // The stack of open containers stands in for recursion. The outer loop reads one value start,
    // and the inner loop closes containers or moves to the next element.
    std::vector<char> open;  // '{' or '[' of each container entered
    for (;;) {
      ws();
      if (atEnd()) return fail(unexpectedEOF());
      char c = s_[i_];
      bool closed = true;  // a whole value has just been read
      if (c == '{' || c == '[') {
        // Checked before pushing. In value(1), nine thousand nine hundred and ninety-nine
        // containers fit, and the next one fails.
        if (depth + static_cast<int>(open.size()) >= kMaxDepth) return fail(tooDeep());
        ++i_;
        open.push_back(c);
        ws();
        // An empty container closes at once, so it counts as a whole value.
        if (!atEnd() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else if (c == '{') {
          // The first key of an object is read here, so the next turn of the loop reads that key's
          // value.
          if (auto st = key(); !st) return st;
          closed = false;
        } else {
          closed = false;
        }
      } else if (auto st = scalar(c); !st) {
        return st;
      }
      // A container was just opened and its first element is still to come.
      if (!closed) continue;
      // After a value: close the containers that end here, or go on to the
      // next element.
      for (;;) {
        // With no container left open, the outermost value is done. The cursor rests just past it,
        // and trailing bytes are the caller's business.
        if (open.empty()) return ok();
        ws();
        if (atEnd()) return fail(unexpectedEOF());
        char d = s_[i_++];
        if (open.back() == '{') {
          if (d == '}') {
            open.pop_back();
            continue;
          }
          if (d != ',') return fail(invalidChar(d, "after object key:value pair"));
          // After a comma in an object comes a key and its colon; the break then reads the key's
          // value.
          if (auto st = key(); !st) return st;
        } else {
          if (d == ']') {
            open.pop_back();
            continue;
          }
          if (d != ',') return fail(invalidChar(d, "after array element"));
        }
        break;
      }
    }
  }

  Status string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return ok();
      if (static_cast<unsigned char>(c) < 0x20) return fail(invalidChar(c, "in string literal"));
      if (c != '\\') continue;
      // A backslash as the last byte falls through to unexpected EOF.
      if (atEnd()) break;
      char e = s_[i_++];
      if (e == 'u') {
        // The loop moves the cursor past all four hex digits.
        for (int k = 0; k < 4; ++k, ++i_) {
          if (atEnd()) return fail(unexpectedEOF());
          if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
            return fail(invalidChar(s_[i_], "in \\u hexadecimal character escape"));
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail(invalidChar(e, "in string escape code"));
      }
    }
    return fail(unexpectedEOF());
  }

 private:
  // An object key and its colon.
  Status key() {
    ws();
    if (atEnd()) return fail(unexpectedEOF());
    if (s_[i_] != '"') return fail(invalidChar(s_[i_], "looking for beginning of object key string"));
    if (auto st = string(); !st) return st;
    return expect(':', "after object key");
  }

  // Picks the kind of scalar from its first byte, which value() has peeked but not consumed.
  Status scalar(char c) {
    switch (c) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return fail(invalidChar(c, "looking for beginning of value"));
    }
  }

  // Matches the whole word, first letter included. "truex" succeeds here, and the caller then
  // refuses the 'x'.
  Status literal(std::string_view word) {
    for (char w : word) {
      if (atEnd()) return fail(unexpectedEOF());
      if (s_[i_] != w) return fail(invalidChar(s_[i_], "in literal " + std::string(word)));
      ++i_;
    }
    return ok();
  }

  Status digits(std::string_view where) {
    if (atEnd()) return fail(unexpectedEOF());
    if (!isDigit(s_[i_])) return fail(invalidChar(s_[i_], where));
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return ok();
  }

  // Follows the JSON number grammar, with no range check. A leading zero takes no more digits, so
  // in "01" only the 0 is read and the caller refuses the '1'. A lone "-" gives unexpected EOF.
  Status number() {
    if (s_[i_] == '-') ++i_;
    if (atEnd()) return fail(unexpectedEOF());
    if (s_[i_] == '0') {
      ++i_;
    } else if (auto st = digits("in numeric literal"); !st) {
      return st;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (auto st = digits("after decimal point in numeric literal"); !st) return st;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto st = digits("in exponent of numeric literal"); !st) return st;
    }
    return ok();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

namespace detail {

// The same syntax checked one byte at a time as input arrives, so that a
// value is known to be complete, or broken, at the byte that makes it so:
// a host waiting for the answer to a malformed message is not left waiting.
// Top-level numbers are left to the caller (only the byte after one ends
// it).
class Scanner {
 public:
  // Takes the next byte of the value.
  Status step(char c) {
    // Sends the byte to the handler for the group the current state belongs to.
    switch (s_) {
      case S::Value:
      case S::ValueOrClose:
      case S::KeyOrClose:
      case S::Key:
      case S::Colon:
      case S::AfterValue:
        return stepStructure(c);
      case S::String:
      case S::Escape:
      case S::Hex:
        return stepString(c);
      case S::Literal:
        // at_ starts at 1, because start() already took the first letter.
        if (c != word_[at_]) return fail(invalidChar(c, "in literal " + std::string(word_)));
        if (++at_ == word_.size()) return end();
        return ok();
      case S::Minus:
      case S::Zero:
      case S::Int:
      case S::Dot:
      case S::Frac:
      case S::E:
      case S::ExpSign:
      case S::Exp:
        return stepNumber(c);
    }
    return ok();
  }

  // The value ended with the last byte taken.
  bool done() const { return done_; }

 private:
  // The states between values, inside a string, inside true/false/null and inside a number; a
  // number has one state for each point of its grammar.
  enum class S { Value, ValueOrClose, KeyOrClose, Key, Colon, AfterValue, String, Escape, Hex, Literal,
                 Minus, Zero, Int, Dot, Frac, E, ExpSign, Exp };

  // Between values: white space, a value's start, a key, the colon, a
  // comma or a container's end.
  Status stepStructure(char c) {
    // White space is ignored in every structural state. This includes AfterValue, which is how a
    // space ends a number inside a container.
    if (isSpace(c)) return ok();
    switch (s_) {
      case S::Value:
        return start(c);
      case S::ValueOrClose:
        if (c == ']') return close();
        return start(c);
      case S::KeyOrClose:
        if (c == '}') return close();
        // After '{' the only other choice is a key, so this case shares the Key check.
        [[fallthrough]];
      case S::Key:
        if (c != '"') return fail(invalidChar(c, "looking for beginning of object key string"));
        s_ = S::String;
        // Marks that the closing quote leads to the colon rather than ending a value.
        inKey_ = true;
        return ok();
      case S::Colon:
        if (c != ':') return fail(invalidChar(c, "after object key"));
        s_ = S::Value;
        return ok();
      default:
        return afterValue(c);
    }
  }

  // After a value inside a container: the separator or the container's end.
  Status afterValue(char c) {
    // AfterValue is only reached with a container open, because end() marks the value done when
    // the stack empties.
    if (open_.back() == '{') {
      if (c == ',') {
        s_ = S::Key;
        return ok();
      }
      if (c == '}') return close();
      return fail(invalidChar(c, "after object key:value pair"));
    }
    if (c == ',') {
      s_ = S::Value;
      return ok();
    }
    if (c == ']') return close();
    return fail(invalidChar(c, "after array element"));
  }

  // Inside a string: its bytes, escapes and \u's four hex digits.
  Status stepString(char c) {
    switch (s_) {
      case S::Escape:
        if (c == 'u') {
          s_ = S::Hex;
          // hex_ counts the digits of the escape; after the fourth, the state returns to String.
          hex_ = 0;
          return ok();
        }
        if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
          return fail(invalidChar(c, "in string escape code"));
        }
        s_ = S::String;
        return ok();
      case S::Hex:
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
          return fail(invalidChar(c, "in \\u hexadecimal character escape"));
        }
        if (++hex_ == 4) s_ = S::String;
        return ok();
      default:
        if (c == '"') {
          // A string value ends here, while a key's closing quote moves on to the colon.
          if (!inKey_) return end();
          s_ = S::Colon;
          return ok();
        }
        // Bytes of 0x80 and above are taken as they are.
        if (c == '\\') s_ = S::Escape;
        else if (static_cast<unsigned char>(c) < 0x20) return fail(invalidChar(c, "in string literal"));
        return ok();
    }
  }

  // Inside a number: sign, digits, fraction and exponent. The byte after a
  // number ends it and belongs to the container.
  Status stepNumber(char c) {
    switch (s_) {
      case S::Minus:
        if (c == '0') s_ = S::Zero;
        else if (isDigit(c)) s_ = S::Int;
        else return fail(invalidChar(c, "in numeric literal"));
        return ok();
      case S::Dot:
        if (!isDigit(c)) return fail(invalidChar(c, "after decimal point in numeric literal"));
        s_ = S::Frac;
        return ok();
      case S::E:
        if (c == '+' || c == '-') {
          s_ = S::ExpSign;
          return ok();
        }
        // An exponent without a sign needs a digit, the same as one with a sign.
        [[fallthrough]];
      case S::ExpSign:
        if (!isDigit(c)) return fail(invalidChar(c, "in exponent of numeric literal"));
        s_ = S::Exp;
        return ok();
      // Reached only inside a container: Reader never feeds a top-level number to the Scanner.
      default:  // Zero, Int, Frac, Exp
        // A zero takes no more digits. In "[01]", the '1' goes to afterValue and fails with "after
        // array element".
        if (isDigit(c) && s_ != S::Zero) return ok();
        if (c == '.' && (s_ == S::Zero || s_ == S::Int)) {
          s_ = S::Dot;
          return ok();
        }
        if ((c == 'e' || c == 'E') && s_ != S::Exp) {
          s_ = S::E;
          return ok();
        }
        // The byte that ends the number is handled as structure, so in "[1]" the ']' closes the
        // array.
        s_ = S::AfterValue;
        return stepStructure(c);
    }
  }

  Status start(char c) {
    switch (c) {
      case '{':
      case '[':
        // The Scanner has no depth parameter: its own stack counts every container from the top
        // level.
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail(tooDeep());
        open_.push_back(c);
        s_ = c == '{' ? S::KeyOrClose : S::ValueOrClose;
        return ok();
      case '"':
        s_ = S::String;
        inKey_ = false;
        return ok();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '-': s_ = S::Minus; return ok();
      case '0': s_ = S::Zero; return ok();
      default:
        if (isDigit(c)) {
          s_ = S::Int;
          return ok();
        }
        return fail(invalidChar(c, "looking for beginning of value"));
    }
  }
  Status literal(std::string_view w) {
    s_ = S::Literal;
    word_ = w;
    at_ = 1;
    return ok();
  }
  // Closing the last open container completes the whole value.
  Status close() {
    open_.pop_back();
    return end();
  }
  // Completing a value with no container open marks the top-level value done. Inside a container,
  // it waits for a separator or a close.
  Status end() {
    if (open_.empty()) done_ = true;
    else s_ = S::AfterValue;
    return ok();
  }

  // The current state of the machine; a new Scanner starts by looking for a value.
  S s_ = S::Value;
  std::vector<char> open_;
  bool inKey_ = false;
  int hex_ = 0;
  // Views one of the string literals passed to literal(), so it never outlives its text.
  std::string_view word_;
  std::size_t at_ = 0;
  bool done_ = false;
};

}  // namespace detail

namespace {

// Classifies a non-empty value that has passed the syntax check by its first byte, for
// invalid-request messages. For example, "12" is a number.
std::string_view typeOf(std::string_view value) {
  switch (value.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// The text of a JSON string literal that has passed the syntax check.
Result<std::string> decodeString(std::string_view literal) {
  // Decodes the literal with nlohmann/json without exceptions. After the syntax check, a refusal
  // comes from text nlohmann/json will not decode, such as a lone surrogate's escape.
  auto j = json::parse(literal, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return fail(malformed("invalid UTF-8 in string"));
  return j.get<std::string>();
}

// A key's value that must be a string: its text, or (in invalid) why it is
// not one.
std::string textOf(std::string_view key, std::string_view value, std::string& invalid) {
  // A value that is not a string sets invalid and returns empty text.
  if (value.front() != '"') {
    invalid = fmt::format("cannot decode {} as the request's {}, a string", typeOf(value), key);
    return {};
  }
  // Escapes of lone surrogates are JSON, but name no text.
  auto text = decodeString(value);
  if (!text) invalid = fmt::format("the request's {} is not valid Unicode", key);
  return text ? std::move(*text) : std::string();
}

// The bytes that end a top-level number. In "12{", "12" is returned and '{' is left for the next
// call.
bool isDelimiter(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

// ---- Reader

Reader::Reader(int fd, std::size_t maxMessage, std::size_t bufferSize)
    : fd_(fd), max_(maxMessage), size_(bufferSize), buf_(std::make_unique_for_overwrite<char[]>(bufferSize)) {}

Reader::~Reader() = default;

// Called only once the buffer is used up, since it resets pos_ and len_. It retries on EINTR,
// returns true with bytes, false at end of input, and an error otherwise.
Result<bool> Reader::fill() {
  pos_ = len_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get(), size_);
    if (n > 0) {
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) return fail(wrap(sysError(errno), "read"));
  }
}

// Drops the rest of a refused value. Line mode drops bytes up to and including the newline. A
// too-large number is dropped up to a delimiter, which is kept. Another too-large value keeps
// feeding the same Scanner until the value ends, or falls back to line mode at a syntax error. End
// of input stops skipping.
Status Reader::skipRefused() {
  while (skip_ != Skip::None) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) {
        skip_ = Skip::None;
        break;
      }
    }
    const char c = buf_[pos_];
    if (skip_ == Skip::Line) {
      ++pos_;
      if (c == '\n') skip_ = Skip::None;
    } else if (number_) {
      if (isDelimiter(c)) skip_ = Skip::None;
      else ++pos_;
    } else {
      ++pos_;
      if (auto st = scan_->step(c); !st) {
        // If the broken byte was the newline, its line is already over.
        skip_ = c == '\n' ? Skip::None : Skip::Line;
      } else if (scan_->done()) {
        skip_ = Skip::None;
      }
    }
  }
  return ok();
}

// Gives the next value's text; nothing at end of input between values; an error for a refused
// value. The call after an error resumes past the refused bytes.
Result<std::optional<std::string>> Reader::Next() {
  if (auto st = skipRefused(); !st) return fail(st.error());
  for (;;) {
    while (pos_ < len_ && isSpace(buf_[pos_])) ++pos_;
    if (pos_ < len_) break;
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<std::string>();
  }

  // A top-level number ends only at the byte after it; every other value
  // is checked byte by byte and ends at its own last byte.
  const char first = buf_[pos_];
  // The first byte decides how this value ends. number_ also tells skipRefused how to drop a
  // refused number.
  number_ = first == '-' || isDigit(first);
  scan_ = std::make_unique<detail::Scanner>();
  std::string out;
  // from marks the first byte in the buffer not yet copied to out; bytes are copied whenever the
  // buffer is about to be refilled.
  std::size_t from = pos_;
  // Refuses the value once it holds more than max_ bytes; its rest is
  // skipped by the next call.
  auto tooLarge = [&] {
    skip_ = Skip::Value;
    return fail(Error::ofKind(ErrTooLarge, fmt::format("message larger than {} bytes", max_)));
  };
  for (;;) {
    for (; pos_ < len_; ++pos_) {
      char c = buf_[pos_];
      if (number_) {
        if (isDelimiter(c)) {
          out.append(&buf_[from], pos_ - from);
          return std::optional<std::string>(std::move(out));
        }
        // Counts the bytes already copied, the buffered ones and this byte. With max_ 4, "12345 "
        // fails at the '5', because 0 + 4 + 1 > 4.
        if (out.size() + (pos_ - from) + 1 > max_) {
          ++pos_;
          return tooLarge();
        }
        continue;
      }
      if (auto st = scan_->step(c); !st) {
        // The rest of the line goes with the broken value.
        ++pos_;
        skip_ = c == '\n' ? Skip::None : Skip::Line;
        return fail(st.error());
      }
      // Computed before the done check, so a value whose last byte goes over max_ is refused too.
      // Nothing remains to skip in that case, so skip_ is not set.
      const bool over = out.size() + (pos_ - from) + 1 > max_;
      if (scan_->done()) {
        ++pos_;
        if (over) return fail(Error::ofKind(ErrTooLarge, fmt::format("message larger than {} bytes", max_)));
        out.append(&buf_[from], pos_ - from);
        return std::optional<std::string>(std::move(out));
      }
      if (over) {
        ++pos_;
        return tooLarge();
      }
    }
    // Saves the pending bytes before fill() overwrites the buffer.
    out.append(&buf_[from], pos_ - from);
    auto more = fill();
    if (!more) return fail(more.error());
    from = 0;
    if (!*more) {
      // End of input completes a top-level number; any other value still open is unexpected EOF.
      if (number_) return std::optional<std::string>(std::move(out));
      return fail(unexpectedEOF());
    }
  }
}

// ---- Requests

Result<Request> ParseRequest(std::string_view text) {
  // JSON text is UTF-8: bytes that are not would reach the answer in an
  // echoed id.
  if (!validUTF8(text)) return fail(malformed("invalid UTF-8"));
  Parser p(text);
  p.ws();
  if (p.atEnd()) return fail(unexpectedEOF());
  Request req;
  // A top-level value that is not an object is valid JSON but not a request. It is returned with
  // no id and with invalid set, e.g. "42" gives "cannot decode number as a request".
  if (p.peek() != '{') {
    std::size_t start = p.pos();
    if (auto st = p.value(0); !st) return fail(st.error());
    auto v = p.slice(start);
    p.ws();
    if (!p.atEnd()) return fail(invalidChar(p.peek(), "after top-level value"));
    req.invalid = fmt::format("cannot decode {} as a request", typeOf(v));
    return req;
  }

  // The top-level object, member by member; the last of repeated keys
  // counts.
  std::optional<std::string_view> jsonrpc, method;
  if (auto st = p.expect('{', ""); !st) return fail(st.error());
  p.ws();
  if (!p.atEnd() && p.peek() == '}') {
    if (auto st = p.expect('}', ""); !st) return fail(st.error());
  } else {
    for (;;) {
      p.ws();
      if (p.atEnd()) return fail(unexpectedEOF());
      if (p.peek() != '"') return fail(invalidChar(p.peek(), "looking for beginning of object key string"));
      std::size_t keyStart = p.pos();
      if (auto st = p.string(); !st) return fail(st.error());
      // A key that names no text (a lone surrogate's escape) is none of
      // a request's keys.
      auto key = decodeString(p.slice(keyStart));
      // A key that will not decode becomes empty text, which matches none of the names below.
      if (!key) key = std::string();
      if (auto st = p.expect(':', "after object key"); !st) return fail(st.error());
      p.ws();
      std::size_t valueStart = p.pos();
      // Depth 1 counts the enclosing object.
      if (auto st = p.value(1); !st) return fail(st.error());
      auto value = p.slice(valueStart);
      // Raw value text is kept. id and params are copied, while jsonrpc and method stay as views
      // into text and are decoded below. A repeated key overwrites the earlier one.
      if (*key == "id") {
        req.id = std::string(value);
      } else if (*key == "params") {
        req.params = std::string(value);
      } else if (*key == "jsonrpc") {
        jsonrpc = value;
      } else if (*key == "method") {
        method = value;
      }
      p.ws();
      if (p.atEnd()) return fail(unexpectedEOF());
      char c = p.peek();
      // Consumes whatever byte was peeked, then checks it.
      if (auto st = p.expect(c, ""); !st) return fail(st.error());
      if (c == '}') break;
      if (c != ',') return fail(invalidChar(c, "after object key:value pair"));
    }
  }
  p.ws();
  if (!p.atEnd()) return fail(invalidChar(p.peek(), "after top-level value"));

  // What makes it a request, checked in the order an answer needs: an id
  // that can be echoed first.
  if (req.id && (req.id->front() == '{' || req.id->front() == '[' || req.id->front() == 't' ||
                 req.id->front() == 'f')) {
    req.invalid = fmt::format("cannot decode {} as the request's id, a string, a number or null", typeOf(*req.id));
    // An id that cannot be echoed is replaced by null, so the answer still has a valid id, and no
    // further checks are made.
    req.id = "null";
    return req;
  }
  // Only the first problem is kept in invalid; method is still decoded after an earlier problem.
  if (jsonrpc) req.jsonrpc = textOf("jsonrpc", *jsonrpc, req.invalid);
  if (req.invalid.empty() && req.jsonrpc != "2.0") req.invalid = R"(the request's jsonrpc is not "2.0")";
  if (method) {
    std::string why;
    req.method = textOf("method", *method, why);
    if (req.invalid.empty()) req.invalid = std::move(why);
  } else if (req.invalid.empty()) {
    req.invalid = "the request has no method";
  }
  return req;
}

Result<Message> ParseMessage(std::string_view text) {
  if (!validUTF8(text)) return fail(malformed("invalid UTF-8"));
  Parser p(text);
  p.ws();
  // Anything not starting with '[' is one request, with batch left unset. Empty or all-space text
  // fails in ParseRequest with unexpected EOF.
  if (p.atEnd() || p.peek() != '[') {
    auto req = ParseRequest(text);
    if (!req) return fail(req.error());
    Message m;
    m.requests.push_back(std::move(*req));
    return m;
  }
  // A batch: each element is read as a request of its own.
  Message m;
  m.batch = true;
  if (auto st = p.expect('[', ""); !st) return fail(st.error());
  p.ws();
  // "[]" gives a batch holding no requests.
  if (!p.atEnd() && p.peek() == ']') {
    if (auto st = p.expect(']', ""); !st) return fail(st.error());
  } else {
    for (;;) {
      p.ws();
      std::size_t start = p.pos();
      // Each element is first checked by Parser at depth 1, then parsed again from its own slice,
      // validUTF8 included.
      if (auto st = p.value(1); !st) return fail(st.error());
      auto req = ParseRequest(p.slice(start));
      if (!req) return fail(req.error());
      m.requests.push_back(std::move(*req));
      p.ws();
      if (p.atEnd()) return fail(unexpectedEOF());
      char c = p.peek();
      if (auto st = p.expect(c, ""); !st) return fail(st.error());
      if (c == ']') break;
      if (c != ',') return fail(invalidChar(c, "after array element"));
    }
  }
  p.ws();
  if (!p.atEnd()) return fail(invalidChar(p.peek(), "after top-level value"));
  return m;
}

// ---- Writing

std::string Compact(std::string_view text) {
  // Drops white space outside strings. Escapes are tracked so that \" does not end a string; for
  // example, { "a" : 1 } becomes {"a":1}. Assumes its input is valid JSON.
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (isSpace(c)) {
      continue;
    }
    out += c;
  }
  return out;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The id is compacted so that the answer stays on one line; an empty result becomes {}.
std::string ResultJSON(std::string_view id, std::string_view resultJSON) {
  return EscapeHTML(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", Compact(id),
                                resultJSON.empty() ? "{}" : resultJSON));
}

std::string ErrorJSON(std::string_view id, int code, std::string_view message) {
  json m = std::string(message);
  // The message is encoded by nlohmann/json. Invalid UTF-8 is replaced instead of throwing, and
  // non-ASCII text is kept unescaped.
  return EscapeHTML(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", Compact(id),
                                code, m.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// One answer per line: the newline is what frames each answer on the output stream.
std::string ResultLine(std::string_view id, std::string_view resultJSON) { return ResultJSON(id, resultJSON) + "\n"; }

std::string ErrorLine(std::string_view id, int code, std::string_view message) {
  return ErrorJSON(id, code, message) + "\n";
}

}  // namespace corvane::mcp
