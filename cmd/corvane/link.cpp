/*
 * Wraps a driveclient::Client so that every failure reaches the person either as "METHOD PATH:
 * body" or as ErrNotRunning. call and stream set answered_ once the transport delivers any answer.
 * explain reads that flag to tell an engine that never answered from one that has stopped. failure
 * puts a gone() probe in front of explain for connections cut mid-answer. quietGet uses neither
 * the status line nor these translations.
 */
#include "cmd/corvane/link.h"

#include <unistd.h>

#include "base/text.h"

namespace corvane::cli {

const ErrorKind ErrNotRunning{"engine not running"};

EngineLink::EngineLink(std::unique_ptr<driveclient::Client> c, std::string endpointFile, StatusLine& line)
    : client_(std::move(c)), endpointFile_(std::move(endpointFile)), line_(line) {}

Result<ordered_json> EngineLink::call(std::string_view method, const std::string& path,
                                  const std::optional<json>& body) const {
  // Without a body an empty text is sent; the replace handler turns invalid UTF-8 into replacement
  // characters instead of throwing.
  std::string sent = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : "";
  Result<driveclient::Answer> a;
  {
    // The inner block limits Busy to the request itself, so it has ended before the answer is
    // judged or the engine is probed.
    Busy busy(line_, activity_);
    a = client_->Call(Context::background(), method, path, sent);
  }
  if (!a) return fail(failure(a.error(), Context::background()));
  // Set before the status check: a 400 is still an answer, so a later ErrNoEngine reads as
  // "stopped", not "not running".
  answered_ = true;
  if (a->status >= 400) return fail(errorf("{} {}: {}", method, path, TrimSpace(a->body)));
  // With exceptions off, parse returns a discarded value for bad JSON instead of throwing.
  auto v = ordered_json::parse(a->body, nullptr, false);
  if (v.is_discarded()) return fail(errorf("{} {}: the engine's answer is not JSON", method, path));
  return v;
}

Result<ordered_json> EngineLink::quietGet(const Context& ctx, const std::string& path) const {
  auto a = client_->Call(ctx, "GET", path);
  if (!a) return fail(a.error());
  if (a->status >= 400) return fail(errorf("GET {}: {}", path, TrimSpace(a->body)));
  auto v = ordered_json::parse(a->body, nullptr, false);
  if (v.is_discarded()) return fail(errorf("GET {}: the engine's answer is not JSON", path));
  return v;
}

Status EngineLink::stream(const Context& ctx, const std::string& path, const Sink& out,
                      driveclient::Client::Timing timing) const {
  std::string errorBody;
  std::optional<Error> writeErr;
  auto status = client_->Stream(
      ctx, path,
      [&](int st, std::string_view bytes) {
        // Error bodies are collected, not passed to out, so out receives nothing on an answer of
        // 400 or more.
        if (st >= 400) {
          errorBody.append(bytes);
          return true;
        }
        if (auto w = out(bytes); !w) {
          writeErr = w.error();
          // Returning false ends the stream; writeErr is checked first below, so a local write
          // failure is not blamed on the engine.
          return false;
        }
        return true;
      },
      timing);
  if (writeErr) return fail(*writeErr);
  if (!status) return fail(failure(status.error(), ctx));
  answered_ = true;
  if (*status >= 400) return fail(errorf("GET {}: {}", path, TrimSpace(errorBody)));
  return ok();
}

bool EngineLink::gone() const {
  // A missing endpoint file counts as gone without contacting the engine.
  if (::access(endpointFile_.c_str(), F_OK) != 0) return true;
  // A hung engine is not a gone one; the question needs no long answer.
  auto probe = withTimeout(Context::background(), std::chrono::seconds(10));
  auto st = client_->Health(probe.ctx);
  // Only ErrNoEngine counts as gone; a timeout or any other error leaves the engine counted as
  // running.
  return !st && is(st.error(), driveclient::ErrNoEngine);
}

Error EngineLink::failure(Error err, const Context& ctx) const {
  // A connection cut in the middle of an answer may be an engine that
  // stopped (or was killed) while it worked on it.
  if (!is(err, driveclient::ErrNoEngine) && !ctx.done() && gone()) {
    return Error::ofKind(ErrNotRunning, fmt::format("the engine has stopped ({})", err.message()));
  }
  return explain(std::move(err));
}

Error EngineLink::explain(Error err) const {
  if (!is(err, driveclient::ErrNoEngine)) return err;
  if (!answered_) {
    return Error::ofKind(ErrNotRunning,
                          fmt::format("engine not running? nothing answers at {}, which {} names "
                                      "(left behind by an engine that was stopped)",
                                      client_->base(), endpointFile_));
  }
  return Error::ofKind(ErrNotRunning, fmt::format("the engine has stopped ({})", err.message()));
}

}  // namespace corvane::cli
