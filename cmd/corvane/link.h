// The daemon as corvane talks to it: one request routine for JSON answers
// (400 and more become "METHOD PATH: body"), streaming for raw bodies, and
// the errors a person gets when nobody answers any more.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corvane/terminal.h"
#include "driveclient/client.h"

namespace corvane::cli {

using nlohmann::json;          // request bodies
using nlohmann::ordered_json;  // answers, printed in the daemon's key order

// The engine is not running: no endpoint file, or one that names a port
// nobody listens on. The person is told how to start it.
extern const ErrorKind ErrNotRunning;

class EngineLink {
 public:
  EngineLink(std::unique_ptr<driveclient::Client> c, std::string endpointFile, StatusLine& line);

  // Sends method to path with body (compact JSON) and decodes the answer.
  // An answer of 400 or more is the error "METHOD PATH: <body>". When the
  // answer takes more than a second, the status line says what is being
  // waited for.
  Result<ordered_json> call(std::string_view method, const std::string& path,
                            const std::optional<json>& body = std::nullopt) const;
  Result<ordered_json> get(const std::string& path) const { return call("GET", path); }
  Result<ordered_json> post(const std::string& path, const std::optional<json>& body = std::nullopt) const {
    return call("POST", path, body);
  }
  // The same without the status line or the not-running translation: for
  // requests made beside another one (progress while a body streams).
  Result<ordered_json> quietGet(const Context& ctx, const std::string& path) const;

  // Copies the body of GET path to out as it arrives; an answer of 400 or
  // more writes nothing there and is the error "GET PATH: <body>". Untimed
  // streams are ended by ctx only.
  using Sink = std::function<Status(std::string_view)>;
  Status stream(const Context& ctx, const std::string& path, const Sink& out,
                driveclient::Client::Timing timing = driveclient::Client::Timing::Timed) const;

  // What the status line says while a slow request runs ("estimating the
  // plan"); set by the command.
  void setActivity(std::string what) { activity_ = std::move(what); }

  // A transport error err, told as "the engine has stopped" when nobody
  // answers any more (or as not running, before the engine ever answered).
  Error explain(Error err) const;
  // The same, for an error that may also be a connection cut by an engine
  // that went away: then the engine is asked once whether it still runs.
  Error failure(Error err, const Context& ctx) const;
  // Whether the engine still answers: false when nobody listens on its
  // port or its endpoint file is gone.
  bool gone() const;

  StatusLine& line() const { return line_; }

 private:
  std::unique_ptr<driveclient::Client> client_;
  std::string endpointFile_;
  StatusLine& line_;
  std::string activity_ = "waiting for the engine";
  mutable std::atomic<bool> answered_{false};  // some request got an answer
};

}  // namespace corvane::cli
