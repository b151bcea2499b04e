// The node commands that keep content here and announce it.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "share/importer.h"
#include "source/driver.h"
#include "source/noderpc.h"

namespace corvane::share {

using namespace std::chrono_literals;

namespace {

// Cuts s to at most max bytes, then strips spaces, tabs and line ends from both ends; a text of
// only those becomes empty. Example: the body `  {"Message":"disk full"}` followed by a newline
// becomes the bare JSON object.
std::string trimmed(std::string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

Result<void> Importer::Pin(const Context& ctx, std::string_view cid, bool add) {
  const char* command = add ? "pin/add" : "pin/rm";
  source::NodeRPC rpc(api, client, userAgent);
  // Both commands are sent recursive, so a pin covers everything beneath cid.
  auto a = rpc.Call(ctx, command, {{"arg", std::string(cid)}, {"recursive", "true"}}, 1 << 20);
  // A transport failure is passed on as it is; only a node answer other than 200 gets the command
  // prefix.
  if (!a) return fail(a.error());
  if (a->status == 200) return ok();
  std::string text = trimmed(a->body, 2048);
  // pin/rm of something not pinned answers with text containing "not pinned"; treating that as
  // success lets a removal be repeated.
  if (!add && text.find("not pinned") != std::string::npos) return ok();
  return fail(errorf("{}: {}", command, text));
}

Result<void> Importer::Provide(const Context& ctx, std::string_view cid, bool recursive) {
  source::NodeRPC rpc(api, client, userAgent);
  auto a = rpc.Call(ctx, "routing/provide", {{"arg", std::string(cid)}, {"recursive", recursive ? "true" : "false"}},
                    1 << 20);
  if (!a) return fail(a.error());
  if (a->status == 200) return ok();
  // The node's text is capped at 4096 bytes and follows the "announce: " prefix that the
  // fallback's errors carry.
  return fail(errorf("announce: {}", trimmed(a->body, 4096)));
}

bool Importer::Online(const Context& ctx) {
  // The 3 s deadline sits under ctx, so a cancelled caller ends the probe too; cancel is called as
  // soon as the answer is in, and any failure or non-200 answer reads as offline.
  auto [probe, cancel] = withTimeout(ctx, 3s);
  source::NodeRPC rpc(api, client);
  auto a = rpc.Call(probe, "id", {});
  cancel();
  return a && a->status == 200;
}

std::pair<std::vector<std::string>, Result<void>> Importer::QueueProviders(const Context& ctx,
                                                                           const std::vector<std::string>& cids) {
  std::vector<std::string> done;
  // An empty batch succeeds without a request; an oversized one fails before any request.
  if (cids.empty()) return {done, ok()};
  if (cids.size() > kProviderBatch) return {done, fail(errorf("provider batch exceeds {} CIDs", kProviderBatch))};
  source::NodeQuery q;
  for (const auto& c : cids) q.emplace_back("arg", c);
  q.emplace_back("recursive", "false");
  // The CIDs not yet acknowledged; each acknowledgement must remove one, which is how unknown CIDs
  // are caught.
  std::set<std::string> waiting(cids.begin(), cids.end());
  source::NodeRPC rpc(api, client);
  bool unexpected = false;
  auto a = rpc.Stream(
      ctx, "provide/once", q,
      [&](std::string_view text) -> Result<source::HTTPResponseHandler::Next> {
        // Each stream line must be a JSON object; lines without a string Queued field are passed
        // over.
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return fail(Error("invalid provider acknowledgement"));
        auto it = j.find("Queued");
        if (it == j.end() || !it->is_string()) return source::HTTPResponseHandler::Next::Continue;
        const auto cid = it->get<std::string>();
        if (waiting.erase(cid) == 0) {
          // The flag outlives the stream call, whose error alone would not tell this case from a
          // transport failure, so it is checked first.
          unexpected = true;
          return fail(Error("unexpected provider acknowledgement"));
        }
        done.push_back(cid);
        return source::HTTPResponseHandler::Next::Continue;
      },
      1 << 20);
  if (unexpected) return {done, fail(Error("unexpected provider acknowledgement"))};
  // The fallback announces each CID on its own and returns its own list, stopping at the first
  // failure with the CIDs announced so far.
  if (a && a->status == 404) {
    // A node without provide/once: one announcement per CID.
    std::vector<std::string> provided;
    for (const auto& c : cids) {
      if (auto r = Provide(ctx, c, false); !r) return {provided, fail(r.error())};
      provided.push_back(c);
    }
    return {provided, ok()};
  }
  if (!a) {
    // A failure before any acknowledgement is returned as it is, unless it is an unexpected end of
    // stream; once something was acknowledged, the batch is reported as incomplete.
    if (done.empty() && !a.error().is(source::ErrUnexpectedEOF)) return {done, fail(a.error())};
    return {done, fail(wrap(a.error(), "provider batch incomplete"))};
  }
  if (a->status != 200) return {done, fail(errorf("node refused provider batch: HTTP {}", a->status))};
  // A 200 stream can still end with an error from the node, such as "router went away" in the
  // tests.
  if (!a->streamError.empty()) return {done, fail(wrap(Error(a->streamError), "provider batch incomplete"))};
  // A clean end with CIDs still waiting is also incomplete.
  if (!waiting.empty()) return {done, fail(wrap(Error("unexpected end of stream"), "provider batch incomplete"))};
  return {done, ok()};
}

}  // namespace corvane::share
