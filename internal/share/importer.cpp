/*
 * Publishes a file or a folder through a local IPFS node's add call, streaming its contents as a
 * multipart body. ImportNamed checks the path and the publication name, turns the profile into add
 * options, then hands the body a callback that yields one part per call: a single file, or entries
 * produced lazily by FolderWalk through directory descriptors. While bytes stream, ChunkDigest
 * hashes each file part that fits in one chunk so the node's reported content ID can be compared
 * with the one those bytes must make. Every event the node returns must belong to the published
 * name and fit the profile, and the result gathers counts, bytes, sensitive and excluded entries,
 * and the root and file IDs.
 */
#include "share/importer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>

#include <openssl/evp.h>

#include "base/clock.h"
#include "base/fd.h"
#include "base/quote.h"
#include "ref/cid.h"
#include "source/noderpc.h"

namespace corvane::share {

// Returned when a folder import's events include none for the published name.
const ErrorKind ErrNoPublishedRoot{"the local IPFS service did not report the folder it published"};

namespace {

// Matched exactly and case-sensitively against single entry names during the folder walk; such
// entries are reported, not skipped, and names like ".env.local" do not match.
constexpr std::array<std::string_view, 9> kSensitiveNames = {".env",     ".git",       ".ssh",  ".aws",       ".npmrc",
                                                             "id_rsa", "id_ed25519", ".netrc", "credentials"};

// The add options take booleans spelled "true" and "false".
std::string boolText(bool b) { return b ? "true" : "false"; }

// The chunk size of a "size-N" chunker, or 0.
std::int64_t chunkSize(std::string_view chunker) {
  if (!chunker.starts_with("size-")) return 0;
  std::int64_t n = 0;
  auto text = chunker.substr(5);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return 0;
  return n;
}

// The SHA-256 of the bytes of one file part, kept while its size stays
// within one chunk: such a file is one raw block, whose content ID is known
// from its bytes alone.
class ChunkDigest {
 public:
  // The digest context lives as long as the object and is reused for every part.
  ChunkDigest() : ctx_(EVP_MD_CTX_new()) {}
  ~ChunkDigest() { EVP_MD_CTX_free(ctx_); }
  ChunkDigest(const ChunkDigest&) = delete;
  ChunkDigest& operator=(const ChunkDigest&) = delete;

  // Starts a new part, discarding any earlier state; if init fails the part stays inactive and
  // gets no expected ID.
  void start(std::string partName, std::int64_t limit) {
    name_ = std::move(partName);
    limit_ = limit;
    size_ = 0;
    active_ = EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  // The size is counted before the limit test, so once a part passes one chunk its digest is
  // abandoned for good: with a 262144-byte limit a file of exactly that size is kept and one of
  // 262145 bytes is not.
  void add(const char* data, std::size_t n) {
    if (!active_) return;
    size_ += static_cast<std::int64_t>(n);
    if (size_ > limit_) {
      active_ = false;
      return;
    }
    EVP_DigestUpdate(ctx_, data, n);
  }
  // The part's name and the raw block's content ID, when it was one block.
  std::optional<std::pair<std::string, std::string>> finish() {
    // Nothing for a part that grew past one chunk or was never started; an empty file still gives
    // the digest of no bytes.
    if (!active_) return std::nullopt;
    active_ = false;
    // A SHA-256 multihash; the digest buffer is sized for its 32 bytes before finalising.
    ref::Multihash mh{.code = ref::kHashSHA2256, .digest = ref::Binary(32)};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, mh.digest.data(), &len) != 1 || len != 32) return std::nullopt;
    // A version-1 ID with the raw codec, the ID a single raw-leaf block of these bytes carries.
    return std::make_pair(name_, ref::ContentID::V1(ref::kCodecRaw, std::move(mh)).String());
  }

 private:
  EVP_MD_CTX* ctx_;
  std::string name_;
  std::int64_t limit_ = 0, size_ = 0;
  bool active_ = false;
};

// A file opened for sending: never through a final symbolic link, never a
// device or a pipe (opened without waiting, then checked), blocking reads.
// ELOOP or a file that is not regular come back as an empty descriptor.
Result<UniqueFd> openRegular(int dirfd, const char* name, struct stat* st) {
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP; O_NONBLOCK keeps the open itself from
  // waiting on a pipe or device; O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // These codes mean a link or a special file, which the caller skips instead of failing.
    if (errno == ELOOP || errno == ENXIO || errno == ENODEV) return UniqueFd();
    return fail(wrap(sysError(errno), "open {}", name));
  }
  // The type is checked on what was actually opened, so a name swapped after an earlier stat
  // cannot pass as a regular file.
  if (::fstat(fd.get(), st) != 0) return fail(wrap(sysError(errno), "stat {}", name));
  if (!S_ISREG(st->st_mode)) return UniqueFd();
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears O_NONBLOCK so reads of the body block normally.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(wrap(sysError(errno), "open {}", name));
  return fd;
}

