// The MCP server's protocol frame: JSON-RPC 2.0 over a pair of file
// descriptors, the handshake, the tool list and tool calls. Requests are
// handled one at a time in arrival order; nothing is kept between them but
// the tool table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "mcp/tools.h"

namespace corvane::mcp {

// The protocol versions the server speaks; a client asking for another one
// is answered with kDefaultVersion.
extern const std::vector<std::string> kVersions;
extern const char* const kDefaultVersion;
// What the handshake tells the assistant about how to work.
extern const char* const kInstructions;

struct Options {
  std::vector<Tool> tools;
  // Finds the engine for one tool call; called anew for every call.
  std::function<Result<std::unique_ptr<Link>>()> engine;
  // The reader's buffer; the fuzz target uses a small one to make messages
  // cross reads.
  std::size_t readBuffer = 1 << 20;
};

// Answers the requests read from in on out until the end of input (status
// 0). A message that is not JSON is answered -32700, one that is not a
// request (or too large) -32600, a batch with an array of its answers; each
// is logged ("decode: ...") and serving goes on. A failed read ends the
// loop with "decode: ..." in the log (status 0); an answer that cannot be
// written with "encode: ..." (status 1).
int Serve(int in, int out, Logger& log, const Options& opts);

}  // namespace corvane::mcp
