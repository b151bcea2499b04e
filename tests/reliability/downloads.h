// What the download scenarios (crash, stops, disk) share: one deadline for
// the whole run, a seed that can be repeated, a collection served by nginx,
// daemons started on a data folder, and the catalogue's entry IDs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/reliability/scenario.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace corvane::reliability {

// A source's files and folders by their path below it: entry IDs, and the
// entry records as the children route gave them.
struct Catalogue {
  std::string sourceID;
  std::map<std::string, std::string> files, folders;
  std::map<std::string, nlohmann::json> entries;
};

class DownloadRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Everything the run does waits against one deadline, bound from now.
  DownloadRun(Scenario& sc, std::chrono::seconds bound) : sc_(sc), deadline_(Clock::now() + bound) {}

  // The time left before the deadline (at least 1 ms), at most most.
  std::chrono::milliseconds left(std::chrono::milliseconds most = std::chrono::milliseconds::max()) const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::clamp(rest, std::chrono::milliseconds(1), most);
  }

  // A random seed, or the one the environment variable names; printed so a
  // run can be repeated.
  std::uint64_t seed(const char* env) const {
    std::uint64_t s = std::random_device{}();
    if (const char* v = std::getenv(env); v && *v) s = std::strtoull(v, nullptr, 10);
    std::fprintf(stderr, "%s: seed %llu (%s)\n", sc_.name().c_str(), static_cast<unsigned long long>(s), env);
    return s;
  }

  // Writes the collection below www and serves it with nginx (serverExtra
  // and the rest as NginxOrigin::Options has them); nothing, with the fault
  // recorded, when nginx did not start.
  std::unique_ptr<NginxOrigin> serve(const std::string& www, const std::string& title,
                                     const std::map<std::string, std::string>& files,
                                     const std::map<std::string, std::string>& sha256, std::string serverExtra,
                                     std::string httpExtra = "", std::string accessFormat = "") {
    writeCollection(www, title, files, sha256);
    auto nginx = NginxOrigin::Start({.root = www,
                                     .server_extra = std::move(serverExtra),
                                     .http_extra = std::move(httpExtra),
                                     .access_format = std::move(accessFormat)});
    if (!sc_.check(static_cast<bool>(nginx), "nginx: " + (nginx ? "" : nginx.error().message()))) return nullptr;
    return std::move(*nginx);
  }

  // Starts corvaned on data without the agent, within 30 s and the
  // deadline; nothing, with the fault recorded, when it did not come up.
  std::unique_ptr<testing::DaemonProcess> startDaemon(const std::string& data) {
    auto d = testing::DaemonProcess::Start(
        {.data = data, .args = {"-ai=false", "-research", "none"}, .startLimit = left(std::chrono::seconds(30))});
    if (!sc_.check(static_cast<bool>(d), "daemon start: " + (d ? "" : d.error().message()))) return nullptr;
    return std::move(*d);
  }

  // Attaches nginx's collection, waits until it is prepared and reads its
  // tree; every file of files must be catalogued. Nothing, with the fault
  // recorded, otherwise.
  std::optional<Catalogue> attach(const testing::DaemonProcess& d, const NginxOrigin& nginx,
                                  const std::map<std::string, std::string>& files) {
    auto src = d.attach(nginx.url("/m.json"), left(std::chrono::seconds(60)));
    if (!sc_.check(static_cast<bool>(src), "attach: " + (src ? "" : src.error().message()))) return std::nullopt;
    auto tree = d.tree(*src);
    if (!sc_.check(static_cast<bool>(tree), "tree: " + (tree ? "" : tree.error().message()))) return std::nullopt;
    Catalogue c{*src, {}, {}, *tree};
    for (const auto& [path, e] : *tree) {
      (e.value("kind", "") == "file" ? c.files : c.folders)[path] = e.value("entry_id", "");
    }
    bool all = true;
    for (const auto& [path, bytes] : files) all = sc_.check(c.files.contains(path), "not catalogued: " + path) && all;
    if (!all) return std::nullopt;
    return c;
  }

 private:
  Scenario& sc_;
  Clock::time_point deadline_;
};

// Runs sqlite3 read-only on the database; its standard output, or nothing
// when it failed.
inline std::optional<std::string> sqlite(const std::string& db, const std::string& sql) {
  ChildProcess p(ChildProcess::Options{.argv = {"/usr/bin/sqlite3", "-readonly", "-batch", db, sql}});
  auto st = p.wait(std::chrono::seconds(60));
  if (!st || *st != 0) return std::nullopt;
  return p.out();
}

}  // namespace corvane::reliability
