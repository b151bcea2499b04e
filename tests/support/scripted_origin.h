// A tiny HTTP origin whose answers the test chooses, for faults that a real
// server does not make: wrong Content-Range, truncated or slow bodies, any
// status. One thread on a loopback port serves one connection at a time,
// answers each request with "Connection: close", and records every request.
// StartConcurrent serves every connection on a thread of its own instead, so
// that a connection left hanging does not hold up the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as much as Content-Length announced

  // The first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announced instead of body.size(); a larger value makes a body that ends
  // early (the connection closes after body). Leave unset for the real size.
  std::optional<std::size_t> content_length;
  // A slow origin: the body goes out in pieces of this many bytes with a
  // pause before each.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
};

class ScriptedOrigin {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  static Result<std::unique_ptr<ScriptedOrigin>> Start();
  static Result<std::unique_ptr<ScriptedOrigin>> StartConcurrent();
  ~ScriptedOrigin();
  ScriptedOrigin(const ScriptedOrigin&) = delete;
  ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path) const;

  // Queues the answer to the next unanswered request. Queued answers go
  // first; then the handler, if any; otherwise 500 "no scripted response".
  void push(ScriptedResponse r);
  void set_handler(Handler h);

  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  ScriptedOrigin() = default;
  static Result<std::unique_ptr<ScriptedOrigin>> start(bool concurrent);
  void run();
  void serve(int fd);
  ScriptedResponse answer(const RecordedRequest& req);
  // Sleeps for d unless the origin is stopping; false when it is.
  bool pause(std::chrono::milliseconds d) const;

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd, readable once stopping
  int port_ = 0;
  bool concurrent_ = false;
  std::thread thread_;
  // Concurrent only, touched by run() alone: each connection's thread and
  // whether it has ended (ended ones are joined as new ones come).
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> connections_;
  mutable std::mutex mu_;
  std::deque<ScriptedResponse> queue_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace corvane
