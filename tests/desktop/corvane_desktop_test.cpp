// corvane-desktop as a person runs it: in a real terminal (tmux), over the
// real corvaned, corvane-mount and corvane next to it, with a real nginx
// origin and real FUSE mounts. Also headless: the launcher lock, a stale
// endpoint file, a drive that cannot mount, SIGTERM and the end of input.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::isMounted;

const std::string kBin = CORVANE_BIN_DIR;
const std::string kLauncher = kBin + "/corvane-desktop";
const std::string kPrompt = "\nPaste a collection link, or type: sources, status, open, quit\n> ";

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return waitUntil("the launcher's children", pred, limit);
}

// Our programs (the launcher, the daemon, the mount, the client) whose
// command line names the folder: what a run may leave behind.
std::vector<std::pair<pid_t, std::string>> programsUsing(const std::string& folder) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& p : fs::directory_iterator("/proc")) {
    auto name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile(p.path() / "cmdline");
    if (cmdline.empty() || cmdline.find(folder) == std::string::npos) continue;
    auto prog = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
    if (prog == "corvane-desktop" || prog == "corvaned" || prog == "corvane-mount" || prog == "corvane") {
      found.emplace_back(std::stoi(name), prog);
    }
  }
  return found;
}

std::string names(const std::vector<std::pair<pid_t, std::string>>& ps) {
  std::string s;
  for (const auto& [pid, prog] : ps) s += fmt::format("{} ({}) ", prog, pid);
  return s;
}

int count(const std::vector<std::pair<pid_t, std::string>>& ps, const std::string& prog) {
  return static_cast<int>(std::ranges::count_if(ps, [&](const auto& p) { return p.second == prog; }));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two collections on nginx: Games (attached at start) and Music (pasted).
struct Site {
  TempDir dir;
  std::string readme = "Read me first.\n";
  std::string rom = randomBytes(300000, 1);
  std::string song = randomBytes(1 << 20, 2);

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }

  Site() {
    auto entry = [](const std::string& name, std::size_t size) {
      return json{{"name", name}, {"type", "file"}, {"url", name}, {"size", size}};
    };
    put("games/readme.txt", readme);
    put("games/game.rom", rom);
    put("music/song.ogg", song);
    put("games/m.json", json{{"version", "1"},
                             {"title", "Games"},
                             {"entries", {entry("readme.txt", readme.size()), entry("game.rom", rom.size())}}}
                            .dump());
    put("music/m.json",
        json{{"version", "1"}, {"title", "Music"}, {"entries", {entry("song.ogg", song.size())}}}.dump());
  }
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "FUSE is missing on this machine (/dev/fuse: " << std::strerror(errno)
                   << "); the launcher tests are skipped";
    }
    auto n = NginxOrigin::Start({.root = site.dir.path(), .server_extra = ""});
    ASSERT_TRUE(n) << n.error().message();
    nginx = std::move(*n);
  }

  // Whatever a failed test leaves: our programs killed by their own IDs,
  // the drive unmounted.
  void TearDown() override {
    for (const auto& [pid, prog] : programsUsing(tmp.path())) ::kill(pid, SIGKILL);
    if (isMounted(drive)) ::umount2(drive.c_str(), MNT_DETACH);
  }

  std::vector<std::string> launcher(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {kLauncher, "-data", data, "-mount", drive};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::string startText() const {
    return "Corvane\nDrive: " + drive + "\nChoose this folder in your emulator. Store saves outside the drive.\n";
  }

  // The Games collection, read through the drive.
  bool gamesVisible() const {
    return readFile(drive + "/Games/readme.txt") == site.readme && readFile(drive + "/Games/game.rom") == site.rom;
  }

  // Nothing of the run is left: no program, no mount, no endpoint file
  // (the daemon shut down on its own terms).
  void expectAllStopped() const {
    EXPECT_TRUE(eventually([&] { return programsUsing(tmp.path()).empty(); }, 5s))
        << names(programsUsing(tmp.path()));
    EXPECT_FALSE(isMounted(drive));
    EXPECT_FALSE(fs::exists(data + "/engine.json"));
  }

  Site site;
  std::unique_ptr<NginxOrigin> nginx;
  TempDir tmp;
  std::string data = tmp / "data";
  std::string drive = tmp / "drive";
};

// A terminal of tmux's own, on a private server.
class Terminal {
 public:
  explicit Terminal(std::string socket) : socket_(std::move(socket)) {}
  ~Terminal() { (void)tmux("kill-server"); }

  bool start(const std::string& script) {
    return tmux(fmt::format("new-session -d -s desk -x 200 -y 50 'sh {}'", script)) == 0;
  }
  // Everything the terminal has shown, wrapped lines joined.
  std::string screen() const { return capture("capture-pane -p -J -S - -t desk"); }
  bool type(const std::string& text) {
    return tmux(fmt::format("send-keys -t desk -l '{}'", text)) == 0 && tmux("send-keys -t desk Enter") == 0;
  }
  bool shows(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }

