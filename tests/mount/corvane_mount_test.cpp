// corvane-mount as a real program on a real mount, over a real corvaned and
// a real nginx origin: the tree, the bytes, the refusals, staleness, signals,
// the end of standard input and readers interrupted on a slow origin.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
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

const std::string kDaemon = std::string(CORVANE_BIN_DIR) + "/corvaned";
const std::string kMount = std::string(CORVANE_BIN_DIR) + "/corvane-mount";
// 20 << 20 is 20971520 bytes, 20 MiB.
constexpr std::int64_t kBig = 20 << 20;  // above the engine's whole-file limit: read by ranges

using testing::isMounted;

// An empty reason means FUSE is usable. Otherwise the reason is returned with a note that the test
// is skipped.
std::string fuseMissing() {
  auto why = testing::fuseMissing();
  return why.empty() ? why : why + "; the mount tests are skipped";
}

// The do/while wrapper lets the macro stand as one statement. GTEST_SKIP returns from the test
// body that uses it.
#define SKIP_WITHOUT_FUSE()                                          \
  do {                                                               \
    if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// The same seed always gives the same bytes, eight at a time from one 64-bit draw. The last n % 8
// bytes stay zero; every size used here is a multiple of 8.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Waits until the text appears in the program's standard output.
bool waitOut(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
  return testing::waitForOutput(p, text, limit);
}

// A running corvaned on its own data directory, with API helpers.
struct Daemon {
  TempDir tmp;
  // Declared after tmp, so tmp exists when data is built from it.
  std::string data = tmp / "data";
  std::unique_ptr<ChildProcess> proc;
  std::string api, token;

  ::testing::AssertionResult start() {
    proc = std::make_unique<ChildProcess>(ChildProcess::Options{{kDaemon, "-data", data}});
    if (!waitOut(*proc, "Corvane engine listening on ")) {
      return ::testing::AssertionFailure() << "daemon did not start: " << proc->err();
    }
    auto out = proc->out();
    auto at = out.find("listening on ") + 13;
    api = "http://" + out.substr(at, out.find(' ', at) - at);
    // Each start reads a fresh token, since a restarted daemon writes a new one.
    token = json::parse(readFile(endpoint()))["token"].get<std::string>();
    return ::testing::AssertionSuccess();
  }
  std::string endpoint() const { return data + "/engine.json"; }

  testing::HTTPAnswer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::httpDo({.method = method,
                            .url = api + path,
                            .headers = {"Authorization: Bearer " + token},
                            .body = body,
                            .sendBody = method == "POST"});
  }

  // Attaches a manifest and waits until it is prepared.
  ::testing::AssertionResult attach(const std::string& link) {
    auto a = call("POST", "/v1/sources", json{{"input", link}}.dump());
    if (a.status != 201) return ::testing::AssertionFailure() << "attach: " << a.status << " " << a.body;
    auto id = json::parse(a.body)["source_id"].get<std::string>();
    if (waitUntil("the source to be prepared", [&] {
          auto s = call("GET", "/v1/sources/" + id);
          // Polled until the source answers 200 with state "prepared", or until waitUntil gives
          // up.
          return s.status == 200 && json::parse(s.body)["state"] == "prepared";
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "source " << id << " was not prepared";
  }

  // The projected tree as the catalogue has it: relative path -> kind.
  void catalogue(const std::string& id, const std::string& prefix, std::map<std::string, std::string>& out) {
    // An empty id lists the projection's root; any other id lists that entry's children.
    // Directories recurse with their path and a slash as prefix, giving keys such as
    // Games/docs/deeper/note.txt.
    auto a = call("GET", id.empty() ? "/v1/projection/root" : "/v1/entries/" + id + "/children");
    ASSERT_EQ(a.status, 200) << a.body;
    auto list = json::parse(a.body);
    // A JSON null list means the folder has no children.
    if (list.is_null()) return;
    for (const auto& e : list) {
      auto path = prefix + e["projected_name"].get<std::string>();
      out[path] = e["kind"].get<std::string>();
      if (e["kind"] == "dir") catalogue(e["entry_id"].get<std::string>(), path + "/", out);
    }
  }
  std::string entryID(const std::string& source, const std::string& path) {
    for (const auto& s : json::parse(call("GET", "/v1/sources").body)) {
      // A source matches by label or by a substring of its identity. The first match whose lookup
      // answers 200 wins, and an empty string means none did.
      if (s["label"] == source || s["identity"].get<std::string>().find(source) != std::string::npos) {
        auto e = call("GET", "/v1/entries/by-path?source=" + s["source_id"].get<std::string>() + "&path=" + path);
        if (e.status == 200) return json::parse(e.body)["entry_id"].get<std::string>();
      }
    }
    return "";
  }
};

// A running corvane-mount. However the test ends, the folder is not left
// mounted.
struct Mount {
  std::string folder;
  std::unique_ptr<ChildProcess> proc;

  ::testing::AssertionResult start(const std::string& endpoint, std::vector<std::string> extra = {}) {
    // Extra arguments go after the mount folder and endpoint file.
    std::vector<std::string> argv = {kMount, "-mount", folder, "-endpoint-file", endpoint};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<ChildProcess>(ChildProcess::Options{argv});
    // Waits for the exact line, newline included, so a longer folder name that merely starts with
    // this one does not match.
    if (!waitOut(*proc, "Corvane mounted at " + folder + "\n")) {
      return ::testing::AssertionFailure() << "no mounted line; stdout " << proc->out() << " stderr " << proc->err();
    }
    return ::testing::AssertionSuccess();
  }
  std::string at(const std::string& rel) const { return folder + "/" + rel; }

  ~Mount() {
    // SIGTERM is sent first, and SIGKILL only if the program has not ended within ten seconds.
    if (proc && proc->running()) {
      proc->signal(SIGTERM);
      if (!proc->wait(10s)) {
        proc->signal(SIGKILL);
        (void)proc->wait(5s);
      }
    }
    // A lazy unmount detaches a mount that a killed program left behind, even if something still
    // holds it open.
    if (!folder.empty() && isMounted(folder)) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

// The sample site: two manifests, folders, files small and large.
struct Site {
  TempDir dir;
  // Keyed by path under the mount, for example Games/docs/readme.txt.
  std::map<std::string, std::string> files;  // projected path -> bytes

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }

  Site() {
    // Each file goes under its collection's folder on the site. files records it under the top
    // folder the mount shows: Games for games, Music for music.
    auto file = [&](const std::string& collection, const std::string& rel, std::string bytes) {
      put(collection + "/" + rel, bytes);
      files[(collection == "games" ? "Games/" : "Music/") + rel] = std::move(bytes);
    };
    file("games", "game.rom", randomBytes(300000, 1));
    file("games", "big.bin", randomBytes(kBig, 2));
    file("games", "empty.txt", "");
    file("games", "docs/readme.txt", "Read me first.\n");
    file("games", "docs/deeper/note.txt", randomBytes(70000, 3));
    file("music", "song.ogg", randomBytes(1 << 20, 4));
    auto entryOf = [](const std::string& name, std::size_t size) {
      // The URL equals the name, so it is resolved next to the manifest that lists it.
      return json{{"name", name}, {"type", "file"}, {"url", name}, {"size", size}};
    };
    put("games/m.json", json{{"version", "1"},
                             {"title", "Games"},
                             {"entries",
                              {entryOf("game.rom", 300000), entryOf("big.bin", kBig), entryOf("empty.txt", 0),
                               {{"name", "docs"}, {"type", "dir"}, {"list", "docs/m.json"}}}}}
                            .dump());
    put("games/docs/m.json", json{{"version", "1"},
                                  {"entries",
                                   {entryOf("readme.txt", 15), {{"name", "deeper"}, {"type", "dir"}, {"list", "deeper/m.json"}}}}}
                                 .dump());
    put("games/docs/deeper/m.json", json{{"version", "1"}, {"entries", {entryOf("note.txt", 70000)}}}.dump());
    put("music/m.json", json{{"version", "1"}, {"title", "Music"}, {"entries", {entryOf("song.ogg", 1 << 20)}}}.dump());
  }
};

class MountTest : public ::testing::Test {
 protected:
  // The order matters: the origin first, then the daemon, both sources prepared, and only then the
  // mount, so the tree is complete when tests look at it.
  void SetUp() override {
    if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
    auto n = NginxOrigin::Start({.root = site.dir.path(), .server_extra = ""});
    ASSERT_TRUE(n) << n.error().message();
    nginx = std::move(*n);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.attach(nginx->url("/games/m.json")));
    ASSERT_TRUE(daemon.attach(nginx->url("/music/m.json")));
    mount.folder = tmp / "home/Corvane";
    ASSERT_TRUE(mount.start(daemon.endpoint()));
  }

  Site site;
  std::unique_ptr<NginxOrigin> nginx;
  Daemon daemon;
  // Declared before mount, so the temporary folder is removed only after the mount has let go of
  // it.
  TempDir tmp;
  Mount mount;  // destroyed first: unmounted before the daemon stops
};

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // Shell exit codes: the program's status, or 128 plus the number of the signal that ended it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(MountTest, TheTreeIsTheCatalogueAndEveryFileIsTheOrigins) {
  std::map<std::string, std::string> want;
  daemon.catalogue("", "", want);
  // Ten paths in all: Games, game.rom, big.bin, empty.txt, docs, readme.txt, deeper and note.txt,
  // plus Music and song.ogg.
  ASSERT_EQ(want.size(), 10u);
  EXPECT_EQ(want["Games/docs/deeper/note.txt"], "file");

  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(mount.folder)) {
    seen[fs::relative(e.path(), mount.folder).string()] = e.is_directory() ? "dir" : "file";
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(run("ls -R " + mount.folder + " >/dev/null"), 0);

  for (const auto& [rel, bytes] : site.files) {
    auto path = mount.at(rel);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size())) << rel;
    // "Games/" and "Music/" are both six characters long, so substr(6) leaves the path inside the
    // collection: Games/docs/readme.txt becomes games/docs/readme.txt.
    auto origin = site.dir / (rel.starts_with("Games/") ? "games/" + rel.substr(6) : "music/" + rel.substr(6));
    EXPECT_EQ(run("cmp -s " + origin + " " + path), 0) << rel;
  }
  // The large file once more in 1 MiB reads, as dd makes them.
  EXPECT_EQ(run("dd if=" + mount.at("Games/big.bin") + " bs=1M status=none | cmp -s - " +
                site.dir / "games/big.bin"),
            0);
}

