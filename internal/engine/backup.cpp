// Backups of the person's decisions: the decisions document and a copy of
// the whole database written to the backup folder shortly after start and
// twice a day (seven of each kept), the same document exported to clients,
// and its import, which re-attaches the sources and restores the shared
// items and the never-serve list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fd.h"
#include "engine/engine.h"
#include "ref/ref.h"

namespace corvane::engine {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kBackupsKept = 7;
constexpr std::string_view kDecisionsPrefix = "decisions-";
constexpr std::string_view kDatabasePrefix = "corvane-";
// Files being written carry this prefix until they are complete, so that
// pruning never counts them and a stop leaves no file under a backup's name.
constexpr std::string_view kPartialPrefix = "partial-";

// 20260304T050607Z: the second a backup is named after.
std::string stampOf(std::chrono::sys_seconds t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<void> fsyncPath(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return fail(wrap(sysError(errno), "open {}", path));
  if (::fsync(fd.get()) != 0) return fail(wrap(sysError(errno), "sync {}", path));
  return ok();
}

// A new, empty file only the owner may read and write.
Result<UniqueFd> createPrivate(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(wrap(sysError(errno), "create {}", path));
  // The mode asked for passes through the umask; make it exact.
  if (::fchmod(fd.get(), 0600) != 0) return fail(wrap(sysError(errno), "chmod {}", path));
  return fd;
}

Result<void> writePrivate(const std::string& path, std::string_view bytes) {
  auto fd = createPrivate(path);
  if (!fd) return fail(fd.error());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(sysError(errno), "write {}", path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd->get()) != 0) return fail(wrap(sysError(errno), "sync {}", path));
  if (int e = fd->close(); e != 0) return fail(wrap(sysError(e), "close {}", path));
  return ok();
}

Result<void> renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(wrap(sysError(errno), "rename {}", from));
  return ok();
}

// Keeps the seven newest of each kind; the rest, and partial files that an
// earlier run left behind (backups run one at a time), go.
void pruneBackups(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> decisions, copies;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    if (name.starts_with(kDecisionsPrefix)) {
      decisions.push_back(name);
    } else if (name.starts_with(kDatabasePrefix)) {
      copies.push_back(name);
    } else if (name.starts_with(kPartialPrefix)) {
      fs::remove(entry.path(), ec);
    }
  }
  for (auto* group : {&decisions, &copies}) {
    std::sort(group->begin(), group->end(), std::greater<>());
    for (std::size_t i = kBackupsKept; i < group->size(); ++i) fs::remove(fs::path(dir) / (*group)[i], ec);
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::string Engine::backupDir() const { return (fs::path(cfg_.DataDir) / "backups").string(); }

Result<Backup> Engine::ExportState(const Context& ctx) {
  (void)ctx;
  Backup b;
  b.writtenAt = formatTime(cfg_.backupClock());
  b.deviceID = cfg_.DeviceID;
  // One reader, one read transaction: the three lists show one moment.
  auto c = db_->reader();
  auto each = [&](const std::string& sql, const std::function<void(const store::Stmt&)>& row) -> Result<void> {
    auto st = c->prepare(sql);
    if (!st) return fail(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return ok();
      row(*st);
    }
  };
  if (auto r = each("SELECT input, description, title, created_at FROM sources WHERE state != " +
                        sql(SourceState::Detached) + " ORDER BY sort_order, created_at",
                    [&](const store::Stmt& st) {
                      b.sources.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
                    });
      !r) {
    return fail(r.error());
  }
  if (auto r = each("SELECT link, cid, label, COALESCE(origin_path, ''), provision, created_at FROM shared_items "
                    "ORDER BY created_at, id",
                    [&](const store::Stmt& st) {
                      b.shared.push_back(
                          {st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4) == 1, st.text(5)});
                    });
      !r) {
    return fail(r.error());
  }
  if (auto r = each("SELECT cid, label, created_at FROM never_serve ORDER BY created_at, cid",
                    [&](const store::Stmt& st) { b.neverServe.push_back({st.text(0), st.text(1), st.text(2)}); });
      !r) {
    return fail(r.error());
  }
  return b;
}

