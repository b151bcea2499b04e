// What the engine is opened with. A field left empty or zero takes the
// default noted beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
class Logger;
}
namespace corvane::source {
class Driver;
}

namespace corvane::engine {

struct ManagedNode;

inline constexpr std::int64_t kDefaultFreeSpaceFloor = 512LL << 20;  // 512 MiB
inline constexpr std::int64_t kDefaultWholeFileLimit = 8LL << 20;    // 8 MiB

struct Config {
  std::string DataDir{};             // required
  std::string DeviceID{};            // "device-local"
  int PrepConcurrency = 0;           // 1 when 0 or negative
  int AcquireConcurrency = 0;        // 8 when 0 or negative
  std::int64_t FreeSpaceFloor = 0;   // 512 MiB when 0 or negative
  std::int64_t WholeFileLimit = 0;   // 8 MiB only when exactly 0; negative turns whole-file reads off
  corvane::Logger* Logger = nullptr;  // the process's standard logger
  // Source drivers by kind; absent: the default drivers.
  std::optional<std::map<std::string, std::shared_ptr<const source::Driver>>> Drivers{};
  std::string IPFSAPI{};             // empty: users substitute http://127.0.0.1:5001
  // How long the default IPFS driver lets a listing take, and a read wait
  // for the node's next byte, before the content counts as provided by
  // nobody for now. 45 s when zero or negative.
  std::chrono::milliseconds ProviderWait{};
  // Absent: the delegatedRoutingDefault setting. An empty list stays empty
  // (no delegated routing).
  std::optional<std::vector<std::string>> ProviderRouters{};
  bool ExternalIPFS = false;  // the node is someone else's: never start or configure it
  // The node corvaned launched (nodeprocess.h), or none; closed by Close.
  std::shared_ptr<ManagedNode> ManagedIPFS{};
  // Backups of the person's decisions: the first this long after Start
  // (30 s when 0 or negative), then one every backupEvery (12 h when 0 or
  // negative); backupClock names them (the system clock when empty).
  std::chrono::milliseconds backupFirst{0};
  std::chrono::milliseconds backupEvery{0};
  std::function<std::chrono::system_clock::time_point()> backupClock{};
  // Serving checks and shared discovery: serveClock is their time (the
  // system clock when empty): schedules, back-offs and gateway pauses;
  // a check runs every serveEvery (30 s when 0 or negative; the first that
  // long after Start); discovery pauses discoveryBusy after a cycle that did
  // work (250 ms when 0 or negative) and discoveryIdle after one that did
  // none (2 s when 0 or negative).
  std::function<std::chrono::system_clock::time_point()> serveClock{};
  std::chrono::milliseconds serveEvery{0};
  std::chrono::milliseconds discoveryBusy{0};
  std::chrono::milliseconds discoveryIdle{0};
  // The pause between the first announcement's routing lookups (3 s when 0
  // or negative).
  std::chrono::milliseconds announceRetry{0};
};

// The defaults that need nothing but the config itself, in field order.
Config withDefaults(Config c);

}  // namespace corvane::engine
