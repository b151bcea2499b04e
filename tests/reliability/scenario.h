// What every reliability scenario shares: its command line, the faults it
// found, its one line of figures, and a manifest collection written to a
// folder for nginx (or an origin of our own) to serve.
//
// A scenario is a program: `reliability_<name> [--short] [--seconds N]
// [--work DIR]`. It prints any fault it finds on standard error as it goes,
// then exactly one line on standard output,
//     <name>: <figures> -- pass        (or "-- FAIL: <n> faults")
// and exits 0 when it found none, 1 otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace corvane::reliability {

class Scenario {
 public:
  Scenario(std::string name, int argc, char** argv) : name_(std::move(name)) {
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "--short") {
        short_ = true;
      } else if (a == "--seconds" && i + 1 < argc) {
        seconds_ = std::atoi(argv[++i]);
      } else if (a == "--work" && i + 1 < argc) {
        work_ = argv[++i];
      } else {
        std::fprintf(stderr, "usage: %s [--short] [--seconds N] [--work DIR]\n", argv[0]);
        std::exit(2);
      }
    }
    if (seconds_ <= 0) seconds_ = short_ ? 10 : 60;
    if (work_.empty()) {
      tmp_ = std::make_unique<TempDir>();
      work_ = tmp_->path();
    }
  }

  const std::string& name() const { return name_; }
  // The CI-sized run: fewer rounds, smaller files.
  bool isShort() const { return short_; }
  // How long a timed scenario runs.
  int seconds() const { return seconds_; }
  // A scratch folder for this run (removed at exit unless --work named one).
  const std::string& work() const { return work_; }

  // Records a fault when ok is false. Safe from any thread.
  bool check(bool ok, std::string_view what) {
    if (!ok) {
      faults_.fetch_add(1);
      std::lock_guard lock(mu_);
      std::fprintf(stderr, "%s: fault: %.*s\n", name_.c_str(), static_cast<int>(what.size()), what.data());
    }
    return ok;
  }
  int faults() const { return faults_.load(); }

  // Prints the figures line and gives the exit status.
  int finish(std::string_view figures) {
    std::lock_guard lock(mu_);
    if (faults_ == 0) {
      std::printf("%s: %.*s -- pass\n", name_.c_str(), static_cast<int>(figures.size()), figures.data());
    } else {
      std::printf("%s: %.*s -- FAIL: %d faults\n", name_.c_str(), static_cast<int>(figures.size()), figures.data(),
                  faults_.load());
    }
    std::fflush(stdout);
    return faults_ == 0 ? 0 : 1;
  }

 private:
  std::string name_;
  bool short_ = false;
  int seconds_ = 0;
  std::string work_;
  std::unique_ptr<TempDir> tmp_;
  std::atomic<int> faults_{0};
  std::mutex mu_;
};

inline std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gen());
  return s;
}

// The lowercase hexadecimal SHA-256 digest of bytes, as a manifest's
// "sha256" gives it.
inline std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Writes files (path below root -> bytes) and one manifest "m.json" per
// folder, the top one titled title, so that root/m.json describes the whole
// tree. Sizes are declared, digests are not (pass withSHA to add sha256
// from the caller's map of path -> hex digest).
inline void writeCollection(const std::string& root, const std::string& title,
                            const std::map<std::string, std::string>& files,
                            const std::map<std::string, std::string>& sha256 = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, nlohmann::json> folders;  // folder ("" = top) -> entries
  folders[""] = nlohmann::json::array();
  std::set<std::string> listed;  // folders their parent lists
  for (const auto& [path, bytes] : files) {
    writeFile(root + "/" + path, bytes);
    fs::path p(path);
    std::string dir = p.parent_path().string();
    // Make sure every folder on the way is listed by its parent (a folder
    // can hold entries before its own parent lists it).
    for (fs::path d = p.parent_path(); !d.empty(); d = d.parent_path()) {
      auto key = d.string();
      if (listed.contains(key)) break;
      listed.insert(key);
      folders.try_emplace(key, nlohmann::json::array());
      folders[d.parent_path().string()].push_back(
          {{"name", d.filename().string()}, {"type", "dir"}, {"list", d.filename().string() + "/m.json"}});
    }
    nlohmann::json e = {{"name", p.filename().string()}, {"type", "file"}, {"url", p.filename().string()},
                        {"size", bytes.size()}};
    if (auto it = sha256.find(path); it != sha256.end()) e["sha256"] = it->second;
    folders[dir].push_back(e);
  }
  for (const auto& [dir, entries] : folders) {
    nlohmann::json m = {{"version", "1"}, {"entries", entries}};
    if (dir.empty()) m["title"] = title;
    writeFile(root + "/" + (dir.empty() ? "" : dir + "/") + "m.json", m.dump());
  }
}

}  // namespace corvane::reliability
