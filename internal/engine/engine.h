// The Engine: the daemon's one object that owns the database, the cache
// folders and the background tasks. Every catalogue, reading, acquisition,
// retention and sharing operation is a method of it, defined in the file of
// its subsystem; this header is their table of contents.
//
// Lifecycle: Open (folders, database, hosts) → Start (crash recovery, then
// background tasks) → Close (cancel and join tasks, close the database).
// Close may follow a failed or skipped Start.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/wake.h"
#include "base/waitgroup.h"
#include "engine/catalog.h"
#include "engine/config.h"
#include "engine/errors.h"
#include "engine/hosts.h"
#include "engine/work.h"
#include "ref/paste.h"
#include "source/driver.h"
#include "store/db.h"

namespace corvane::engine {

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Open(const Context& ctx, Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Start(const Context& ctx);
  // Cancels and awaits every background task, then closes the database.
  // Returns the database close's error; later calls return nothing.
  Status Close();

  const Config& config() const { return cfg_; }
  const Hosts& hosts() const { return hosts_; }
  store::DB& db() { return *db_; }

  // ---- Shared routines

  // Appends one row to the event log. Never fails to the caller: a failed
  // write is logged.
  void event(const Context& ctx, std::string_view kind, std::string_view subject);
  void event(const Context& ctx, std::string_view kind, std::string_view subject,
             const nlohmann::ordered_json& detail);

  // Bytes available to unprivileged users on the file system holding path,
  // or -1 when that cannot be measured.
  static std::int64_t diskFree(const std::string& path);
  // diskFree of the cache folder.
  std::int64_t cacheFree() const { return diskFree(cacheDir_); }

  WorkTracker& work() { return work_; }

  // Non-blocking, coalescing wake-ups of the background tasks.
  void wakePreparation() { prepWake_.wake(); }
  void wakeAcquisition() { acqWake_.wake(); }
  void wakeSharedDiscovery() { shareWake_.wake(); }

  const std::string& cacheDir() const { return cacheDir_; }

  // ---- Source registry (sources.cpp)

  // Attaches a link; a link whose identity is attached already fails with
  // ErrSourceAlreadySaved carrying a DuplicateError.
  Result<SourceInfo> AttachSource(const Context& ctx, std::string_view link, std::string_view description);
  // Attaches every record of a paste; repeating an import ID returns the
  // stored result and attaches nothing.
  BulkResult AttachMany(const Context& ctx, std::string importID, std::span<const ref::Record> records);
  Result<SourceInfo> Source(const Context& ctx, std::string_view id);
  // Every source that is not detached, in display order.
  Result<std::vector<SourceInfo>> ListSources(const Context& ctx);
  // Edits the description and/or the link; a link of another identity
  // replaces the source with a new one, which is returned.
  Result<SourceInfo> UpdateSource(const Context& ctx, std::string_view id, std::optional<std::string> description,
                                  std::optional<std::string> link);
  Result<SourceInfo> Detach(const Context& ctx, std::string_view id);
  Result<SourceInfo> RemoveSource(const Context& ctx, std::string_view id);

  // ---- Preparation (prepare.cpp)

  // Asks for the directory to be listed again, with the failed folders
  // below it.
  Status PrepareScope(const Context& ctx, std::string_view entryID);
  Result<Coverage> coverage(const Context& ctx, std::string_view sourceID);

  // One unit of preparation work: whether there was work, and what failed.
  struct WorkDone {
    bool did = false;
    std::optional<Error> err;
  };
  WorkDone prepOne(const Context& ctx);

 private:
  Engine(Config cfg, Hosts hosts, std::unique_ptr<store::DB> db);
  Status recoverInterrupted();
  Status reconcileIdentities(const Context& ctx);
  void refreshSourceState(const Context& ctx, std::string_view sourceID);
  void prepLoop(const Context& ctx);
  Result<source::Page> listDirectory(const Context& ctx, const std::string& kind, const std::string& locator,
                                     const std::string& cursor);
  ref::Hosts refHosts() const;
  void writeEvent(std::string_view kind, std::string_view subject, const std::string& detail);

  // ---- Core
  Config cfg_;
  Hosts hosts_;
  std::unique_ptr<store::DB> db_;
  std::map<std::string, std::shared_ptr<const source::Driver>> drivers_;
  Logger* log_;
  std::string cacheDir_;
  // Guards the small in-memory maps of the subsystems; never held across a
  // database statement or a network call.
  std::mutex mu_;

  // ---- Background tasks
  Wake prepWake_;
  Wake acqWake_;
  Wake shareWake_;
  std::optional<Context> runCtx_;
  Canceler stop_;
  WaitGroup wg_;
  bool closed_ = false;

  // ---- Work tracker
  WorkTracker work_;
};

}  // namespace corvane::engine
