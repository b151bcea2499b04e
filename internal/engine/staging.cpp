#include "engine/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace corvane::engine {

const ErrorKind ErrDigestMismatch{"integrity_failure"};

namespace staging {

namespace {

constexpr std::size_t kDigestBlock = 1 << 20;
constexpr std::size_t kMaxMetaBytes = 64 << 10;
// The longest file name the file systems we store on accept, in bytes.
constexpr std::size_t kMaxFileName = 255;

// At most n bytes of s, not cutting a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string toHex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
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
  static const EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const kSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == "md5") return kMd5;
  if (algorithm == "sha1") return kSha1;
  if (algorithm == "sha256") return kSha256;
  return nullptr;
}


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
  return wrap(sysError(errnum), "{} {}", op, path);
}

// Size of a regular file, 0 when it does not exist or cannot be read.
std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }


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




// The record is rewritten after every chunk, so it is written beside and
// renamed over the old one: a process killed mid-write leaves the previous
// record, never an empty one that would throw the staged bytes away.
Result<void> writeMeta(const std::string& path, const PartialMeta& m) {
  const std::string tmp = path + kMetaTempSuffix;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(pathError("open", tmp, errno));
  const std::string text = partialMetaJSON(m);
  auto written = [&]() -> Result<void> {
    if (auto w = writeAll(fd.get(), text.data(), text.size(), tmp); !w) return w;
    if (int err = fd.close(); err != 0) return fail(pathError("close", tmp, err));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(pathError("rename", tmp, errno));
    return ok();
  }();
  // A full disk leaves no temporary behind: the record beside it stays.
  if (!written) (void)::unlink(tmp.c_str());
  return written;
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

}  // namespace staging

using namespace staging;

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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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


}  // namespace corvane::engine
