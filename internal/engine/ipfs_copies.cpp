// Content IDs of file entries, the per-content locks, and verified local
// copies of a content ID reused for other entries with the same bytes.
#include "engine/ipfs_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/retention.h"
#include "engine/staging.h"
#include "engine/transfers.h"
#include "ref/cid.h"

namespace corvane::engine {

namespace fs = std::filesystem;

namespace {

// Removed from locators and content ID texts before they are decoded.
constexpr std::string_view kIPFSPrefix = "/ipfs/";
// At most this many copies are read from the database per lookup, newest first.
constexpr int kCopyCandidates = 8;

}  // namespace

std::string ipfsLocatorPath(std::string_view locator) {
  // Parsed without exceptions, so bad JSON is discarded and yields an empty path. For example,
  // {"cid":"/ipfs/X/a"} gives X/a.
  auto j = nlohmann::json::parse(locator, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("cid");
  if (it == j.end() || !it->is_string()) return {};
  std::string path = it->get<std::string>();
  if (path.starts_with(kIPFSPrefix)) path.erase(0, kIPFSPrefix.size());
  return path;
}

std::string normalizeCID(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with(kIPFSPrefix)) text.remove_prefix(kIPFSPrefix.size());
  // " /ipfs/X/a/b" is cut down to X before decoding. Writing the result as a version-1 ID makes
  // different spellings of the same content compare equal.
  text = text.substr(0, text.find('/'));
  if (text.empty()) return {};
  auto c = ref::ContentID::Decode(text);
  if (!c) return {};
  return c->ToV1().String();
}

std::string ipfsFileCID(std::string_view locator, std::string_view versionID) {
  const std::string path = ipfsLocatorPath(locator);
  // Both the locator and the version must name a bare content ID. A path below it, or a version
  // such as /ipfs/X, is rejected before normalising.
  if (path.empty() || path.find('/') != std::string::npos || versionID.find('/') != std::string_view::npos) {
    return {};
  }
  std::string cid = normalizeCID(path);
  // The two are compared after normalising, so a version-0 text and a version-1 text of the same
  // content still match.
  if (cid.empty() || cid != normalizeCID(versionID)) return {};
  return cid;
}

IPFSContent::IPFSContent(Engine& engine, Transfers& transfers, std::shared_ptr<const source::Driver> driver)
    : engine_(engine), transfers_(transfers), driver_(std::move(driver)) {}

// ---- Per-content locks

IPFSContent::Hold::~Hold() {
  // A moved-from or default Hold has no owner and releases nothing.
  if (owner_) owner_->release(cid_);
}

Result<IPFSContent::Hold> IPFSContent::lockIPFSContent(const Context& ctx, const std::string& cid) {
  MutexLock l(mu_);
  // After each wake the map is read again. The released hold is gone, but another waiter may
  // already have taken cid, in which case this one waits again.
  for (;;) {
    auto it = holds_.find(cid);
    if (it == holds_.end()) {
      holds_.emplace(cid, std::make_shared<ContentHold>());
      return Hold(this, cid);
    }
    // This copy of the shared pointer keeps the released flag readable after release erases the
    // map entry.
    auto held = it->second;
    if (!ctx.waitUntil(l.native(), cv_, std::nullopt, [&] { return held->released; })) return fail(*ctx.err());
  }
}

void IPFSContent::warmIPFSRead(const Context& ctx, std::string_view sourceID, std::string_view locator) {
  engine_.warmIPFSRead(ctx, sourceID, locator);
}

void IPFSContent::release(const std::string& cid) {
  {
    MutexLock l(mu_);
    auto it = holds_.find(cid);
    if (it == holds_.end()) return;
    // released is set before the erase so that waiters holding the pointer see it. The notify
    // comes only after the lock is dropped.
    it->second->released = true;
    holds_.erase(it);
  }
  cv_.notify_all();
}

// ---- Verified copies

std::optional<IPFSCopy> IPFSContent::openIPFSCopy(const Context&, const std::string& cid, const EntryView& e) {
  if (cid.empty()) return std::nullopt;
  struct Candidate {
    std::string path;
    std::int64_t bytes;
  };
  std::vector<Candidate> candidates;
  {
    // Rows are read into candidates under the database lock, which is dropped before any file is
    // opened.
    auto c = engine_.db().lock();
    auto st = c->prepare(
        "SELECT r.local_path, r.bytes_local FROM ipfs_content_copies k "
        "JOIN residency r ON r.entry_id = k.entry_id AND r.version_id = k.version_id "
        "WHERE k.cid = ? AND r.device_id = ? AND r.complete = 1 AND r.local_path IS NOT NULL "
        "AND r.integrity IN ('content_addressed_graph', 'whole_file_verified', 'whole_file_verified_sha1', "
        "'whole_file_verified_md5') ORDER BY r.updated_at DESC LIMIT ?");
    if (!st) return std::nullopt;
    st->bind(cid, engine_.config().DeviceID, kCopyCandidates);
    for (;;) {
      auto row = st->step();
      // A step error ends the scan the same way the last row does.
      if (!row || !*row) break;
      candidates.push_back({st->text(0), st->int64(1)});
    }
  }
  const std::string objects = (fs::path(engine_.cacheDir()) / "objects").string();
  for (const auto& cand : candidates) {
    // Only paths inside the object store count, and a known entry size must equal the copy's
    // recorded bytes.
    if (cand.path.empty() || !isUnder(cand.path, objects)) continue;
    if (e.Size && *e.Size != cand.bytes) continue;
    // O_NOFOLLOW refuses a symlink as the last path component. fstat then checks that the open
    // file is regular and of the recorded size; a file that differs is skipped for the next
    // candidate.
    UniqueFd fd(::open(cand.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != cand.bytes) continue;
    return IPFSCopy{std::move(fd), cand.path, cand.bytes};
  }
  return std::nullopt;
}

Result<void> IPFSContent::recordCopy(const std::string& cid, const EntryView& e) {
  auto c = engine_.db().lock();
  // OR IGNORE makes recording the same cid, entry and version a second time a no-op.
  return c->exec("INSERT OR IGNORE INTO ipfs_content_copies(cid, entry_id, version_id) VALUES (?, ?, ?)", cid, e.ID,
                 e.VersionID);
}

Result<bool> IPFSContent::reuseIPFSCopy(const Context& ctx, const std::string& cid, const EntryView& e) {
  auto copy = openIPFSCopy(ctx, cid, e);
  if (!copy) return false;

  // With an expected digest, the copy is hashed with that digest's algorithm and compared in lower
  // case. A mismatch returns an error rather than trying another candidate.
  if (e.ExpectedSHA && !e.ExpectedSHA->empty()) {
    const auto expected = parseExpectedDigest(*e.ExpectedSHA);
    auto digest = fileDigest(copy->path, expected.Algorithm);
    if (!digest) return fail(digest.error());
    if (*digest != staging::lower(expected.Hex)) {
      return fail(Error::ofKind(ErrDigestMismatch, fmt::format("integrity_failure: {} {} != expected {}",
                                                                  expected.Algorithm, *digest, expected.Hex)));
    }
  }

  const std::string object = transfers_.objectPath(e);
  // When the copy already is this entry's object, nothing is copied and only the rows are written.
  if (copy->path != object) {
    const fs::path dir = fs::path(object).parent_path();
    if (auto m = staging::makeObjectDirs(fs::path(engine_.cacheDir()) / "objects", dir); !m) return fail(m.error());
    // A name of our own in the object's folder, gone again on every way out.
    std::string tmp;
    // Each name is claimed with O_EXCL, then closed and unlinked so the clone or copy can create
    // it. On EEXIST another name is tried, up to 16 in all.
    for (int i = 0; tmp.empty() && i < 16; ++i) {
      const std::string name = (dir / (".reuse-" + newID("r"))).string();
      UniqueFd made(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!made) {
        if (errno == EEXIST) continue;
        return fail(staging::pathError("create", name, errno));
      }
      made.reset();
      ::unlink(name.c_str());
      tmp = name;
    }
    if (tmp.empty()) return fail(Error("no temporary name for a reused copy"));
    // Cleanup removes the temporary on every return. After a successful rename it finds nothing to
    // remove.
    struct Cleanup {
      std::string path;
      ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{tmp};
    // A clone is tried first, and a byte copy only when the clone fails.
    if (!cloneFile(copy->path, tmp)) {
      if (auto r = copyFile(ctx, copy->path, tmp); !r) return fail(r.error());
    }
    if (ctx.done()) return fail(*ctx.err());
    if (staging::fileSize(tmp) != copy->size) return fail(errorf("reused copy of {} came out short", cid));
    // The rename stays within the object's folder and replaces any old object in one step.
    if (::rename(tmp.c_str(), object.c_str()) != 0) {
      return fail(wrap(sysError(errno), "rename {} to {}", tmp, object));
    }
  }

  // Residency, the copy row and the event go into one batch that is committed last. Residency is
  // marked content_addressed_graph whatever integrity the source copy had.
  auto done = [&]() -> Result<void> {
    auto batch = engine_.db().batch();
    if (!batch) return fail(batch.error());
    if (auto r = transfers_.setResidency(true, copy->size, "content_addressed_graph", object, e); !r) return r;
    if (auto r = recordCopy(cid, e); !r) return r;
    engine_.event(ctx, "residency.reused", e.ID,
                  nlohmann::ordered_json{{"cid", cid}, {"bytes", std::to_string(copy->size)}});
    return batch->commit();
  }();
  if (!done) return fail(wrap(done.error(), "record reused copy"));
  return true;
}

}  // namespace corvane::engine
