// Turning a local file or folder into IPFS content through the node's add,
// and the node commands that keep content here (pin/add, pin/rm) and
// announce it (routing/provide, provide/once). Knows nothing of the
// database: the engine decides what to import and what the results mean.
//
// An import streams the files to the node as the request is sent, never
// staging a copy; the walk that finds them runs along with the upload, opens
// every file beneath a folder it holds open (no symbolic link is followed,
// no device or pipe is opened), and checks that the node's content IDs are
// of the profile asked for and, for files of one chunk, that they name
// exactly the bytes sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::source {
class HTTPClient;
}

namespace corvane::share {

// "the local IPFS service did not report the folder it published"
extern const ErrorKind ErrNoPublishedRoot;

// How content is cut and addressed.
struct Profile {
  int cidVersion = 1;
  bool rawLeaves = true;
  std::string chunker = "size-262144";
  std::string hash = "sha2-256";
};

// The one profile everything is published with.
Profile PublishingProfile();
// "v1/sha2-256/size-262144/raw=true": the profile's part of a fingerprint.
std::string ProfileKey(const Profile& p);

// Entry names whose contents commonly are secrets: published entries with
// one of them as their last element are listed for review.
bool IsSensitiveName(std::string_view name);

// The outcome of one import.
struct ImportResult {
  std::string rootCID;  // what a link points at: the folder, or the folder wrapping a file
  std::string fileCID;  // the imported item itself
  std::string name;     // the published name
  bool isDir = false;
  std::int64_t bytes = 0;  // regular files sent
  std::int64_t files = 0;
  bool stored = false;  // the node kept the blocks
  std::chrono::milliseconds duration{0};
  // Relative paths not published, each with " (symbolic link)" or
  // " (not a regular file)"; published entries with sensitive names.
  std::vector<std::string> excluded;
  std::vector<std::string> sensitive;
};

class Importer {
 public:
  // Told the running total of file bytes after every write into the body.
  std::function<void(std::int64_t)> onBytes;
  // Ask the node to reference files where they lie instead of copying them.
  bool noCopy = false;
  std::string api;  // the node's RPC base
  std::shared_ptr<const source::HTTPClient> client;
  std::string userAgent;  // sent by ImportNamed, Pin and Provide
  Profile profile = PublishingProfile();

  // Imports path under name (empty: the path's last element). With store
  // false the node only computes the content IDs and keeps nothing.
  Result<ImportResult> ImportNamed(const Context& ctx, const std::string& path, const std::string& name, bool store);
  // pin/add (recursive) or pin/rm; unpinning what is not pinned succeeds.
  Result<void> Pin(const Context& ctx, std::string_view cid, bool add);
  // routing/provide now.
  Result<void> Provide(const Context& ctx, std::string_view cid, bool recursive);
  // id answers 200 within 3 s.
  bool Online(const Context& ctx);
  // provide/once for at most 32 CIDs (routing/provide of each on a node
  // without it): the CIDs the node acknowledged, and the error when not
  // all were.
  std::pair<std::vector<std::string>, Result<void>> QueueProviders(const Context& ctx,
                                                                   const std::vector<std::string>& cids);

  // File bytes this importer has written, never reset.
  std::int64_t sent() const { return sent_; }

 private:
  std::int64_t sent_ = 0;
};

// The longest batch QueueProviders takes.
inline constexpr std::size_t kProviderBatch = 32;

}  // namespace corvane::share
