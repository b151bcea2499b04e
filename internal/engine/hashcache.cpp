/*
 * Builds fingerprints of local files and folders and keeps identification answers under them in
 * the content_hashes table. fingerprintAndSize stats a plain path directly. For a folder it walks
 * depth first with an explicit stack, collects one record per subfolder and regular file, and
 * hashes the sorted records with SHA-256. lookupHash reads a row by fingerprint and stamps its
 * last use. rememberHash upserts a row, then prunes the least recently used rows inside the same
 * transaction. Excluded and sensitive lists are stored as JSON string arrays.
 */
#include "engine/hashcache.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/clock.h"

namespace corvane::engine {

namespace fs = std::filesystem;

namespace {

// Nanoseconds since the epoch: 5 s plus 500 ns gives 5000000500, so two writes within one second
// still differ where the file system keeps sub-second times.
std::int64_t mtimeNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Each record is followed by a newline in the digest input, so ["a","b"] hashes a\nb\n. The
// 32-byte digest becomes 64 lowercase hex characters.
std::string sha256Hex(const std::vector<std::string>& records) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& r : records) {
    EVP_DigestUpdate(ctx, r.data(), r.size());
    EVP_DigestUpdate(ctx, "\n", 1);
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Unparsable text, a non-array, or an array holding any non-string all yield an empty list instead
// of an error, so a damaged column reads as no entries.
std::vector<std::string> listFromJSON(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string listToJSON(const std::vector<std::string>& list) { return nlohmann::json(list).dump(); }

}  // namespace

// Both forms begin with the profile key and the normalized absolute path, so the same content
// reached by another path or under another profile gets a different fingerprint.
Result<Fingerprint> fingerprintAndSize(const std::string& path, const share::Profile& profile) {
  std::error_code ec;
  // lexically_normal folds ./ and ../ forms without touching the disk, so symlinks inside the path
  // are not resolved.
  const std::string abs = fs::absolute(path, ec).lexically_normal().string();
  if (ec) return fail(wrap(sysError(ec.value()), "absolute {}", path));
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return fail(wrap(sysError(errno), "lstat {}", abs));
  const std::string key = share::ProfileKey(profile);
  Fingerprint out;
  // lstat reports a link as itself, so a link given as path takes this one-line file form with the
  // link's own size.
  if (!S_ISDIR(st.st_mode)) {
    out.bytes = st.st_size;
    out.text = "f|" + key + "|" + abs + "|" + std::to_string(st.st_size) + "|" + std::to_string(mtimeNanos(st));
    return out;
  }
  std::vector<std::string> records;
  std::int64_t count = 0;
  // Lexical order below each folder, so sensitive names come in the
  // importer's walk order.
  struct Frame {
    std::string rel;
    std::vector<std::string> names;
    std::size_t at = 0;
  };
  auto namesOf = [&](const std::string& dir) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return fail(wrap(sysError(ec.value()), "read {}", dir));
    std::sort(names.begin(), names.end());
    return names;
  };
  auto rootNames = namesOf(abs);
  if (!rootNames) return fail(rootNames.error());
  // Each frame remembers which of its sorted names comes next, so the walk needs no recursion and
  // deep trees do not grow the call stack.
  std::vector<Frame> frames{{"", std::move(*rootNames), 0}};
  while (!frames.empty()) {
    // The reference is taken afresh each pass because pushing a frame can reallocate the vector.
    Frame& f = frames.back();
    if (f.at >= f.names.size()) {
      frames.pop_back();
      continue;
    }
    const std::string name = f.names[f.at++];
    const std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
    // Names are checked before the lstat, so links, special files and entries that vanish are
    // still reported as sensitive.
    if (share::IsSensitiveName(name)) out.sensitive.push_back(rel);
    struct stat es {};
    const std::string full = abs + "/" + rel;
    if (::lstat(full.c_str(), &es) != 0) {
      // An entry removed between listing and lstat is skipped instead of failing the walk.
      if (errno == ENOENT) continue;
      return fail(wrap(sysError(errno), "lstat {}", full));
    }
    if (S_ISDIR(es.st_mode)) {
      // NUL separators keep a name from running into the next field. A directory record holds only
      // its path, so an empty folder still changes the digest.
      records.push_back(std::string("d") + '\0' + rel);
      auto names = namesOf(full);
      if (!names) return fail(names.error());
      frames.push_back(Frame{rel, std::move(*names), 0});
    } else if (S_ISREG(es.st_mode)) {
      // The count rises before the check, so exactly 2000000 files pass and the next one fails.
      if (++count > kMaxFingerprintFiles) return fail(errorf("folder has more than {} files", kMaxFingerprintFiles));
      out.bytes += es.st_size;
      records.push_back(std::string("f") + '\0' + rel + '\0' + std::to_string(es.st_size) + '\0' +
                        std::to_string(mtimeNanos(es)));
    }
  }
  // Sorting makes the digest depend only on the set of records, not on the order in which they
  // were found.
  std::sort(records.begin(), records.end());
  out.text = "d|" + key + "|" + abs + "|" + sha256Hex(records);
  return out;
}

// A missing row and a failed prepare or step both return nothing. The last-use stamp's result is
// ignored, so the answer is returned even if stamping fails.
std::optional<HashAnswer> lookupHash(store::DB& db, const std::string& fingerprint) {
  auto c = db.lock();
  auto st = c->prepare(
      "SELECT cid, file_cid, name, is_dir, bytes, files, stored, excluded, sensitive FROM content_hashes "
      "WHERE fingerprint = ?");
  if (!st) return std::nullopt;
  st->bind(fingerprint);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  HashAnswer a;
  a.cid = st->text(0);
  a.fileCID = st->text(1);
  a.name = st->text(2);
  a.isDir = st->int64(3) == 1;
  a.bytes = st->int64(4);
  a.files = st->int64(5);
  a.stored = st->int64(6) == 1;
  a.excluded = listFromJSON(st->text(7));
  a.sensitive = listFromJSON(st->text(8));
  st->reset();
  (void)c->exec("UPDATE content_hashes SET last_used_at = ? WHERE fingerprint = ?", now(), fingerprint);
  return a;
}

Result<void> rememberHash(store::DB& db, const std::string& fingerprint, const HashAnswer& a) {
  // An empty fingerprint or content ID stores nothing and still reports success.
  if (fingerprint.empty() || a.cid.empty()) return ok();
  return db.tx([&](store::Conn& c) -> Result<void> {
    const auto at = now();
    // On conflict, stored keeps the larger value, so a later false never clears an earlier true.
    // is_dir and created_at keep their first values.
    if (auto r = c.exec(
            "INSERT INTO content_hashes(fingerprint, cid, file_cid, name, is_dir, bytes, files, stored, excluded, "
            "sensitive, created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(fingerprint) DO UPDATE SET cid = excluded.cid, file_cid = excluded.file_cid, "
            "name = excluded.name, bytes = excluded.bytes, files = excluded.files, "
            "stored = MAX(content_hashes.stored, excluded.stored), excluded = excluded.excluded, "
            "sensitive = excluded.sensitive, last_used_at = excluded.last_used_at",
            fingerprint, a.cid, a.fileCID, a.name, a.isDir, a.bytes, a.files, a.stored, listToJSON(a.excluded),
            listToJSON(a.sensitive), at, at);
        !r) {
      return r;
    }
    return pruneHashes(c);
  });
}

// Deletes the oldest rows by last_used_at, with ties broken by fingerprint, down to maxRows: 20005
// rows against 20000 removes 5.
Result<void> pruneHashes(store::Conn& c, std::int64_t maxRows) {
  auto n = c.texts("SELECT COUNT(*) FROM content_hashes");
  if (!n) return fail(n.error());
  // An empty result counts as zero rows.
  const std::int64_t rows = n->empty() ? 0 : std::stoll(n->front());
  if (rows <= maxRows) return ok();
  return c.exec(
      "DELETE FROM content_hashes WHERE fingerprint IN (SELECT fingerprint FROM content_hashes "
      "ORDER BY last_used_at, fingerprint LIMIT ?)",
      rows - maxRows);
}

// Only spaces are skipped, not tabs. " 123 bytes" gives 123, while "abc", "-5" and a value too
// large for int64 give nothing.
std::optional<std::int64_t> leadingByteCount(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n < 0) return std::nullopt;
  return n;
}

}  // namespace corvane::engine
