// Transfers: one entry version downloaded into the staging folder, resumed
// across attempts while the origin proves it unchanged, checked against the
// catalogue's size and digest, and renamed into the object store.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/staging.h"
#include "engine/transfers.h"

namespace corvane::engine {

namespace {

namespace fs = std::filesystem;
using staging::StagingFile;

// One attempt at a transfer, in the order of its steps: open the origin's
// session, take over what is staged, fetch the rest, check it, move it into
// place. Each step that fails says why; a failure after the fetch keeps the
// staged bytes for a later attempt.
class Download {
 public:
  Download(Transfers& transfers, Engine& engine, const Context& ctx, const EntryView& e, const OriginRow& src,
           std::string cid)
      : transfers_(transfers),
        engine_(engine),
        ctx_(ctx),
        e_(e),
        src_(src),
        ipfs_(src.kind == "ipfs"),
        cid_(std::move(cid)),
        staging_(transfers.stagingPath(e)),
        metaPath_(staging_ + ".meta") {}
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() {
    file_.reset();
    if (session_) (void)session_->Close();
  }

  // A digest that cannot be checked fails now rather than after the whole
  // download; then the origin's session.
  Result<void> open(const source::Driver& driver) {
    if (e_.ExpectedSHA && !e_.ExpectedSHA->empty()) {
      expected_ = parseExpectedDigest(*e_.ExpectedSHA);
      if (auto r = checkDigestAlgorithm(expected_->Algorithm); !r) return r;
    }
    auto opened = driver.Open(ctx_, src_.locator, e_.VersionID);
    if (!opened) return fail(opened.error());
    session_ = std::move(*opened);
    pin_ = session_->Pinning();
    return ok();
  }

  // What is staged, what readers were served and the progress row, in one
  // transaction; hashing a resumed prefix waits until it is over.
  Result<void> stage() {
    {
      auto batch = engine_.db().batch();
      if (!batch) return fail(batch.error());
      if (auto r = resume(); !r) return r;
      // A row that already says so (or no row, which says the same to every
      // reader) is not written again.
      const auto& r = e_.Residency;
      if (r.Complete || r.BytesLocal != have_ || r.Integrity != "none" || !r.LocalPath.empty()) progress();
      (void)batch->commit();
    }
    if (expected_) {
      if (auto h = file_->hashWith(staging::digestByName(expected_->Algorithm)); !h) return h;
    }
    return ok();
  }

  // Fetches what is missing: range by range when the size is known (the
  // whole file at once when the origin ignores ranges), else whole.
  std::optional<Error> fetch(const std::shared_ptr<FirstRange>& first) {
    if (!e_.Size) return fetchWhole();
    auto err = fetchRanges(first);
    if (err && is(*err, source::ErrRangeIgnored)) {
      engine_.event(ctx_, "transfer.range_ignored", e_.ID,
                    nlohmann::ordered_json{{"discarded_partial_bytes", std::to_string(have_)}});
      err = fetchWhole();
      progress();
    }
    return err;
  }

  // A fetch that failed: a cancelled transfer says so, whatever the
  // interrupted request made of it; what was received stays for the next
  // attempt unless the origin's file changed.
  Result<void> fetchFailed(const Error& err) {
    file_.reset();
    if (ctx_.done()) return fail(*ctx_.err());
    if (is(err, source::ErrRepresentationChanged)) discardStaging();
    return fail(err);
  }

  // Checks the digest and size, hands the verified bytes to verified, and
  // flushes them.
  Result<void> verify(const std::function<void(const std::string&)>& verified) {
    level_ = ipfs_ ? "content_addressed_graph" : "source_version_validated";
    if (expected_) {
      const auto digest = file_->digest();
      if (!digest) return failStaged(errorf("digest {}: OpenSSL failed", expected_->Algorithm));
      // Hex digits in either case name the same digest.
      if (*digest != staging::lower(expected_->Hex)) {
        file_.reset();
        discardStaging();
        return fail(Error::ofKind(ErrDigestMismatch, fmt::format("integrity_failure: {} {} != expected {}",
                                                                    expected_->Algorithm, *digest, expected_->Hex)));
      }
      level_ = expected_->Algorithm == "sha256" ? "whole_file_verified"
                                                : "whole_file_verified_" + expected_->Algorithm;
    }
    if (e_.Size && *e_.Size != have_) {
      return failStaged(errorf("integrity_failure: received {} bytes, expected {}", have_, *e_.Size));
    }
    // The bytes are the catalogue's: a reader waiting for them may have them
    // while they are flushed and moved into place.
    if (verified) verified(staging_);
    if (auto f = file_->finish(); !f) return failStaged(f.error());
    file_.reset();
    return ok();
  }

