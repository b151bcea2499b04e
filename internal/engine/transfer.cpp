// Transfers: one entry version downloaded into the staging folder, resumed
// across attempts while the origin proves it unchanged, checked against the
// catalogue's size and digest, and renamed into the object store.
#include "engine/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/engine.h"

namespace corvane::engine {

const ErrorKind ErrDigestMismatch{"integrity_failure"};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestBlock = 1 << 20;
constexpr std::size_t kMaxMetaBytes = 64 << 10;

std::string toHex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The digests are fetched once: OpenSSL looks a digest named by EVP_sha256()
// and the like up again on every use, which cost more than hashing a
// version ID (two short names per download).
const EVP_MD* digestByName(std::string_view algorithm) {
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == "md5") return md5;
  if (algorithm == "sha1") return sha1;
  if (algorithm == "sha256") return sha256;
  return nullptr;
}

// A running digest of the bytes fed to it.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { reset(); }
  void reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md_, nullptr) == 1; }
  void update(const char* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  // The lowercase hexadecimal digest, or nothing when OpenSSL failed.
  std::optional<std::string> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return std::nullopt;
    return toHex(out, len);
  }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// An entry ID as one file name. IDs the engine makes pass unchanged; any
// other text is escaped so that it can neither leave its folder nor meet
// the name of another ID.
std::string idComponent(std::string_view id) {
  if (id.empty()) return "%";
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    switch (c) {
      case '%': out += "%25"; break;
      case '/': out += "%2F"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
  return out;
}

// The longest file name the file systems we store on accept, in bytes.
constexpr std::size_t kMaxFileName = 255;

// At most n bytes of s, not cutting a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The projected name as the object's file name; it is alone in its
// version's folder, so only what would leave that folder is replaced, and a
// name too long for a file name is shortened, keeping a short extension.
std::string objectName(std::string_view projected) {
  std::string out;
  out.reserve(projected.size());
  for (char c : projected) {
    if (c == '/') {
      out += '-';
    } else if (c != '\0') {
      out += c;
    }
  }
  if (out.empty() || out == "." || out == "..") return "_";
  if (out.size() > kMaxFileName) {
    std::string_view ext;
    if (auto dot = out.rfind('.'); dot != std::string::npos && dot > 0 && out.size() - dot <= 16) {
      ext = std::string_view(out).substr(dot);
    }
    out = std::string(utf8Prefix(out, kMaxFileName - ext.size())) + std::string(ext);
  }
  return out;
}

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return wrap(sys_error(errnum), "{} {}", op, path);
}

// Size of a regular file, 0 when it does not exist or cannot be read.
std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting what close says (a late write error on some file
  // systems).
  int release_and_close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

Result<void> writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

// Feeds the first limit bytes of the open file at path to d, or all of it
// when limit is negative; a file shorter than limit fails.
Result<void> feedDigest(int fd, const std::string& path, std::int64_t limit, Digest& d) {
  std::string block(kDigestBlock, '\0');
  for (std::int64_t done = 0; limit < 0 || done < limit;) {
    const auto want = limit < 0 ? kDigestBlock : static_cast<std::size_t>(std::min<std::int64_t>(limit - done, kDigestBlock));
    ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) {
      if (limit < 0) break;
      return fail(errorf("read {}: file shrank", path));
    }
    d.update(block.data(), static_cast<std::size_t>(n));
    done += n;
  }
  return ok();
}