// The names in a folder (not . and ..), in byte order.
Result<std::vector<std::string>> folderNames(int dirfd) {
  // A second descriptor for the same folder, because fdopendir takes it over and closedir closes
  // it while the caller's dirfd stays open.
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(sysError(errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    return fail(sysError(err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart, so it is
  // reset before each call.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError(err));
  // std::string compares characters as unsigned bytes, so this gives byte order and the parts come
  // out in a repeatable order.
  std::sort(names.begin(), names.end());
  return names;
}

// The folder walk that feeds the multipart body: one part per call, in
// lexical order, each folder entered through the descriptor of its parent.
class FolderWalk {
 public:
  // absRoot is empty unless no-copy is in use, and noCopy arrives already combined with storing.
  FolderWalk(const Context& ctx, UniqueFd root, std::string absRoot, std::string published, bool noCopy,
             ImportResult& out)
      : ctx_(ctx), absRoot_(std::move(absRoot)), published_(std::move(published)), noCopy_(noCopy), out_(out) {
    rootFd_ = std::move(root);
  }

  // The first call sends the root folder part. After that it walks depth-first from a stack of
  // frames: a folder part is returned right after its frame is pushed, so its contents follow it,
  // and a frame that runs out of names is popped. An empty optional ends the body.
  Result<std::optional<source::AddPart>> next() {
    if (!rootSent_) {
      rootSent_ = true;
      auto names = folderNames(rootFd_.get());
      if (!names) return fail(wrap(names.error(), "read {}", absRoot_));
      frames_.push_back(Frame{std::move(rootFd_), std::move(*names), 0, ""});
      source::AddPart p{.name = published_, .dir = true};
      if (noCopy_ && !absRoot_.empty()) p.abspath = absRoot_;
      return std::optional<source::AddPart>(std::move(p));
    }
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.at >= f.names.size()) {
        frames_.pop_back();
        continue;
      }
      // Cancellation is checked once per entry, between parts.
      if (auto err = ctx_.err()) return fail(*err);
      const std::string name = f.names[f.at++];
      const std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
      const int dirfd = f.dir.get();
      // Sensitive entries are recorded for the caller but still sent.
      if (IsSensitiveName(name)) out_.sensitive.push_back(rel);
      struct stat st {};
      // lstat-style, so a link is seen as a link, not as its target.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        return fail(wrap(sysError(errno), "stat {}", rel));
      }
      if (S_ISLNK(st.st_mode)) {
        out_.excluded.push_back(rel + " (symbolic link)");
        continue;
      }
      source::AddPart p{.name = published_ + "/" + rel};
      if (noCopy_) p.abspath = absRoot_ + "/" + rel;
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW catches a folder replaced by a link since the stat; ELOOP or ENOTDIR then
        // count as a link.
        UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ELOOP || errno == ENOTDIR) {
            out_.excluded.push_back(rel + " (symbolic link)");
            continue;
          }
          return fail(wrap(sysError(errno), "open {}", rel));
        }
        auto names = folderNames(sub.get());
        if (!names) return fail(wrap(names.error(), "read {}", rel));
        // push_back may move the frames, so f must not be used after this; the function returns at
        // once.
        frames_.push_back(Frame{std::move(sub), std::move(*names), 0, rel});
        p.dir = true;
        return std::optional<source::AddPart>(std::move(p));
      }
      if (S_ISREG(st.st_mode)) {
        struct stat opened {};
        // Checked again after opening, since the entry may have changed since fstatat.
        auto fd = openRegular(dirfd, name.c_str(), &opened);
        if (!fd) return fail(wrap(fd.error(), "{}", rel));
        if (!*fd) {
          out_.excluded.push_back(rel + " (not a regular file)");
          continue;
        }
        // The size comes from the descriptor that will be sent.
        out_.bytes += opened.st_size;
        out_.files += 1;
        p.file = std::make_shared<UniqueFd>(std::move(*fd));
        return std::optional<source::AddPart>(std::move(p));
      }
      // Sockets, pipes, devices and other types are listed as excluded.
      out_.excluded.push_back(rel + " (not a regular file)");
    }
    return std::optional<source::AddPart>();
  }

 private:
  // A folder's descriptor stays open while its names are walked, since every child is opened
  // relative to it; at is the index of the next name and rel the path below the root.
  struct Frame {
    UniqueFd dir;
    std::vector<std::string> names;
    std::size_t at = 0;
    std::string rel;
  };
  // References: the context and the caller's result must outlive the walk.
  const Context& ctx_;
  UniqueFd rootFd_;
  std::string absRoot_, published_;
  bool noCopy_;
  ImportResult& out_;
  bool rootSent_ = false;
  std::vector<Frame> frames_;
};

