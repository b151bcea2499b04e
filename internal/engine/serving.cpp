// Serving checks: hosted items are announced to the network, looked up at the
// delegated-routing service and asked of public gateways, first when hosting
// starts and then on a per-item schedule that backs off while an item is not
// reachable; referenced files are checked against what was published; the
// update feed is republished under its name; and an item's local link.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/hashcache.h"
#include "engine/node.h"
#include "engine/serving.h"
#include "ref/url.h"
#include "source/http.h"

namespace corvane::engine {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// Each host, whether a gateway or the routing service, is asked at most once per this interval:
// the slot in gatewayNext_ is reserved before every request.
constexpr auto kGatewayPacing = 60s;
// Pause for a host that answered 403 or 429 without a usable Retry-After, and the fallback inside
// retryAfter.
constexpr auto kRefusedPause = 30min;
// An item's announcement is repeated in ServeOnce once announced_at is at least this old.
constexpr auto kAnnounceEvery = 6h;
constexpr auto kIntegrityEvery = 6h;
constexpr auto kRepublishEvery = std::chrono::hours(24 * 7);
// 8 << 30 is 8,589,934,592 bytes. Changed referenced content above this size is reported without
// being re-identified.
constexpr std::int64_t kBigContent = 8LL << 30;
// Cap on the routing answer's body (1,048,576 bytes). The handler stops reading there, so a longer
// answer is cut and will usually fail to parse.
constexpr std::size_t kMaxRoutingAnswer = 1 << 20;

// One client is built on the first call, and every probe shares it.
std::shared_ptr<const source::HTTPClient> probeClient() {
  static const auto kClient = std::make_shared<const source::HTTPClient>(Clock::duration::zero());
  return kClient;
}

// One exchange with its head and at most maxBody bytes of its body.
struct Probe {
  source::HTTPResponseHead head;
  std::string body;
};

// Stores the response head into the caller's Probe and keeps at most max_ body bytes. With a limit
// of 0 it stops right after the head, which is how HEAD probes use it.
class ProbeHandler : public source::HTTPResponseHandler {
 public:
  ProbeHandler(Probe& p, std::size_t maxBody) : p_(p), max_(maxBody) {}
  Result<Next> head(const source::HTTPResponseHead& h) override {
    p_.head = h;
    return max_ == 0 ? Next::Stop : Next::Continue;
  }
  Result<Next> body(const char* data, std::size_t n) override {
    // The min keeps the body from growing past max_. With max 10, 8 bytes held and a 5-byte chunk,
    // 2 bytes are appended and reading stops.
    p_.body.append(data, std::min(n, max_ - p_.body.size()));
    return p_.body.size() >= max_ ? Next::Stop : Next::Continue;
  }

 private:
  Probe& p_;
  std::size_t max_;
};

// Only a transport failure becomes an error. Any HTTP status, 4xx and 5xx included, comes back as
// a Probe for the caller to judge.
Result<Probe> probe(const Context& ctx, const std::string& method, const std::string& url, const std::string& ua,
                    std::vector<source::HTTPHeader> headers, std::size_t maxBody) {
  source::HTTPRequest req;
  req.method = method;
  req.url = url;
  req.userAgent = ua;
  req.headers = std::move(headers);
  Probe p;
  ProbeHandler h(p, maxBody);
  if (auto r = probeClient()->Do(ctx, req, h); !r) return fail(r.error());
  return p;
}

// A 200 only counts as served when the answer carries an IPFS header or an Etag holding a CID-like
// prefix. This keeps an unrelated web server's 200 from passing.
bool fromIPFSGateway(const source::HTTPResponseHead& h) {
  for (auto name : {"X-Ipfs-Path", "X-Ipfs-Roots", "X-Ipfs-Cid"}) {
    if (!h.value(name).empty()) return true;
  }
  const auto etag = h.value("Etag");
  return etag.find("baf") != std::string::npos || etag.find("Qm") != std::string::npos;
}

// Only plain decimal seconds of at most 9 digits are honoured, which keeps stoll in range. For
// example, "120" gives 120s, while "soon", "0", an empty value or an HTTP date give 1800s.
std::chrono::seconds retryAfter(const source::HTTPResponseHead& h) {
  const auto v = std::string(TrimSpace(h.value("Retry-After")));
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::duration_cast<std::chrono::seconds>(kRefusedPause);
  }
  const auto n = std::stoll(v);
  return n > 0 ? std::chrono::seconds(n) : std::chrono::duration_cast<std::chrono::seconds>(kRefusedPause);
}

