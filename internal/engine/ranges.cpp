// Version-pinned range reads: the bytes of one file entry from a complete
// local copy or from the origin, never stitched together from two versions.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "engine/engine.h"

namespace corvane::engine {

namespace {

// The validators recorded for an entry version, read again after a first
// read has tried to record its own.
Result<std::optional<source::Validators>> recordedValidators(store::DB& db, std::string_view entryID,
                                                             std::string_view versionID) {
  auto c = db.lock();
  auto st = c->prepare("SELECT etag, last_modified FROM range_validators WHERE entry_id = ? AND version_id = ?");
  if (!st) return fail(st.error());
  st->bind(entryID, versionID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<source::Validators>();
  return std::optional<source::Validators>(source::Validators{st->text(0), st->text(1)});
}

}  // namespace

Result<OriginRow> originRow(store::Conn& c, std::string_view entryID, std::string_view versionID) {
  auto st = c.prepare(
      "SELECT s.kind, e.locator, v.etag, v.last_modified, v.entry_id IS NOT NULL FROM entries e "
      "JOIN sources s ON s.id = e.source_id "
      "LEFT JOIN range_validators v ON v.entry_id = e.id AND v.version_id = ? WHERE e.id = ?");
  if (!st) return fail(st.error());
  st->bind(versionID, entryID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error(ErrNotFound));
  OriginRow out{st->text(0), st->text(1), std::nullopt};
  if (st->int64(4) != 0) out.recorded = source::Validators{st->text(2), st->text(3)};
  return out;
}

bool sameRepresentation(const source::Validators& recorded, const source::Validators& seen) {
  return recorded.ETag == seen.ETag && (!seen.ETag.empty() || recorded.LastModified == seen.LastModified);
}

namespace {

// Copies at most length bytes from offset of the open file fd into w; a
// read past the end gives fewer bytes or none.
source::Fetched copyLocalRange(int fd, std::int64_t offset, std::int64_t length, source::ByteWriter& w) {
  source::Fetched out;
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 20)));
  while (out.n < length) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - out.n, static_cast<std::int64_t>(buf.size())));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + out.n));
    if (got < 0) {
      if (errno == EINTR) continue;
      out.err = wrap(sysError(errno), "read local copy");
      return out;
    }
    if (got == 0) break;
    if (auto st = w.write(buf.data(), static_cast<std::size_t>(got)); !st) {
      out.err = st.error();
      return out;
    }
    out.n += got;
  }
  return out;
}

// The same from the local file at path; nothing when it cannot be opened.
std::optional<source::Fetched> copyLocalRange(const std::string& path, std::int64_t offset, std::int64_t length,
                                              source::ByteWriter& w) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return copyLocalRange(fd.get(), offset, length, w);
}

// Hands fetched bytes on; an empty memory writer takes them without a copy.
source::Fetched writeFetched(std::string bytes, source::ByteWriter& w) {
  auto n = static_cast<std::int64_t>(bytes.size());
  if (auto* mem = dynamic_cast<source::StringWriter*>(&w); mem && mem->bytes.empty()) {
    mem->bytes = std::move(bytes);
    return {n, std::nullopt};
  }
  if (auto st = w.write(bytes.data(), bytes.size()); !st) return {0, st.error()};
  return {n, std::nullopt};
}

// Why a range cannot be read at all, if it cannot.
std::optional<Error> checkRange(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 1 || offset > std::numeric_limits<std::int64_t>::max() - length) {
    return invalidInput("a range needs a non-negative offset and a positive length");
  }
  if (length > Engine::kMaxRange) {
    return invalidInput(fmt::format("a single range is limited to {} bytes; ask for the file instead", Engine::kMaxRange));
  }
  return std::nullopt;
}

bool weakETag(const std::string& etag) { return etag.size() > 1 && etag.starts_with("W/"); }

// The bytes of a range from a session that pins validators, held to the
// validators first recorded for this entry version; stored is what was
// recorded, read together with the origin's row.
source::Fetched readHTTPRange(const Context& ctx, store::DB& db, source::Session& s, std::int64_t offset,
                              std::int64_t length, source::ByteWriter& w, const EntryView& entry,
                              const std::optional<source::Validators>& stored) {
  source::Pinnable* pin = s.Pinning();
  if (!pin) return s.FetchRange(ctx, offset, length, w);

  // A session pinned to the stored row is held to it by the session itself
  // (a changed origin fails before the first byte), so its bytes go
  // straight on. Only a first read buffers: it may hand bytes out only once
  // its validators are recorded and agree with the row.
  if (stored) {
    pin->Pin(stored->ETag, stored->LastModified);
    return s.FetchRange(ctx, offset, length, w);
  }

  source::StringWriter buf;
  std::int64_t expect = length;
  if (entry.Size) expect = std::clamp<std::int64_t>(*entry.Size - offset, 0, length);
  buf.bytes.reserve(static_cast<std::size_t>(expect));
  auto got = s.FetchRange(ctx, offset, length, buf);
  if (got.err) return {0, std::move(got.err)};

  source::Validators seen = pin->PinState();
  if (weakETag(seen.ETag)) seen.ETag.clear();
  if (seen.ETag.empty() && seen.LastModified.empty()) {
    return {0, Error("origin provides no stable range validator; download or keep this file before opening it")};
  }
  {
    auto c = db.lock();
    auto r = c->exec("INSERT INTO range_validators(entry_id, version_id, etag, last_modified) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT(entry_id, version_id) DO NOTHING",
                     entry.ID, entry.VersionID, seen.ETag, seen.LastModified);
    if (!r) return {0, r.error()};
  }
  auto row = recordedValidators(db, entry.ID, entry.VersionID);
  if (!row) return {0, row.error()};
  if (!*row || !sameRepresentation(**row, seen)) return {0, Error(source::ErrRepresentationChanged)};

  return writeFetched(std::move(buf.bytes), w);
}

