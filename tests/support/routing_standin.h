// Stand-ins for the public IPFS services the engine asks, on loopback, with
// answers the test scripts per content ID:
//
// - RoutingStandin: a delegated-routing HTTP API. It answers
//   GET <base>/providers/{cid}, where base() is
//   "http://127.0.0.1:N/routing/v1", with providers found (the peer IDs and
//   addresses the test gives), not found (404), 429 with Retry-After, any other
//   status, a slow body, or no answer at all until the test releases it or the
//   client gives up.
// - GatewayStandin: a path-style IPFS gateway. It answers GET and HEAD
//   /ipfs/{cid}[/path] with a gateway's proof headers, a 200 without them,
//   403/429 with Retry-After, any other status, or no answer.
//
// Both record every request so a test can count what was asked. A content ID
// the test did not script is not found (404). Requests for any other path
// get 400 "unexpected request" (and are recorded), so a wrong URL never
// passes for an answer. Both serve every connection on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tests/support/scripted_origin.h"

namespace corvane::testing {

// One provider record as the routing API lists it.
struct RoutedPeer {
  std::string id;                  // peer ID
  std::vector<std::string> addrs;  // e.g. "/ip4/127.0.0.1/tcp/4001"
  std::vector<std::string> protocols = {"transport-bitswap"};
  std::string schema = "peer";
};

// One scripted answer of a stand-in.
struct StandinAnswer {
  enum class Kind {
    kFound,     // 200 (routing: the providers; gateway: proof headers)
    kNotFound,  // 404
    kPlain,     // gateway only: 200 without any proof of coming from a gateway
    kStatus,    // `status` with `retry_after` when set (429, 403, 5xx…)
    kHang,      // no answer until release() or until the client leaves
  };
  Kind kind = Kind::kNotFound;
  std::vector<RoutedPeer> providers;       // kFound, routing
  int status = 0;                          // kStatus
  std::optional<std::string> retry_after;  // kStatus: the Retry-After header as sent
  // A slow body: sent in pieces of `piece` bytes with `pause` before each.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};

  static StandinAnswer found(std::vector<RoutedPeer> providers = {});
  static StandinAnswer notFound();
  static StandinAnswer plain();
  static StandinAnswer withStatus(int status, std::optional<std::string> retry_after = std::nullopt);
  static StandinAnswer tooMany(std::string retry_after) { return withStatus(429, std::move(retry_after)); }
  static StandinAnswer hang();
  // The same answer with its body sent slowly.
  StandinAnswer slowly(std::size_t piece_bytes, std::chrono::milliseconds pause_each) const;
};

// What the routing and gateway stand-ins share: per-CID scripts and counts.
class ScriptedIPFSService {
 public:
  virtual ~ScriptedIPFSService() = default;
  ScriptedIPFSService(const ScriptedIPFSService&) = delete;
  ScriptedIPFSService& operator=(const ScriptedIPFSService&) = delete;

  // The standing answer for cid, used for every request once the queued
  // ones are spent. Scripting an answer other than kHang opens a gate that
  // kHang closed (held requests then get the new answer).
  void script(std::string_view cid, StandinAnswer a);
  // Queues an answer for the next request for cid, before the standing one
  // (kHang works only as a standing answer).
  void push(std::string_view cid, StandinAnswer a);
  // Answers the requests that a kHang answer holds for cid (with the
  // standing answer, which becomes not found when it was kHang).
  void release(std::string_view cid);

  // Requests for cid so far (held ones too), and every request received.
  std::size_t count(std::string_view cid) const;
  std::vector<RecordedRequest> requests() const { return origin_->requests(); }
  // Waits until n requests for cid have been answered (or are being
  // answered; held ones count once let through), or until limit.
  bool waitCount(std::string_view cid, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until n requests for cid are held by a kHang answer, or until
  // limit; and until the clients of n held requests have given up.
  bool waitHeld(std::string_view cid, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitAbandoned(std::string_view cid, std::size_t n = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // "127.0.0.1:N", the host (with port) the engine paces by.
  std::string host() const;
  ScriptedOrigin& origin() { return *origin_; }
  const ScriptedOrigin& origin() const { return *origin_; }

 protected:
  ScriptedIPFSService() = default;
  Status startOrigin();
  // The path that holds requests for cid (without any sub-path).
  virtual std::string pathFor(std::string_view cid) const = 0;
  // The CID a request asks for; nothing when the request is not one this
  // stand-in answers.
  virtual std::optional<std::string> cidOf(const RecordedRequest& req) const = 0;
  virtual ScriptedResponse render(const RecordedRequest& req, std::string_view cid, const StandinAnswer& a) const = 0;

 private:
  ScriptedResponse answer(const RecordedRequest& req);

  std::unique_ptr<ScriptedOrigin> origin_;
  mutable std::mutex mu_;
  std::map<std::string, StandinAnswer, std::less<>> standing_;
  std::map<std::string, std::deque<StandinAnswer>, std::less<>> queued_;
  std::map<std::string, std::size_t, std::less<>> answered_;
  mutable std::condition_variable answered_cv_;
};

class RoutingStandin : public ScriptedIPFSService {
 public:
  static Result<std::unique_ptr<RoutingStandin>> Start();
  // "http://127.0.0.1:N/routing/v1": the API base, as settings hold it.
  std::string base() const;

 protected:
  std::string pathFor(std::string_view cid) const override;
  std::optional<std::string> cidOf(const RecordedRequest& req) const override;
  ScriptedResponse render(const RecordedRequest& req, std::string_view cid, const StandinAnswer& a) const override;

 private:
  RoutingStandin() = default;
};

class GatewayStandin : public ScriptedIPFSService {
 public:
  static Result<std::unique_ptr<GatewayStandin>> Start();
  // "http://127.0.0.1:N": the gateway's base, as settings hold it.
  std::string base() const;

 protected:
  std::string pathFor(std::string_view cid) const override;
  std::optional<std::string> cidOf(const RecordedRequest& req) const override;
  ScriptedResponse render(const RecordedRequest& req, std::string_view cid, const StandinAnswer& a) const override;

 private:
  GatewayStandin() = default;
};

}  // namespace corvane::testing
