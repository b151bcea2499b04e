// Retained files: the complete local copies, also of detached sources, and
// their export into an ordinary folder; plus the plain file copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/fd.h"
#include "base/quote.h"
#include "engine/engine.h"

namespace corvane::engine {

namespace fs = std::filesystem;

namespace {

// Copies every byte of in to out.
Result<void> copyBytes(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(sysError(errno), "read {}", from));
    if (n == 0) return ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(wrap(sysError(errno), "write {}", to));
      done += w;
    }
  }
}

// Creates name inside the folder dir exclusively and copies from into it.
// A copy that fails part way is removed: a short file must not pass for the
// whole one. to names the target in messages.
Result<void> copyInto(const std::string& from, int dir, const char* name, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(wrap(sysError(errno), "open {}", from));
  UniqueFd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return fail(wrap(sysError(errno), "open {}", to));
  auto copied = copyBytes(in.get(), out.get(), from, to);
  int closed = out.close();
  if (copied && closed != 0) copied = fail(wrap(sysError(closed), "close {}", to));
  if (!copied) ::unlinkat(dir, name, 0);
  return copied;
}

// The folders of an entry's path below the export folder, and its file
// name, with "." and empty segments dropped and ".." taken lexically. Empty
// when the path names no file inside the folder: it climbs out, names the
// folder itself or holds a NUL.
std::vector<std::string> exportSegments(const std::string& original) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= original.size()) {
    auto slash = original.find('/', at);
    if (slash == std::string::npos) slash = original.size();
    std::string seg = original.substr(at, slash - at);
    at = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg.find('\0') != std::string::npos) return {};
    if (seg == "..") {
      if (out.empty()) return {};
      out.pop_back();
      continue;
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// Makes the folder and its parents, each new one with mode 0755.
Result<void> makeFolders(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(wrap(sysError(errno), "mkdir {}", at.string()));
  }
  return ok();
}

}  // namespace

Result<void> copyFile(const std::string& from, const std::string& to) {
  auto target = fs::path(to);
  auto parent = target.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(wrap(sysError(errno), "open {}", to));
  return copyInto(from, dir.get(), target.filename().c_str(), to);
}

Result<std::vector<RetainedFile>> Engine::RetainedFiles(const Context&, bool onlyDetached) {
  std::vector<RetainedFile> out;
  auto c = db_->lock();
  {
    auto st = c->prepare(
        std::string("SELECT r.entry_id, e.source_id, CASE WHEN s.description = '' THEN s.label ELSE s.description END, "
                    "e.path, r.bytes_local, COALESCE(r.local_path, ''), s.state = " + sql(SourceState::Detached) + " "
                    "FROM residency r JOIN entries e ON e.id = r.entry_id JOIN sources s ON s.id = e.source_id "
                    "WHERE r.device_id = ? AND r.complete = 1") +
        (onlyDetached ? " AND s.state = " + sql(SourceState::Detached) : "") + " ORDER BY s.sort_order, e.path, r.entry_id");
    if (!st) return fail(st.error());
    st->bind(cfg_.DeviceID);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.push_back(RetainedFile{st->text(0), st->text(1), st->text(2), st->text(3), st->int64(4), false,
                                 st->text(5), st->int64(6) == 1});
    }
  }
  std::map<std::string, std::int64_t, std::less<>> kept;
  {
    auto st = c->prepare("SELECT entry_id, COUNT(*) FROM keep_rules WHERE active = 1 AND device_id = ? "
                         "GROUP BY entry_id");
    if (!st) return fail(st.error());
    st->bind(cfg_.DeviceID);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      kept[st->text(0)] = st->int64(1);
    }
  }
  for (auto& f : out) f.Kept = kept.contains(f.EntryID);
  return out;
}

Exported Engine::ExportRetained(const Context& ctx, std::span<const std::string> entryIDs,
                                std::string_view destination) {
  Exported out;
  auto stop = [&](Error err) {
    out.Err = std::move(err);
    return std::move(out);
  };
  if (destination.empty()) return stop(invalidInput("destination required"));
  const std::string dest(destination);
  // The daemon's working folder means nothing to its clients, and its own
  // data folder holds files it takes as its own.
  if (dest.front() != '/') return stop(invalidInput(fmt::format("destination must be an absolute path: {}", quote(dest))));
  if (dest.find('\0') != std::string::npos) {
    return stop(invalidInput(fmt::format("destination path holds a NUL byte: {}", quote(dest))));
  }
  {
    std::error_code ec;
    auto data = fs::weakly_canonical(cfg_.DataDir, ec);
    auto where = ec ? fs::path() : fs::weakly_canonical(dest, ec);
    if (ec) return stop(wrap(Error(ec.message()), "resolve {}", quote(dest)));
    if (isUnder(where.string(), data.string())) {
      return stop(invalidInput(fmt::format("destination is inside the engine's data folder: {}", quote(dest))));
    }
  }
  const fs::path root = fs::path(dest).lexically_normal();
  // The folder the client named may be reached through links of its own;
  // below it, nothing is: every folder is opened without following a link
  // and the file is created where it is named, never through one. It is
  // made with the first file that goes into it.
  UniqueFd top;

  for (const auto& id : entryIDs) {
    if (auto err = ctx.err()) return stop(*err);
    auto e = Entry(ctx, id);
    if (!e || e->Kind != "file" || !e->Residency.Complete || e->Residency.LocalPath.empty()) continue;
    auto segs = exportSegments(e->Path);
    if (segs.empty()) continue;

    if (top.get() < 0) {
      if (auto r = makeFolders(root); !r) return stop(r.error());
      top = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (top.get() < 0) return stop(wrap(sysError(errno), "open {}", root.string()));
    }
    fs::path target = root;
    UniqueFd dir(::dup(top.get()));
    if (dir.get() < 0) return stop(wrap(sysError(errno), "open {}", root.string()));
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      target /= segs[i];
      if (::mkdirat(dir.get(), segs[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return stop(wrap(sysError(errno), "mkdir {}", target.string()));
      }
      UniqueFd next(::openat(dir.get(), segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return stop(wrap(sysError(errno), "open {}", target.string()));
      dir = std::move(next);
    }
    target /= segs.back();
    if (auto r = copyInto(e->Residency.LocalPath, dir.get(), segs.back().c_str(), target.string()); !r) {
      return stop(conflictIfExists(r.error()));
    }
    out.Copied.push_back(target.string());
  }
  return out;
}

}  // namespace corvane::engine