// The bytes of a range of IPFS content of unknown size, straight from the
// node: content IDs name fixed bytes, so there is nothing to pin.
source::Fetched readIPFSRange(const Context& ctx, source::Session& s, std::int64_t offset, std::int64_t length,
                              source::ByteWriter& w) {
  return s.FetchRange(ctx, offset, length, w);
}

}  // namespace

source::Fetched Engine::ReadRangeVersion(const Context& ctx, std::string_view id, std::string_view version,
                                         std::int64_t offset, std::int64_t length, source::ByteWriter& w) {
  if (auto bad = checkRange(offset, length)) return {0, std::move(*bad)};
  auto entry = Entry(ctx, id);
  if (!entry) return {0, entry.error()};
  return readRange(ctx, std::move(*entry), version, offset, length, w);
}

source::Fetched Engine::ReadRangeVersion(const Context& ctx, EntryView entry, std::string_view version,
                                         std::int64_t offset, std::int64_t length, source::ByteWriter& w) {
  if (auto bad = checkRange(offset, length)) return {0, std::move(*bad)};
  return readRange(ctx, std::move(entry), version, offset, length, w);
}

source::Fetched Engine::readRange(const Context& ctx, EntryView entry, std::string_view version, std::int64_t offset,
                                  std::int64_t length, source::ByteWriter& w) {
  if (entry.Kind != "file") return {0, invalidInput("only files have ranges")};
  if (!version.empty() && version != entry.VersionID) return {0, Error(source::ErrRepresentationChanged)};

  // Bytes of a version whose digest is known to be wrong are never served;
  // a version whose whole download failed lately for another reason (no
  // room, a size the origin does not keep to) is read by range instead of
  // being downloaded again for every read.
  std::optional<Error> failed;
  bool fetchedWhole = false;  // this read downloaded the file, or waited for its download
  if (!entry.Residency.Complete) failed = transfers_->recentFailure(entry.ID, entry.VersionID);
  if (failed && is(*failed, ErrDigestMismatch)) return {0, *failed};

  // A small file is fetched whole once rather than in many ranges; when that
  // fails for any reason but a wrong digest the read still goes to the
  // origin.
  // A whole download of this version answers its first reader before it
  // puts the copy in place: a reader that read the entry meanwhile, and
  // finds no transfer in flight any more, reads it again rather than fetch
  // the file a second time.
  bool joining = transfers_->inFlight(entry.ID, entry.VersionID);
  // A reader that finds the file's download in flight (read-ahead's or
  // another reader's) waits for it instead of admitting one of its own; its
  // interrupt ends only its own wait. When that download fails the reader
  // goes on as though there had been none.
  if (joining && !failed && !entry.Residency.Complete) {
    if (auto waited = transfers_->await(ctx, entry.ID, entry.VersionID)) {
      if (ctx.done()) return {0, *ctx.err()};
      if (*waited) {
        if (auto fresh = Entry(ctx, entry.ID); fresh && fresh->VersionID == entry.VersionID) {
          entry = std::move(*fresh);
          fetchedWhole = true;
        }
      } else {
        failed = transfers_->recentFailure(entry.ID, entry.VersionID);
        if (failed && is(*failed, ErrDigestMismatch)) return {0, *failed};
      }
      joining = transfers_->inFlight(entry.ID, entry.VersionID);
    }
  }
  if (!failed && !entry.Residency.Complete && !joining && smallEnoughToTakeWhole(entry, cfg_.WholeFileLimit)) {
    if (auto fresh = Entry(ctx, entry.ID); fresh && fresh->VersionID == entry.VersionID) entry = std::move(*fresh);
  }
  if (!failed && !entry.Residency.Complete && smallEnoughToTakeWhole(entry, cfg_.WholeFileLimit)) {
    // The reader's answer goes out as soon as the download's bytes are
    // verified; moving them into place and the goal's outcome and close
    // are done behind it.
    std::optional<source::Fetched> served;
    const std::string want = version.empty() ? entry.VersionID : std::string(version);
    // The origin's first range is already on its way while the download
    // is admitted; the reader's transfer takes it from there.
    // A reader that joins a transfer in flight takes its bytes from there.
    const auto first = joining ? nullptr : transfers_->fetchFirstRange(ctx, entry);
    auto local = ensureLocal(ctx, entry, [&](int fd, const std::string& got) {
      if (got != want) return;
      served = copyLocalRange(fd, offset, length, w);
      if (served && !served->err) {
        if (auto st = w.flush(); !st) served->err = st.error();
      }
    }, first);
    if (first) first->cancel();  // taken by now, or of no use any more
    if (served) {
      if (!served->err) WarmAfter(entry.ID);
      return *served;
    }
    if (!local) {
      if (auto now = transfers_->recentFailure(entry.ID, entry.VersionID); now && is(*now, ErrDigestMismatch)) return {0, *now};
      // A source that did not answer the download (an IPFS node that went
      // its whole limit without a byte) would keep the reader waiting as
      // long again for a range of the same file: the read ends here, and
      // the next one asks again.
      if (is(local.error(), source::ErrSourceUnavailable) && !ctx.done()) return {0, local.error()};
    }
    if (local) {
      if (auto fresh = Entry(ctx, entry.ID); fresh) {
        if (!version.empty() && version != fresh->VersionID) return {0, Error(source::ErrRepresentationChanged)};
        entry = std::move(*fresh);
        fetchedWhole = true;
      }
    }
  }

  if (entry.Residency.Complete && !entry.Residency.LocalPath.empty()) {
    if (auto got = copyLocalRange(entry.Residency.LocalPath, offset, length, w)) {
      // A copy that was here already is no sign of a reader moving through
      // the folder; one this read had to fetch is.
      if (fetchedWhole && !got->err) WarmAfter(entry.ID);
      return *got;
    }
  }
  // The version ends at its catalogued size: a read from there on gets no
  // bytes, as it would from a local copy, and asks the origin nothing.
  if (entry.Size && offset >= *entry.Size) return {};

  auto origin = [&] {
    auto c = db_->reader();
    return originRow(*c, entry.ID, entry.VersionID);
  }();
  if (!origin) return {0, origin.error()};
  auto driver = drivers_.find(origin->kind);
  if (driver == drivers_.end()) return {0, Error("this source cannot be read")};

  // IPFS content: a verified copy of the same content ID here serves the
  // range without the node.
  std::string cid;
  if (origin->kind == "ipfs") {
    cid = ipfsFileCID(origin->locator, entry.VersionID);
    if (auto copy = ipfs_->openIPFSCopy(ctx, cid, entry)) return copyLocalRange(copy->fd.get(), offset, length, w);
    ipfs_->warmIPFSRead(ctx, entry.SourceID, origin->locator);
  }

  auto session = driver->second->Open(ctx, origin->locator, entry.VersionID);
  if (!session) return {0, session.error()};
  source::SessionCloser closer(session->get());

  source::Fetched got;
  if (!cid.empty() && entry.Size) {
    got = readIPFSRanges(ctx, cid, **session, offset, length, entry, w);
  } else if (!cid.empty()) {
    got = readIPFSRange(ctx, **session, offset, length, w);
  } else {
    got = readHTTPRange(ctx, *db_, **session, offset, length, w, entry, origin->recorded);
  }
  if (got.err) {
    if (is(*got.err, source::ErrRangeIgnored)) got.err = Error("this source does not serve parts of files");
    return got;
  }
  eventSoon("read.range", entry.ID,
            nlohmann::ordered_json{{"offset", offset}, {"length", length}, {"served", got.n}});
  WarmAfter(entry.ID);
  return got;
}

