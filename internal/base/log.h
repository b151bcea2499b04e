// The process logger: one line per message on standard error, written as
// "<prefix>YYYY/MM/DD HH:MM:SS <message>" in local time.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace corvane {

class Logger {
 public:
  explicit Logger(std::FILE* out = stderr, std::string prefix = "") : out_(out), prefix_(std::move(prefix)) {}

  void setPrefix(std::string prefix);
  void print(std::string_view message);

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
  std::string prefix_;
};

// The process's standard logger.
Logger& stdLogger();

// Writes the message through the standard logger and ends the process at
// once with status 1, without running destructors or other ways out.
[[noreturn]] void fatal(std::string_view message);

}  // namespace corvane
