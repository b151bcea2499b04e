// A tiny HTTP origin whose answers the test chooses, for faults that a real
// server does not make: wrong Content-Range, truncated or slow bodies, any
// status. One thread on a loopback port serves one connection at a time,
// answers each request with "Connection: close", and records every request.
// StartConcurrent serves every connection on a thread of its own instead, so
// that a connection left hanging does not hold up the others.
//
// A gate holds the requests for one target until the test releases them,
// so a test can act while a transfer is surely in flight, and learn without
// waiting a fixed time that a request arrived or that its client gave up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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
  // An origin that stalls: this many bytes of the body go out at once, the
  // rest never (the connection stays open until the client leaves or the
  // origin stops).
  std::optional<std::size_t> stall_after;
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

  // Every request received so far, in order (held ones too).
  std::vector<RecordedRequest> requests() const;

  // Closes the gate for path (a target without its query): requests for it
  // are recorded as they come and then held, unanswered, until release(path).
  // A held request ends without an answer when its client closes the
  // connection. Hold with StartConcurrent unless the held request is the
  // only one expected meanwhile.
  void hold(std::string_view path);
  // Opens the gate: held requests are answered, and later ones at once.
  void release(std::string_view path);
  // Waits until n requests have reached the closed gate for path (counted
  // since hold), or until limit; false when they did not.
  bool waitHeld(std::string_view path, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until the clients of n held requests for path have closed their
  // connections, or until limit; false when they did not.
  bool waitAbandoned(std::string_view path, std::size_t n = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How many requests the closed gate for path holds right now.
  std::size_t heldNow(std::string_view path) const;

 private:
  // One closed gate: an eventfd that becomes readable (for good) when the
  // gate opens, and the counts of requests that reached it and gave up.
  struct Gate {
    int open_fd = -1;
    bool open = false;
    std::size_t arrived = 0;
    std::size_t waiting = 0;
    std::size_t abandoned = 0;
    Gate();
    ~Gate();
  };

  ScriptedOrigin() = default;
  static Result<std::unique_ptr<ScriptedOrigin>> start(bool concurrent);
  void run();
  void serve(int fd);
  ScriptedResponse answer(const RecordedRequest& req);
  // Records the request on fd, then holds it while its target's gate is
  // closed; false when it goes unanswered (its client left, or the origin
  // is stopping).
  bool admit(int fd, const RecordedRequest& req);
  bool wait_gate(std::string_view target, std::size_t n, std::chrono::milliseconds limit,
                 std::size_t Gate::*count) const;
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
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;
  mutable std::condition_variable gate_cv_;  // a gate's counts changed
};

}  // namespace corvane