source::Fetched Engine::readIPFSRanges(const Context& ctx, const std::string& cid, source::Session& s,
                                       std::int64_t offset, std::int64_t length, const EntryView& entry,
                                       source::ByteWriter& w) {
  const std::int64_t size = entry.Size.value_or(0);
  if (offset >= size) return {};
  const std::int64_t end = offset + std::min(length, size - offset);
  source::Fetched out;
  for (std::int64_t at = offset; at < end;) {
    const bool mayStore = cacheFree() > cfg_.FreeSpaceFloor + kIPFSChunk;
    const std::int64_t chunkStart = at / kIPFSChunk * kIPFSChunk;
    const std::int64_t chunkLength = std::min(size - chunkStart, kIPFSChunk);
    auto chunk = rangeCache_->get(ctx, cid, chunkStart, chunkLength, mayStore, [&](const Context& c) -> Result<std::string> {
      source::StringWriter buf;
      buf.bytes.reserve(static_cast<std::size_t>(chunkLength));
      auto got = s.FetchRange(c, chunkStart, chunkLength, buf);
      if (got.err) return fail(*got.err);
      return std::move(buf.bytes);
    });
    if (!chunk) {
      out.err = chunk.error();
      return out;
    }
    const std::int64_t upTo = std::min(chunkStart + chunkLength, end);
    if (auto st = w.write((*chunk)->data() + (at - chunkStart), static_cast<std::size_t>(upTo - at)); !st) {
      out.err = st.error();
      return out;
    }
    out.n += upTo - at;
    at = upTo;
  }
  return out;
}

}  // namespace corvane::engine
