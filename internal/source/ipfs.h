// The driver of kind "ipfs": IPFS directories listed and IPFS files read
// through the local node's RPC (ls, cat). Content is addressed by its ID, so
// a file's version is its content ID: a session refuses a version that
// disagrees with its locator, and pins nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "source/driver.h"
#include "source/http.h"
#include "source/noderpc.h"

namespace corvane::source {

// The node's RPC base when the engine is given none.
inline constexpr std::string_view kDefaultIPFSAPI = "http://127.0.0.1:5001";
// How long a listing may take, and a read may wait for its next byte, when
// the driver is given no other limit.
inline constexpr std::chrono::milliseconds kDefaultProviderWait = std::chrono::seconds(45);

// The content-ID text of an IPFS locator ({"cid": "<cid>[/path]"}), or an
// error "invalid ipfs locator".
Result<std::string> IPFSLocatorCID(std::string_view locator);
// The locator naming cid (with any path below it).
std::string IPFSLocator(std::string_view cid);

class IPFS final : public Driver {
 public:
  struct Config {
    std::string API;  // the node's RPC base; empty: kDefaultIPFSAPI
    // Shared with others when given; otherwise a client made here. Node
    // answers are streamed, so the client's limit is the longest time an
    // answer may go without a byte.
    std::shared_ptr<const HTTPClient> Client;
    int MaxLinks = 200000;  // most links accepted in one directory
    std::string UserAgent;  // sent on every request
    // How long a listing may take, and how long a read may wait for its
    // next byte, before the content counts as provided by nobody for now.
    std::chrono::milliseconds ProviderWait = kDefaultProviderWait;
  };

  explicit IPFS(Config cfg);

  // One whole directory (cursor and max are not used).
  Result<Page> ListPage(const Context& ctx, std::string_view locator, std::string_view cursor, int max) const override;
  // A session for the locator's content; a version that is not the
  // locator's content ID fails with ErrRepresentationChanged. No request.
  Result<std::unique_ptr<Session>> Open(const Context& ctx, std::string_view locator,
                                        std::string_view version) const override;

  // cat: the content's bytes from offset (at most length of them when it
  // is not negative) go to sink. A status other than 200 is an error: 500
  // with "no link named" ErrObjectNotFound, other 5xx ErrSourceUnavailable,
  // below 500 a plain error; an answer that goes without a byte for
  // ProviderWait fails as provided by nobody (ErrSourceUnavailable).
  Status Cat(const Context& ctx, std::string_view cid, std::int64_t offset, std::int64_t length,
             const NodeRPC::Sink& sink) const;

  const NodeRPC& node() const { return node_; }

 private:
  Config cfg_;
  NodeRPC node_;
};

}  // namespace corvane::source