// Whether text is a content ID of the profile's version and hash.
bool ofProfile(const std::string& text, const Profile& p) {
  // The version must match; the hash is checked only when the profile asks for sha2-256, so other
  // hash names accept any.
  auto c = ref::ContentID::Decode(text);
  if (!c) return false;
  if (c->Version() != p.cidVersion) return false;
  return p.hash != "sha2-256" || c->Hash().code == ref::kHashSHA2256;
}

}  // namespace

// A default-constructed Profile, so its values are those of the Profile definition.
Profile PublishingProfile() { return Profile{}; }

// For example version 1, hash "sha2-256", chunker "size-262144" and raw leaves give
// "v1/sha2-256/size-262144/raw=true".
std::string ProfileKey(const Profile& p) {
  std::string key = "v";
  key += std::to_string(p.cidVersion);
  key += '/';
  key += p.hash;
  key += '/';
  key += p.chunker;
  key += "/raw=";
  key += boolText(p.rawLeaves);
  return key;
}

bool IsSensitiveName(std::string_view name) {
  return std::find(kSensitiveNames.begin(), kSensitiveNames.end(), name) != kSensitiveNames.end();
}

// lstat on the path itself, so a selected link is rejected instead of followed.
Result<ImportResult> Importer::ImportNamed(const Context& ctx, const std::string& path, const std::string& name,
                                           bool store) {
  const auto started = Clock::now();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(wrap(sysError(errno), "lstat {}", path));
  if (S_ISLNK(st.st_mode)) return fail(Error("symbolic links are not supported yet; select the item it points to"));
  std::string published = name;
  // Without a given name, the last path component is used: "/a/b/" normalises with an empty
  // filename, so its parent "/a/b" gives "b"; "/" gives nothing and is rejected below.
  if (published.empty()) {
    published = std::filesystem::path(path).lexically_normal().filename().string();
    if (published.empty()) published = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
  }
  if (published.empty() || published.find('/') != std::string::npos ||
      published.find('\0') != std::string::npos || published == "." || published == "..") {
    return fail(errorf("invalid publication name {}", quote(published)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return fail(Error("only regular files and folders can be shared"));
  }
  std::error_code ec;
  // The normalised absolute path is the one opened and the one sent as abspath.
  const std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return fail(wrap(sysError(ec.value()), "absolute {}", path));

  ImportResult out;
  out.name = published;
  out.isDir = S_ISDIR(st.st_mode);
  out.stored = store;

  // A single file is wrapped in a folder so the node also reports a wrapper ID; without storing,
  // pin is off and only-hash on, so IDs are computed but nothing is kept.
  source::NodeQuery q{{"cid-version", std::to_string(profile.cidVersion)},
                      {"raw-leaves", boolText(profile.rawLeaves)},
                      {"chunker", profile.chunker},
                      {"hash", profile.hash},
                      {"wrap-with-directory", boolText(!out.isDir)},
                      {"quieter", "false"},
                      {"progress", "false"},
                      {"pin", boolText(store)},
                      {"only-hash", boolText(!store)}};
  // No-copy applies only when content is actually stored.
  if (store && noCopy) q.emplace_back("nocopy", "true");

  // The parts, made as the request takes them.
  std::optional<FolderWalk> walk;
  UniqueFd single;
  bool singleSent = false;
  if (out.isDir) {
    UniqueFd root(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return fail(wrap(sysError(errno), "open {}", path));
    // The walk gets abs only for no-copy, and sends abspaths only when storing as well.
    walk.emplace(ctx, std::move(root), noCopy ? abs : std::string(), published, noCopy && store, out);
  } else {
    struct stat opened {};
    auto fd = openRegular(AT_FDCWD, abs.c_str(), &opened);
    if (!fd) return fail(fd.error());
    // The path stopped being a regular file between the lstat and the open.
    if (!*fd) return fail(Error("only regular files and folders can be shared"));
    single = std::move(*fd);
    out.bytes = opened.st_size;
    out.files = 1;
  }

  // Files of one chunk are checked against the content ID their bytes make.
  const std::int64_t oneChunk = chunkSize(profile.chunker);
  // Only with version-1 IDs, raw leaves, SHA-256 and fixed-size chunks is a one-chunk file's ID
  // fixed by its bytes alone.
  const bool checkable = profile.cidVersion == 1 && profile.rawLeaves && profile.hash == "sha2-256" && oneChunk > 0;
  ChunkDigest digest;
  std::map<std::string, std::string> expected;
  // Records the ID of the part just finished under its part name. It runs at the start of each
  // body callback, closing the previous part before the next begins, and once after the upload for
  // the last one.
  auto settleDigest = [&] {
    if (auto d = digest.finish()) expected[d->first] = d->second;
  };

  Status bodyErr = ok();
  // An error from the walk is kept in bodyErr so it is reported ahead of whatever error the upload
  // then gives.
  source::MultipartBody body([&]() -> Result<std::optional<source::AddPart>> {
    settleDigest();
    Result<std::optional<source::AddPart>> part = std::optional<source::AddPart>();
    if (walk) {
      part = walk->next();
    } else if (!singleSent) {
      singleSent = true;
      source::AddPart p{.name = published};
      if (noCopy && store) p.abspath = abs;
      // The descriptor moves into the part; every later call finds singleSent set and returns an
      // empty optional.
      p.file = std::make_shared<UniqueFd>(std::move(single));
      part = std::optional<source::AddPart>(std::move(p));
    }
    if (!part) {
      bodyErr = fail(part.error());
      return part;
    }
    // Folder parts have no bytes to hash.
    if (checkable && *part && !(*part)->dir) digest.start((*part)->name, oneChunk);
    return part;
  });
  body.onData = [&](const char* data, std::size_t n) { digest.add(data, n); };
  // The body counts this import's bytes; the importer keeps the sum of all.
  const std::int64_t before = sent_;
  body.OnBytes = [&, before](std::int64_t total) {
    sent_ = before + total;
    if (onBytes) onBytes(sent_);
  };

  source::NodeRPC rpc(api, client, userAgent);
  std::vector<source::AddEvent> kept;
  // Only events that carry a hash are kept.
  auto answer = rpc.Add(ctx, q, body, [&](const source::AddEvent& e) -> Status {
    if (!e.hash.empty()) kept.push_back(e);
    return ok();
  });
  if (!answer) {
    // The walk's own error wins; end-of-stream and cancellation pass through unwrapped, anything
    // else is reported as no answer from the node.
    if (!bodyErr) return fail(bodyErr.error());
    if (answer.error().is(source::ErrUnexpectedEOF) || ctx.err()) return fail(answer.error());
    return fail(wrap(answer.error(), "the local IPFS service did not respond"));
  }
  if (answer->status != 200) return fail(errorf("import failed: {}", answer->body));
  if (!answer->streamError.empty()) return fail(errorf("import failed: {}", answer->streamError));
  if (!bodyErr) return fail(bodyErr.error());
  // Closes the digest of the last part, which no later callback would.
  settleDigest();
  if (kept.empty()) return fail(Error("import produced no result"));

  std::string item, wrapper;
  for (const auto& e : kept) {
    // An empty name is the wrapper folder; any other name must be the published one or lie under
    // it.
    const bool ours = e.name.empty() || e.name == published || e.name.starts_with(published + "/");
    if (!ours) return fail(errorf("the local IPFS service answered for {}, which was not sent", quote(e.name)));
    if (!ofProfile(e.hash, profile)) {
      return fail(errorf("the local IPFS service answered {} for {}, which is not a content ID of the profile asked for",
                         quote(e.hash), quote(e.name)));
    }
    // Only one-chunk files have an expected ID; other names pass this check.
    if (auto it = expected.find(e.name); it != expected.end() && it->second != e.hash) {
      return fail(errorf("the local IPFS service answered {} for {}, but the bytes sent make {}", e.hash,
                         quote(e.name), it->second));
    }
    // A file's event names it, a folder's names the folder; the unnamed event is the wrapper.
    if (e.name == published || e.name.ends_with("/" + published)) {
      item = e.hash;
    } else if (e.name.empty()) {
      wrapper = e.hash;
    }
  }
  // A folder needs its own event; a single file's root is the wrapper.
  if (out.isDir) {
    if (item.empty()) return fail(Error(ErrNoPublishedRoot));
    out.rootCID = item;
  } else {
    out.rootCID = wrapper;
  }
  out.fileCID = item;
  // For a file "a.bin" with events "a.bin" and "", the root is the wrapper and the file ID is
  // "a.bin"'s; a missing root falls back to the last event and a missing file ID to the root.
  if (out.rootCID.empty()) out.rootCID = kept.back().hash;
  if (out.fileCID.empty()) out.fileCID = out.rootCID;
  out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return out;
}

}  // namespace corvane::share