  // Renames the staged file into the object store and records it complete.
  Result<void> install(const std::string& cacheDir) {
    const fs::path object = transfers_.objectPath(e_);
    if (auto m = staging::makeObjectDirs(fs::path(cacheDir) / "objects", object.parent_path()); !m) {
      return failStaged(m.error());
    }
    if (::rename(staging_.c_str(), object.c_str()) != 0) {
      return failStaged(wrap(sysError(errno), "rename {} to {}", staging_, object.string()));
    }
    if (metaOnDisk_) staging::removeFile(metaPath_);
    // The object is useless to readers without its row, so unlike progress
    // rows this write must succeed for the transfer to.
    auto written = [&]() -> Result<void> {
      auto complete = engine_.db().batch();
      if (!complete) return fail(complete.error());
      if (auto r = transfers_.setResidency(true, have_, level_, object.string(), e_); !r) return r;
      if (!cid_.empty()) {
        if (auto r = engine_.ipfs().recordCopy(cid_, e_); !r) return r;
      }
      engine_.event(ctx_, "residency.complete", e_.ID,
                    nlohmann::ordered_json{{"bytes", std::to_string(have_)}, {"integrity", level_}});
      return complete->commit();
    }();
    if (!written) return fail(wrap(written.error(), "record residency"));
    return ok();
  }

 private:
  // How many staged bytes this attempt keeps, the staging file opened for
  // the rest, and the session held to the representation they are of.
  Result<void> resume() {
    have_ = staging::fileSize(staging_);
    PartialMeta meta;
    if (have_ > 0) {
      meta = staging::readMeta(metaPath_);
      have_ = resumableBytes({.have = have_, .size = e_.Size, .ipfs = ipfs_, .cid = cid_, .pinnable = pin_ != nullptr}, meta);
    }
    // Readers may already have been served bytes of this version by range:
    // the download must be of that same representation, so the session is
    // held to the validators recorded for them (read with the source's row),
    // and staged bytes of another representation are dropped.
    if (pin_) recorded_ = src_.recorded;
    if (recorded_ && have_ > 0 && !sameRepresentation(*recorded_, {meta.ETag, meta.LastModified})) have_ = 0;
    if (have_ == 0) staging::removeFile(metaPath_);
    metaOnDisk_ = have_ > 0;
    // IPFS content resumes by its content ID, which the record names
    // before any byte is staged.
    if (!cid_.empty() && !metaOnDisk_) {
      if (auto w = staging::writeMeta(metaPath_, {.ETag = "", .LastModified = "", .CID = cid_}); !w) return w;
      metaOnDisk_ = true;
    }  // deleted with the staged file once it is in place
    auto staged = StagingFile::open(staging_, have_ == 0);
    if (!staged) return fail(staged.error());
    file_.emplace(std::move(*staged));
    if (have_ > 0 && pin_) {
      pin_->Pin(meta.ETag, meta.LastModified);
    } else if (recorded_ && pin_) {
      pin_->Pin(recorded_->ETag, recorded_->LastModified);
    }
    return ok();
  }

  std::optional<Error> fetchRanges(const std::shared_ptr<FirstRange>& first) {
    while (have_ < *e_.Size) {
      if (ctx_.done()) return ctx_.err();
      const std::int64_t want = std::min(*e_.Size - have_, kTransferChunk);
      staging::CountingWriter w(*file_);
      staging::BeforeFirstBytes into(w, resumeRecordAtFirstBytes());
      std::optional<source::Fetched> ahead;
      if (have_ == 0 && first && pin_) ahead = Transfers::takeFirstRange(ctx_, *first, want, recorded_, *pin_, into);
      auto got = ahead ? std::move(*ahead) : session_->FetchRange(ctx_, have_, want, into);
      if (!got.err && w.count() < want) got.err = Error(source::ErrUnexpectedEOF);
      // A file that came whole in its first range needs no resume record:
      // fetching it again after a crash costs no more than that range did.
      const bool wholeAtOnce = have_ == 0 && !got.err && w.count() == *e_.Size;
      if (pin_ && !wholeAtOnce) writeResumeRecord();
      have_ += w.count();
      // The flush at the end writes the last chunk itself.
      if (have_ < *e_.Size) file_->startWriteback();
      if (got.err) {
        progress();
        return std::move(got.err);
      }
      // The last chunk's progress row would be replaced by the complete
      // row at once; it is written only should the transfer fail first.
      if (have_ < *e_.Size) progress();
    }
    return std::nullopt;
  }

  // A file of several ranges gets its resume record as its first bytes
  // land, so that a kill in the first range leaves bytes to go on from.
  // (One that fits in a range is fetched whole again: no more than the
  // range cost.)
  std::function<void()> resumeRecordAtFirstBytes() {
    if (have_ != 0 || !pin_ || metaOnDisk_ || *e_.Size <= kTransferChunk) return {};
    return [this] { writeResumeRecord(); };
  }

