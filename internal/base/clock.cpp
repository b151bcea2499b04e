#include "base/clock.h"

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include <fmt/format.h>

namespace corvane {

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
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
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string now() { return format_time(std::chrono::system_clock::now()); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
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

std::string newID(std::string_view prefix) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '-';
  for (unsigned char b : random_bytes(12)) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace corvane
