// The staging side of a download: the staging file (hashed as its bytes
// arrive, flushed only at its end), digests, resume records, and the file
// names of staged and complete copies. Used by the transfer and by the
// rules of transfer.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/fd.h"
#include "engine/transfer.h"
#include "source/driver.h"

namespace corvane::engine::staging {

namespace fs = std::filesystem;

std::string toHex(const unsigned char* p, std::size_t n);
// ASCII letters in lower case.
std::string lower(std::string_view s);
// The digest of "md5", "sha1" or "sha256"; null for any other name.
const EVP_MD* digestByName(std::string_view algorithm);
// An entry ID as one file name. IDs the engine makes pass unchanged; any
// other text is escaped so that it can neither leave its folder nor meet
// the name of another ID.
std::string idComponent(std::string_view id);
// The projected name as the object's file name; it is alone in its
// version's folder, so only what would leave that folder is replaced, and a
// name too long for a file name is shortened, keeping a short extension.
std::string objectName(std::string_view projected);
Error pathError(std::string_view op, const std::string& path, int errnum);
// Size of a regular file, 0 when it does not exist or cannot be read.
std::int64_t fileSize(const std::string& path);
void removeFile(const std::string& path);
Result<void> writeAll(int fd, const char* data, std::size_t n, const std::string& path);
// Written under path + kMetaTempSuffix, then renamed into place; a leftover
// of a killed writer is removed when the engine opens.
inline constexpr char kMetaTempSuffix[] = ".tmp";
Result<void> writeMeta(const std::string& path, const PartialMeta& m);
// The resume record at path; an unreadable one is empty.
PartialMeta readMeta(const std::string& path);
// Creates each missing folder from the objects folder down to dir.
Result<void> makeObjectDirs(const fs::path& objects, const fs::path& dir);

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

// Feeds the first limit bytes of the open file at path to d, or all of it
// when limit is negative; a file shorter than limit fails.
Result<void> feedDigest(int fd, const std::string& path, std::int64_t limit, Digest& d);

// The staging file, written only at its end.
class StagingFile final : public source::ByteWriter {
 public:
  static Result<StagingFile> open(const std::string& path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0644));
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
    UniqueFd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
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
    writtenBack_ = 0;
    if (digest_) digest_->reset();
    return ok();
  }

  // Starts writing what arrived since the last call out to the disk without
  // waiting for it, so that the flush at the end finds little left to do.
  void startWriteback() {
    if (size_ > writtenBack_) {
      (void)::sync_file_range(fd_.get(), writtenBack_, size_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
      writtenBack_ = size_;
    }
  }

  // Flushes the bytes to the disk before the file can be named complete, so
  // that a crash never leaves a complete residency over a short object.
  Result<void> finish() {
    if (::fsync(fd_.get()) != 0) return fail(pathError("sync", path_, errno));
    if (int err = fd_.close(); err != 0) return fail(pathError("close", path_, err));
    return ok();
  }

 private:
  StagingFile(std::string path, UniqueFd fd, std::int64_t size) : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}
  std::string path_;
  UniqueFd fd_;
  std::int64_t size_;
  std::optional<Digest> digest_;
  std::int64_t writtenBack_ = 0;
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

}  // namespace corvane::engine::staging