Result<ImportResult> Engine::ImportState(const Context& ctx, const Backup& doc) {
  // Every link is read before anything is written, so a document with a
  // link this engine cannot use changes nothing and says which one it is.
  std::vector<std::string> shareIdentities, sharePaths;
  for (std::size_t i = 0; i < doc.sources.size(); ++i) {
    const auto& link = doc.sources[i].link;
    auto r = ref::Parse(link, refHosts());
    if (!r) return fail(invalidInput("sources[" + std::to_string(i) + "].link: " + r.error().message()));
    if (!drivers_.contains(r->Kind)) {
      return fail(invalidInput("sources[" + std::to_string(i) + "].link: not a supported link or content ID"));
    }
  }
  for (std::size_t i = 0; i < doc.shared.size(); ++i) {
    auto r = ref::Parse(doc.shared[i].link, refHosts());
    if (!r) return fail(invalidInput("shared[" + std::to_string(i) + "].link: " + r.error().message()));
    shareIdentities.push_back(r->Identity);
    sharePaths.push_back(r->Kind == ref::kKindIPFS ? joined(r->Path) : std::string());
  }

  ImportResult out;
  bool unpinsQueued = false;
  // One transaction: the import lands whole or not at all.
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  for (const auto& s : doc.sources) {
    auto attached = AttachSource(ctx, s.link, s.description);
    if (attached) {
      ++out.sourcesAdded;
    } else if (is(attached.error(), ErrSourceAlreadySaved)) {
      ++out.sourcesAlreadySaved;
    } else {
      return fail(wrap(attached.error(), "attach {}", s.link));
    }
  }
  auto c = db_->lock();
  const auto at = now();
  for (std::size_t i = 0; i < doc.shared.size(); ++i) {
    const auto& s = doc.shared[i];
    std::optional<std::string> origin;
    if (!s.originPath.empty()) origin = s.originPath;
    if (auto r = c->exec("INSERT INTO shared_items(id, identity, link, cid, path, label, origin_path, entry_id, "
                         "provision, paused, backing, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, 0, 0, ?, ?, ?) ON CONFLICT(identity) DO NOTHING",
                         newID("share"), shareIdentities[i], s.link, s.cid, sharePaths[i], s.label, origin,
                         std::string(kBackingNone), s.createdAt.empty() ? at : s.createdAt, at);
        !r) {
      return fail(wrap(r.error(), "restore shared {}", s.link));
    }
    out.sharedRestored += c->changes();
  }
  for (const auto& n : doc.neverServe) {
    if (n.cid.empty()) continue;
    if (auto r = c->exec("INSERT INTO never_serve(cid, identity, label, created_at) VALUES (?, '', ?, ?) "
                         "ON CONFLICT(cid) DO NOTHING",
                         n.cid, n.label, n.decidedAt.empty() ? at : n.decidedAt);
        !r) {
      return fail(wrap(r.error(), "restore never-serve {}", n.cid));
    }
    ++out.neverServeRestored;
    // Content this computer serves now stops being served, as when the
    // person decided it here.
    if (auto r = c->exec("UPDATE shared_items SET provision = 0, paused = 0, updated_at = ? "
                         "WHERE cid = ? AND (provision = 1 OR backing != ?)",
                         at, n.cid, std::string(kBackingNone));
        !r) {
      return fail(r.error());
    }
    if (c->changes() > 0) {
      if (auto r = queueUnpin(*c, n.cid); !r) return fail(r.error());
      unpinsQueued = true;
    }
  }
  event(ctx, "state.imported", "backup",
        ordered_json{{"sources", out.sourcesAdded}, {"shared", out.sharedRestored},
                     {"never_serve", out.neverServeRestored}});
  if (auto r = batch->commit(); !r) return fail(r.error());
  if (unpinsQueued) unpinWake_.wake();
  return out;
}

Result<std::string> Engine::BackupNow(const Context& ctx) {
  // One backup at a time: two in the same second get names of their own.
  MutexLock l(backupMu_);
  const std::string dir = backupDir();
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    std::error_code ec;
    if (err != EEXIST || !fs::is_directory(dir, ec)) return fail(wrap(sysError(err), "mkdir {}", dir));
  }

  // The second the backup is named after; a name already taken (a backup
  // earlier in the same second) moves it on to the next free second, so
  // names stay in the order the backups were taken.
  auto t = std::chrono::floor<std::chrono::seconds>(cfg_.backupClock());
  std::string stamp;
  for (;;) {
    stamp = stampOf(t);
    std::error_code ec;
    if (stamp > lastBackupStamp_ && !fs::exists(fs::path(dir) / (std::string(kDecisionsPrefix) + stamp + ".json"), ec) &&
        !fs::exists(fs::path(dir) / (std::string(kDatabasePrefix) + stamp + ".db"), ec)) {
      break;
    }
    t += std::chrono::seconds(1);
  }
  lastBackupStamp_ = stamp;
  pruneBackups(dir);  // partial files of a run that was cut short

  auto doc = ExportState(ctx);
  if (!doc) return fail(doc.error());
  const std::string decisions = (fs::path(dir) / (std::string(kDecisionsPrefix) + stamp + ".json")).string();
  const std::string decisionsPartial = (fs::path(dir) / (std::string(kPartialPrefix) + "decisions-" + stamp + ".json")).string();
  {
    ordered_json j = *doc;
    auto w = writePrivate(decisionsPartial, j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
    if (w) w = renameInto(decisionsPartial, decisions);
    if (!w) {
      ::unlink(decisionsPartial.c_str());
      return fail(w.error());
    }
  }

  const std::string copy = (fs::path(dir) / (std::string(kDatabasePrefix) + stamp + ".db")).string();
  const std::string copyPartial = (fs::path(dir) / (std::string(kPartialPrefix) + "corvane-" + stamp + ".db")).string();
  auto copied = [&]() -> Result<void> {
    {
      // Created empty and private first: the copy takes this file's mode.
      auto fd = createPrivate(copyPartial);
      if (!fd) return fail(fd.error());
    }
    if (auto r = db_->CopyInto(ctx, copyPartial); !r) return r;
    if (auto r = fsyncPath(copyPartial, O_RDONLY); !r) return r;
    return renameInto(copyPartial, copy);
  }();
  (void)fsyncPath(dir, O_RDONLY | O_DIRECTORY);
  if (!copied) {
    ::unlink(copyPartial.c_str());
    return fail(wrap(copied.error(), "the decisions were saved but the database copy failed"));
  }

  pruneBackups(dir);
  event(ctx, "state.backed_up", "backup", ordered_json{{"path", decisions}});
  return decisions;
}

void Engine::backupLoop(const Context& ctx) {
  if (ctx.waitFor(cfg_.backupFirst)) return;
  for (;;) {
    if (auto r = BackupNow(ctx); !r) {
      if (ctx.err()) return;
      logger().printf("backup: {}", r.error());
      event(ctx, "state.backup_failed", "backup", ordered_json{{"error", r.error().message()}});
    }
    if (ctx.waitFor(cfg_.backupEvery)) return;
  }
}

}  // namespace corvane::engine