  void writeResumeRecord() {
    auto v = pin_->PinState();
    metaOnDisk_ = true;
    (void)staging::writeMeta(metaPath_, {.ETag = v.ETag, .LastModified = v.LastModified, .CID = ""});
  }

  std::optional<Error> fetchWhole() {
    if (auto t = file_->truncate(); !t) return t.error();
    staging::CountingWriter w(*file_);
    auto got = session_->FetchWhole(ctx_, w);
    have_ = w.count();
    return std::move(got.err);
  }

  // The progress row: have_ bytes staged, not complete.
  void progress() { (void)transfers_.setResidency(false, have_, "none", "", e_); }

  void discardStaging() {
    staging::removeFile(staging_);
    staging::removeFile(metaPath_);
    (void)transfers_.setResidency(false, 0, "none", "", e_);
  }

  Result<void> failStaged(Error why) {
    file_.reset();
    progress();
    return fail(std::move(why));
  }

  Transfers& transfers_;
  Engine& engine_;
  const Context& ctx_;
  const EntryView& e_;
  const OriginRow& src_;
  const bool ipfs_;
  const std::string cid_;  // the file content ID of IPFS content, or empty
  const std::string staging_;
  const std::string metaPath_;
  std::optional<ExpectedDigest> expected_;
  std::unique_ptr<source::Session> session_;
  source::Pinnable* pin_ = nullptr;
  std::optional<source::Validators> recorded_;
  std::optional<StagingFile> file_;
  std::int64_t have_ = 0;
  bool metaOnDisk_ = false;
  std::string level_;
};

}  // namespace

std::string Transfers::stagingPath(const EntryView& e) const {
  return (fs::path(cacheDir_) / "staging" /
          (staging::idComponent(e.ID) + "." + hashShort(e.VersionID) + ".partial"))
      .string();
}

std::string Transfers::objectPath(const EntryView& e) const {
  return (fs::path(cacheDir_) / "objects" / staging::idComponent(e.ID) / hashShort(e.VersionID) /
          staging::objectName(e.ProjectedName))
      .string();
}

Result<void> Transfers::setResidency(bool complete, std::int64_t bytes, std::string_view integrity,
                                     std::string_view localPath, const EntryView& e) {
  auto c = engine_.db().lock();
  return c->exec(
      "INSERT INTO residency(entry_id, version_id, device_id, complete, bytes_local, integrity, local_path, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(entry_id, version_id, device_id) DO UPDATE SET "
      "complete = excluded.complete, bytes_local = excluded.bytes_local, integrity = excluded.integrity, "
      "local_path = excluded.local_path, updated_at = excluded.updated_at",
      e.ID, e.VersionID, deviceID_, complete, bytes, integrity,
      localPath.empty() ? std::nullopt : std::optional<std::string_view>(localPath), now());
}

Result<void> Transfers::transfer(const Context& ctx, std::string_view entryID, std::string_view versionID,
                                 const std::function<void(const std::string&)>& verified,
                                 const std::shared_ptr<FirstRange>& first) {
  // The rows a transfer starts from, read in one transaction.
  std::optional<EntryView> found;
  std::optional<OriginRow> src;
  {
    auto snapshot = engine_.db().read();
    if (!snapshot) return fail(snapshot.error());
    auto en = engine_.Entry(ctx, entryID);
    if (!en) return fail(en.error());
    found = std::move(*en);
    auto c = engine_.db().lock();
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

  // IPFS content: one transfer per content ID at a time, and a verified
  // copy of the same content here completes the entry without the node.
  std::string cid;
  std::optional<IPFSContent::Hold> hold;
  if (src->kind == "ipfs") {
    cid = ipfsFileCID(src->locator, e.VersionID);
    if (!cid.empty()) {
      auto held = engine_.ipfs().lockIPFSContent(ctx, cid);
      if (!held) return fail(held.error());
      hold.emplace(std::move(*held));
      auto reused = engine_.ipfs().reuseIPFSCopy(ctx, cid, e);
      if (!reused) return fail(reused.error());
      if (*reused) return ok();
    }
    engine_.ipfs().warmIPFSRead(ctx, e.SourceID, src->locator);
  }

  Download d(*this, engine_, ctx, e, *src, cid);
  if (auto r = d.open(*driver->second); !r) return r;
  if (auto r = d.stage(); !r) return r;
  if (auto err = d.fetch(first)) return d.fetchFailed(*err);
  if (auto r = d.verify(verified); !r) return r;
  return d.install(cacheDir_);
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
  p.Done = staging::fileSize(transfers_->stagingPath(*e));
  return p;
}

}  // namespace corvane::engine
