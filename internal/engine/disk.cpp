/*
 * Measures the bytes available to unprivileged users with statvfs (available blocks times fragment
 * size), or returns -1 when statvfs fails.
 */
#include <sys/statvfs.h>

#include "engine/engine.h"

namespace corvane::engine {

std::int64_t Engine::diskFree(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace corvane::engine
