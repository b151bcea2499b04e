// The identification cache: content IDs of local files and folders kept
// under a fingerprint of what was identified (path, sizes and modification
// times), so that copying the link of unchanged content again costs one
// directory walk and no hashing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "share/importer.h"
#include "store/db.h"

namespace corvane::engine {

// Most rows the cache keeps; the least recently used go first.
inline constexpr std::int64_t kMaxHashRows = 20000;
// Most regular files a folder may hold to be fingerprinted.
inline constexpr std::int64_t kMaxFingerprintFiles = 2000000;

struct Fingerprint {
  std::string text;
  std::int64_t bytes = 0;  // the regular files' sizes
  // Entries whose names look like secrets, as the importer would list
  // them, in walk order.
  std::vector<std::string> sensitive;
};

// A file: f|<profile>|<absolute path>|<size>|<mtime ns>. A folder:
// d|<profile>|<absolute path>|<SHA-256 of its records in byte order>, a
// record for every folder below it and every regular file (path, size and
// modification time); links (never followed) and other entries leave none.
Result<Fingerprint> fingerprintAndSize(const std::string& path, const share::Profile& profile);

// One cached identification.
struct HashAnswer {
  std::string cid, fileCID, name;
  bool isDir = false;
  std::int64_t bytes = 0, files = 0;
  bool stored = false;  // the node kept the blocks
  std::vector<std::string> excluded, sensitive;
};

// The cached answer (its use noted), or nothing.
std::optional<HashAnswer> lookupHash(store::DB& db, const std::string& fingerprint);
// Keeps the answer (stored only ever rises), then bounds the cache.
Result<void> rememberHash(store::DB& db, const std::string& fingerprint, const HashAnswer& a);
Result<void> pruneHashes(store::Conn& c, std::int64_t maxRows = kMaxHashRows);

// A decimal byte count at the start of text (leading blanks allowed).
std::optional<std::int64_t> leadingByteCount(std::string_view text);

}  // namespace corvane::engine
