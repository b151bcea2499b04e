// One owner for a file descriptor: closed when the owner goes, moved never
// copied, so every way out of a function closes what it opened.
#pragma once

#include <utility>

namespace corvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports close's own failure (a write
  // error on some file systems shows only here); 0 or an errno value.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace corvane
