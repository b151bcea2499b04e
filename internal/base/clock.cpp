/*
 * Formats and parses RFC 3339 UTC times, and draws random bytes for prefixed hex identifiers.
 * formatTime splits a time point into whole seconds and nanoseconds. parseTime reverses that and
 * also accepts zone offsets. newID and newIDs both read randomBytes and pass each 12-byte slice
 * through idFrom.
 */
#include "base/clock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include <fmt/format.h>

namespace corvane {

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Floors times before the epoch: -1.5 s arrives as secs -1, frac -500000000 and becomes secs -2,
  // frac 500000000, so the printed fraction is never negative.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // The fraction is padded to nine digits, then its trailing zeros are dropped: 1000 ns becomes
    // "000001000" and then "000001".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string now() { return formatTime(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  int consumed = 0;
  std::string t(text);
  // %n records how many characters were read, and requiring 19 rejects short fields:
  // "2026-1-15T..." stops at 18.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  if (!(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}).ok() || h > 23 || mi > 59 ||
      sec > 60) {
    return std::nullopt;
  }
  auto tp = system_clock::time_point(days) + hours(h) + minutes(mi) + seconds(sec);
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::int64_t ns = 0;
    int digits = 0;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Digits past the ninth are consumed but ignored, and padding then scales to nanoseconds:
      // ".5" reads as 5, then 500000000.
      if (digits < 9) ns = ns * 10 + (t[i] - '0'), ++digits;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) ns *= 10;
    tp += duration_cast<system_clock::duration>(nanoseconds(ns));
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) return tp;
  int oh, om;
  // Exactly six characters must remain, as in "+01:00". A positive offset lies ahead of UTC, so it
  // is subtracted.
  if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && std::sscanf(t.c_str() + i + 1, "%2d:%2d", &oh, &om) == 2) {
    auto off = hours(oh) + minutes(om);
    return t[i] == '+' ? tp - off : tp + off;
  }
  return std::nullopt;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, or fail with EINTR on a signal, so the loop
    // keeps filling from the current offset until n bytes are in.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier or token is safe to hand out.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

namespace {

std::string idFrom(std::string_view prefix, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(prefix.size() + 1 + 2 * bytes.size());
  out += prefix;
  out += '-';
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

constexpr std::size_t kIDBytes = 12;

}  // namespace

std::string newID(std::string_view prefix) { return idFrom(prefix, randomBytes(kIDBytes)); }

std::vector<std::string> newIDs(std::string_view prefix, std::size_t n) {
  const auto bytes = randomBytes(n * kIDBytes);
  std::vector<std::string> out;
  out.reserve(n);
  // Each identifier takes its own 12-byte slice of one buffer, so n identifiers need a single read
  // of n*12 bytes.
  for (std::size_t i = 0; i < n; ++i) out.push_back(idFrom(prefix, std::string_view(bytes).substr(i * kIDBytes, kIDBytes)));
  return out;
}

}  // namespace corvane
