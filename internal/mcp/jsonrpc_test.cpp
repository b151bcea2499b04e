#include "mcp/jsonrpc.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::mcp {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    ::close(r);
  }
  void write(std::string_view s) const {
    while (!s.empty()) {
      auto n = ::write(w, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Every value of a whole input, and the refusals between them ("!" and
// the error's text), read to the end of input.
struct Values {
  std::vector<std::string> values;
  std::string error;  // the first refusal
};

std::vector<std::string> readItems(std::string input, std::size_t max = Reader::kMaxMessage,
                                   std::size_t buffer = Reader::kBufferSize) {
  Pipe p;
  // Written by a thread: inputs larger than a pipe holds are read while
  // they arrive.
  std::thread writer([&] {
    p.write(input);
    p.closeWrite();
  });
  Reader r(p.r, max, buffer);
  std::vector<std::string> out;
  for (;;) {
    auto v = r.Next();
    if (!v) {
      EXPECT_TRUE(is(v.error(), ErrMalformed) || is(v.error(), ErrTooLarge)) << v.error().message();
      out.push_back("!" + v.error().message());
      continue;
    }
    if (!*v) break;
    out.push_back(**v);
  }
  writer.join();
  return out;
}

Values readAll(std::string input) {
  Values out;
  for (auto& item : readItems(std::move(input))) {
    if (item.starts_with("!")) {
      if (out.error.empty()) out.error = item.substr(1);
    } else if (out.error.empty()) {
      out.values.push_back(std::move(item));
    }
  }
  return out;
}

TEST(Reader, ValuesOfAnySizeCrossTheBuffer) {
  // Three values, the middle one three buffers long, with a quote and a
  // bracket right at the buffer's edges.
  std::string big(3 * Reader::kBufferSize, 'x');
  big[Reader::kBufferSize - 10] = '}';
  big[Reader::kBufferSize - 9] = '[';
  std::string middle = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")" + big + "\"}}";
  auto got = readAll("{\"a\":1}\n" + middle + "\n{\"b\":2}\n");
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.values.size(), 3u);
  EXPECT_EQ(got.values[0], R"({"a":1})");
  EXPECT_EQ(got.values[1], middle);
  EXPECT_EQ(got.values[2], R"({"b":2})");
}

TEST(Reader, AValueIsReturnedWhenItsLastByteArrives) {
  // A host writes one request and waits for the answer before the next:
  // the reader must not wait for more input, nor for the end of it.
  Pipe p;
  Reader r(p.r);
  for (std::string msg : {R"({"id":1,"method":"ping"})", R"({"id":2,)", R"("method":"ping"})"}) {
    p.write(msg);
    if (msg == R"({"id":2,)") continue;
    auto next = std::async(std::launch::async, [&] { return r.Next(); });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "still waiting after " << msg;
    auto v = next.get();
    ASSERT_TRUE(v && *v);
  }
  p.closeWrite();
  auto end = r.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Reader, ABrokenValueFailsAtTheByteThatBreaksIt) {
  // Not at the end of input, nor at a closing bracket that may never come.
  struct Case {
    std::string sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1 "method":"ping")", "invalid character '\"' after object key:value pair"},
      {R"({"id":01, )", "invalid character '1' after object key:value pair"},
      {R"([1, {"a" 2)", "invalid character '2' after object key"},
      {R"({"a":[tru )", "invalid character ' ' in literal true"},
      {R"({"a":"\q)", "invalid character 'q' in string escape code"},
      {R"({"a":-x)", "invalid character 'x' in numeric literal"},
      {R"({"a":1.e)", "invalid character 'e' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":"\u12g)", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"x\ny\"", "invalid character '\\x0a' in string literal"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":[1,])", "invalid character ']' looking for beginning of value"},
      {R"({"a":1]])", "invalid character ']' after object key:value pair"},
      {std::string(10001, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    Pipe p;
    Reader r(p.r);
    p.write(c.sent);
    auto next = std::async(std::launch::async, [&] { return r.Next(); });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "still waiting after " << c.sent;
    auto v = next.get();
    ASSERT_FALSE(v) << c.sent;
    EXPECT_EQ(v.error().message(), c.error) << c.sent;
  }
}

TEST(Reader, GoesOnAfterARefusedMessage) {
  // A broken value takes the rest of its line with it; a value too large to
  // keep is skipped to its end, however far that is; the next message is
  // read as usual.
  struct Case {
    std::string input;
    std::vector<std::string> items;
  };
  const std::string big = R"({"id":1,"params":")" + std::string(100, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"{\"id\":1 \"method\":\"ping\"}\n{\"id\":2}\n",
       {"!invalid character '\"' after object key:value pair", R"({"id":2})"}},
      {"hello world\n[1]", {"!invalid character 'h' looking for beginning of value", "[1]"}},
      // The breaking byte is the newline itself: nothing more is dropped.
      {"{\"a\":\"x\ny\"}\n{\"b\":2}", {"!invalid character '\\x0a' in string literal", "!invalid character 'y' "
       "looking for beginning of value", R"({"b":2})"}},
      {R"({"a":1} ] {"b":2})" "\n" R"({"c":3})",
       {R"({"a":1})", "!invalid character ']' looking for beginning of value", R"({"c":3})"}},
      {big + "\n" + R"({"id":2})", {"!message larger than 64 bytes", R"({"id":2})"}},
      // Skipped over several lines and brackets inside strings.
      {"[" + big + ",\n" + big + ",\"]}\"]" + R"({"id":3})", {"!message larger than 64 bytes", R"({"id":3})"}},
      // A value exactly at the bound is kept; one byte more is not.
      {R"({"p":")" + std::string(56, 'x') + R"("})", {R"({"p":")" + std::string(56, 'x') + R"("})"}},
      {R"({"p":")" + std::string(57, 'x') + R"("} 7)", {"!message larger than 64 bytes", "7"}},
      {std::string(80, '1') + " 2", {"!message larger than 64 bytes", "2"}},
      // A value too large that then breaks: the rest of that line goes.
      {big.substr(0, 90) + "\x01 more\n{}", {"!message larger than 64 bytes", "{}"}},
      {big.substr(0, 90), {"!message larger than 64 bytes"}},
      {R"({"a":)", {"!unexpected EOF"}},
  };
  for (const auto& c : cases) {
    // Also through a tiny buffer, so that every state meets a read's edge.
    for (std::size_t buffer : {Reader::kBufferSize, std::size_t{3}}) {
      EXPECT_EQ(readItems(c.input, 64, buffer), c.items) << c.input << " buffer " << buffer;
    }
  }
}

TEST(ParseRequest, KeepsIdAndParamsAsTheyArrived) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
    std::optional<std::string> params;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1.0,"method":"m"})", "1.0", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"m"})", "1e2", std::nullopt},
      {R"({"jsonrpc":"2.0","id":-0.50E+3,"method":"m"})", "-0.50E+3", std::nullopt},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"m"})", "123456789012345678901234567890",
       std::nullopt},
      {R"({"jsonrpc":"2.0","id":"a\"b\u00e9\/<x>","method":"m"})", R"("a\"b\u00e9\/<x>")", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", "null", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"m","params":{"b": 1.50, "a":[]}})", std::nullopt, R"({"b": 1.50, "a":[]})"},
      {R"({"jsonrpc":"2.0","method":"m","params":"text"})", std::nullopt, R"("text")"},
      // The last of repeated keys counts; escaped key names are read.
      {R"({"jsonrpc":"1.0","id":1,"\u0069d":2,"method":"m","x":{"id":3},"json\u0072pc":"2.0"})", "2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->invalid, "") << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->params, c.params) << c.text;
    EXPECT_EQ(r->method, "m") << c.text;
  }
}

