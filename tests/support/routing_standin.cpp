#include "tests/support/routing_standin.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::testing {

namespace {

// Drops any query string; with no '?', find gives npos and the whole target is kept, so
// "/ipfs/x?a=1" and "/ipfs/x" give the same path.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Sent for any request cidOf rejects; admit() has already recorded it, so it shows in requests()
// but counts for no CID.
ScriptedResponse unexpected() {
  ScriptedResponse r;
  r.status = 400;
  r.body = "unexpected request";
  return r;
}

// Adds Retry-After only when the script set one.
ScriptedResponse statusAnswer(const StandinAnswer& a) {
  ScriptedResponse r;
  r.status = a.status;
  if (a.retry_after) r.headers.emplace_back("Retry-After", *a.retry_after);
  r.body = fmt::format("scripted status {}", a.status);
  return r;
}

// The answer for an unscripted CID, for kNotFound, and for any kind a render has no case for.
ScriptedResponse notFoundAnswer() {
  ScriptedResponse r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = "not found";
  return r;
}

}  // namespace

StandinAnswer StandinAnswer::found(std::vector<RoutedPeer> providers) {
  StandinAnswer a;
  a.kind = Kind::kFound;
  a.providers = std::move(providers);
  return a;
}

// A default-constructed answer already has kind kNotFound.
StandinAnswer StandinAnswer::notFound() { return StandinAnswer{}; }

StandinAnswer StandinAnswer::plain() {
  StandinAnswer a;
  a.kind = Kind::kPlain;
  return a;
}

StandinAnswer StandinAnswer::withStatus(int status, std::optional<std::string> retry_after) {
  StandinAnswer a;
  a.kind = Kind::kStatus;
  a.status = status;
  a.retry_after = std::move(retry_after);
  return a;
}

StandinAnswer StandinAnswer::hang() {
  StandinAnswer a;
  a.kind = Kind::kHang;
  return a;
}

// The piece size is at least 1, because serve() treats a piece of 0 as "send the whole body at
// once"; slowly(0, ms) thus sends one byte per pause.
StandinAnswer StandinAnswer::slowly(std::size_t piece_bytes, std::chrono::milliseconds pause_each) const {
  StandinAnswer a = *this;
  a.piece = std::max<std::size_t>(piece_bytes, 1);
  a.pause = pause_each;
  return a;
}

Status ScriptedIPFSService::startOrigin() {
  // Concurrent, so one held request does not stop other connections from being served.
  auto o = ScriptedOrigin::StartConcurrent();
  if (!o) return fail(o.error());
  origin_ = std::move(*o);
  origin_->set_handler([this](const RecordedRequest& req) { return answer(req); });
  return {};
}

// The standing answer is stored before the gate changes, so requests that a reopened gate lets
// through find the new answer.
void ScriptedIPFSService::script(std::string_view cid, StandinAnswer a) {
  const bool hang = a.kind == StandinAnswer::Kind::kHang;
  {
    std::lock_guard g(mu_);
    standing_.insert_or_assign(std::string(cid), std::move(a));
  }
  // The origin calls answer() under its own lock, so its gate is changed
  // with ours released.
  if (hang) {
    // hold() keeps a gate that is still closed, so repeated kHang scripts keep its arrived and
    // abandoned counts.
    origin_->hold(pathFor(cid));
  } else {
    origin_->release(pathFor(cid));
  }
}

void ScriptedIPFSService::push(std::string_view cid, StandinAnswer a) {
  std::lock_guard g(mu_);
  // Answers for a CID are used oldest first, each one once.
  queued_[std::string(cid)].push_back(std::move(a));
}

void ScriptedIPFSService::release(std::string_view cid) {
  {
    std::lock_guard g(mu_);
    auto it = standing_.find(cid);
    // Only a kHang standing answer is replaced; any other stays in force for the requests let
    // through.
    if (it != standing_.end() && it->second.kind == StandinAnswer::Kind::kHang) {
      it->second = StandinAnswer::notFound();
    }
  }
  origin_->release(pathFor(cid));
}

std::size_t ScriptedIPFSService::count(std::string_view cid) const {
  // Counts recorded requests, so held and abandoned ones count too, unlike answered_.
  auto all = origin_->requests();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) {
    auto c = cidOf(r);
    return c && *c == cid;
  }));
}

bool ScriptedIPFSService::waitCount(std::string_view cid, std::size_t n, std::chrono::milliseconds limit) const {
  // answered_ grows only in answer(), which runs after a gate lets a request through, so held or
  // abandoned requests never satisfy this wait.
  std::unique_lock lk(mu_);
  return answered_cv_.wait_for(lk, limit, [&] {
    auto it = answered_.find(cid);
    return it != answered_.end() && it->second >= n;
  });
}

bool ScriptedIPFSService::waitHeld(std::string_view cid, std::size_t n, std::chrono::milliseconds limit) const {
  return origin_->waitHeld(pathFor(cid), n, limit);
}

bool ScriptedIPFSService::waitAbandoned(std::string_view cid, std::size_t n, std::chrono::milliseconds limit) const {
  return origin_->waitAbandoned(pathFor(cid), n, limit);
}