// The staging file, written only at its end.
class StagingFile final : public source::ByteWriter {
 public:
  static Result<StagingFile> open(const std::string& path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    Fd fd(::open(path.c_str(), flags, 0644));
    if (fd.get() < 0) return fail(pathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
    return StagingFile(path, std::move(fd), st.st_size);
  }

  // Keeps a digest of the file's bytes from now on, so that a finished
  // download needs no second pass over it: what the file already holds (a
  // resumed download's prefix) is read once here.
  Result<void> hashWith(const EVP_MD* md) {
    digest_.emplace(md);
    Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(pathError("open", path_, errno));
    return feedDigest(in.get(), path_, size_, *digest_);
  }

  // The digest of everything written, when hashWith was called.
  std::optional<std::string> digest() { return digest_ ? digest_->hex() : std::nullopt; }

  // A write that fails part way (a full disk) is undone, so the file holds
  // exactly the bytes that were counted as taken.
  Result<void> write(const char* data, std::size_t n) override {
    auto w = writeAll(fd_.get(), data, n, path_);
    if (!w) {
      (void)::ftruncate(fd_.get(), size_);
      return w;
    }
    size_ += static_cast<std::int64_t>(n);
    if (digest_) digest_->update(data, n);
    return ok();
  }

  Result<void> truncate() {
    if (::ftruncate(fd_.get(), 0) != 0) return fail(pathError("truncate", path_, errno));
    size_ = 0;
    written_back_ = 0;
    if (digest_) digest_->reset();
    return ok();
  }

  // Starts writing what arrived since the last call out to the disk without
  // waiting for it, so that the flush at the end finds little left to do.
  void startWriteback() {
    if (size_ > written_back_) {
      (void)::sync_file_range(fd_.get(), written_back_, size_ - written_back_, SYNC_FILE_RANGE_WRITE);
      written_back_ = size_;
    }
  }

  // Flushes the bytes to the disk before the file can be named complete, so
  // that a crash never leaves a complete residency over a short object.
  Result<void> finish() {
    if (::fsync(fd_.get()) != 0) return fail(pathError("sync", path_, errno));
    if (fd_.release_and_close() != 0) return fail(pathError("close", path_, errno));
    return ok();
  }

 private:
  StagingFile(std::string path, Fd fd, std::int64_t size) : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}
  std::string path_;
  Fd fd_;
  std::int64_t size_;
  std::optional<Digest> digest_;
  std::int64_t written_back_ = 0;
};

// Counts the bytes the wrapped writer took, which is what the staging file
// holds whatever the fetch reports.
class CountingWriter final : public source::ByteWriter {
 public:
  explicit CountingWriter(source::ByteWriter& w) : w_(w) {}
  Result<void> write(const char* data, std::size_t n) override {
    auto st = w_.write(data, n);
    if (st) n_ += static_cast<std::int64_t>(n);
    return st;
  }
  std::int64_t count() const { return n_; }

 private:
  source::ByteWriter& w_;
  std::int64_t n_ = 0;
};

// Calls before once, just ahead of the first bytes it passes on.
class BeforeFirstBytes final : public source::ByteWriter {
 public:
  BeforeFirstBytes(source::ByteWriter& w, std::function<void()> before) : w_(w), before_(std::move(before)) {}
  Result<void> write(const char* data, std::size_t n) override {
    if (before_ && n > 0) std::exchange(before_, {})();
    return w_.write(data, n);
  }

 private:
  source::ByteWriter& w_;
  std::function<void()> before_;
};

Result<void> writeMeta(const std::string& path, const PartialMeta& m) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  const std::string text = partialMetaJSON(m);
  if (auto w = writeAll(fd.get(), text.data(), text.size(), path); !w) return w;
  if (fd.release_and_close() != 0) return fail(pathError("close", path, errno));
  return ok();
}

PartialMeta readMeta(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxMetaBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parsePartialMeta(text);
}

// Creates each missing folder from the objects folder down to dir.
Result<void> makeObjectDirs(const fs::path& objects, const fs::path& dir) {
  fs::path at = objects;
  for (const auto& part : dir.lexically_relative(objects)) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", at.string(), errno));
  }
  return ok();
}

}  // namespace

ExpectedDigest parseExpectedDigest(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"sha256", std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string hashShort(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, digestByName("sha256"), nullptr) != 1) return {};
  return toHex(md, 6);
}

Result<void> checkDigestAlgorithm(std::string_view algorithm) {
  if (!digestByName(algorithm)) return fail(errorf("unsupported digest algorithm {}", quote(algorithm)));
  return ok();
}

