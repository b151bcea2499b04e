// A program run with its standard output, its standard error, or both on a
// pseudo-terminal, as when a person types the command: isatty() holds for
// those streams and the terminal has a fixed width. The terminal is raw, so
// bytes arrive as written ("\n" is not turned into "\r\n"). A stream that
// is not on the terminal goes to a file, as for a pipe.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

extern char** environ;

namespace corvane {

class TerminalChild {
 public:
  struct Options {
    std::vector<std::string> argv;
    bool out = true;  // standard output on the terminal
    bool err = true;  // standard error on the terminal
    std::vector<std::pair<std::string, std::string>> env{};
    unsigned short columns = 100;
  };

  explicit TerminalChild(Options o) {
    termios raw{};
    cfmakeraw(&raw);
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = o.columns;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, &raw, &ws) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : o.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (o.out) {
      posix_spawn_file_actions_adddup2(&fa, slave, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (o.err) {
      posix_spawn_file_actions_adddup2(&fa, slave, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Only the child holds the terminal now: reading it ends (EIO) once the
    // child has closed it.
    ::close(slave);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard g(mu_);
        if (n <= 0) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        screen_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }

  ~TerminalChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits until the terminal has shown text (true), or the program closed
  // it or the limit passed first (false).
  bool waitFor(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return closed_ || screen_.find(text) != std::string::npos; });
    return screen_.find(text) != std::string::npos;
  }

  // The exit status (128 + the signal for a killed program) once the
  // program has closed the terminal and ended; nothing after the limit.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (pid_ <= 0) return std::nullopt;
    if (status_) return status_;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [&] { return closed_; })) return std::nullopt;
    }
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  // Everything the terminal has shown so far.
  std::string screen() {
    std::lock_guard g(mu_);
    return screen_;
  }
  // The streams that were not on the terminal.
  std::string out() const { return read(dir_ / "stdout"); }
  std::string err() const { return read(dir_ / "stderr"); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;
  bool closed_ = false;
};

}  // namespace corvane
