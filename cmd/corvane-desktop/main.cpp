// corvane-desktop: what a person starts. Takes the data directory's
// launcher lock, starts corvaned and waits for its endpoint, starts
// corvane-mount with a pipe on its standard input, prints where the drive
// is and offers a one-line menu (a pasted link attaches it; sources, status,
// open, quit). Quit, the end of input, SIGINT/SIGTERM/SIGHUP or a child that stops
// shut both children down in order: the mount first (its pipe closes), then
// the daemon (the shutdown request, SIGINT, and a kill when it lingers).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/flags.h"
#include "base/text.h"
#include "driveclient/client.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/signals.h"

extern char** environ;

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr auto kEndpointWait = 60s;
constexpr auto kEndpointPoll = 100ms;
constexpr auto kMountGrace = 3s;
constexpr auto kDaemonGrace = 6s;
constexpr auto kShutdownLimit = 10s;
constexpr std::size_t kMaxLine = 64 << 10;

// How a waitpid status reads: "exit status 1", "signal: killed".
std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    return "signal: " + name;
  }
  return "status " + std::to_string(status);
}

// Where a child's standard stream comes from or goes to.
struct Stream {
  enum Kind { Null, Inherit, Fd } kind = Null;
  int from = -1;
  static Stream none() { return {}; }
  static Stream inherited() { return {Inherit, -1}; }
  static Stream of(int f) { return {Fd, f}; }
};

struct SpawnOptions {
  Stream in, out, err;
  // A process group of its own: a Ctrl-C in the terminal reaches the
  // launcher only, which then stops the child in order.
  bool ownGroup = false;
};

// Starts argv[0] (looked up in PATH when it holds no slash) with an empty
// signal mask (the launcher blocks SIGINT and
// SIGTERM in every thread) and default signal actions.
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const Stream* streams[3] = {&o.in, &o.out, &o.err};
  for (int target = 0; target < 3; ++target) {
    const Stream& s = *streams[target];
    if (s.kind == Stream::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (s.kind == Stream::Fd) {
      posix_spawn_file_actions_adddup2(&fa, s.from, target);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ)
               : ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(wrap(sysError(rc), "start {}", argv[0]));
  return pid;
}

// Everything the main loop waits for, posted by the child waiters and the
// standard-input reader. Shared with the reader, which may outlive main's
// use of it (it stays blocked in read).
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool inputEnded = false;
  bool daemonExited = false;
  bool mountExited = false;

  void post(auto&& change) {
    {
      std::lock_guard g(mu);
      change();
    }
    cv.notify_all();
  }
};

// A child started by the launcher and stopped by its own PID. The waiter
// only sees that it exited (WNOWAIT); the launcher reaps it, so the PID
// cannot be reused while the launcher may still signal it.
class Child {
 public:
  Child(pid_t pid, std::shared_ptr<Events> ev, bool Events::* flag) : pid_(pid) {
    waiter_ = std::thread([pid, ev = std::move(ev), flag] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      ev->post([&] { (*ev).*flag = true; });
    });
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Waits for the exit (already seen, or after a kill) and collects it.
  int reap() {
    if (!reaped_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = st;
      reaped_ = true;
      waiter_.join();
    }
    return status_;
  }
  void signal(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::thread waiter_;
};

// The outcome of a run: quiet (status 0) or an error text (status 1).
struct Stop {
  std::optional<std::string> error;
};

class Launcher {
 public:
  Launcher(std::string exeDir, std::string data, std::string mount, bool headless, bool externalIPFS,
           std::string attach, const platform::SignalContext& signals)
      : exeDir_(std::move(exeDir)),
        data_(std::move(data)),
        mount_(std::move(mount)),
        headless_(headless),
        externalIPFS_(externalIPFS),
        attach_(std::move(attach)),
        signals_(signals),
        endpointPath_(data_ + "/engine.json"),
        logPath_(data_ + "/desktop.log") {}

  // Starts everything, runs the menu or waits, and shuts down in order.
  Stop Run() {
    Stop stop = start();
    if (!stop.error && !stopped_) stop = loop();
    shutdown();
    return stop;
  }

 private:
  std::string program(const char* name) const { return exeDir_ + "/" + name; }
  bool signalled() const { return signals_.ctx().done(); }

  Stop failed(std::string text) {
    stopped_ = true;
    return {std::move(text)};
  }
  Stop quiet() {
    stopped_ = true;
    return {};
  }