std::string ScriptedIPFSService::host() const {
  std::string u = origin_->url("");
  return u.substr(u.find("//") + 2);
}

ScriptedResponse ScriptedIPFSService::answer(const RecordedRequest& req) {
  auto cid = cidOf(req);
  if (!cid) return unexpected();
  StandinAnswer a;
  {
    // The count is raised before the answer is chosen, and the waiters are woken only after mu_ is
    // released.
    std::lock_guard g(mu_);
    ++answered_[*cid];
    auto q = queued_.find(*cid);
    if (q != queued_.end() && !q->second.empty()) {
      a = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = standing_.find(*cid); s != standing_.end()) {
      // Copied, not moved, so the standing answer serves every later request.
      a = s->second;
    }
  }
  answered_cv_.notify_all();
  // A request let through an opened gate finds no answer to hold it.
  if (a.kind == StandinAnswer::Kind::kHang) a = StandinAnswer::notFound();
  ScriptedResponse r = render(req, *cid, a);
  r.piece = a.piece;
  r.pause = a.pause;
  if (req.method == "HEAD") {
    // A HEAD answer keeps the GET body's size as Content-Length but sends no body, and piece 0
    // stops serve() from pausing over it.
    r.content_length = r.body.size();
    r.body.clear();
    r.piece = 0;
  }
  return r;
}

Result<std::unique_ptr<RoutingStandin>> RoutingStandin::Start() {
  // Built with new because the constructor is private.
  std::unique_ptr<RoutingStandin> s(new RoutingStandin());
  if (auto st = s->startOrigin(); !st) return fail(st.error());
  return s;
}

std::string RoutingStandin::base() const { return origin().url("/routing/v1"); }

std::string RoutingStandin::pathFor(std::string_view cid) const { return fmt::format("/routing/v1/providers/{}", cid); }

std::optional<std::string> RoutingStandin::cidOf(const RecordedRequest& req) const {
  constexpr std::string_view kPrefix = "/routing/v1/providers/";
  std::string_view p = pathOf(req.target);
  // Only GET with exactly one non-empty segment after the prefix counts;
  // "/routing/v1/providers/a/b" and a doubled "/routing/v1/routing/v1/…" are both rejected.
  if (req.method != "GET" || !p.starts_with(kPrefix)) return std::nullopt;
  p.remove_prefix(kPrefix.size());
  if (p.empty() || p.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(p);
}

ScriptedResponse RoutingStandin::render(const RecordedRequest&, std::string_view, const StandinAnswer& a) const {
  switch (a.kind) {
    case StandinAnswer::Kind::kFound: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& p : a.providers) {
        // Every listed provider is one object, whether or not it has addresses or protocols.
        list.push_back({{"Schema", p.schema}, {"ID", p.id}, {"Addrs", p.addrs}, {"Protocols", p.protocols}});
      }
      ScriptedResponse r;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = nlohmann::json{{"Providers", list}}.dump();
      return r;
    }
    case StandinAnswer::Kind::kStatus:
      return statusAnswer(a);
    default:
      return notFoundAnswer();
  }
}

Result<std::unique_ptr<GatewayStandin>> GatewayStandin::Start() {
  std::unique_ptr<GatewayStandin> s(new GatewayStandin());
  if (auto st = s->startOrigin(); !st) return fail(st.error());
  return s;
}

std::string GatewayStandin::base() const { return origin().url(""); }

// Only a request for exactly this path can be held; a request with a sub-path such as
// "/ipfs/cid/file" finds no gate.
std::string GatewayStandin::pathFor(std::string_view cid) const { return fmt::format("/ipfs/{}", cid); }

std::optional<std::string> GatewayStandin::cidOf(const RecordedRequest& req) const {
  constexpr std::string_view kPrefix = "/ipfs/";
  std::string_view p = pathOf(req.target);
  if ((req.method != "GET" && req.method != "HEAD") || !p.starts_with(kPrefix)) return std::nullopt;
  p.remove_prefix(kPrefix.size());
  // Keeps the first segment only: "/ipfs/bafyok/a%20b.txt" gives "bafyok".
  p = p.substr(0, p.find('/'));
  if (p.empty()) return std::nullopt;
  return std::string(p);
}

ScriptedResponse GatewayStandin::render(const RecordedRequest& req, std::string_view cid,
                                        const StandinAnswer& a) const {
  ScriptedResponse r;
  switch (a.kind) {
    case StandinAnswer::Kind::kFound:
      // Echoes the request path, sub-path included, without its query.
      r.headers.emplace_back("X-Ipfs-Path", std::string(pathOf(req.target)));
      r.headers.emplace_back("X-Ipfs-Roots", std::string(cid));
      r.headers.emplace_back("Etag", fmt::format("\"{}\"", cid));
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      r.body = fmt::format("content of {}", cid);
      return r;
    case StandinAnswer::Kind::kPlain:
      r.headers.emplace_back("Content-Type", "text/html");
      // A 200 without X-Ipfs-Path, X-Ipfs-Roots or Etag.
      r.body = "<html>a page that is not from a gateway</html>";
      return r;
    case StandinAnswer::Kind::kStatus:
      return statusAnswer(a);
    default:
      return notFoundAnswer();
  }
}

}  // namespace corvane::testing