TEST_F(MountTest, OpeningForWriteIsRefused) {
  // O_RDONLY with O_TRUNC asks to change the file too, so it is refused like the write modes.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
    EXPECT_EQ(::open(mount.at("Games/game.rom").c_str(), flags), -1);
    EXPECT_EQ(errno, EROFS);
  }
  // New names and new folders are refused with the same EROFS.
  EXPECT_EQ(::open(mount.at("Games/new.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir(mount.at("Games/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(MountTest, AFileReplacedAtTheOriginIsStale) {
  auto path = mount.at("Games/big.bin");
  ASSERT_EQ(run("cmp -s " + path + " " + site.dir / "games/big.bin"), 0);  // the engine records its validators

  // The same size, other bytes, a later time: another representation.
  site.put("games/big.bin", randomBytes(kBig, 9));
  // Both access and modification times are set 60 seconds ahead, so the origin reports a different
  // modification time for bytes of the same size.
  struct timeval later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimes((site.dir / "games/big.bin").c_str(), later), 0);

  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);  // no cached pages to hide behind
  char buf[4096];
  // The offset of 1 MiB lies inside a file larger than the engine's whole-file limit, so the read
  // goes to the origin by range and meets the changed validators.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 1 << 20), -1);
  EXPECT_EQ(errno, ESTALE);
  ::close(fd);
  // Once stale, the file also refuses to open again, and cat fails on it.
  EXPECT_EQ(::open(path.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_NE(run("cat " + path + " >/dev/null 2>&1"), 0);
}

TEST_F(MountTest, AFileWhoseCatalogueVersionMovedIsStaleAtOpen) {
  auto path = mount.at("Music/song.ogg");
  // O_PATH keeps the listed inode without opening it for reading. Reopening through /proc/self/fd
  // below is then a fresh open of that same inode.
  int held = ::open(path.c_str(), O_PATH);  // the inode as listed
  ASSERT_GE(held, 0);
  auto id = daemon.entryID("music", "song.ogg");
  ASSERT_FALSE(id.empty());
  // What the engine does when it learns of a new version of the file.
  ASSERT_EQ(run(fmt::format("sqlite3 -cmd '.timeout 5000' {}/corvane.db \"UPDATE entries SET version_id = 'v2' "
                            "WHERE id = '{}'\"",
                            daemon.data, id)),
            0);
  auto again = "/proc/self/fd/" + std::to_string(held);
  EXPECT_EQ(::open(again.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ESTALE);
  ::close(held);
}

// A daemon that goes away and comes back on the same data folder (another
// port, another token) is found again through its endpoint file: reads fail
// with EIO meanwhile, then serve the right bytes through files opened
// before and after.
TEST_F(MountTest, ARestartedDaemonIsFoundAgain) {
  const auto& want = site.files["Games/game.rom"];
  // O_DIRECT keeps reads away from the page cache, so each pread reaches the mount and the daemon.
  int held = ::open(mount.at("Games/game.rom").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(held, 0) << std::strerror(errno);
  // Returns the errno of a failed read, or 0, together with the bytes that were read.
  auto readAt = [](int fd, off_t off) {
    std::string buf(4096, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return std::make_pair(n < 0 ? errno : 0, buf);
  };
  // The daemon is first killed, then stopped, and each time started again on the same data folder.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    auto oldToken = daemon.token;
    daemon.proc->signal(sig);
    ASSERT_TRUE(daemon.proc->wait(10s));
    auto away = readAt(held, 8192);
    EXPECT_EQ(away.first, EIO);
    ASSERT_TRUE(daemon.start());
    ASSERT_NE(daemon.token, oldToken);
    auto kept = readAt(held, 8192);
    EXPECT_EQ(kept.first, 0) << std::strerror(kept.first);
    // The descriptor opened before the outage now serves bytes 8192 to 12287 of game.rom.
    EXPECT_EQ(kept.second, want.substr(8192, 4096));
    // A file opened after the restart must work too, through the new port and token.
    int fresh = ::open(mount.at("Music/song.ogg").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    EXPECT_EQ(readAt(fresh, 4096).second, site.files["Music/song.ogg"].substr(4096, 4096));
    ::close(fresh);
  }
  ::close(held);
}

TEST_F(MountTest, SIGTERMUnmountsAndExitsZero) {
  mount.proc->signal(SIGTERM);
  EXPECT_EQ(mount.proc->wait(10s), 0) << mount.proc->err();
  EXPECT_FALSE(isMounted(mount.folder));
  // The folder itself stays in place, empty once unmounted.
  EXPECT_TRUE(fs::is_empty(mount.folder));
}

TEST_F(MountTest, SIGINTUnmountsAndExitsZero) {
  mount.proc->signal(SIGINT);
  EXPECT_EQ(mount.proc->wait(10s), 0) << mount.proc->err();
  EXPECT_FALSE(isMounted(mount.folder));
}

TEST_F(MountTest, AnUnmountFromOutsideEndsTheProgram) {
  // An unmount by another program must end corvane-mount with exit 0 as well.
  ASSERT_EQ(run("fusermount3 -u " + mount.folder), 0);
  EXPECT_EQ(mount.proc->wait(10s), 0) << mount.proc->err();
}

TEST_F(MountTest, ABusyMountKeepsServingUntilItIsFree) {
  // The open descriptor keeps the mount busy, so the unmount that SIGTERM starts fails and is
  // logged.
  int fd = ::open(mount.at("Games/docs/readme.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  mount.proc->signal(SIGTERM);
  EXPECT_TRUE(waitUntil("the busy unmount logged", [&] { return mount.proc->err().find("unmount: ") != std::string::npos; }));
  EXPECT_NE(mount.proc->err().find("unmount: "), std::string::npos) << mount.proc->err();
  EXPECT_TRUE(mount.proc->running());
  char buf[64];
  // 15 bytes: all of readme.txt, still served after the signal.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 15);
  ::close(fd);
  // The signal was taken once; an unmount from outside now ends it.
  ASSERT_EQ(run("fusermount3 -u " + mount.folder), 0);
  EXPECT_EQ(mount.proc->wait(10s), 0);
}

TEST(MountProgram, WithoutADaemonItAsksForOneAndLeavesTheFolderAlone) {
  SKIP_WITHOUT_FUSE();
  TempDir tmp;
  auto folder = tmp / "home/Corvane";
  ChildProcess missing({{kMount, "-mount", folder, "-endpoint-file", tmp / "nowhere/engine.json"}});
  // Exit 1 without any output on stdout, and the mount folder's parent is never created.
  EXPECT_EQ(missing.wait(10s), 1);
  EXPECT_NE(missing.err().find("start Corvane first: "), std::string::npos) << missing.err();
  EXPECT_TRUE(missing.out().empty());
  EXPECT_FALSE(fs::exists(tmp / "home"));

  // An endpoint file left behind by a daemon that is gone.
  std::ofstream(tmp / "engine.json") << R"({"port":1,"token":"abc","pid":1})";
  ChildProcess stale({{kMount, "-mount", folder, "-endpoint-file", tmp / "engine.json"}});
  EXPECT_EQ(stale.wait(10s), 1);
  EXPECT_NE(stale.err().find("start Corvane first: "), std::string::npos) << stale.err();
  EXPECT_FALSE(fs::exists(tmp / "home"));

  // 70000 is above the largest TCP port, 65535, so the endpoint is rejected as invalid.
  std::ofstream(tmp / "bad.json") << R"({"port":70000,"token":"abc"})";
  ChildProcess bad({{kMount, "-mount", folder, "-endpoint-file", tmp / "bad.json"}});
  EXPECT_EQ(bad.wait(10s), 1);
  EXPECT_NE(bad.err().find("start Corvane first: invalid engine endpoint"), std::string::npos) << bad.err();
}

TEST(MountProgram, RefusesAFolderThatIsNotEmpty) {
  SKIP_WITHOUT_FUSE();
  Daemon d;
  ASSERT_TRUE(d.start());
  TempDir tmp;
  auto folder = tmp / "Corvane";
  fs::create_directories(folder);
  // One hidden file is enough to make the folder not empty.
  std::ofstream(folder + "/.keep") << "";
  ChildProcess m({{kMount, "-mount", folder, "-endpoint-file", d.endpoint()}});
  EXPECT_EQ(m.wait(10s), 1);
  EXPECT_NE(m.err().find("could not mount Corvane (FUSE3 is required): mount folder must be empty"), std::string::npos)
      << m.err();
  EXPECT_FALSE(isMounted(folder));
}

TEST(MountProgram, TheEndOfStandardInputUnmounts) {
  SKIP_WITHOUT_FUSE();
  Daemon d;
  ASSERT_TRUE(d.start());
  TempDir tmp;
  auto fifo = tmp / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Mount m;
  m.folder = tmp / "Corvane";
  // The shell opens the pipe for reading and waits for this writer.
  m.proc = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"/bin/sh", "-c",
       fmt::format("exec {} -mount {} -endpoint-file {} -exit-on-stdin-eof < {}", kMount, m.folder, d.endpoint(), fifo)}});
  // Opening the FIFO for writing blocks until the shell has opened it for reading, so the two
  // programs meet here.
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(waitOut(*m.proc, "Corvane mounted at " + m.folder + "\n")) << m.proc->err();
  EXPECT_TRUE(isMounted(m.folder));
  ASSERT_EQ(::write(w, "anything\n", 9), 9);  // read and discarded
  EXPECT_TRUE(waitUntil("the line read", [&] {
    // On a pipe, FIONREAD gives the bytes not yet read. Zero means the mount program has consumed
    // the line.
    int unread = -1;
    return ::ioctl(w, FIONREAD, &unread) == 0 && unread == 0;
  }));
  // A listing through the mount after the line was read: it still serves.
  std::error_code ec;
  fs::directory_iterator listing(m.folder, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(m.proc->running());
  ::close(w);
  EXPECT_EQ(m.proc->wait(10s), 0) << m.proc->err();
  EXPECT_FALSE(isMounted(m.folder));
}

// A folder of several pages of children, whose names hold the characters
// that delimit the answer's records (commas, brackets, braces, quotes,
// backslashes): the mount lists every child once, in the engine's order.
TEST(MountProgram, AFolderOfManyPagesListsEveryChildInOrder) {
  SKIP_WITHOUT_FUSE();
  TempDir site;
  constexpr int kFiles = 2500;  // the daemon sends pages of 1,000
  constexpr int kPage = 1000;     // the most a manifest page may hold
  // 2500 entries make three pages: m.json with 0 to 999, m1.json with 1000 to 1999, and m2.json
  // with 2000 to 2499.
  for (int page = 0; page * kPage < kFiles; ++page) {
    json entries = json::array();
    for (int i = page * kPage; i < std::min(kFiles, (page + 1) * kPage); ++i) {
      // The suffix cycles with i % 5: f0000.bin, "f0001, [x].bin", f0002{y}.bin, and so on. Every
      // entry shares the one-byte data.bin.
      const auto name = fmt::format("f{:04}{}.bin", i, std::array{"", ", [x]", "{y}", " \"q\"", " a\\b"}[i % 5]);
      entries.push_back({{"name", name}, {"type", "file"}, {"url", "data.bin"}, {"size", 1}});
    }
    json m{{"version", "1"}, {"title", "Many"}, {"entries", entries}};
    // Only pages before the last one get a next link.
    if ((page + 1) * kPage < kFiles) m["next"] = fmt::format("m{}.json", page + 1);
    std::ofstream(site / (page == 0 ? std::string("m.json") : fmt::format("m{}.json", page))) << m.dump();
  }
  std::ofstream(site / "data.bin") << "x";
  auto n = NginxOrigin::Start({.root = site.path(), .server_extra = ""});
  ASSERT_TRUE(n) << n.error().message();
  Daemon d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.attach((*n)->url("/m.json")));
  auto root = json::parse(d.call("GET", "/v1/projection/root").body);
  // The collection shows up as one folder at the root, and its children are compared with the
  // engine's list.
  ASSERT_EQ(root.size(), 1u);
  auto kids = d.call("GET", "/v1/entries/" + root[0]["entry_id"].get<std::string>() + "/children");
  ASSERT_EQ(kids.status, 200);
  std::vector<std::string> want;
  for (const auto& e : json::parse(kids.body)) want.push_back(e["projected_name"].get<std::string>());
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kFiles));

  TempDir tmp;
  Mount m;
  m.folder = tmp / "Corvane";
  ASSERT_TRUE(m.start(d.endpoint()));
  const auto folder = root[0]["projected_name"].get<std::string>();
  std::vector<std::string> seen;
  // directory_iterator yields entries in the order the mount returns them, so equality checks
  // order as well as completeness.
  for (const auto& e : fs::directory_iterator(m.at(folder))) {
    seen.push_back(e.path().filename().string());
  }
  EXPECT_EQ(seen, want);
  struct stat st{};
  // The last child, from the third page, must resolve by name and show its one-byte size.
  EXPECT_EQ(::stat(m.at(folder + "/" + want.back()).c_str(), &st), 0) << want.back();
  EXPECT_EQ(st.st_size, 1);
}

// The demo's way in: the dev profile attaches the sample link at start, once.
TEST(MountProgram, TheDevProfileAttachesTheSampleOnce) {
  SKIP_WITHOUT_FUSE();
  Site site;
  auto n = NginxOrigin::Start({.root = site.dir.path(), .server_extra = ""});
  ASSERT_TRUE(n) << n.error().message();
  TempDir tmp;
  auto data = tmp / "data";
  auto link = (*n)->url("/games/m.json");
  // Two runs on one data folder: the second must find the sample already attached, still exactly
  // one source.
  for (int run = 0; run < 2; ++run) {
    Daemon d;
    // Set up by hand instead of with start(), because this daemon needs the dev profile arguments.
    // The address and token are read the same way.
    d.proc = std::make_unique<ChildProcess>(
        ChildProcess::Options{{kDaemon, "-profile", "dev", "-data", data, "-sample-source", link}});
    ASSERT_TRUE(waitOut(*d.proc, "Corvane engine listening on ")) << d.proc->err();
    d.data = data;
    auto out = d.proc->out();
    auto at = out.find("listening on ") + 13;
    d.api = "http://" + out.substr(at, out.find(' ', at) - at);
    d.token = json::parse(readFile(d.endpoint()))["token"].get<std::string>();
    auto sources = json::parse(d.call("GET", "/v1/sources").body);
    ASSERT_EQ(sources.size(), 1u) << sources.dump();
    EXPECT_EQ(sources[0]["description"], "Sample collection");
    EXPECT_EQ(sources[0]["input"], link);
    if (run == 0) {
      Mount m;
      m.folder = tmp / "Corvane";
      // The endpoint file is waited for before the mount starts, which reads it.
      ASSERT_TRUE(waitUntil("the endpoint file", [&] { return fs::exists(data + "/engine.json"); }));
      ASSERT_TRUE(m.start(d.endpoint()));
      // The sample's files may appear only once the source is prepared, so their presence is
      // polled.
      EXPECT_TRUE(waitUntil("the sample's files", [&] { return fs::exists(m.at("Games/docs/readme.txt")); }));
      EXPECT_EQ(readFile(m.at("Games/docs/readme.txt")), "Read me first.\n");
    }
    d.proc->signal(SIGTERM);
    EXPECT_EQ(d.proc->wait(10s), 0);
    EXPECT_EQ(d.proc->err().find("dev sample source not attached"), std::string::npos) << d.proc->err();
  }
}

// A reader blocked on an origin that holds every request for the file.
class SlowOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
    auto o = ScriptedOrigin::Start();
    ASSERT_TRUE(o) << o.error().message();
    origin = std::move(*o);
    // The handler serves the manifest and, for slow.bin, any requested range. Without a Range
    // header it serves "bytes=0-0", one byte. "bytes=0-4095" gives 4096 's' bytes and
    // Content-Range "bytes 0-4095/20971520".
    origin->set_handler([](const RecordedRequest& r) {
      ScriptedResponse a;
      if (r.target == "/slow.json") {
        a.body = json{{"version", "1"},
                      {"title", "Slow"},
                      {"entries", {{{"name", "slow.bin"}, {"type", "file"}, {"url", "slow.bin"}, {"size", kBig}}}}}
                     .dump();
      } else if (r.target == "/slow.bin") {
        std::int64_t first = 0, last = 0;
        std::sscanf(r.header("Range").value_or("bytes=0-0").c_str(), "bytes=%ld-%ld", &first, &last);
        a.status = 206;
        a.headers = {{"ETag", "\"slow-1\""}, {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, kBig)}};
        a.body = std::string(static_cast<std::size_t>(last - first + 1), 's');
      } else {
        a.body = "pong";
      }
      return a;
    });
    // Held before the source is attached; only requests for /slow.bin wait, while the manifest is
    // served at once.
    origin->hold("/slow.bin");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.attach(origin->url("/slow.json")));
    mount.folder = tmp / "Corvane";
    ASSERT_TRUE(mount.start(daemon.endpoint()));
  }

  // How long a reader takes to end after Ctrl-C, once it is blocked.
  std::chrono::steady_clock::duration interrupt(std::vector<std::string> argv) {
    // The reader starts, then the origin must see its request held while the reader still runs.
    // Only then is SIGINT sent and the time until it ends measured.
    ChildProcess reader({std::move(argv)});
    EXPECT_TRUE(origin->waitHeld("/slow.bin")) << "the read did not reach the origin";
    EXPECT_TRUE(reader.running()) << "the read was not blocked";
    auto t0 = std::chrono::steady_clock::now();
    reader.signal(SIGINT);
    EXPECT_TRUE(reader.wait(10s));
    return std::chrono::steady_clock::now() - t0;
  }

  // Whether the origin is free again: it serves one connection at a time,
  // so it answers only once the slow transfer was given up.
  bool originFree() {
    // Three seconds is enough for an idle origin to answer ping; only a 200 counts as free.
    auto a = testing::httpDo({.url = origin->url("/ping"), .timeoutMs = 3000});
    return a.status == 200;
  }

  std::unique_ptr<ScriptedOrigin> origin;
  Daemon daemon;
  TempDir tmp;
  Mount mount;
};

// dd catches SIGINT and waits for its read to return: the kernel interrupts
// the read request, the mount cancels it, the daemon drops the origin's.
TEST_F(SlowOriginTest, CtrlCOnAReaderCancelsItsReadEndToEnd) {
  // One direct 4096-byte read, so the request goes straight through the mount to the held origin.
  EXPECT_LT(interrupt({"/bin/dd", "if=" + mount.at("Slow/slow.bin"), "of=/dev/null", "bs=4096", "count=1",
                       "iflag=direct"}),
            3s);
  // The origin must be free again after the interrupt, which shows the daemon gave up the slow
  // transfer.
  EXPECT_TRUE(originFree());
}

// cat reads through the page cache: its read waits for read-ahead, which the
// kernel gives up on for a reader that Ctrl-C ends.
TEST_F(SlowOriginTest, CtrlCOnAPageCacheReaderReturnsPromptly) {
  // Without a page-cache flag, cat's read waits on read-ahead; it must still end within three
  // seconds of Ctrl-C.
  EXPECT_LT(interrupt({"/bin/cat", mount.at("Slow/slow.bin")}), 3s);
}

}  // namespace
}  // namespace corvane
