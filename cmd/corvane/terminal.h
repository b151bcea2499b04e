// What corvane shows a person at a terminal: whether a stream is one, how
// wide it is, a progress line on standard error that rewrites itself in
// place, a rate meter, and a "still working" line for requests that take
// more than a second. Nothing here writes to a stream that is not a
// terminal, so piped output is never touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::cli {

using Clock = std::chrono::steady_clock;

bool IsTerminal(int fd);
// The terminal's width in columns; 80 when it cannot be told.
int Columns(int fd);

// Cuts text to at most width characters (UTF-8 aware), ending in "…" when
// something was cut.
std::string Fit(std::string_view text, int width);
// The number of characters (not bytes) in UTF-8 text.
int Width(std::string_view text);

// One transient line at the bottom of standard error. show() replaces it,
// note() prints a lasting line above it, clear() removes it. Safe to use
// from several threads. Disabled (every call does nothing but note(),
// which then prints a plain line) when standard error is not a terminal.
class StatusLine {
 public:
  explicit StatusLine(bool enabled);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool enabled() const { return enabled_; }
  void show(std::string_view text);
  void note(std::string_view text);
  void clear();

 private:
  void eraseLocked();
  const bool enabled_;
  const int width_;
  std::mutex mu_;
  bool shown_ = false;
};

// Bytes per second over the last few seconds.
class RateMeter {
 public:
  void add(Clock::time_point at, std::int64_t total);
  // "2.1 MB/s", or empty while there is too little to tell.
  std::string text() const;

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// "12.3 MB of 40.0 MB" (or "12.3 MB" when the total is unknown).
std::string BytesOf(std::int64_t done, std::int64_t total);

// While alive, shows "<what>… Ns" on the status line once a second has
// passed, counting up, and clears it at the end. For requests whose answer
// only comes when the work is done.
class Busy {
 public:
  Busy(StatusLine& line, std::string what);
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  StatusLine& line_;
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace corvane::cli