Result<std::string> fileDigest(const std::string& path, std::string_view algorithm) {
  const EVP_MD* md = digestByName(algorithm);
  if (!md) return fail(errorf("unsupported digest algorithm {}", quote(algorithm)));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  Digest d(md);
  if (auto r = feedDigest(fd.get(), path, -1, d); !r) return fail(r.error());
  auto hex = d.hex();
  if (!hex) return fail(errorf("digest {}: OpenSSL failed", algorithm));
  return *hex;
}

std::int64_t resumableBytes(const StagedBytes& s, const PartialMeta& meta) {
  if (s.have <= 0) return 0;
  if (s.ipfs) {
    if (s.cid.empty() || meta.CID != s.cid) return 0;
  } else if (((meta.ETag.empty() || source::IsWeakETag(meta.ETag)) && meta.LastModified.empty()) || !s.pinnable) {
    return 0;
  }
  if (s.size && *s.size < s.have) return 0;
  return s.have;
}

std::string partialMetaJSON(const PartialMeta& m) {
  nlohmann::ordered_json j = {{"etag", m.ETag}, {"last_modified", m.LastModified}};
  if (!m.CID.empty()) j["cid"] = m.CID;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PartialMeta parsePartialMeta(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto field = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {field("etag"), field("last_modified"), field("cid")};
}

std::string Engine::stagingPath(const EntryView& e) const {
  return (fs::path(cacheDir_) / "staging" / (idComponent(e.ID) + "." + hashShort(e.VersionID) + ".partial")).string();
}

std::string Engine::objectPath(const EntryView& e) const {
  return (fs::path(cacheDir_) / "objects" / idComponent(e.ID) / hashShort(e.VersionID) / objectName(e.ProjectedName))
      .string();
}

Result<void> Engine::setResidency(const Context&, bool complete, std::int64_t bytes, std::string_view integrity,
                                  std::string_view localPath, const EntryView& e) {
  auto c = db_->lock();
  return c->exec(
      "INSERT INTO residency(entry_id, version_id, device_id, complete, bytes_local, integrity, local_path, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(entry_id, version_id, device_id) DO UPDATE SET "
      "complete = excluded.complete, bytes_local = excluded.bytes_local, integrity = excluded.integrity, "
      "local_path = excluded.local_path, updated_at = excluded.updated_at",
      e.ID, e.VersionID, cfg_.DeviceID, complete, bytes, integrity,
      localPath.empty() ? std::nullopt : std::optional<std::string_view>(localPath), now());
}

Result<Progress> Engine::TransferProgress(const Context& ctx, std::string_view entryID) {
  auto e = Entry(ctx, entryID);
  if (!e) return fail(e.error());
  Progress p;
  if (e->Size && *e->Size >= 0) p.Total = e->Size;
  if (e->Residency.Complete) {
    if (e->Residency.BytesLocal > 0) {
      p.Done = e->Residency.BytesLocal;
    } else if (p.Total) {
      p.Done = *p.Total;
    }
    return p;
  }
  p.Done = fileSize(stagingPath(*e));
  return p;
}

std::shared_ptr<Engine::FirstRange> Engine::fetchFirstRange(const Context& ctx, const EntryView& e) {
  if (!e.Size || *e.Size <= 0) return nullptr;
  // A reader that joins a transfer in flight has no use for it.
  if (transferInFlight(e.ID, e.VersionID)) return nullptr;
  std::optional<OriginRow> src;
  {
    auto c = db_->lock();
    auto s = originRow(*c, e.ID, e.VersionID);
    if (!s) return nullptr;
    src = std::move(*s);
  }
  auto driver = drivers_.find(src->kind);
  if (driver == drivers_.end() || !driver->second) return nullptr;
  auto opened = driver->second->Open(ctx, src->locator, e.VersionID);
  if (!opened) return nullptr;
  std::shared_ptr<source::Session> session = std::move(*opened);
  source::Pinnable* pin = session->Pinning();
  if (!pin) return nullptr;
  // Held to what readers were served, as the transfer's own session is.
  if (src->recorded) pin->Pin(src->recorded->ETag, src->recorded->LastModified);

  auto first = std::make_shared<FirstRange>();
  auto [fetchCtx, cancel] = with_cancel(ctx);
  first->cancel = cancel;
  const std::int64_t want = std::min(*e.Size, kTransferChunk);
  flights_.run([first, session, pin, want, fetchCtx = fetchCtx] {
    source::StringWriter w;
    auto got = session->FetchRange(fetchCtx, 0, want, w);
    (void)session->Close();
    {
      std::lock_guard g(first->m);
      if (!got.err && std::cmp_equal(w.bytes.size(), want)) {
        first->bytes = std::move(w.bytes);
        first->seen = pin->PinState();
      }
      first->done = true;
    }
    first->cv.notify_all();
  });
  return first;
}

std::optional<source::Fetched> Engine::takeFirstRange(const Context& ctx, FirstRange& first, std::int64_t want,
                                                      const std::optional<source::Validators>& recorded,
                                                      source::Pinnable& pin, source::ByteWriter& w) {
  std::unique_lock lk(first.m);
  if (!ctx.wait_until(lk, first.cv, std::nullopt, [&] { return first.done; })) return std::nullopt;
  if (!first.seen || !std::cmp_equal(first.bytes.size(), want)) return std::nullopt;
  if (recorded && !sameRepresentation(*recorded, *first.seen)) return std::nullopt;
  pin.Pin(first.seen->ETag, first.seen->LastModified);
  source::Fetched got;
  if (auto st = w.write(first.bytes.data(), first.bytes.size()); !st) {
    got.err = st.error();
    return got;
  }
  got.n = want;
  return got;
}

Result<void> Engine::transfer(const Context& ctx, std::string_view entryID, std::string_view versionID,
                              const std::function<void(const std::string&)>& verified,
                              const std::shared_ptr<FirstRange>& first) {
  // The rows a transfer starts from, read in one transaction.
  std::optional<EntryView> found;
  std::optional<OriginRow> src;
  {
    auto snapshot = db_->read();
    if (!snapshot) return fail(snapshot.error());
    auto en = Entry(ctx, entryID);
    if (!en) return fail(en.error());
    found = std::move(*en);
    auto c = db_->lock();
    auto s = originRow(*c, entryID, found->VersionID);
    if (!s) return fail(s.error());
    src = std::move(*s);
  }
  const EntryView& e = *found;
  if (e.Kind != "file") return fail(Error("not a file"));
  if (e.VersionID != versionID) {
    return fail(kindf(source::ErrRepresentationChanged, "entry now at version {}", e.VersionID));
  }
  // Another transfer may have completed the version since the caller looked
  // (a reader reads its entry before its goal is admitted): nothing is left
  // to do, and the complete row must not be set back to a partial one.
  if (e.Residency.Complete && !e.Residency.LocalPath.empty()) {
    std::error_code ec;
    if (fs::exists(e.Residency.LocalPath, ec)) return ok();
  }
  auto driver = drivers_.find(src->kind);
  if (driver == drivers_.end() || !driver->second) return fail(Error("this source cannot be read"));
  const bool ipfs = src->kind == "ipfs";

  // IPFS content joins here: the file content ID of the locator and
  // version, the per-content lock held until this returns, reuse of a
  // verified copy of the same content ID, and warming the read. Until then
  // no entry has a content ID, so nothing below is content-addressed.
  const std::string cid;

  // A digest that cannot be checked fails now rather than after the whole
  // download.
  std::optional<ExpectedDigest> expected;
  if (e.ExpectedSHA && !e.ExpectedSHA->empty()) {
    expected = parseExpectedDigest(*e.ExpectedSHA);
    if (auto r = checkDigestAlgorithm(expected->Algorithm); !r) return r;
  }

  auto opened = driver->second->Open(ctx, src->locator, e.VersionID);
  if (!opened) return fail(opened.error());
  std::unique_ptr<source::Session> session = std::move(*opened);
  struct Closer {
    source::Session* s;
    ~Closer() { (void)s->Close(); }
  } closer{session.get()};
  source::Pinnable* pin = session->Pinning();

  const std::string staging = stagingPath(e);
  const std::string metaPath = staging + ".meta";
  const auto discardStaging = [&] {
    removeFile(staging);
    removeFile(metaPath);
    (void)setResidency(ctx, false, 0, "none", "", e);
  };

  // What is staged, what readers were served and the progress row, in one
  // transaction; hashing a resumed prefix waits until it is over.
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  std::int64_t have = fileSize(staging);
  PartialMeta meta;
  if (have > 0) {
    meta = readMeta(metaPath);
    have = resumableBytes({.have = have, .size = e.Size, .ipfs = ipfs, .cid = cid, .pinnable = pin != nullptr}, meta);
  }
  // Readers may already have been served bytes of this version by range:
  // the download must be of that same representation, so the session is
  // held to the validators recorded for them (read with the source's row),
  // and staged bytes of another representation are dropped.
  std::optional<source::Validators> recorded;
  if (pin) recorded = src->recorded;
  if (recorded && have > 0 && !sameRepresentation(*recorded, {meta.ETag, meta.LastModified})) have = 0;
  if (have == 0) removeFile(metaPath);
  bool metaOnDisk = have > 0;  // deleted with the staged file once it is in place
  std::optional<StagingFile> file;
  if (auto staged = StagingFile::open(staging, have == 0); staged) {
    file.emplace(std::move(*staged));
  } else {
    return fail(staged.error());
  }
  if (have > 0 && pin) {
    pin->Pin(meta.ETag, meta.LastModified);
  } else if (recorded && pin) {
    pin->Pin(recorded->ETag, recorded->LastModified);
  }
  // A row that already says so (or no row, which says the same to every
  // reader) is not written again.
  const auto& r = e.Residency;
  if (r.Complete || r.BytesLocal != have || r.Integrity != "none" || !r.LocalPath.empty()) {
    (void)setResidency(ctx, false, have, "none", "", e);
  }
  (void)batch->commit();
  if (expected) {
    if (auto h = file->hashWith(digestByName(expected->Algorithm)); !h) return h;
  }

  std::optional<Error> err;
  const auto fetchWhole = [&] {
    if (auto t = file->truncate(); !t) {
      err = t.error();
      return;
    }
    CountingWriter w(*file);
    auto got = session->FetchWhole(ctx, w);
    have = w.count();
    err = std::move(got.err);
  };

  if (e.Size) {
    while (have < *e.Size) {
      if (ctx.done()) {
        err = ctx.err();
        break;
      }
      if (!cid.empty()) {
        metaOnDisk = true;
        if (auto w = writeMeta(metaPath, {.ETag = "", .LastModified = "", .CID = cid}); !w) {
          err = w.error();
          break;
        }
      }
      const std::int64_t want = std::min(*e.Size - have, kTransferChunk);
      CountingWriter w(*file);
      // A file of several ranges gets its resume record as its first bytes
      // land, so that a kill in the first range leaves bytes to go on from.
      // (One that fits in a range is fetched whole again: no more than the
      // range cost.)
      std::function<void()> record;
      if (have == 0 && pin && !metaOnDisk && *e.Size > kTransferChunk) {
        record = [&] {
          auto v = pin->PinState();
          metaOnDisk = true;
          (void)writeMeta(metaPath, {.ETag = v.ETag, .LastModified = v.LastModified, .CID = ""});
        };
      }
      BeforeFirstBytes into(w, std::move(record));
      std::optional<source::Fetched> ahead;
      if (have == 0 && first && pin) ahead = takeFirstRange(ctx, *first, want, recorded, *pin, into);
      auto got = ahead ? std::move(*ahead) : session->FetchRange(ctx, have, want, into);
      if (!got.err && w.count() < want) got.err = Error(source::ErrUnexpectedEOF);
      // A file that came whole in its first range needs no resume record:
      // fetching it again after a crash costs no more than that range did.
      const bool wholeAtOnce = have == 0 && !got.err && w.count() == *e.Size;
      if (pin && !wholeAtOnce) {
        auto v = pin->PinState();
        metaOnDisk = true;
        (void)writeMeta(metaPath, {.ETag = v.ETag, .LastModified = v.LastModified, .CID = ""});
      }
      have += w.count();
      // The flush at the end writes the last chunk itself.
      if (have < *e.Size) file->startWriteback();
      if (got.err) {
        err = std::move(got.err);
        (void)setResidency(ctx, false, have, "none", "", e);
        break;
      }
      // The last chunk's progress row would be replaced by the complete
      // row at once; it is written only should the transfer fail first.
      if (have < *e.Size) (void)setResidency(ctx, false, have, "none", "", e);
    }
    if (err && is(*err, source::ErrRangeIgnored)) {
      event(ctx, "transfer.range_ignored", e.ID, nlohmann::ordered_json{{"discarded_partial_bytes", std::to_string(have)}});
      fetchWhole();
      (void)setResidency(ctx, false, have, "none", "", e);
    }
  } else {
    fetchWhole();
  }

  if (err) {
    file.reset();
    // A cancelled transfer says so, whatever the interrupted request made of
    // it; what was received stays for the next attempt.
    if (ctx.done()) return fail(*ctx.err());
    if (is(*err, source::ErrRepresentationChanged)) discardStaging();
    return fail(*err);
  }
  // From here on a failure leaves the staged bytes for a later attempt with
  // their progress row.
  const auto failStaged = [&](Error why) -> Result<void> {
    file.reset();
    (void)setResidency(ctx, false, have, "none", "", e);
    return fail(std::move(why));
  };

  std::string level = ipfs ? "content_addressed_graph" : "source_version_validated";
  if (expected) {
    const auto digest = file->digest();
    if (!digest) return failStaged(errorf("digest {}: OpenSSL failed", expected->Algorithm));
    // Hex digits in either case name the same digest.
    if (*digest != lower(expected->Hex)) {
      file.reset();
      discardStaging();
      return fail(Error::of_kind(ErrDigestMismatch, fmt::format("integrity_failure: {} {} != expected {}",
                                                                  expected->Algorithm, *digest, expected->Hex)));
    }
    level = expected->Algorithm == "sha256" ? "whole_file_verified" : "whole_file_verified_" + expected->Algorithm;
  }
  if (e.Size && *e.Size != have) {
    return failStaged(errorf("integrity_failure: received {} bytes, expected {}", have, *e.Size));
  }
  // The bytes are the catalogue's: a reader waiting for them may have them
  // while they are flushed and moved into place.
  if (verified) verified(staging);
  if (auto f = file->finish(); !f) return failStaged(f.error());
  file.reset();

  const fs::path object = objectPath(e);
  if (auto m = makeObjectDirs(fs::path(cacheDir_) / "objects", object.parent_path()); !m) {
    return failStaged(m.error());
  }
  if (::rename(staging.c_str(), object.c_str()) != 0) {
    return failStaged(wrap(sys_error(errno), "rename {} to {}", staging, object.string()));
  }
  if (metaOnDisk) removeFile(metaPath);
  // The object is useless to readers without its row, so unlike progress
  // rows this write must succeed for the transfer to.
  auto written = [&]() -> Result<void> {
    auto complete = db_->batch();
    if (!complete) return fail(complete.error());
    if (auto r = setResidency(ctx, true, have, level, object.string(), e); !r) return r;
    if (!cid.empty()) {
      auto c = db_->lock();
      (void)c->exec("INSERT OR IGNORE INTO ipfs_content_copies(cid, entry_id, version_id) VALUES (?, ?, ?)", cid,
                    e.ID, e.VersionID);
    }
    event(ctx, "residency.complete", e.ID,
          nlohmann::ordered_json{{"bytes", std::to_string(have)}, {"integrity", level}});
    return complete->commit();
  }();
  if (!written) return fail(wrap(written.error(), "record residency"));
  return ok();
}

}  // namespace corvane::engine
