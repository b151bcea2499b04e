/*
 * Lists IPFS directories and reads IPFS files by sending ls and cat requests through NodeRPC, and
 * turns the node's answers into the engine's errors. A locator is a JSON object holding a content
 * ID: IPFSLocatorCID reads it and IPFSLocator writes it. ListPage returns a whole directory in one
 * Page, with each link becoming an Item whose locator and version come from the link's hash. Open
 * makes an IPFSSession that holds a reference to the driver and sends every read through
 * IPFS::Cat, so the driver must outlive its sessions. Timeouts, stalls and node failures become
 * ErrSourceUnavailable where they are transient.
 */
#include "source/ipfs.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace corvane::source {

namespace {

// The largest directory answer read.
constexpr std::size_t kMaxListing = std::size_t{256} << 20;

// Message of the unavailable error that both cat and ls return when a request ends at the provider
// wait.
constexpr std::string_view kNoProvider = "no provider answered for this content yet";

// The transport failure of a node request, as every use reports it.
Error transportFailure(const Error& err) {
  std::string_view why = err.message();
  // Removes the unavailable prefix from the client's message so that wrapping it again with
  // Unavailable does not repeat it: "<prefix>: connection refused" becomes the rpc-prefixed
  // "connection refused".
  const std::string prefix = std::string(ErrSourceUnavailable.text) + ": ";
  if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
  return Unavailable(fmt::format("kubo rpc: {}", why));
}

// The client gave up on an answer that went without a byte for its limit.
bool stalled(const Error& err) { return err.message().find("too slow") != std::string::npos; }

// The error of a node answer other than 200.
Error answerError(std::string_view command, const NodeAnswer& a) {
  // Only a 500 whose body holds "no link named" maps to not-found, which is how a missing path
  // below a content ID comes back. Other 5xx answers are transient, and anything below 500 is a
  // plain error carrying the status and body.
  if (a.status == 500 && a.body.find("no link named") != std::string::npos) return Error(ErrObjectNotFound);
  if (a.status < 500) return errorf("kubo {}: {} {}", command, a.status, a.body);
  return Unavailable(fmt::format("kubo {}: {}", command, a.body));
}

// A name must be exactly one path segment: empty, ".", "..", or any text containing '/' or NUL is
// refused.
bool unsafeName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

class IPFSSession final : public Session {
 public:
  IPFSSession(const IPFS& driver, std::string cid) : driver_(driver), cid_(std::move(cid)) {}

  // Streams at most length bytes from offset straight into w and counts what was written; a writer
  // error stops the stream through the sink's Status. A length of 0 or less returns before any
  // request. Past the end the node sends fewer bytes, so n may fall short of length. More than
  // length is an error, and n still counts the bytes already written.
  Fetched FetchRange(const Context& ctx, std::int64_t offset, std::int64_t length, ByteWriter& w) override {
    if (length <= 0) return {};
    Fetched out;
    auto st = driver_.Cat(ctx, cid_, offset, length, [&](const char* data, std::size_t n) -> Status {
      if (auto wr = w.write(data, n); !wr) return wr;
      out.n += static_cast<std::int64_t>(n);
      return ok();
    });
    if (!st) {
      out.err = std::move(st.error());
    } else if (out.n > length) {
      out.err = errorf("node returned {} bytes, requested {}", out.n, length);
    }
    return out;
  }

  Fetched FetchWhole(const Context& ctx, ByteWriter& w) override {
    Fetched out;
    // Length -1 asks Cat for everything from offset 0.
    auto st = driver_.Cat(ctx, cid_, 0, -1, [&](const char* data, std::size_t n) -> Status {
      if (auto wr = w.write(data, n); !wr) return wr;
      out.n += static_cast<std::int64_t>(n);
      return ok();
    });
    if (!st) out.err = std::move(st.error());
    return out;
  }

  Status Close() override { return ok(); }

 private:
  // A reference, so the session is usable only while the IPFS driver that opened it lives.
  const IPFS& driver_;
  std::string cid_;
};

std::shared_ptr<const HTTPClient> clientFor(const IPFS::Config& cfg) {
  // Without a shared client, one is made whose limit is ProviderWait, the longest an answer may go
  // without a byte.
  if (cfg.Client) return cfg.Client;
  return std::make_shared<const HTTPClient>(cfg.ProviderWait);
}

}  // namespace

