// Clean stops during downloads: keep goals over folders of a slow nginx
// while corvaned is stopped again and again, by SIGTERM, by POST
// /v1/shutdown and by the launcher's quit, and started again on the same
// data folder. A stop is not a cancel: every stop ends the engine with
// status 0 and leaves no member canceled; after the last start every goal
// completes and every file is byte-exact and verified.
//
// Bounded: everything waits against one deadline (150 s with --short,
// 600 s otherwise). CORVANE_STOPS_SEED repeats a run's random choices.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/reliability/downloads.h"
#include "tests/reliability/scenario.h"
#include "tests/support/http_client.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
using reliability::Scenario;
using reliability::sqlite;
using testing::DaemonProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// Waits on the file system's change notices for dir until done() holds or
// the deadline passes; done() as it is then.
bool waitInFolder(const std::string& dir, const std::function<bool()>& done, Clock::time_point until) {
  // Without inotify there is nothing to wait on, so the condition is checked once and its answer
  // returned at once.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  (void)::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
  // The condition is checked before the first poll, so a state that already holds costs no wait.
  // The watch covers only dir's own entries, not its subfolders.
  bool ok = done();
  while (!ok && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    (void)::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 1000)));
    char buf[4096];
    // The descriptor is non-blocking, so this drains every queued event and then stops. Their
    // contents are ignored because done() alone decides.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ok = done();
  }
  ::close(fd);
  return ok;
}

// The engine as the endpoint file names it, whoever started it.
struct Endpoint {
  std::string base, auth;
  int pid = 0;

  static std::optional<Endpoint> read(const std::string& data) {
    // Parsing without exceptions: a missing, partial or non-JSON endpoint file becomes a discarded
    // value and gives nullopt, so callers may poll while the file is still being written.
    auto j = json::parse(readFile(data + "/engine.json"), nullptr, false);
    if (!j.is_object() || !j.contains("port") || !j.contains("token")) return std::nullopt;
    // Port and token are required. pid is optional and reads 0 when absent.
    return Endpoint{fmt::format("http://127.0.0.1:{}", j["port"].get<int>()),
                    "Authorization: Bearer " + j["token"].get<std::string>(), j.value("pid", 0)};
  }

  testing::HTTPAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const {
    // A body goes out only with POST; GET and DELETE send none.
    return testing::httpDo({.method = method, .url = base + path, .headers = {auth, "Content-Type: application/json"},
                   .body = body, .sendBody = method == "POST"});
  }
};

