// corvane-mcp: offers the engine to an AI assistant as MCP tools, speaking
// JSON-RPC 2.0 on standard input and output. Standard output carries only
// protocol messages; diagnostics go to standard error.
#include <unistd.h>

#include <csignal>

#include "base/flags.h"
#include "base/log.h"
#include "mcp/link.h"
#include "mcp/server.h"
#include "platform/paths.h"

using namespace corvane;

int main(int argc, char** argv) {
  FlagSet flags("corvane-mcp");
  auto& data = flags.stringFlag("data", platform::DataDir(), "Corvane data directory");
  flags.parseOrExit(argc, argv);

  // A host that closes its end makes writes fail with EPIPE instead of
  // ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  stdLogger().setPrefix("corvane-mcp ");

  mcp::Options opts{mcp::Catalogue(), [&data] { return mcp::LoadEngine(data); }};
  return mcp::Serve(STDIN_FILENO, STDOUT_FILENO, stdLogger(), opts);
}
