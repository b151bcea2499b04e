// corvaned as a real process: data-directory rules, the lock, signals and
// exit statuses.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/db.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = std::string(CORVANE_BIN_DIR) + "/corvaned";

// Prepends the daemon's path, so callers pass only the options; the environment entries go to
// ChildProcess as given.
std::unique_ptr<ChildProcess> daemon(std::vector<std::string> args, ChildProcess::Options::Env env = {}) {
  args.insert(args.begin(), kDaemon);
  return std::make_unique<ChildProcess>(ChildProcess::Options{args, env});
}

// True once the process holds the flock on path (read from /proc/locks, so
// probing never competes for the lock itself).
bool holdsLock(pid_t pid, const std::string& path) {
  // Parses /proc/locks lines of the form "1: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<inode> ...",
  // matching the type and pid fields exactly and the inode by substring.
  struct stat st{};
  // A lock file that does not exist yet, as before the daemon creates it, gives false, so
  // waitForLock keeps polling.
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  // The leading colon and trailing space pin the inode to the end of the device field: for inode
  // 5678 the needle ":5678 " matches "08:02:5678 " but not "08:02:15678 " or ":56789 ".
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, type, advisory, mode, owner;
    in >> id >> type >> advisory >> mode >> owner;
    if (type == "FLOCK" && owner == std::to_string(pid) && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Waits until the daemon holds the lock of its data directory.
::testing::AssertionResult waitForLock(ChildProcess& p, const std::string& dataDir) {
  const auto held = [&] { return holdsLock(p.pid(), dataDir + "/engine.lock"); };
  // The return of waitUntil is not used; both conditions are checked again below so the result
  // tells a held lock from an early exit from a timeout.
  waitUntil("the daemon to take its lock", [&] { return held() || !p.running(); }, 30s);
  if (held()) return ::testing::AssertionSuccess();
  if (!p.running()) return ::testing::AssertionFailure() << "daemon exited early: " << p.err();
  return ::testing::AssertionFailure() << "daemon never took the lock: " << p.err();
}

unsigned mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Keeps only the permission bits, so 0700 compares without the file-type bits of st_mode.
  return st.st_mode & 0777;
}

TEST(Corvaned, FreshDataDirectoryAndOrderlyShutdown) {
  // Each signal gets its own temp folder and daemon, and both must end with status 0 after the
  // lock is held.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    // Neither "parent" nor "data" exists, so the daemon must create both levels, which the mode
    // checks below then cover.
    auto data = tmp / "parent/data";
    auto d = daemon({"-data", data});
    ASSERT_TRUE(waitForLock(*d, data));
    d->signal(sig);
    ASSERT_EQ(d->wait(), 0) << d->err();

    EXPECT_EQ(mode(tmp / "parent"), 0700u) << "parents are made private too";
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(data + "/engine.lock"), 0600u) << "the lock file stays after exit";
    EXPECT_TRUE(fs::is_directory(data + "/cache/staging"));
    EXPECT_TRUE(fs::is_directory(data + "/cache/objects"));
    EXPECT_FALSE(fs::exists(data + "/engine.json"));

    // Reopened only after the daemon has exited. With kLatestVersion 5, the expected row is (5, 1,
    // 5): five rows spanning versions 1 to 5.
    auto db = store::DB::Open(Context::background(), data + "/corvane.db");
    ASSERT_TRUE(db);
    auto c = (*db)->lock();
    auto st = c->prepare("SELECT COUNT(*), MIN(version), MAX(version) FROM schema_version");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->int64(0), store::kLatestVersion);
    EXPECT_EQ(st->int64(1), 1);
    EXPECT_EQ(st->int64(2), store::kLatestVersion);
  }
}