// The launcher, its menu fed through a pipe.
class Launcher {
 public:
  static std::unique_ptr<Launcher> Start(const std::string& work, const std::string& data, const std::string& drive) {
    // The constructor is private, so Start is the only way to get a Launcher.
    std::unique_ptr<Launcher> l(new Launcher);
    l->fifo_ = work + "/menu";
    ::unlink(l->fifo_.c_str());
    if (::mkfifo(l->fifo_.c_str(), 0600) != 0) return nullptr;
    // exec makes the shell's process become the launcher, whose standard input is the FIFO, so
    // each line written to menu_ reaches its menu.
    const std::string cmd = fmt::format("exec '{}/corvane-desktop' -data '{}' -mount '{}' <'{}'", testing::binDir(),
                                        data, drive, l->fifo_);
    l->proc_ = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = {"/bin/sh", "-c", cmd}});
    // Opening blocks until the launcher's shell opens its end.
    l->menu_ = ::open(l->fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (l->menu_ < 0) return nullptr;
    return l;
  }
  ~Launcher() {
    // Closing the only writer gives the launcher's standard input end of file.
    if (menu_ >= 0) ::close(menu_);
  }
  bool type(const std::string& line) {
    const std::string text = line + "\n";
    // A line counts as typed only when every byte, newline included, went out in one write.
    return ::write(menu_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::optional<int> wait(std::chrono::milliseconds limit) { return proc_->wait(limit); }
  std::string err() const { return proc_->err(); }

 private:
  Launcher() = default;
  std::string fifo_;
  int menu_ = -1;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace

int main(int argc, char** argv) {
  Scenario sc("stops", argc, argv);
  const bool shortRun = sc.isShort();
  // Every wait below draws on this one deadline through run.left().
  reliability::DownloadRun run(sc, shortRun ? 150s : 600s);
  auto left = [&] { return run.left(); };
  // One seed drives file sizes, file contents and cut points, so a repeated seed repeats the whole
  // run's choices.
  std::mt19937_64 rng(run.seed("CORVANE_STOPS_SEED"));

  const int rounds = 10;
  // An empty answer from fuseMissing is read as "the launcher can run"; otherwise quit rounds stop
  // by SIGINT instead.
  const bool launcherOK = testing::fuseMissing().empty();
  std::map<std::string, int> byWay;
  int goalsCompleted = 0, verified = 0, resumed = 0, everCanceled = 0;
  double longestStop = 0;
  // The figures are built only when finish is called, so an early return still reports the counts
  // reached so far.
  auto figures = [&] {
    return fmt::format("stops {} (SIGTERM {}, shutdown {}, launcher quit {}), goals completed {} of {}, files "
                       "verified {}, members canceled {}, resumed transfers {}, longest stop {:.2f} s",
                       byWay["SIGTERM"] + byWay["shutdown"] + byWay["quit"], byWay["SIGTERM"], byWay["shutdown"],
                       byWay["quit"], goalsCompleted, rounds, verified, everCanceled, resumed, longestStop);
  };
  if (!launcherOK) std::fprintf(stderr, "stops: %s; the launcher's quit is replaced by SIGINT\n", testing::fuseMissing().c_str());

  // One folder per round, each of files large enough to be cut on the way.
  const int perFolder = shortRun ? 2 : 3;
  std::map<std::string, std::string> files, sha;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < perFolder; ++i) {
      // With --short, sizes run from 1 MiB + 1 to 3 MiB; otherwise from 2 MiB to 6 MiB. At 512
      // KiB/s, each transfer then lasts at least about two seconds.
      const auto size = std::uniform_int_distribution<std::size_t>(shortRun ? 1 * MiB + 1 : 2 * MiB,
                                                                   shortRun ? 3 * MiB : 6 * MiB)(rng);
      // Paths look like "r03/f1.bin": a three-character folder per round, which the export check
      // below relies on.
      const auto path = fmt::format("r{:02}/f{}.bin", r, i);
      // The content seed comes from rng, so it too repeats under the same seed.
      files[path] = reliability::randomBytes(size, rng());
      sha[path] = reliability::sha256Hex(files[path]);
    }
  }
  const std::string www = sc.work() + "/www", data = sc.work() + "/data", drive = sc.work() + "/drive";
  // limit_rate slows every response so that stops land mid-transfer. The "ranges" log records each
  // request's Range and If-Range, which the resume count reads at the end.
  auto nginx = run.serve(www, "Stops shelf", files, sha, "limit_rate 512k;",
                         "log_format ranges '$uri $status \"$http_range\" \"$http_if_range\"';", "ranges");
  if (!nginx) return sc.finish(figures());
  auto startDaemon = [&] { return run.startDaemon(data); };

  // The catalogue, from a first daemon.
  std::map<std::string, std::string> idOf, folderID;  // path -> entry ID; "rNN" -> folder ID
  {
    // This daemon lives only in this block, so it has stopped before the first round starts
    // another on the same data folder.
    auto d = startDaemon();
    if (!d) return sc.finish(figures());
    auto catalogue = run.attach(*d, *nginx, files);
    if (!catalogue) return sc.finish(figures());
    idOf = catalogue->files;
    folderID = catalogue->folders;
    sc.check(static_cast<bool>(d->stop()), "first stop");
  }

  const std::string db = data + "/corvane.db", staging = data + "/cache/staging";
  std::vector<std::string> goals;
  std::set<std::string> keptFolders;
  // No round starts with 30 s or less remaining. goals and keptFolders hold only folders actually
  // kept, so the final checks cover just those.
  for (int r = 0; r < rounds && left() > 30s; ++r) {
    const std::string folder = fmt::format("r{:02}", r);
    // Rounds cycle SIGTERM, shutdown, quit. Of the 10 rounds, 0, 3, 6 and 9 use SIGTERM, 1, 4 and
    // 7 use shutdown, and 2, 5 and 8 use quit.
    std::string way = r % 3 == 0 ? "SIGTERM" : r % 3 == 1 ? "shutdown" : "quit";
    std::unique_ptr<DaemonProcess> d;
    std::unique_ptr<Launcher> launcher;
    if (way == "quit" && launcherOK) {
      // The old endpoint file is removed so that the wait below can only succeed on the launcher's
      // own engine, not on a file left by the previous daemon.
      fs::remove(data + "/engine.json");
      launcher = Launcher::Start(sc.work(), data, drive);
      if (!sc.check(launcher != nullptr, "launcher start")) break;
      sc.check(waitInFolder(data, [&] {
        auto ep = Endpoint::read(data);
        return ep && ep->call("GET", "/v1/health").status == 200;
      }, Clock::now() + std::min<std::chrono::milliseconds>(60s, left())), "the launcher's engine did not answer");
    } else {
      d = startDaemon();
      if (!d) break;
    }
    auto ep = Endpoint::read(data);
    if (!sc.check(ep.has_value(), "no endpoint file")) break;
    // folderID.at throws if the catalogue lacks the folder.
    auto kept = ep->call("POST", "/v1/entries/" + folderID.at(folder) + "/keep");
    if (!sc.check(kept.status == 200, fmt::format("keep {}: {} {}", folder, kept.status, kept.body))) break;
    // A body that does not parse gives an empty goal ID, which then fails in the final waitGoal.
    goals.push_back(json::parse(kept.body, nullptr, false).value("goal_id", ""));
    keptFolders.insert(folder);

    // Cut somewhere in the folder's downloads: once a random amount is
    // staged.
    const auto want = std::uniform_int_distribution<std::int64_t>(16 * KiB, static_cast<std::int64_t>(3 * MiB / 2))(rng);
    // Only this folder's ".partial" files, named "<entry ID>.…", are summed. For example, partials
    // of 60 KiB and 50 KiB meet a want of 100 KiB. Staging left over from earlier folders does not
    // count.
    auto staged = [&] {
      std::int64_t n = 0;
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(staging, ec)) {
        const auto name = f.path().filename().string();
        for (int i = 0; i < perFolder; ++i) {
          const auto& id = idOf.at(fmt::format("{}/f{}.bin", folder, i));
          if (name.starts_with(id + ".") && name.ends_with(".partial")) n += static_cast<std::int64_t>(f.file_size(ec));
        }
      }
      return n >= want;
    };
    sc.check(waitInFolder(staging, staged, Clock::now() + std::min<std::chrono::milliseconds>(60s, left())),
             fmt::format("round {}: nothing of {} was staged", r, folder));

    const auto stopAt = Clock::now();
    std::optional<int> status;
    if (launcher) {
      sc.check(launcher->type("quit"), "typing quit");
      // The launcher's exit status is its stop status. On a non-zero exit its standard error is
      // printed for diagnosis.
      status = launcher->wait(std::min<std::chrono::milliseconds>(30s, left()));
      if (status && *status != 0) std::fprintf(stderr, "%s\n", launcher->err().c_str());
    } else if (way == "shutdown") {
      auto st = d->stop(std::min<std::chrono::milliseconds>(30s, left()));
      status = st ? 0 : 1;
      if (!st) std::fprintf(stderr, "%s\n", st.error().message().c_str());
    } else {
      // A quit round without a launcher signals SIGINT. It is still counted under "quit" below.
      if (way == "quit") way = "SIGINT";
      status = d->signalAndWait(way == "SIGTERM" ? SIGTERM : SIGINT, std::min<std::chrono::milliseconds>(30s, left()));
    }
    // longestStop is measured from just before the stop request to the moment the exit was seen or
    // the wait gave up.
    longestStop = std::max(longestStop, std::chrono::duration<double>(Clock::now() - stopAt).count());
    ++byWay[way == "SIGINT" ? "quit" : way];
    // An empty optional is not equal to 0, so a process that did not exit in time counts as a
    // fault.
    sc.check(status == 0, fmt::format("round {}: the stop by {} ended with {}", r, way,
                                      status ? std::to_string(*status) : "no exit"));
    // Both handles are released before the database is read, and before the next round starts its
    // own engine.
    d.reset();
    launcher.reset();

    // sqlite returns the tool's output, so a zero count reads "0\n".
    auto canceled = sqlite(db, "SELECT COUNT(*) FROM goal_members WHERE state = 'canceled';");
    // Any goal that is neither still pending nor completed counts, for example one a stop marked
    // failed or canceled.
    auto closed = sqlite(db, "SELECT COUNT(*) FROM goals WHERE state NOT IN ('queued', 'running', 'completed');");
    if (canceled && *canceled != "0\n") everCanceled = std::stoi(*canceled);
    sc.check(canceled && *canceled == "0\n", fmt::format("round {}: members canceled by the stop: {}", r,
                                                          canceled.value_or("sqlite3 failed")));
    sc.check(closed && *closed == "0\n", fmt::format("round {}: goals ended otherwise than completed: {}", r,
                                                      closed.value_or("sqlite3 failed")));
  }

  // The last start: every goal completes.
  auto d = startDaemon();
  if (!d) return sc.finish(figures());
  for (const auto& g : goals) {
    // Each goal may use all of the remaining time, so one slow goal can leave less time for the
    // goals after it.
    auto done = d->waitGoal(g, left());
    if (!sc.check(static_cast<bool>(done), "goal " + g + " did not close")) continue;
    if (sc.check(done->value("state", "") == "completed", "goal ended " + done->dump())) ++goalsCompleted;
  }
  for (const auto& [path, bytes] : files) {
    // The first three characters of a path are its round folder, for example "r03" from
    // "r03/f1.bin". Only kept folders are expected on disk.
    if (!keptFolders.contains(path.substr(0, 3))) continue;
    auto e = d->get("/v1/entries/" + idOf.at(path));
    if (!sc.check(static_cast<bool>(e), "entry " + path)) continue;
    const auto& res = (*e)["residency"];
    // A file passes only when complete, whole-file verified, and byte-equal to what nginx served.
    if (sc.check(res.value("complete", false) && res.value("integrity", "") == "whole_file_verified" &&
                     readFile(res.value("local_path", "")) == bytes,
                 path + " is not whole and verified: " + res.dump())) {
      ++verified;
    }
  }
  auto canceled = sqlite(db, "SELECT COUNT(*) FROM goal_members WHERE state = 'canceled';");
  sc.check(canceled && *canceled == "0\n", "members canceled: " + canceled.value_or("sqlite3 failed"));
  sc.check(static_cast<bool>(d->stop()), "last stop");

  std::istringstream log(nginx->access_log());
  for (std::string line; std::getline(log, line);) {
    // "<uri> <status> "bytes=N-M" "<If-Range>"": a range after the first
    // one asked with a validator is a resumed transfer.
    auto range = line.find("\"bytes=");
    // Lines without a Range, or whose If-Range was logged as "-", are skipped.
    if (range == std::string::npos || line.ends_with("\"-\"")) continue;
    // The number after "bytes=" is the range's first byte. A start that is a whole multiple of 1
    // MiB is not counted. For example, "bytes=2097152-" is skipped, while "bytes=70000-" counts as
    // resumed.
    if (std::strtoll(line.c_str() + range + 7, nullptr, 10) % static_cast<long long>(MiB) != 0) ++resumed;
  }
  return sc.finish(figures());
}
