// Records and pure rules of downloads into the object store: progress, the
// resume record kept beside a staging file, version hashes and digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "source/driver.h"
#include "store/db.h"

namespace corvane::engine {

// A download whose bytes do not have the digest the catalogue expects.
extern const ErrorKind ErrDigestMismatch;  // "integrity_failure"

// Downloads go in ranges of this size, with progress recorded after each.
inline constexpr std::int64_t kTransferChunk = 1 << 20;

// How far the download of an entry's current version has come.
struct Progress {
  std::int64_t Done = 0;
  std::optional<std::int64_t> Total;  // none when the size is not known
};

// The resume record beside a staging file: the validators of the origin's
// last answer for HTTP kinds, the content ID alone for IPFS content.
struct PartialMeta {
  std::string ETag;
  std::string LastModified;
  std::string CID;  // left out of the JSON when empty
};

// A digest the catalogue expects: "<algorithm>:<hex>", or bare hex (also
// with a leading colon) for SHA-256.
struct ExpectedDigest {
  std::string Algorithm;
  std::string Hex;
};
ExpectedDigest parseExpectedDigest(std::string_view text);

// The first 12 lower-case hex digits of the SHA-256 of text: names the
// files of one version without putting the version text into a path.
std::string hashShort(std::string_view text);

// The lower-case hex digest of the whole file with "md5", "sha1" or
// "sha256"; any other name fails with "unsupported digest algorithm %q".
Result<std::string> fileDigest(const std::string& path, std::string_view algorithm);

// Fails for an algorithm fileDigest cannot compute, before any bytes are
// fetched for it.
Result<void> checkDigestAlgorithm(std::string_view algorithm);

// How many staged bytes a new attempt keeps: all of them only when the
// origin can prove the file unchanged since they were received (validators
// it will be held to, or the same content ID), and they fit the size.
struct StagedBytes {
  std::int64_t have = 0;             // size of the staging file
  std::optional<std::int64_t> size;  // the catalogue's size
  bool ipfs = false;
  std::string_view cid;  // the file content ID of IPFS content, or empty
  bool pinnable = false;  // the session holds answers to validators
};
std::int64_t resumableBytes(const StagedBytes& s, const PartialMeta& meta);

// The resume record as JSON text, keys etag, last_modified[, cid].
std::string partialMetaJSON(const PartialMeta& m);
// Reads a resume record; an unreadable one is empty.
PartialMeta parsePartialMeta(std::string_view text);

// Where an entry's bytes come from: its source's kind, its locator, and the
// validators range reads of one of its versions were first served under
// (its range_validators row; nothing when none were recorded), read
// together.
struct OriginRow {
  std::string kind, locator;
  std::optional<source::Validators> recorded;
};
Result<OriginRow> originRow(store::Conn& c, std::string_view entryID, std::string_view versionID);

// Whether validators an origin showed name the recorded representation: the
// same entity tag and, with none, the same Last-Modified.
bool sameRepresentation(const source::Validators& recorded, const source::Validators& seen);

}  // namespace corvane::engine