TEST(Corvaned, SecondDaemonOnSameDataDirectoryIsRefused) {
  TempDir tmp;
  auto data = tmp / "data";
  auto first = daemon({"-data", data});
  ASSERT_TRUE(waitForLock(*first, data));

  auto second = daemon({"-data", data});
  // The first daemon still holds the lock, so the second must fail with status 1 rather than wait.
  ASSERT_EQ(second->wait(), 1);
  EXPECT_NE(second->err().find("corvaned "), std::string::npos);
  EXPECT_NE(second->err().find("Corvane is already using this data directory: Resource temporarily unavailable"),
            std::string::npos)
      << second->err();

  EXPECT_TRUE(first->running());
  // Checked after the refusal to show that the second attempt did not take or drop the first
  // daemon's lock.
  EXPECT_TRUE(holdsLock(first->pid(), data + "/engine.lock"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST(Corvaned, DataDirectoryRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string xdg;       // relative to the temp folder; empty: leave unset
    bool xdgAbsolute;      // write XDG_DATA_HOME as an absolute path
    std::string expected;  // relative to the temp folder
  };
  // Expected choices: XDG_DATA_HOME only when absolute, else HOME/.local/share; profile "dev" adds
  // "-dev" but "Dev" does not; an explicit -data wins over the profile.
  const Case cases[] = {
      {"xdg absolute", {}, "x", true, "x/corvane"},
      {"xdg relative falls back to home", {}, "x", false, "home/.local/share/corvane"},
      {"no xdg", {}, "", true, "home/.local/share/corvane"},
      {"dev profile", {"-profile", "dev"}, "x", true, "x/corvane-dev"},
      {"Dev is the default profile", {"-profile", "Dev"}, "x", true, "x/corvane"},
      {"explicit data under dev", {"-profile", "dev", "-data", "@/d"}, "x", true, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // HOME points into the temp folder so the fallback path never touches the real home directory.
    ChildProcess::Options::Env env = {{"HOME", tmp / "home"}};
    if (c.xdg.empty()) {
      env.push_back({"XDG_DATA_HOME", std::nullopt});
    } else {
      env.push_back({"XDG_DATA_HOME", c.xdgAbsolute ? tmp / c.xdg : c.xdg});
    }
    auto args = c.args;
    for (auto& a : args) {
      // Turns "@/d" into tmp/"d"; the table is built before each case's temp folder exists, so
      // paths are written with this marker.
      if (a.rfind("@/", 0) == 0) a = tmp / a.substr(2);
    }
    auto d = daemon(args, env);
    // Waiting for the lock at the expected path is what proves which data directory the daemon
    // chose.
    ASSERT_TRUE(waitForLock(*d, tmp / c.expected));
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait(), 0);
  }
}

TEST(Corvaned, BadInputGetsMessageAndStatus) {
  TempDir tmp;
  {
    std::ofstream f(tmp / "file");
    f << "x";
  }
  fs::create_directories(tmp / "corrupt");
  {
    std::ofstream f(tmp / "corrupt/corvane.db");
    // 4096 bytes of 'z' lack the SQLite header, so opening yields "file is not a database".
    f << std::string(4096, 'z');
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stderrHas;
  };
  const std::string sampleMsg = "-sample-source is only allowed with -profile dev; a normal install stays empty";
  // Status 2 marks flag-parsing errors, 1 rejected values and failures at start, 0 the help
  // output.
  const Case cases[] = {
      {"sample without dev", {"-sample-source", "https://h/m.json"}, 1, {"corvaned ", sampleMsg}},
      {"sample with Dev", {"-profile", "Dev", "-sample-source", "x"}, 1, {sampleMsg}},
      {"unknown option", {"-bogus"}, 2, {"flag provided but not defined: -bogus", "Usage of corvaned:", "-listen"}},
      {"missing value", {"-data"}, 2, {"flag needs an argument: -data", "Usage of corvaned:"}},
      {"bad boolean", {"-ai=perhaps"}, 2, {"invalid boolean value \"perhaps\" for -ai: parse error"}},
      {"help", {"-h"}, 0, {"Usage of corvaned:", "-provider-routers string", "-provider-wait int"}},
      {"provider wait not positive", {"-provider-wait", "0"}, 1, {"-provider-wait must be from 1 to 86400 seconds"}},
      {"provider wait past a day", {"-provider-wait", "86401"}, 1, {"-provider-wait must be from 1 to 86400 seconds"}},
      {"provider wait not a number", {"-provider-wait", "soon"}, 2, {"invalid value \"soon\" for flag -provider-wait"}},
      {"data dir under a file", {"-data", tmp / "file/data"}, 1, {"mkdir " + tmp / "file/data" + ": Not a directory"}},
      {"data dir not writable", {"-data", "/proc/corvane-test"}, 1, {"mkdir /proc/corvane-test: "}},
      {"corrupt database", {"-data", tmp / "corrupt"}, 1, {"open engine: file is not a database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares tmp/xdg as its data home, so the check after the loop covers all of them
    // at once.
    auto d = daemon(c.args, {{"XDG_DATA_HOME", tmp / "xdg"}});
    ASSERT_EQ(d->wait(), c.status) << d->err();
    for (const auto& text : c.stderrHas) EXPECT_NE(d->err().find(text), std::string::npos) << d->err();
  }
  EXPECT_FALSE(fs::exists(tmp / "xdg")) << "nothing is created before the options are accepted";
}

TEST(Corvaned, StartRequeuesInterruptedWork) {
  TempDir tmp;
  auto data = tmp / "data";
  fs::create_directories(data);
  {
    auto db = store::DB::Open(Context::background(), data + "/corvane.db");
    ASSERT_TRUE(db);
    auto c = (*db)->lock();
    // Seeds one row of each kind in a mid-work state (preparing, submitted, running, downloading),
    // each dated 't'.
    ASSERT_TRUE(c->execScript(R"sql(
      INSERT INTO sources(id, kind, input, label, state, created_at) VALUES ('src-1', 'http-manifest', 'u', 'L', 'preparing', 't');
      INSERT INTO snapshots VALUES ('snap-1', 'src-1', '{}', 't');
      INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, locator, version_id, norm_name)
        VALUES ('ent-root', 'src-1', 'snap-1', NULL, '', '', '', 'dir', 'u', 'v', ''),
               ('ent-a', 'src-1', 'snap-1', 'ent-root', 'a', 'a', 'a', 'file', '{}', 'v', 'a');
      INSERT INTO prep_frontier VALUES ('ent-root', 'src-1', 'listing', NULL, 0, NULL, 't');
      INSERT INTO selections VALUES ('sel-1', 1, 'manual', '{}', 't', 't');
      INSERT INTO plans VALUES ('plan-1', 'sel-1', 1, 'device-local', 'download_now', '[]', '{}', 'submitted', NULL, 't', 't');
      INSERT INTO goals VALUES ('goal-1', 'plan-1', 'k1', 'download_now', 'device-local', 'running', 't', 't');
      INSERT INTO goal_members VALUES ('goal-1', 'ent-a', 'v', 'downloading', 10, NULL, 't');
    )sql"));
  }
  // Only the lock is awaited before SIGTERM; recovery of these rows has to happen by then for the
  // check below to pass.
  auto d = daemon({"-data", data});
  ASSERT_TRUE(waitForLock(*d, data));
  d->signal(SIGTERM);
  ASSERT_EQ(d->wait(), 0) << d->err();

  auto db = store::DB::Open(Context::background(), data + "/corvane.db");
  ASSERT_TRUE(db);
  auto c = (*db)->lock();
  // The background tasks may take the requeued rows at once, but they only
  // take rows that recovery put back: a row still dated 't' was never
  // recovered.
  auto st = c->prepare("SELECT (SELECT updated_at FROM goals) != 't' AND (SELECT updated_at FROM goal_members) != 't' "
                       "AND (SELECT updated_at FROM prep_frontier) != 't'");
  ASSERT_TRUE(st && *st->step());
  // The single SELECT yields 1 only if all three rows were redated.
  EXPECT_EQ(st->int64(0), 1) << "every interrupted row was put back";
}

}  // namespace
}  // namespace corvane
