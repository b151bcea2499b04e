/*
 * Reads the engine's endpoint record from the data directory and wraps it in a Link that sends
 * each tool call to the daemon through a driveclient::Client built from the record's port and
 * token. Call bounds each request with kTimeout and keeps a 2xx or 3xx body as the answer. It
 * turns 400 and above into an error carrying the trimmed body, and refuses answers over
 * kMaxAnswer. A failed request to a daemon whose recorded process has ended gives the same "not
 * running" text as a missing file.
 */
#include "mcp/link.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "driveclient/client.h"

namespace corvane::mcp {

namespace {

constexpr auto kTimeout = std::chrono::seconds(300);

// Strips ASCII white space from both ends, so an error body like "\n  {...}\n\t" is passed on as
// just the JSON object.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

class EngineLink final : public Link {
 public:
  EngineLink(std::string endpointFile, driveclient::Endpoint ep)
      : endpointFile_(std::move(endpointFile)), pid_(ep.pid), client_(driveclient::Client::New(ep.port, ep.token)) {}

  Result<std::string> Call(const Context& ctx, std::string_view method, const std::string& path,
                           const std::optional<std::string>& body) override {
    auto limited = withTimeout(ctx, kTimeout);
    auto answer = client_->Call(limited.ctx, method, path, body ? std::string_view(*body) : std::string_view());
    if (!answer) {
      // The process is checked only when the request itself failed; a daemon that answers, even
      // with an error status, is alive.
      if (processGone()) return fail(Error(NotRunning(endpointFile_)));
      return fail(answer.error());
    }
    // Size is checked before status, so an oversized error body is refused whole too.
    if (answer->body.size() > kMaxAnswer) {
      return fail(errorf("{} {}: the engine's answer is larger than {} bytes", method, path, kMaxAnswer));
    }
    if (answer->status >= 400) return fail(Error(std::string(trimSpace(answer->body))));
    return std::move(answer->body);
  }

 private:
  // Whether the daemon that wrote the endpoint file has ended.
  bool processGone() const { return pid_ > 0 && ::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH; }

  std::string endpointFile_;
  std::int64_t pid_;
  std::unique_ptr<driveclient::Client> client_;
};

}  // namespace

std::string NotRunning(const std::string& endpointFile) {
  return "Corvane is not running (" + endpointFile + "). Open the app and try again";
}

Result<std::unique_ptr<Link>> LoadEngine(const std::string& dataDir) {
  std::string file = (std::filesystem::path(dataDir) / "engine.json").string();
  auto ep = driveclient::ReadEndpoint(file);
  if (!ep) {
    // A read failure that carries an errno, such as a missing file, means no daemon has written
    // one; any other failure, such as a decode error, is passed on as is.
    if (ep.error().payload<SysErrno>()) return fail(Error(NotRunning(file)));
    return fail(ep.error());
  }
  return std::unique_ptr<Link>(std::make_unique<EngineLink>(file, std::move(*ep)));
}

}  // namespace corvane::mcp