  Stop start() {
    log_.reset(::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!log_) return failed(wrap(sysError(errno), "open {}", logPath_).message());

    std::vector<std::string> args = {program("corvaned"), "-data", data_, "-endpoint-file", endpointPath_};
    if (externalIPFS_) args.push_back("-external-ipfs");
    auto d = spawn(args,
                   {.in = Stream::none(), .out = Stream::of(log_.get()), .err = Stream::of(log_.get()), .ownGroup = true});
    if (!d) return failed(d.error().message());
    daemon_ = std::make_unique<Child>(*d, ev_, &Events::daemonExited);

    // Only the new daemon's record counts: one left behind by an earlier
    // daemon names another process.
    auto until = Clock::now() + kEndpointWait;
    for (;;) {
      auto ep = driveclient::ReadEndpoint(endpointPath_);
      if (ep && ep->pid == daemon_->pid()) {
        endpoint_ = *ep;
        break;
      }
      std::unique_lock lk(ev_->mu);
      signals_.ctx().waitUntil(lk, ev_->cv, Clock::now() + kEndpointPoll, [&] { return ev_->daemonExited; });
      bool exited = ev_->daemonExited;
      lk.unlock();
      if (signalled()) return quiet();
      if (exited) return failed(engineStopped());
      if (Clock::now() >= until) return failed("engine startup timed out; see " + logPath_);
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed(wrap(sysError(errno), "pipe").message());
    UniqueFd pipeRead(fds[0]);
    pipeWrite_.reset(fds[1]);
    auto m = spawn({program("corvane-mount"), "-mount", mount_, "-endpoint-file", endpointPath_, "-exit-on-stdin-eof"},
                   {.in = Stream::of(pipeRead.get()),
                    .out = Stream::of(log_.get()),
                    .err = Stream::of(log_.get()),
                    .ownGroup = true});
    pipeRead.reset();
    if (!m) {
      pipeWrite_.reset();
      return failed(m.error().message());
    }
    mountChild_ = std::make_unique<Child>(*m, ev_, &Events::mountExited);

    if (!attach_.empty()) client({"attach", attach_});
    std::printf("Corvane\nDrive: %s\nChoose this folder in your emulator. Store saves outside the drive.\n",
                mount_.c_str());
    std::fflush(stdout);
    return {};
  }

  Stop loop() {
    if (!headless_) {
      startReader();
      prompt();
    }
    for (;;) {
      std::unique_lock lk(ev_->mu);
      signals_.ctx().waitUntil(lk, ev_->cv, std::nullopt, [&] {
        return ev_->mountExited || ev_->daemonExited || (!headless_ && (!ev_->lines.empty() || ev_->inputEnded));
      });
      if (signalled()) return quiet();
      if (ev_->mountExited) {
        lk.unlock();
        return failed("drive stopped: " + describeExit(mountChild_->reap()) + "; see " + logPath_);
      }
      if (ev_->daemonExited) {
        lk.unlock();
        return failed(engineStopped());
      }
      if (!ev_->lines.empty()) {
        std::string line = std::move(ev_->lines.front());
        ev_->lines.pop_front();
        lk.unlock();
        if (!command(line)) return quiet();
        prompt();
        continue;
      }
      return quiet();  // end of standard input
    }
  }

  // One menu line; false to stop.
  bool command(std::string_view line) {
    auto word = TrimSpace(line);
    if (word.empty()) return true;
    if (word == "quit" || word == "exit") return false;
    if (word == "open") {
      open();
    } else if (word == "status" || word == "sources") {
      client({std::string(word)});
    } else {
      client({"attach", std::string(word)});
    }
    return true;
  }

  void prompt() const {
    std::printf("\nPaste a collection link, or type: sources, status, open, quit\n> ");
    std::fflush(stdout);
  }

  std::string engineStopped() {
    return "engine stopped: " + describeExit(daemon_->reap()) + "; see " + logPath_;
  }

  // Runs the command-line client on the launcher's terminal and waits for
  // it; a signal meanwhile ends it.
  void client(std::vector<std::string> words) {
    std::vector<std::string> args = {program("corvane"), "-data", data_};
    args.insert(args.end(), words.begin(), words.end());
    auto pid = spawn(args, {.in = Stream::inherited(), .out = Stream::inherited(), .err = Stream::inherited()});
    if (!pid) {
      std::fprintf(stderr, "%s\n", pid.error().message().c_str());
      return;
    }
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(*pid, &st, WNOHANG);
      if (r == *pid || (r < 0 && errno != EINTR)) break;
      if (signals_.ctx().waitFor(20ms)) {
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
        }
        return;
      }
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "corvane %s: %s\n", words.front().c_str(), describeExit(st).c_str());
    }
  }

  // Shows the drive folder in the desktop's file manager, without waiting.
  void open() const {
    auto pid = spawn({"xdg-open", mount_}, {});
    if (!pid) {
      std::fprintf(stderr, "%s\n", pid.error().message().c_str());
      return;
    }
    std::thread([p = *pid] {
      int st = 0;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  // Reads standard input line by line; a line longer than 64 KiB ends it
  // like the end of input.
  void startReader() {
    std::thread([ev = ev_] {
      std::string buf;
      char chunk[8192];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n == 0 && !buf.empty() && buf.size() <= kMaxLine) ev->post([&] { ev->lines.push_back(buf); });
          break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, at);
          buf.erase(0, at + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.size() > kMaxLine) {
            ev->post([&] { ev->inputEnded = true; });
            return;
          }
          ev->post([&] { ev->lines.push_back(std::move(line)); });
        }
        if (buf.size() > kMaxLine) break;
      }
      ev->post([&] { ev->inputEnded = true; });
    }).detach();
  }

  // The mount first, while the daemon still answers; then the daemon.
  void shutdown() {
    pipeWrite_.reset();  // the mount sees the end of its input and unmounts
    if (mountChild_ && !mountChild_->reaped()) {
      if (!waitExit(&Events::mountExited, kMountGrace)) mountChild_->signal(SIGKILL);
      mountChild_->reap();
    }
    if (endpoint_) {
      auto client = driveclient::Client::New(endpoint_->port, endpoint_->token);
      auto limit = withTimeout(Context::background(), kShutdownLimit);
      (void)client->Call(limit.ctx, "POST", "/v1/shutdown");
      client->Close();
    }
    if (daemon_ && !daemon_->reaped()) {
      daemon_->signal(SIGINT);
      if (!waitExit(&Events::daemonExited, kDaemonGrace)) daemon_->signal(SIGKILL);
      daemon_->reap();
    }
  }

  // Waits (signals or not) until the flag is set or the time is up.
  bool waitExit(bool Events::* flag, Clock::duration limit) {
    std::unique_lock lk(ev_->mu);
    return ev_->cv.wait_for(lk, limit, [&] { return (*ev_).*flag; });
  }

  const std::string exeDir_, data_, mount_;
  const bool headless_, externalIPFS_;
  const std::string attach_;
  const platform::SignalContext& signals_;
  const std::string endpointPath_, logPath_;

  std::shared_ptr<Events> ev_ = std::make_shared<Events>();
  UniqueFd log_;
  UniqueFd pipeWrite_;
  bool stopped_ = false;
  std::optional<driveclient::Endpoint> endpoint_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<Child> mountChild_;
};

