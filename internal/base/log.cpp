/*
 * Stamps each message with the prefix and local time, adds a closing newline if it lacks one, and
 * writes and flushes it under the logger's mutex.
 */
#include "base/log.h"

#include <ctime>
#include <unistd.h>

namespace corvane {

void Logger::setPrefix(std::string prefix) {
  std::lock_guard g(mu_);
  prefix_ = std::move(prefix);
}

void Logger::print(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  {
    std::lock_guard g(mu_);
    line = fmt::format("{}{} {}", prefix_, stamp, message);
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard g(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& stdLogger() {
  static Logger logger;
  return logger;
}

void fatal(std::string_view message) {
  stdLogger().print(message);
  // Flushes every open C stream first, since _exit skips stdio's own flushing.
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace corvane
