// Whole local files handed to clients: the path of a complete copy of one
// entry version, and a private copy of it placed where the client asks.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/quote.h"
#include "engine/engine.h"

namespace corvane::engine {

namespace fs = std::filesystem;

namespace {

// Removes the staging folder on every way out.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// The staged copy shares the source's blocks where the file system can
// (reflink); elsewhere the caller falls back to copying bytes.
Result<void> cloneFile(const std::string& from, const std::string& to) {
  UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) return fail(wrap(sysError(errno), "clone: open {}", from));
  UniqueFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.get() < 0) return fail(wrap(sysError(errno), "clone: create {}", to));
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return fail(wrap(sysError(err), "clone"));
  }
  return ok();
}

// A plain copy, by the kernel where it can and by reads and writes where it
// cannot.
Result<void> copyFile(const Context& ctx, const std::string& from, const std::string& to) {
  UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) return fail(wrap(sysError(errno), "open {}", from));
  UniqueFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.get() < 0) return fail(wrap(sysError(errno), "create {}", to));
  bool kernel = true;
  std::vector<char> buf;
  for (;;) {
    if (ctx.err()) return fail(*ctx.err());
    ssize_t n;
    if (kernel) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 8 << 20, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = ::read(in.get(), buf.data(), buf.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(wrap(sysError(errno), "write {}", to));
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(sysError(errno), "copy {}", from));
    if (n == 0) break;
  }
  if (int err = out.close(); err != 0) return fail(wrap(sysError(err), "close {}", to));
  return ok();
}

namespace {

bool within(const fs::path& p, const fs::path& dir) {
  auto [d, _] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end();
}

// A destination names where a new file appears, nothing more: no NUL that
// would cut the name short, no "." or ".." that would make the name say one
// folder and the file system another, and nowhere inside the daemon's own
// data folder, whose files the engine takes as its own.
Result<void> checkDestination(const std::string& destination, const std::string& dataDir) {
  if (destination.empty() || destination.front() != '/') return fail(invalidInput("a destination path is required"));
  if (destination.find('\0') != std::string::npos) {
    return fail(invalidInput(fmt::format("destination path holds a NUL byte: {}", quote(destination))));
  }
  fs::path dest(destination);
  for (const auto& part : dest.relative_path()) {
    if (part == "." || part == "..") {
      return fail(invalidInput(fmt::format("destination path must not hold . or .. segments: {}", quote(destination))));
    }
  }
  std::error_code ec;
  auto data = fs::weakly_canonical(dataDir, ec);
  if (ec) return fail(wrap(Error(ec.message()), "resolve data folder"));
  auto parent = fs::weakly_canonical(dest.parent_path(), ec);
  if (ec) return fail(wrap(Error(ec.message()), "resolve {}", quote(destination)));
  if (within(parent / dest.filename(), data)) {
    return fail(invalidInput(fmt::format("destination is inside the engine's data folder: {}", quote(destination))));
  }
  return ok();
}

}  // namespace

Result<std::string> Engine::LocalVersion(const Context& ctx, std::string_view id, std::string_view version) {
  auto before = Entry(ctx, id);
  if (!before) return fail(before.error());
  if (!version.empty() && version != before->VersionID) return fail(Error(source::ErrRepresentationChanged));
  auto path = EnsureLocal(ctx, id);
  if (!path) return fail(path.error());
  auto after = Entry(ctx, id);
  if (!after) return fail(after.error());
  if (after->VersionID != before->VersionID) return fail(Error(source::ErrRepresentationChanged));
  if (path->empty()) return fail(errorf("no local copy of {}", quote(before->Name)));
  return *path;
}

Result<std::int64_t> Engine::MaterializeVersion(const Context& ctx, std::string_view id, std::string_view version,
                                                std::string_view destination) {
  std::string dest(destination);
  if (auto st = checkDestination(dest, cfg_.DataDir); !st) return fail(st.error());
  auto local = LocalVersion(ctx, id, version);
  if (!local) return fail(local.error());
  WarmAfter(id);

  auto folder = fs::path(dest).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(wrap(Error(ec.message()), "mkdir {}", folder.string()));
  // Staging beside the destination keeps the final link on one file system,
  // so the file appears complete or not at all.
  std::string tmpl = (folder / ".corvane-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(wrap(sysError(errno), "mkdir temporary folder in {}", folder.string()));
  TempDirGuard guard{tmpl};
  std::string staged = tmpl + "/content";

  if (!cloneFile(*local, staged)) {
    if (auto st = copyFile(ctx, *local, staged); !st) return fail(st.error());
  }
  if (auto err = ctx.err()) return fail(*err);

  while (::link(staged.c_str(), dest.c_str()) != 0) {
    if (errno == EINTR) continue;
    return fail(conflictIfExists(wrap(sysError(errno), "link {} {}", staged, dest)));
  }
  struct stat st{};
  if (::stat(dest.c_str(), &st) != 0) return fail(wrap(sysError(errno), "stat {}", dest));
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace corvane::engine
