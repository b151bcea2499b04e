// A logger whose lines a test can wait for: what the code under test logs
// is an ordered stream of events (a write refused, a retry planned).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"

namespace corvane {

class LogWatch {
 public:
  LogWatch() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || !(out_ = fdopen(fds[1], "w"))) {
      logger_.emplace(stderr);
      return;
    }
    logger_.emplace(out_);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
        {
          std::lock_guard g(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
      close(fd);
    });
  }
  // Only once nothing logs to it any more (the engine using it is closed).
  ~LogWatch() {
    if (out_) std::fclose(out_);
    if (reader_.joinable()) reader_.join();
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  Logger* logger() { return &*logger_; }

  // Waits until text occurs at least n times in what was logged, or until
  // limit; false when it did not.
  bool waitFor(std::string_view text, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count(text) >= n; });
  }

 private:
  std::size_t count(std::string_view text) const {
    std::size_t c = 0;
    for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) ++c;
    return c;
  }

  std::FILE* out_ = nullptr;
  std::optional<Logger> logger_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace corvane