TEST(ParseRequest, SaysWhyAValueIsNotARequest) {
  // The id is kept for the answer when it is one an answer can carry.
  struct Case {
    std::string text;
    std::string invalid;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {R"([{"id":1,"method":"ping"}])", "cannot decode array as a request", std::nullopt},
      {"12", "cannot decode number as a request", std::nullopt},
      {R"("ping")", "cannot decode string as a request", std::nullopt},
      {"null", "cannot decode null as a request", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "cannot decode number as the request's method, a string", "1"},
      {R"({"jsonrpc":"2.0","id":1,"method":null})", "cannot decode null as the request's method, a string", "1"},
      {R"({"jsonrpc":"2.0","id":"a"})", "the request has no method", R"("a")"},
      {R"({"jsonrpc":2,"method":"ping"})", "cannot decode number as the request's jsonrpc, a string", std::nullopt},
      {R"({"id":7,"method":"ping"})", R"(the request's jsonrpc is not "2.0")", "7"},
      {R"({"jsonrpc":"1.0","id":null,"method":"ping"})", R"(the request's jsonrpc is not "2.0")", "null"},
      {R"({"jsonrpc":"2.0","id":{"k": [1, 2]},"method":"ping"})",
       "cannot decode object as the request's id, a string, a number or null", "null"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       "cannot decode array as the request's id, a string, a number or null", "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       "cannot decode bool as the request's id, a string, a number or null", "null"},
      // Escapes of lone surrogates are JSON but name no text: such a key is
      // none of a request's, such a method none at all.
      {R"({"jsonrpc":"2.0","id":1,"method":"p\ud800ing"})", "the request's method is not valid Unicode", "1"},
      {R"({"jsonrpc":"2.0","\ud800id":1,"method":"ping","me\udc00thod":2})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->invalid, c.invalid) << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
  }
}

TEST(ParseRequest, RefusesWhatIsNotJSON) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1 "method":"ping"})", "invalid character '\"' after object key:value pair"},
      {R"({"id":01})", "invalid character '1' after object key:value pair"},
      {R"({"id":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id":[1,2}})", "invalid character '}' after array element"},
      {R"({"id":tru})", "invalid character '}' in literal true"},
      {"{\"id\":\"a\tb\"}", "invalid character '\\x09' in string literal"},
      {R"({"id":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"id":1})" "x", "invalid character 'x' after top-level value"},
      {"12x", "invalid character 'x' after top-level value"},
      {R"({"id":)", "unexpected EOF"},
      {"{\"method\":\"\xff\"}", "invalid UTF-8"},
      {R"([{"id":1},)", "unexpected EOF"},
      {R"([1 2])", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    auto r = ParseMessage(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_TRUE(is(r.error(), ErrMalformed)) << c.text;
  }
  // Nesting deep enough to exhaust a recursive parser is refused.
  std::string deep = R"({"id":1,"params":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  auto r = ParseRequest(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exceeded max depth");
}

