// The loopback HTTP API of corvaned: the one way clients reach the engine.
// Listens on a loopback address only, writes the endpoint files that tell
// clients the port and the per-run bearer token, and serves the routes of
// the catalogue and reading (and, as they land, the other subsystems).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::engine {
class Engine;
}
namespace corvane::semantic {
class Coordinator;
}

namespace corvane::api {

class Server {
 public:
  struct Options {
    std::string Listen{};                      // empty: 127.0.0.1:0
    std::vector<std::string> EndpointFiles{};  // empty paths are skipped
    // How long a client may take to send a request's header.
    std::chrono::milliseconds HeaderTimeout{10000};
    // The semantic agent; none answers the ask routes as disabled.
    semantic::Coordinator* Coordinator = nullptr;
  };

  // Opens the listener, makes the token, writes the endpoint files and
  // starts serving. The engine must outlive the server's Close.
  static Result<std::unique_ptr<Server>> Start(const Context& ctx, engine::Engine& e, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:41234", "[::1]:41234").
  const std::string& Addr() const;
  int Port() const;
  const std::string& Token() const;
  // Ends once a client asked the daemon to shut down.
  const Context& Quit() const;
  // The endpoint files written, in order.
  const std::vector<std::string>& Files() const;

  // Stops accepting, closes idle connections and waits up to 2 seconds for
  // requests in flight. Requests still running then are cancelled and
  // awaited (the engine must not be closed under them) and the result is
  // the deadline error. Endpoint files stay. Later calls do nothing.
  Status Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::api