Result<std::string> IPFSLocatorCID(std::string_view locator) {
  // Parsing without exceptions; bad JSON, a non-object, or a missing, non-string or empty cid all
  // give the same error.
  auto j = nlohmann::json::parse(locator, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("cid");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return fail(Error("invalid ipfs locator"));
}

std::string IPFSLocator(std::string_view cid) { return nlohmann::json{{"cid", cid}}.dump(); }

IPFS::IPFS(Config cfg)
    : cfg_(std::move(cfg)),
      node_(cfg_.API.empty() ? std::string(kDefaultIPFSAPI) : cfg_.API, clientFor(cfg_), cfg_.UserAgent) {}

Status IPFS::Cat(const Context& ctx, std::string_view cid, std::int64_t offset, std::int64_t length,
                 const NodeRPC::Sink& sink) const {
  auto a = node_.Cat(ctx, cid, offset, length, sink);
  if (!a) {
    // A cancelled caller, or a failure other than unavailability, passes through unchanged.
    if (ctx.done() || !is(a.error(), ErrSourceUnavailable)) return fail(std::move(a.error()));
    // The client gives up on an answer that went without a byte for the
    // provider wait: nobody has the content's blocks for the node.
    if (stalled(a.error())) return fail(Unavailable(kNoProvider));
    return fail(transportFailure(a.error()));
  }
  if (a->status != 200) return fail(answerError("cat", *a));
  // A 200 can still end badly: an error reported after streaming began arrives in streamError and
  // counts as transient.
  if (!a->streamError.empty()) return fail(Unavailable(fmt::format("kubo cat: {}", a->streamError)));
  return ok();
}

Result<Page> IPFS::ListPage(const Context& ctx, std::string_view locator, std::string_view, int) const {
  auto cid = IPFSLocatorCID(locator);
  if (!cid) return fail(cid.error());
  // ProviderWait bounds the whole listing through a child context; its error is read before stop()
  // so a deadline hit during the call is not confused with the stop itself.
  auto [lctx, stop] = withTimeout(ctx, cfg_.ProviderWait);
  auto a = node_.Call(lctx, "ls", {{"arg", *cid}, {"size", "true"}, {"resolve-type", "true"}}, kMaxListing);
  const auto ended = lctx.err();
  stop();
  if (!a) {
    const bool expired = ended && is(*ended, ErrDeadlineExceeded);
    // A deadline or stall means no provider only while the caller's own context is still live.
    if (!ctx.done() && (expired || stalled(a.error()))) return fail(Unavailable(kNoProvider));
    if (is(a.error(), ErrSourceUnavailable) && !ctx.done()) return fail(transportFailure(a.error()));
    return fail(a.error());
  }
  if (a->status != 200) return fail(answerError("ls", *a));

  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(wrap(Error("invalid JSON"), "ls {}", *cid));
  auto objects = j.find("Objects");
  // A missing or empty Objects array is read as not found.
  if (objects == j.end() || !objects->is_array() || objects->empty()) return fail(Error(ErrObjectNotFound));
  const auto& first = (*objects)[0];
  if (!first.is_object()) return fail(wrap(Error("invalid object"), "ls {}", *cid));
  auto links = first.find("Links");
  Page page;
  page.Version = *cid;
  // A directory with null or missing links gives an empty page, not an error.
  if (links == first.end() || links->is_null()) return page;
  if (!links->is_array()) return fail(wrap(Error("invalid links"), "ls {}", *cid));
  // The bound is checked before any item is built: 2 links with MaxLinks 1 fail with "has 2 links,
  // bound 1".
  if (links->size() > static_cast<std::size_t>(cfg_.MaxLinks)) {
    return fail(errorf("directory {} has {} links, bound {}", *cid, links->size(), cfg_.MaxLinks));
  }
  page.Items.reserve(links->size());
  for (const auto& l : *links) {
    if (!l.is_object()) return fail(wrap(Error("invalid link"), "ls {}", *cid));
    auto text = [&](const char* key) {
      auto it = l.find(key);
      return it != l.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) -> std::int64_t {
      auto it = l.find(key);
      // A missing or non-integer field reads as -1, so an absent Size leaves item.Size unset.
      return it != l.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
    };
    Item item;
    item.Name = text("Name");
    if (unsafeName(item.Name)) return fail(errorf("unsafe entry name {} in {}", quote(item.Name), *cid));
    const std::string hash = text("Hash");
    item.Locator = IPFSLocator(hash);
    const auto type = number("Type");
    // Type 1 is a directory and gets no version. Type 2 takes its Size when one is present. Every
    // non-directory takes its hash as version, which Open later compares with the locator.
    if (type == 1) {
      item.IsDir = true;
    } else {
      if (type == 2) {
        const auto size = number("Size");
        if (size >= 0) item.Size = size;
      }
      item.Version = hash;
    }
    page.Items.push_back(std::move(item));
  }
  // A listing whose only entry is a directory is titled by that entry's name.
  if (page.Items.size() == 1 && page.Items[0].IsDir) page.Title = page.Items[0].Name;
  return page;
}

Result<std::unique_ptr<Session>> IPFS::Open(const Context&, std::string_view locator, std::string_view version) const {
  auto cid = IPFSLocatorCID(locator);
  if (!cid) return fail(cid.error());
  // An empty version accepts anything. Otherwise it must equal the locator's full CID text,
  // including any path.
  if (!version.empty() && version != *cid) return fail(Error(ErrRepresentationChanged));
  return std::unique_ptr<Session>(std::make_unique<IPFSSession>(*this, std::move(*cid)));
}

}  // namespace corvane::source
