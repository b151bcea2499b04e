/*
 * Draws one rewritable progress line on standard error with raw write calls, guarded by a mutex so
 * threads can mix show, note and clear. Widths are counted in UTF-8 code points, and Fit trims
 * text to the terminal's columns with an ellipsis. A process-wide flag mirrors whether a line is
 * on screen, so the SIGINT/SIGTERM handler that an enabled StatusLine installs can end that line
 * first. RateMeter averages bytes over a sliding window of samples, and Busy runs a thread that
 * redraws a spinner after one second until its destructor stops it.
 */
#include "cmd/corvane/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "sizes/sizes.h"

namespace corvane::cli {

namespace {

// Whether a transient line is on the screen, for the interrupt handler:
// Ctrl-C then ends that line, so the shell's prompt starts on a fresh one.
std::atomic<bool> lineShown{false};

// Restores the default action and re-raises, so the process still ends as the signal would end it
// without a handler.
extern "C" void onInterrupt(int sig) {
  if (lineShown.load()) {
    const char nl = '\n';
    ssize_t ignored = ::write(2, &nl, 1);
    (void)ignored;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Loops because write may take fewer bytes than asked; EINTR retries, and any other failure gives
// up.
void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible to do about a lost progress line
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int Columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Counts only the bytes that start a character, so "é" (two bytes) counts as 1.
int Width(std::string_view text) {
  int n = 0;
  for (unsigned char c : text) n += continuation(c) ? 0 : 1;
  return n;
}

std::string Fit(std::string_view text, int width) {
  if (Width(text) <= width) return std::string(text);
  if (width <= 0) return "";
  // Keep width-1 characters, then the ellipsis.
  int kept = 0;
  std::size_t end = 0;
  // Width 4 and "abcdef" stop at byte 3, giving "abc…"; stopping only at lead bytes keeps
  // multibyte characters whole.
  while (end < text.size()) {
    if (!continuation(static_cast<unsigned char>(text[end]))) {
      if (kept == width - 1) break;
      ++kept;
    }
    ++end;
  }
  return std::string(text.substr(0, end)) + "…";
}

// The width is read once here, so a later terminal resize is not followed.
StatusLine::StatusLine(bool enabled) : enabled_(enabled), width_(enabled ? Columns(2) : 80) {
  if (enabled_) {
    ::signal(SIGINT, onInterrupt);
    ::signal(SIGTERM, onInterrupt);
  }
}

StatusLine::~StatusLine() { clear(); }

void StatusLine::eraseLocked() {
  if (!shown_) return;
  writeAll("\r\x1b[K");
  shown_ = false;
  lineShown.store(false);
}

void StatusLine::show(std::string_view text) {
  if (!enabled_) return;
  std::lock_guard g(mu_);
  // One character short of the width: a full line would wrap, and the
  // next redraw would start on the wrong row.
  std::string out = "\r";
  out += Fit(text, width_ - 1);
  out += "\x1b[K";
  writeAll(out);
  shown_ = true;
  lineShown.store(true);
}

void StatusLine::note(std::string_view text) {
  std::lock_guard g(mu_);
  if (!enabled_) {
    writeAll(std::string(text) + "\n");
    return;
  }
  eraseLocked();
  writeAll(std::string(text) + "\n");
}

void StatusLine::clear() {
  if (!enabled_) return;
  std::lock_guard g(mu_);
  eraseLocked();
}

// Drops samples more than five seconds older than the newest, but always keeps at least two.
void RateMeter::add(Clock::time_point at, std::int64_t total) {
  samples_.emplace_back(at, total);
  while (samples_.size() > 2 && at - samples_.front().first > std::chrono::seconds(5)) samples_.pop_front();
}

std::string RateMeter::text() const {
  if (samples_.size() < 2) return "";
  auto [t0, b0] = samples_.front();
  auto [t1, b1] = samples_.back();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  // Example: totals of 1,000,000 and then 3,000,000 bytes two seconds apart give Human(1000000) +
  // "/s".
  if (secs < 0.5 || b1 < b0) return "";
  return sizes::Human(static_cast<std::int64_t>(static_cast<double>(b1 - b0) / secs)) + "/s";
}

std::string BytesOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return sizes::Human(done);
  return sizes::Human(done) + " of " + sizes::Human(total);
}

Busy::Busy(StatusLine& line, std::string what) : line_(line), what_(std::move(what)) {
  if (!line_.enabled()) return;
  thread_ = std::thread([this] {
    const auto start = Clock::now();
    std::unique_lock lk(mu_);
    // A request that finishes within the first second never shows a line.
    if (cv_.wait_for(lk, std::chrono::seconds(1), [this] { return done_; })) return;
    static constexpr const char* kSpin[] = {"|", "/", "-", "\\"};
    for (int tick = 0;; ++tick) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      line_.show(fmt::format("{} {}… {}s", kSpin[tick % 4], what_, secs));
      if (cv_.wait_for(lk, std::chrono::milliseconds(250), [this] { return done_; })) break;
    }
    line_.clear();
  });
}

Busy::~Busy() {
  if (!thread_.joinable()) return;
  {
    // done_ is set under the lock so the wake cannot slip between the thread's check and its wait.
    std::lock_guard g(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace corvane::cli