TEST(ParseMessage, ABatchIsARequestPerElement) {
  auto m = ParseMessage(R"( [ {"jsonrpc":"2.0","id":1,"method":"ping"}, 5, {"jsonrpc":"2.0","method":"n"} ] )");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->batch);
  ASSERT_EQ(m->requests.size(), 3u);
  EXPECT_EQ(m->requests[0].id, "1");
  EXPECT_EQ(m->requests[1].invalid, "cannot decode number as a request");
  EXPECT_EQ(m->requests[2].method, "n");
  EXPECT_FALSE(m->requests[2].id);

  m = ParseMessage("[ ]");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->batch);
  EXPECT_TRUE(m->requests.empty());
  m = ParseMessage(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->batch);
  ASSERT_EQ(m->requests.size(), 1u);
}

TEST(Lines, IdsEchoedAndHTMLCharactersEscaped) {
  EXPECT_EQ(ResultLine("1.0", "{}"), "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}\n");
  EXPECT_EQ(ResultLine(R"({"k": [1, "a b"]})", "{}"),
            "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":[1,\"a b\"]},\"result\":{}}\n");
  EXPECT_EQ(ResultLine(R"("<a&b>")", R"({"t":"x<y>&z"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"\\u003ca\\u0026b\\u003e\",\"result\":{\"t\":\"x\\u003cy\\u003e\\u0026z\"}}\n");
  // Every answer to a request has a result or an error.
  EXPECT_EQ(ResultLine("3", ""), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
  EXPECT_EQ(ErrorLine("null", -32601, "method not found: <x>\n"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"method not found: "
            "\\u003cx\\u003e\\n\"}}\n");
}

}  // namespace
}  // namespace corvane::mcp
