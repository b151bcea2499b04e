// The engine's projected tree as a read-only FUSE file system:
// folders listed from the engine on demand and cached for a second, files
// opened against the version that was listed and read by version-pinned
// ranges, or straight from the engine's complete copy of that version when
// the engine names one at open. Nothing is written locally; the kernel's
// page cache and the engine hold every cached byte.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "driveclient/client.h"

namespace corvane::linuxfs {

// What the file system needs from the engine; the engine client is the one
// implementation outside tests. Called from many threads at once.
class Reader {
 public:
  virtual ~Reader() = default;
  // The children of a folder in the engine's order; an empty ID lists the
  // top of the tree.
  virtual Result<std::vector<driveclient::Entry>> Children(const Context& ctx, std::string_view id) = 0;
  // The same children, each handed to each as it arrives, so that the
  // listing is never held whole in transit; an error from each ends it.
  // By default, from Children.
  virtual Status EachChild(const Context& ctx, std::string_view id, const driveclient::Client::EachEntry& each) {
    auto kids = Children(ctx, id);
    if (!kids) return fail(kids.error());
    for (auto& k : *kids) {
      if (auto st = each(std::move(k)); !st) return st;
    }
    return ok();
  }
  virtual Result<driveclient::Entry> Entry(const Context& ctx, std::string_view id) = 0;
  // The entry of a file being opened for reading; the engine may start
  // fetching the files after it.
  virtual Result<driveclient::Entry> EntryToRead(const Context& ctx, std::string_view id) { return Entry(ctx, id); }
  // Exactly out.size() bytes at offset of that version of the file.
  virtual Status ReadRange(const Context& ctx, std::string_view id, std::string_view version, std::int64_t offset,
                           std::span<char> out) = 0;
};

// The engine client as a Reader; the client must outlive it.
std::unique_ptr<Reader> ClientReader(const driveclient::Client& client);

// The inode number of an entry version: 64-bit FNV-1a of the ID, a zero byte
// and the version, with the highest bit set. A new version gets a new number.
std::uint64_t InodeNumber(std::string_view id, std::string_view version);

// Whether a projected name can be a name in a folder: not empty, ".",
// "..", nor holding "/" or a zero byte.
bool SafeName(std::string_view name);

// Fails with "unsafe projected filename" (a name that is not SafeName) or
// "duplicate projected filename".
Status CheckNames(const std::vector<driveclient::Entry>& children);

// The error number for an error of the engine or its client: EINTR and
// ETIMEDOUT for an ended context, ENOENT / ESTALE / ENOSPC for engine
// answers 404 / 409 / 507, EIO for everything else.
int ErrnoOf(const Error& err);

// A mounted file system being served by a pool of threads.
class Server {
 public:
  // Creates the folder and its parents (0755), refuses it with "mount folder
  // must be empty" when it holds anything, mounts it read-only (fsname
  // Corvane, subtype corvane, 1 MiB reads and read-ahead, 1 s attribute and
  // entry caches) and starts serving. The reader must outlive the server.
  static Result<std::unique_ptr<Server>> Mount(const std::string& folder, Reader& reader);
  // Unmounts (lazily) when still mounted, then stops serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns once the file system is no longer served: after Unmount, or an
  // unmount from outside.
  void Wait();
  // Asks the kernel to unmount now; fails (and the server keeps serving)
  // when the file system is busy, e.g. a program has a file open in it.
  Status Unmount();

  const std::string& folder() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::linuxfs