// Returns the first column of the first row. A query error, no row and a stored empty value all
// come back as "".
std::string oneText(store::DB& db, std::string_view sql, const std::string& arg) {
  auto c = db.lock();
  auto r = c->texts(sql, arg);
  return r && !r->empty() ? r->front() : std::string();
}

}  // namespace

// The fixed-width fields make text order equal time order, which the SQL's next_check_at <= ?
// comparison depends on. For example, 5.25 seconds past a minute gives "...:05.250000000Z".
std::string scheduleStamp(SysTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

std::chrono::system_clock::duration backOff(std::int64_t attempts) {
  static constexpr std::chrono::minutes kTable[] = {1min, 5min, 15min, 60min, 360min};
  // Clamping sends negative counts to 1 minute and any count of 4 or more to 6 hours. For example,
  // attempts 2 gives 15 minutes.
  const auto i = std::clamp<std::int64_t>(attempts, 0, std::size(kTable) - 1);
  return kTable[i];
}

std::string urlHost(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return "";
  url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return toLower(url);
}

void Engine::serveLoop(const Context& ctx) {
  for (;;) {
    // The wait comes first, so the first periodic check runs one serveEvery after start. waitFor
    // returning true means the context ended.
    if (ctx.waitFor(cfg_.serveEvery)) return;
    ServeOnce(ctx);
  }
}

// Rechecked inside the background first check because the item may have changed since the request.
// The stored cid must still equal the one passed, so stale content is never announced.
bool Engine::mayServe(const Context& ctx, const std::string& id, const std::string& cid) {
  if (cid.empty() || !sharingAllowed(ctx) || blocked(ctx, cid)) return false;
  auto c = db_->lock();
  auto r = c->texts(
      "SELECT id FROM shared_items WHERE id = ? AND cid = ? AND provision = 1 AND paused = 0 "
      "AND backing IN ('owned', 'pinned', 'referenced')",
      id, cid);
  return r && !r->empty();
}

// Write errors are ignored, so a failed update leaves the previous schedule in place.
void Engine::scheduleCheck(const std::string& id, std::int64_t attempts, std::chrono::system_clock::duration delay) {
  (void)db_->lock()->exec("UPDATE shared_items SET serve_attempts = ?, next_check_at = ? WHERE id = ?", attempts,
                          scheduleStamp(serveNow() + delay), id);
}

// Handles at most one due item per call, in this order: republish the feed, announce if stale,
// verify references, look the item up at routing, ask gateways, then reschedule.
void Engine::ServeOnce(const Context& ctx) {
  republishUpdateFeed(ctx);
  if (!sharingAllowed(ctx)) return;
  std::string id, cid, announced;
  std::int64_t attempts = 0;
  {
    auto c = db_->lock();
    // A NULL next_check_at becomes '', which sorts before any stamp, so never-checked items come
    // first. created_at and id break ties.
    auto st = c->prepare(
        "SELECT id, cid, COALESCE(announced_at, ''), serve_attempts FROM shared_items "
        "WHERE provision = 1 AND paused = 0 AND backing IN ('owned', 'pinned', 'referenced') AND cid != '' "
        "AND cid NOT IN (SELECT cid FROM never_serve) "
        "AND (next_check_at IS NULL OR next_check_at <= ?) "
        "ORDER BY COALESCE(next_check_at, ''), created_at, id LIMIT 1");
    if (!st) return;
    st->bind(scheduleStamp(serveNow()));
    auto row = st->step();
    // A failed step or no due row means nothing to do this round.
    if (!row || !*row) return;
    id = st->text(0);
    cid = st->text(1);
    announced = st->text(2);
    attempts = st->int64(3);
  }
  // While the node is offline the item is retried in a minute without counting an attempt.
  if (!node_->online(ctx)) {
    scheduleCheck(id, attempts, 1min);
    return;
  }
  auto last = parseTime(announced);
  // A failed Provide leaves announced_at as it was, so the next check of this item tries again.
  if (!last || serveNow() - *last >= kAnnounceEvery) {
    auto [once, stop] = withTimeout(ctx, 30s);
    auto r = importer().Provide(once, cid, false);
    stop();
    if (r) (void)db_->lock()->exec("UPDATE shared_items SET announced_at = ? WHERE id = ?", formatTime(serveNow()), id);
  }
  if (ctx.done()) return;
  verifyReferences(ctx, id);
  const bool found = publiclyFindable(ctx, cid);
  if (found) (void)db_->lock()->exec("UPDATE shared_items SET found_at = ? WHERE id = ?", formatTime(serveNow()), id);
  auto [host, served] = servedAnywhere(ctx, id);
  if (served) {
    (void)db_->lock()->exec("UPDATE shared_items SET gateway_ok_at = ? WHERE id = ?", formatTime(serveNow()), id);
    event(ctx, "share.served", id, ordered_json{{"gateway", host}});
  }
  if (ctx.done()) return;
  // Read after servedAnywhere, so it holds the status this check stored for the item's own link,
  // or an earlier one if that ask was paced.
  const auto status = oneText(*db_, "SELECT gateway_status FROM shared_items WHERE id = ?", id);
  (void)db_->lock()->exec("UPDATE shared_items SET serve_checked_at = ? WHERE id = ?", formatTime(serveNow()), id);
  if (found && served) {
    // Success resets the attempt count and spaces checks 12 hours apart.
    scheduleCheck(id, 0, 12h);
    return;
  }
  event(ctx, "share.not_reachable_yet", id,
        ordered_json{{"found", found}, {"gateway", status}, {"attempt", attempts + 1}});
  // The delay uses the count before the increment. After the first check leaves attempts at 1, a
  // failure here stores 2 and waits backOff(1), 5 minutes.
  scheduleCheck(id, attempts + 1, backOff(attempts));
}

void Engine::announceShared(const std::string& id, const std::string& cid) {
  if (cid.empty()) return;
  shareWake_.wake();
  // One first check per item at a time: hosting that passes through several
  // steps asks for it more than once.
  {
    MutexLock l(shareMu_);
    // insert fails when a first check for this id is already running, and the call then does
    // nothing more.
    if (!announcing_.insert(id).second) return;
  }
  // Bounded by the engine's run as well, so a stop never waits for it.
  auto [ctx, cancel] = withTimeout(runCtx_ ? *runCtx_ : Context::background(), 3min);
  wg_.go([this, id, cid, ctx = ctx, cancel = cancel] {
    // Every exit path of the task calls finish. This cancels the timeout and frees the id so a
    // later hosting can start another first check.
    auto finish = [&] {
      cancel();
      MutexLock l(shareMu_);
      announcing_.erase(id);
    };
    if (!mayServe(ctx, id, cid)) return finish();
    {
      auto [once, stop] = withTimeout(ctx, 30s);
      auto r = importer().Provide(once, cid, false);
      stop();
      if (!r) {
        // A failure caused by cancellation or timeout is not reported as an announce failure.
        if (!ctx.done()) {
          event(ctx, "share.announce_failed", id, ordered_json{{"cid", cid}, {"error", r.error().message()}});
        }
        return finish();
      }
    }
    (void)db_->lock()->exec("UPDATE shared_items SET announced_at = ? WHERE id = ?", formatTime(serveNow()), id);
    event(ctx, "share.announced", id, ordered_json{{"cid", cid}});
    bool found = false;
    // Up to four lookups with three waits between them. Because of the 60-second per-host pacing,
    // lookups less than a minute apart return false without asking.
    for (int i = 0; i < 4; ++i) {
      if (publiclyFindable(ctx, cid)) {
        (void)db_->lock()->exec("UPDATE shared_items SET found_at = ? WHERE id = ?", formatTime(serveNow()), id);
        event(ctx, "share.found", id, ordered_json{{"cid", cid}});
        found = true;
        break;
      }
      if (i < 3 && ctx.waitFor(cfg_.announceRetry)) return finish();
    }
    if (ctx.done()) return finish();
    auto [host, served] = servedAnywhere(ctx, id);
    if (served) {
      (void)db_->lock()->exec("UPDATE shared_items SET gateway_ok_at = ? WHERE id = ?", formatTime(serveNow()), id);
      event(ctx, "share.served", id, ordered_json{{"gateway", host}});
    }
    if (ctx.done()) return finish();
    (void)db_->lock()->exec("UPDATE shared_items SET serve_checked_at = ? WHERE id = ?", formatTime(serveNow()), id);
    if (found && served) {
      scheduleCheck(id, 0, 12h);
    } else {
      // Not yet reachable: attempts 1, due in a minute, after which ServeOnce's back-off takes
      // over.
      scheduleCheck(id, 1, 1min);
    }
    finish();
  });
}

// True only when the routing answer lists this node's own peer ID as a provider. Being paced,
// refused or failing all read as not found.
bool Engine::publiclyFindable(const Context& ctx, const std::string& cid) {
  const std::string self = peerID(ctx);
  if (self.empty() || cid.empty()) return false;
  std::string base = hosts_.delegatedRoutingDefault;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/providers/" + ref::EscapePathSegment(cid);
  const std::string host = urlHost(url);
  {
    MutexLock l(shareMu_);
    auto it = gatewayNext_.find(host);
    if (it != gatewayNext_.end() && it->second > serveNow()) return false;
    // Reserving the next slot before asking keeps concurrent callers from both querying the same
    // host.
    gatewayNext_[host] = serveNow() + kGatewayPacing;
  }
  auto [once, stop] = withTimeout(ctx, 15s);
  auto p = probe(once, "GET", url, source::ProductUserAgent(hosts_.productSite), {{"Accept", "application/json"}},
                 kMaxRoutingAnswer);
  stop();
  if (!p) return false;
  // A refusal replaces the 60-second slot with the Retry-After pause.
  if (p->head.status == 429 || p->head.status == 403) {
    MutexLock l(shareMu_);
    gatewayNext_[host] = serveNow() + retryAfter(p->head);
    return false;
  }
  if (p->head.status != 200) return false;
  // Parsed without exceptions; a malformed or truncated body comes back discarded.
  auto j = nlohmann::json::parse(p->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto list = j.find("Providers");
  if (list == j.end() || !list->is_array()) return false;
  for (const auto& prov : *list) {
    if (!prov.is_object()) continue;
    auto pid = prov.find("ID");
    if (pid != prov.end() && pid->is_string() && pid->get<std::string>() == self) return true;
  }
  return false;
}

// Returns "" when the host is paced and nothing was asked. Otherwise it returns "ok in Ns" with
// the elapsed whole seconds, "unreachable", "not a gateway answer", "refused_here" or "http
// <status>".
std::string Engine::askGateway(const Context& ctx, const std::string& url) {
  const std::string host = urlHost(url);
  {
    MutexLock l(shareMu_);
    auto it = gatewayNext_.find(host);
    if (it != gatewayNext_.end() && it->second > serveNow()) return "";
    gatewayNext_[host] = serveNow() + kGatewayPacing;
  }
  const auto started = Clock::now();
  auto [once, stop] = withTimeout(ctx, 25s);
  auto p = probe(once, "HEAD", url, source::ProductUserAgent(hosts_.productSite), {}, 0);
  stop();
  if (!p) return "unreachable";
  const int status = p->head.status;
  if (status == 200) {
    if (!fromIPFSGateway(p->head)) return "not a gateway answer";
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    return fmt::format("ok in {}s", secs);
  }
  if (status == 403 || status == 429) {
    MutexLock l(shareMu_);
    gatewayNext_[host] = serveNow() + retryAfter(p->head);
    return "refused_here";
  }
  return fmt::format("http {}", status);
}

// Tries the item's own http(s) link first and records its status. It then tries each configured
// public gateway as base/ipfs/<cid>/<escaped path>, and returns the host that served, if any.
std::pair<std::string, bool> Engine::servedAnywhere(const Context& ctx, const std::string& id) {
  std::string link, cid, path;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT link, cid, path FROM shared_items WHERE id = ?");
    if (!st) return {"", false};
    st->bind(id);
    auto row = st->step();
    if (!row || !*row) return {"", false};
    link = st->text(0);
    cid = st->text(1);
    path = st->text(2);
  }
  if (cid.empty()) return {"", false};
  const std::string linkHost = urlHost(link);
  if (link.starts_with("http")) {
    const auto status = askGateway(ctx, link);
    // An empty status (paced) leaves the stored gateway_status and events untouched.
    if (!status.empty()) {
      (void)db_->lock()->exec("UPDATE shared_items SET gateway_status = ? WHERE id = ?", status, id);
      event(ctx, "share.gateway", id, ordered_json{{"status", status}, {"gateway", linkHost}});
      if (status.starts_with("ok")) return {linkHost, true};
    }
  }
  for (const auto& gw : hosts_.publicGateways) {
    const std::string host = urlHost(gw);
    // Skips entries with no host and the host already asked through the item's own link.
    if (host.empty() || host == linkHost) continue;
    std::string url = gw;
    while (url.ends_with('/')) url.pop_back();
    url += "/ipfs/" + cid;
    if (!path.empty()) url += "/" + ref::EscapePathSegment(path);
    if (askGateway(ctx, url).starts_with("ok")) return {host, true};
    if (ctx.done()) break;
  }
  return {"", false};
}

void Engine::verifyReferences(const Context& ctx, const std::string& id) {
  std::string backing, cid, checked, origin, path;
  {
    auto c = db_->lock();
    auto st = c->prepare(
        "SELECT backing, cid, COALESCE(integrity_checked_at, ''), COALESCE(origin_path, ''), path "
        "FROM shared_items WHERE id = ?");
    if (!st) return;
    st->bind(id);
    auto row = st->step();
    if (!row || !*row) return;
    backing = st->text(0);
    cid = st->text(1);
    checked = st->text(2);
    origin = st->text(3);
    path = st->text(4);
  }
  if (backing != kBackingReferenced || cid.empty()) return;
  // Checks are spaced 6 hours apart. An empty or unparsable integrity_checked_at means check now.
  if (auto t = parseTime(checked); t && serveNow() - *t < kIntegrityEvery) return;
  if (origin.empty()) return;
  const auto cached = oneText(*db_, "SELECT fingerprint FROM content_hashes WHERE cid = ? LIMIT 1", cid);
  // The returns above write no integrity_checked_at, so an item without an origin path or cached
  // fingerprint is looked at again on each check.
  if (cached.empty()) return;
  const auto profile = share::PublishingProfile();
  std::string problem;
  auto fp = fingerprintAndSize(origin, profile);
  if (!fp) {
    problem = "the files this share points at could not be read";
  } else if (fp->text != cached) {
    // Content over kBigContent is reported from the fingerprint mismatch alone, without
    // re-importing.
    if (fp->bytes > kBigContent) {
      problem =
          "the files were modified since this was shared; this computer may no longer be able to serve what the "
          "link promises";
    } else {
      // Identified under the name it was published with, so a file's
      // wrapping folder comes out the same when its bytes are.
      auto r = importer().ImportNamed(ctx, origin, path, false);
      // If cancelled mid-import it leaves without writing, so the next check redoes the
      // comparison.
      if (!r && ctx.done()) return;
      // Same root CID means the bytes still match, for example when only the modification time
      // changed. The new fingerprint is recorded for the same CID.
      if (r && r->rootCID == cid) {
        (void)rememberHash(*db_, fp->text,
                           HashAnswer{.cid = r->rootCID,
                                      .fileCID = r->fileCID,
                                      .name = r->name,
                                      .isDir = r->isDir,
                                      .bytes = r->bytes,
                                      .files = r->files,
                                      .stored = false,
                                      .excluded = r->excluded,
                                      .sensitive = r->sensitive});
      } else {
        problem = "the files changed since this was shared, so this computer can no longer serve what the link promises";
      }
    }
  }
  // The column is written on every completed check, so an empty problem clears an earlier one.
  if (!problem.empty()) event(ctx, "share.references_broken", id, ordered_json{{"problem", problem}});
  (void)db_->lock()->exec("UPDATE shared_items SET integrity_checked_at = ?, integrity_problem = ? WHERE id = ?",
                          formatTime(serveNow()), problem, id);
}

// Errors from Shared, such as an unknown id, are passed through unchanged.
Result<std::string> Engine::LocalGatewayLink(const Context& ctx, std::string_view id) {
  auto item = Shared(ctx, id);
  if (!item) return fail(item.error());
  if (item->cid.empty()) return fail(Error("this item has no content link"));
  std::string base = localGateway(ctx);
  while (base.ends_with('/')) base.pop_back();
  std::string link = base + "/ipfs/" + item->cid;
  if (!item->path.empty()) link += "/" + ref::EscapePathSegment(item->path);
  return link;
}

// The update feed stays published under its own key. The key is made on
// the first run that finds it missing; failures are spaced by the back-off
// table; nothing is published while sharing from this computer is off.
void Engine::republishUpdateFeed(const Context& ctx) {
  const auto feed = setting(ctx, "update_feed_cid", "");
  if (feed.empty() || !sharingAllowed(ctx)) return;
  // Republishing is spaced a week from the last success. A missing or unparsable stamp means
  // publish now.
  if (auto last = parseTime(setting(ctx, "update_feed_republished_at", ""));
      last && serveNow() - *last < kRepublishEvery) {
    return;
  }
  std::int64_t attempts = 0;
  {
    MutexLock l(shareMu_);
    // Failure pacing is kept in members, not the database, so it does not survive a restart.
    if (serveNow() < republishNext_) return;
    attempts = republishAttempts_;
  }
  auto [pctx, stop] = withTimeout(ctx, 5min);
  // A lifetime of 8760h is 365 days, and the record's TTL is one hour.
  const std::vector<std::string> publish = {"name", "publish", "--key=corvane-updates", "--lifetime=8760h",
                                            "--ttl=1h", "/ipfs/" + feed};
  auto [out, r] = runIPFS(pctx, publish);
  // A missing key is generated once and the publish retried. If generation fails, its output and
  // result are reported instead.
  if (!r && out.find("no key by the given name was found") != std::string::npos) {
    auto [genOut, gen] = runIPFS(pctx, {"key", "gen", "corvane-updates"});
    if (gen) {
      std::tie(out, r) = runIPFS(pctx, publish);
    } else {
      out = genOut;
      r = gen;
    }
  }
  stop();
  // Ending during shutdown records neither a failure event nor a back-off.
  if (ctx.done()) return;
  if (!r) {
    std::string why(TrimSpace(out));
    if (why.empty()) why = r.error().message();
    event(ctx, "update.republish_failed", "updates", ordered_json{{"error", why}});
    MutexLock l(shareMu_);
    // The first failure waits backOff(0), 1 minute, and the second backOff(1), 5 minutes.
    republishNext_ = serveNow() + backOff(attempts);
    republishAttempts_ = attempts + 1;
    return;
  }
  (void)SetSetting(ctx, "update_feed_republished_at", formatTime(serveNow()));
  event(ctx, "update.republished", "updates", ordered_json{{"cid", feed}});
  MutexLock l(shareMu_);
  republishAttempts_ = 0;
  // Success resets the back-off, so the next failure starts again at 1 minute.
  republishNext_ = {};
}

}  // namespace corvane::engine