 private:
  int tmux(const std::string& args) const {
    return std::system(fmt::format("tmux -S {} {} >/dev/null 2>&1", socket_, args).c_str());
  }
  std::string capture(const std::string& args) const {
    std::string out;
    if (FILE* f = ::popen(fmt::format("tmux -S {} {} 2>/dev/null", socket_, args).c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }
  std::string socket_;
};

TEST_F(DesktopTest, InATerminalTheMenuAttachesShowsAndQuitsCleanly) {
  std::string script = tmp / "run.sh";
  std::string status = tmp / "exit-status";
  std::string cmd;
  for (const auto& a : launcher({"-attach", nginx->url("/games/m.json")})) cmd += "'" + a + "' ";
  std::ofstream(script) << cmd << "\necho $? >" << status << ".part && mv " << status << ".part " << status << "\n";

  Terminal term(tmp / "tmux.sock");
  ASSERT_TRUE(term.start(script));
  ASSERT_TRUE(term.shows("Drive: " + drive + "\nChoose this folder in your emulator.")) << term.screen();
  ASSERT_TRUE(term.shows(kPrompt)) << term.screen();
  EXPECT_TRUE(eventually(
      [&] { return gamesVisible(); }, 60s))
      << term.screen();

  // Each word runs the command-line client on the same data directory.
  ASSERT_TRUE(term.type("status"));
  EXPECT_TRUE(term.shows("\"active_goals\"")) << term.screen();
  auto before = occurrences(term.screen(), nginx->url("/games/m.json"));
  ASSERT_TRUE(term.type("sources"));
  EXPECT_TRUE(eventually([&] { return occurrences(term.screen(), nginx->url("/games/m.json")) > before; }))
      << term.screen();

  // A pasted link attaches a second collection, which the drive then shows.
  ASSERT_TRUE(term.type("  " + nginx->url("/music/m.json") + "  "));
  EXPECT_TRUE(eventually([&] { return readFile(drive + "/Music/song.ogg") == site.song; }, 60s)) << term.screen();
  EXPECT_TRUE(gamesVisible());

  ASSERT_TRUE(term.type("quit"));
  ASSERT_TRUE(eventually([&] { return fs::exists(status); })) << term.screen();
  EXPECT_EQ(readFile(status), "0\n") << term.screen();
  expectAllStopped();
  EXPECT_TRUE(fs::is_empty(drive));
  EXPECT_EQ(term.screen().find("error: "), std::string::npos) << term.screen();
}

TEST_F(DesktopTest, ClosingTheTerminalStopsEverything) {
  std::string script = tmp / "run.sh";
  std::string cmd;
  for (const auto& a : launcher({"-attach", nginx->url("/games/m.json")})) cmd += "'" + a + "' ";
  std::ofstream(script) << "exec " << cmd << "\n";

  auto term = std::make_unique<Terminal>(tmp / "tmux.sock");
  ASSERT_TRUE(term->start(script));
  ASSERT_TRUE(term->shows(kPrompt)) << term->screen();
  ASSERT_TRUE(eventually([&] { return gamesVisible(); }, 60s)) << term->screen();
  term.reset();  // the window goes away: the launcher gets SIGHUP
  EXPECT_TRUE(eventually([&] { return programsUsing(tmp.path()).empty(); }, 30s))
      << names(programsUsing(tmp.path()));
  expectAllStopped();
}

TEST_F(DesktopTest, HeadlessHoldsTheLockAndStopsInOrderOnSIGTERM) {
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::ofstream(data + "/desktop.log") << "an earlier run\n";

  ChildProcess first({launcher({"-headless", "-attach", nginx->url("/games/m.json")})});
  // The client's answer to the attachment, then the start text.
  ASSERT_TRUE(eventually([&] { return first.out().ends_with(startText()) || !first.running(); }, 60s))
      << first.err();
  ASSERT_TRUE(first.out().ends_with(startText())) << first.out() << first.err();
  EXPECT_NE(first.out().find(nginx->url("/games/m.json")), std::string::npos) << first.out();
  ASSERT_TRUE(eventually([&] { return gamesVisible(); }, 60s));
  auto running = programsUsing(tmp.path());
  ASSERT_EQ(count(running, "corvaned"), 1) << names(running);
  ASSERT_EQ(count(running, "corvane-mount"), 1) << names(running);

  // A second launcher on the same data directory stops at once and starts
  // nothing.
  ChildProcess second({launcher({"-headless"})});
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_TRUE(second.err().starts_with("Corvane is already using this data directory: ")) << second.err();
  EXPECT_EQ(second.err().find('\n'), second.err().size() - 1) << second.err();
  EXPECT_EQ(second.out(), "");
  auto after = programsUsing(tmp.path());
  EXPECT_EQ(count(after, "corvaned"), 1) << names(after);
  EXPECT_EQ(count(after, "corvane-mount"), 1) << names(after);
  EXPECT_TRUE(gamesVisible());

  // In order: the drive is gone before the daemon removes its endpoint file
  // on its way out.
  // Both are sampled every millisecond to see their order, which a wait
  // for the two together would not show.
  first.signal(SIGTERM);
  std::optional<std::chrono::steady_clock::time_point> unmounted, endpointGone;
  auto until = std::chrono::steady_clock::now() + 30s;
  while ((!unmounted || !endpointGone) && std::chrono::steady_clock::now() < until) {
    auto now = std::chrono::steady_clock::now();
    if (!unmounted && !isMounted(drive)) unmounted = now;
    if (!endpointGone && !fs::exists(data + "/engine.json")) endpointGone = now;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(unmounted && endpointGone);
  EXPECT_LE(*unmounted, *endpointGone)
      << "the drive was unmounted "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*unmounted - *endpointGone).count()
      << " ms after the daemon removed its endpoint file";
  EXPECT_EQ(first.wait(30s), 0) << first.err();
  expectAllStopped();
  EXPECT_EQ(first.err(), "");

  // Both children wrote to the log, after what was there.
  auto log = readFile(data + "/desktop.log");
  EXPECT_TRUE(log.starts_with("an earlier run\n")) << log;
  EXPECT_NE(log.find("Corvane engine listening on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("Corvane mounted at " + drive), std::string::npos) << log;
  // The mount unmounted while the daemon still answered.
  EXPECT_EQ(log.find("unmount:"), std::string::npos) << log;
}

TEST_F(DesktopTest, AnEndpointFileOfAnotherProcessIsNotAccepted) {
  // An earlier record naming a live process that is not the new daemon, on
  // a port where something answers.
  auto impostor = ScriptedOrigin::Start();
  ASSERT_TRUE(impostor) << impostor.error().message();
  auto url = (*impostor)->url("");
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::ofstream(data + "/engine.json")
      << json{{"port", port}, {"token", std::string(48, 'a')}, {"pid", ::getpid()}}.dump();

  ChildProcess p({launcher({"-headless", "-attach", nginx->url("/games/m.json")})});
  ASSERT_TRUE(eventually([&] { return p.out().ends_with(startText()) || !p.running(); }, 60s)) << p.err();
  ASSERT_TRUE(p.out().ends_with(startText())) << p.out() << p.err();
  EXPECT_TRUE(eventually([&] { return gamesVisible(); }, 60s));
  auto ep = json::parse(readFile(data + "/engine.json"));
  EXPECT_NE(ep["pid"], ::getpid());

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0) << p.err();
  expectAllStopped();
  // Neither the mount nor the shutdown request went to the old record.
  EXPECT_TRUE((*impostor)->requests().empty());
}

TEST_F(DesktopTest, ADriveThatCannotMountStopsTheEngineAndNamesTheLog) {
  fs::create_directories(drive);
  std::ofstream(drive + "/keep.txt") << "mine\n";

  ChildProcess p({launcher({"-headless"})});
  auto st = p.wait(60s);
  ASSERT_TRUE(st) << p.err();
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(p.err(), "drive stopped: exit status 1; see " + data + "/desktop.log\n");
  expectAllStopped();
  EXPECT_NE(readFile(data + "/desktop.log").find("mount folder must be empty"), std::string::npos);
  struct stat log{};
  ASSERT_EQ(::stat((data + "/desktop.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(drive + "/keep.txt"), "mine\n");
}

TEST_F(DesktopTest, AnEngineThatCannotStartEndsTheLauncherAndNamesTheLog) {
  // A daemon of another launcher holds the engine's lock.
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  int held = ::open((data + "/engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  ChildProcess p({launcher({"-headless"})});
  auto st = p.wait(60s);
  ::close(held);
  ASSERT_TRUE(st) << p.err();
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(p.err(), "engine stopped: exit status 1; see " + data + "/desktop.log\n");
  EXPECT_EQ(p.out(), "");
  expectAllStopped();
  EXPECT_FALSE(fs::exists(drive));  // the mount was never started
  EXPECT_NE(readFile(data + "/desktop.log").find("Corvane is already using this data directory"), std::string::npos);
}

TEST_F(DesktopTest, TheEndOfInputStopsEverythingWithStatusZero) {
  struct Case {
    const char* name;
    std::string input;
  };
  // A line longer than 64 KiB ends the menu like the end of input: the
  // word after it is never run.
  for (const Case& c : {Case{"no input", ""}, Case{"a line over 64 KiB", std::string(70000, 'x') + "\nstatus\n"}}) {
    SCOPED_TRACE(c.name);
    std::string input = tmp / "input";
    std::ofstream(input, std::ios::binary) << c.input;
    std::string cmd = "exec";
    for (const auto& a : launcher({})) cmd += " '" + a + "'";
    ChildProcess p({{"/bin/sh", "-c", cmd + " <" + input}});
    auto st = p.wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p.err();
    EXPECT_EQ(p.out(), startText() + kPrompt);
    EXPECT_EQ(p.err(), "");
    expectAllStopped();
  }
}

}  // namespace
}  // namespace corvane
