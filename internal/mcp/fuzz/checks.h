// What must hold for any bytes sent to the MCP server, shared by the fuzz
// targets and by the test that replays every input that once failed.
#pragma once

#include <string>
#include <string_view>

namespace corvane::mcp::fuzz {

// Each returns an empty text when every property holds, else what broke.

// The request parser on one message's text: it agrees with the stream
// reader on what is one JSON value, with nlohmann/json on what is JSON, and
// what it accepts as a request can be answered.
std::string CheckRequest(std::string_view text);
// The whole server on a stream of bytes: it serves to the end of input and
// every line it writes is one JSON-RPC answer (or a batch of them).
std::string CheckServe(std::string_view input);

}  // namespace corvane::mcp::fuzz
