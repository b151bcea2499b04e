// The engine link of the MCP server: the daemon named by the endpoint file,
// found anew for every tool call so that a restarted daemon is picked up.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "mcp/tools.h"

namespace corvane::mcp {

// The most of an engine answer that a tool passes on.
constexpr std::size_t kMaxAnswer = 32 << 20;

// Reads <dataDir>/engine.json. A file that cannot be read fails with
// "Corvane is not running (<path>). Open the app and try again"; a record
// that cannot be decoded fails with the decoder's error. Requests time out
// after 300 s. A request that gets no answer from a daemon whose process
// is gone (an endpoint file left behind by a crash) fails with the same
// "not running" text.
Result<std::unique_ptr<Link>> LoadEngine(const std::string& dataDir);

// "Corvane is not running (<endpoint file>). Open the app and try again".
std::string NotRunning(const std::string& endpointFile);

}  // namespace corvane::mcp
