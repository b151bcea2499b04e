/*
 * Derives the per-user paths from HOME, XDG_DATA_HOME or the password database, and creates the
 * data directory one component at a time.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform {

namespace {

std::string join(const std::string& a, const std::string& b) {
  // An empty home makes the result relative, so DataDir() then gives .local/share/corvane.
  if (a.empty()) return b;
  return (std::filesystem::path(a) / b).string();
}

}  // namespace

std::string HomeDir() {
  // HOME wins when it is set and non-empty; otherwise the password entry for the real user ID is
  // used.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw{};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return "";
}

std::string DataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    base = join(HomeDir(), ".local/share");
  }
  return join(base, "corvane");
}

std::string Endpoint() { return join(DataDir(), "engine.json"); }

std::string MountDir() { return join(HomeDir(), "Corvane"); }

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return ".";
  return exe.parent_path().string();
}

Status MakeDataDir(const std::string& path) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(path)) {
    built /= part;
    // Each component is tried in turn, and EEXIST is accepted, so existing parents (and "/") are
    // left untouched.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(wrap(sysError(errno), "mkdir {}", built.string()));
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap(sysError(errno), "stat {}", path));
  // mkdir on an existing regular file also reports EEXIST, so this stat is what catches a path
  // that is not a folder.
  if (!S_ISDIR(st.st_mode)) return fail(wrap(sysError(ENOTDIR), "mkdir {}", path));
  return ok();
}

}  // namespace corvane::platform