Result<std::string> executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(wrap(sysError(ec.value()), "find the launcher's folder"));
  return exe.parent_path().string();
}

int failWith(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("corvane-desktop");
  auto& data = flags.stringFlag("data", platform::DataDir(), "app data directory");
  auto& mount = flags.stringFlag("mount", platform::MountDir(), "drive folder");
  auto& headless = flags.boolFlag("headless", false, "run until interrupted, without the interactive menu");
  auto& externalIPFS = flags.boolFlag("external-ipfs", false, "use an existing IPFS node (tests/development)");
  auto& attach = flags.stringFlag("attach", "", "add this collection when the drive starts");
  flags.parseOrExit(argc, argv);

  auto exeDir = executableDir();
  if (!exeDir) return failWith(exeDir.error().message());
  if (auto st = platform::MakeDataDir(data); !st) return failWith(st.error().message());
  auto lock = platform::Lock(data + "/launcher.lock");
  if (!lock) return failWith(lock.error().message());

  // A closed terminal or pipe on standard output must not end the launcher
  // before it has stopped its children.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts, so that only its watcher sees the
  // signals; from here on they end the launcher quietly, in order. SIGHUP
  // too: a closed terminal window must not leave the daemon running without
  // its launcher (the children have process groups of their own, so the
  // hangup reaches only the launcher).
  platform::SignalContext signals(Context::background(), {SIGINT, SIGTERM, SIGHUP});

  Stop stop;
  {
    Launcher launcher(*exeDir, data, mount, headless, externalIPFS, attach, signals);
    stop = launcher.Run();
  }
  if (stop.error) return failWith(*stop.error);
  return 0;
}
