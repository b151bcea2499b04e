/*
 * Opens the engine by making its folders, opening the database, loading hosts and filling in
 * defaults, then builds the subsystems and starts provider discovery. Start recovers work a crash
 * interrupted and launches the background tasks under one cancelable run context. Close tears
 * everything down in a fixed order and ends with the database. Events are written at once or
 * queued, and the queue is flushed in batches by eventLoop and finally by Close. Node operations
 * are forwarded to Node.
 */
#include "engine/engine.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/node.h"
#include "source/httpmanifest.h"
#include "source/ia.h"
#include "source/ipfs.h"

namespace corvane::engine {

namespace fs = std::filesystem;

// Fills each unset field. Most fields count as unset at zero or below, so a PrepConcurrency of -3
// becomes 1, but WholeFileLimit counts as unset only at exactly 0.
Config withDefaults(Config c) {
  if (c.DeviceID.empty()) c.DeviceID = "device-local";
  if (c.PrepConcurrency <= 0) c.PrepConcurrency = 1;
  if (c.AcquireConcurrency <= 0) c.AcquireConcurrency = 8;
  if (c.FreeSpaceFloor <= 0) c.FreeSpaceFloor = kDefaultFreeSpaceFloor;
  if (c.WholeFileLimit == 0) c.WholeFileLimit = kDefaultWholeFileLimit;
  if (!c.Logger) c.Logger = &stdLogger();
  if (c.backupFirst <= std::chrono::milliseconds::zero()) c.backupFirst = std::chrono::seconds(30);
  if (c.backupEvery <= std::chrono::milliseconds::zero()) c.backupEvery = std::chrono::hours(12);
  if (!c.backupClock) c.backupClock = [] { return std::chrono::system_clock::now(); };
  if (!c.serveClock) c.serveClock = [] { return std::chrono::system_clock::now(); };
  if (c.serveEvery <= std::chrono::milliseconds::zero()) c.serveEvery = std::chrono::seconds(30);
  if (c.discoveryBusy <= std::chrono::milliseconds::zero()) c.discoveryBusy = std::chrono::milliseconds(250);
  if (c.discoveryIdle <= std::chrono::milliseconds::zero()) c.discoveryIdle = std::chrono::seconds(2);
  if (c.announceRetry <= std::chrono::milliseconds::zero()) c.announceRetry = std::chrono::seconds(3);
  if (c.ProviderWait <= std::chrono::milliseconds::zero()) c.ProviderWait = source::kDefaultProviderWait;
  return c;
}

namespace {

// Queued events (eventSoon) wait at most this long, or until this many wait.
constexpr auto kEventDelay = std::chrono::milliseconds(250);
constexpr std::size_t kEventBatch = 256;

// An event's detail as stored; one that cannot be encoded is left empty.
std::string eventDetail(const nlohmann::ordered_json& detail) {
  // The strict handler throws on text that is not valid UTF-8, so such a detail is stored as an
  // empty string instead of failing the event.
  try {
    return detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The "ipfs" key matters: the constructor looks it up to give IPFSContent its driver.
std::map<std::string, std::shared_ptr<const source::Driver>> defaultDrivers(const Hosts& hosts, const Config& cfg) {
  std::map<std::string, std::shared_ptr<const source::Driver>> drivers;
  drivers["http-manifest"] = std::make_shared<source::HTTPManifest>(
      source::HTTPManifest::Config{.Client = nullptr, .UserAgent = source::ProductUserAgent(hosts.productSite), .MaxPage = 1000});
  drivers["internet-archive"] = std::make_shared<source::InternetArchive>(source::InternetArchive::Config{
      .Client = std::make_shared<const source::HTTPClient>(std::chrono::seconds(600)),
      .UserAgent = source::ProductUserAgent(hosts.productSite, "contact via site"),
      .MaxFiles = 250000,
      .BaseURL = hosts.internetArchiveBaseURL,
      .CollectionPage = 100,
      .Now = nullptr});
  // Node answers stream, so the client's limit is how long one may go
  // without a byte: content nobody provides fails then instead of holding
  // its reader.
  drivers["ipfs"] = std::make_shared<source::IPFS>(source::IPFS::Config{
      .API = cfg.IPFSAPI.empty() ? std::string(source::kDefaultIPFSAPI) : cfg.IPFSAPI,
      .Client = nullptr,
      .MaxLinks = 200000,
      .UserAgent = source::ProductUserAgent(hosts.productSite),
      .ProviderWait = cfg.ProviderWait});
  return drivers;
}

// An existing directory is not an error, and any other failure comes back with the path in its
// message.
Result<void> makeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(errorf("mkdir {}: {}", path, ec.message()));
  return ok();
}

}  // namespace

// Dereferences cfg_.Drivers, so it must already be set, which Open does before calling this.
Engine::Engine(Config cfg, Hosts hosts, std::unique_ptr<store::DB> db)
    : cfg_(std::move(cfg)),
      hosts_(std::move(hosts)),
      db_(std::move(db)),
      drivers_(*cfg_.Drivers),
      log_(cfg_.Logger),
      cacheDir_((fs::path(cfg_.DataDir) / "cache").string()),
      transfers_(std::make_unique<Transfers>(*this, drivers_, flights_)),
      acquisition_(std::make_unique<Acquisition>(*this, *transfers_)),
      prep_(std::make_unique<Preparation>(*db_, drivers_, *log_)),
      rangeCache_(std::make_unique<RangeCache>()),
      node_(std::make_unique<Node>(*this, cfg_)) {
  auto ipfs = drivers_.find("ipfs");
  // Without an "ipfs" driver, IPFSContent gets nullptr.
  ipfs_ = std::make_unique<IPFSContent>(*this, *transfers_, ipfs == drivers_.end() ? nullptr : ipfs->second);
  // The callback captures this, so preparation's IPFS listings go through ipfs_ created just
  // above.
  prep_->setIPFSListing([this](const Context& ctx, const std::string& locator) {
    return ipfs_->listIPFSDirectory(ctx, locator);
  });
}

// Close's result is dropped here, and closed_ makes a second call after an explicit Close do
// nothing.
Engine::~Engine() { (void)Close(); }

Result<std::unique_ptr<Engine>> Engine::Open(const Context& ctx, Config cfg) {
  if (cfg.DataDir.empty()) return fail(Error("DataDir required"));
  // Defaults come first because defaultDrivers reads ProviderWait and the logger must exist for
  // the constructor.
  cfg = withDefaults(std::move(cfg));

  // New folders get 0755; an existing data directory keeps its bits.
  auto cache = fs::path(cfg.DataDir) / "cache";
  // Creates the data folder and both cache subfolders.
  for (const auto& dir : {fs::path(cfg.DataDir), cache / "staging", cache / "objects"}) {
    if (auto r = makeDirs(dir.string()); !r) return fail(r.error());
  }

  auto db = store::DB::Open(ctx, (fs::path(cfg.DataDir) / "corvane.db").string());
  if (!db) return fail(db.error());

  // The connection lock is held only inside the lambda, so it is released before the routers are
  // checked.
  auto hosts = [&] {
    auto c = (*db)->lock();
    return loadHosts(*c);
  }();
  if (!hosts) return fail(hosts.error());
  // With no routers given, the list is the single default from the stored hosts, and given lists
  // are validated too.
  if (!cfg.ProviderRouters) cfg.ProviderRouters = std::vector<std::string>{hosts->delegatedRoutingDefault};
  if (auto r = checkProviderRouters(*cfg.ProviderRouters); !r) return fail(r.error());
  if (!cfg.Drivers) cfg.Drivers = defaultDrivers(*hosts, cfg);

  // new, not make_unique, because the constructor is private.
  std::unique_ptr<Engine> e(new Engine(std::move(cfg), std::move(*hosts), std::move(*db)));
  // Provider discovery lives from open to close.
  e->warmer_ = std::make_unique<ProviderWarmer>(
      *e, ctx, *e->cfg_.ProviderRouters, e->ipfsAPI(), source::ProductUserAgent(e->hosts_.productSite),
      ProviderWarmer::Limits{});
  // Discovery workers start here, at Open, not in Start.
  e->warmer_->startDiscoveryWorkers();
  if (auto r = e->rangeCache_->init((cache / "ranges").string()); !r) return fail(wrap(r.error(), "range cache"));
  e->readAhead_ = std::make_unique<ReadAhead>(*e, ctx);
  return e;
}

Result<void> Engine::Start(const Context& ctx) {
  auto [run, cancel] = withCancel(ctx);
  runCtx_ = run;
  stop_ = cancel;
  acquisition_->setRun(run);

  // Recovery and identity reconciliation abort Start, while a cache reconciliation error is only
  // logged. On any abort no background task has been launched yet.
  if (auto r = recoverInterrupted(run); !r) return r;
  if (auto r = reconcileCache(run); !r) log_->printf("cache: {}", r.error());
  if (auto r = reconcileIdentities(run); !r) return r;

  // Background tasks, each counted in wg_, in this order: preparation,
  // acquisition, the node task, backups, the serving checks and shared
  // discovery.
  for (int i = 0; i < cfg_.PrepConcurrency; ++i) {
    // One preparation loop per unit of PrepConcurrency and one acquisition loop per unit of
    // AcquireConcurrency, all sharing the run context so stop_ ends them together.
    wg_.go([this, run] { prep_->loop(run); });
  }
  for (int i = 0; i < cfg_.AcquireConcurrency; ++i) {
    wg_.go([this, run] { acquisition_->loop(run); });
  }
  wg_.go([this, run] { eventLoop(run); });
  wg_.go([this, run] { nodeTask(run); });
  wg_.go([this, run] { unpinLoop(run); });
  wg_.go([this, run] { backupLoop(run); });
  wg_.go([this, run] { serveLoop(run); });
  wg_.go([this, run] { sharedDiscoveryLoop(run); });
  resumeCollections(run);

  // Wakes both loops so that work recovered to the queue is claimed now rather than on the next
  // wake.
  wakePreparation();
  wakeAcquisition();
  return ok();
}

// Work that a crash or kill cut short goes back to the queue it came from.
// A goal none of whose members is active any more (cut between its last
// member's outcome and its own close, or admitted with nothing to work by
// an older engine) would never be claimed again: it is closed here instead.
Result<void> Engine::recoverInterrupted(const Context& ctx) {
  // Goal IDs are gathered under the lock and finished only after it is released.
  std::vector<std::string> finished;
  {
    auto c = db_->lock();
    // Members caught mid-download or mid-verification return to Queued to be claimed again.
    if (auto r = c->exec("UPDATE goal_members SET state = ?, updated_at = ? WHERE state IN " +
                             sqlList({MemberState::Downloading, MemberState::Verifying}),
                         text(MemberState::Queued), now());
        !r) {
      return r;
    }
    // Goals still Queued or Running whose members are all past the active states.
    auto st = c->prepare(
        "SELECT g.id FROM goals g WHERE g.state IN " + sqlList({GoalState::Queued, GoalState::Running}) + " "
        "AND NOT EXISTS (SELECT 1 FROM goal_members m WHERE m.goal_id = g.id "
        "AND m.state IN " + activeMemberStatesSQL() + ")");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      // step yields an error, false at the end of the rows, or true for a row.
      if (!row) return fail(row.error());
      if (!*row) break;
      finished.push_back(st->text(0));
    }
  }
  // One try each: start does not wait for a database that refuses writes.
  auto [once, stop] = withCancel(ctx);
  stop();
  for (const auto& id : finished) acquisition_->finishGoalIfDone(once, id);
  auto c = db_->lock();
  const auto at = now();
  // This runs after the finishing pass, so goals closed there are no longer Running and stay
  // closed; the rest go back to Queued.
  if (auto r = c->exec("UPDATE goals SET state = ?, updated_at = ? WHERE state = ?", text(GoalState::Queued), at,
                       text(GoalState::Running));
      !r) {
    return r;
  }
  // Folders whose listing was cut off become Pending again, with the same timestamp as the goals.
  return c->exec("UPDATE prep_frontier SET state = ?, updated_at = ? WHERE state = ?", text(FrontierState::Pending), at,
                 text(FrontierState::Listing));
}

Result<void> Engine::Close() {
  // Later calls return ok without touching anything.
  if (closed_) return ok();
  closed_ = true;
  if (readAhead_) readAhead_->close();
  // Cancels the run context that every task from Start shares.
  stop_();
  // Discovery's dials book their outcomes in the database: they end first.
  if (warmer_) warmer_->close();
  // Flights are stopped before the wait because their pooled threads are counted in wg_.
  flights_.stop();
  wg_.wait();
  // The node goes after the tasks that use it: the managed node, or the
  // search path's node when the engine started it.
  node_->close();
  // eventLoop has exited by now, so events queued since its last pass are written here, before the
  // database closes.
  writeQueuedEvents();
  return db_->Close();
}

void Engine::event(const Context& ctx, std::string_view kind, std::string_view subject) {
  (void)ctx;
  // The detail column gets the JSON literal null.
  writeEvent(kind, subject, "null");
}

void Engine::event(const Context& ctx, std::string_view kind, std::string_view subject,
                   const nlohmann::ordered_json& detail) {
  (void)ctx;
  writeEvent(kind, subject, eventDetail(detail));
}

// Takes the connection lock for a single insert, and a failure is only logged.
void Engine::writeEvent(std::string_view kind, std::string_view subject, const std::string& detail) {
  auto c = db_->lock();
  auto r = c->exec("INSERT INTO events(at, kind, subject, detail) VALUES (?, ?, ?, ?)", now(), kind, subject, detail);
  if (!r) log_->printf("event write failed: {}", r.error());
}

void Engine::eventSoon(std::string_view kind, std::string_view subject, const nlohmann::ordered_json& detail) {
  // The row's time is taken now, at queueing, not when the batch is written.
  QueuedEvent e{now(), std::string(kind), std::string(subject), eventDetail(detail)};
  std::size_t waiting;
  {
    MutexLock l(queuedMu_);
    queuedEvents_.push_back(std::move(e));
    waiting = queuedEvents_.size();
  }
  // Wakes only when the queue reaches exactly 256: the 257th event does not wake again, and
  // eventLoop's timeout picks it up.
  if (waiting == kEventBatch) eventWake_.wake();
}

void Engine::writeQueuedEvents() {
  std::vector<QueuedEvent> events;
  {
    MutexLock l(queuedMu_);
    // The queue is swapped out under queuedMu_ and written after releasing it, since the lock
    // order forbids a database statement while queuedMu_ is held.
    events.swap(queuedEvents_);
  }
  if (events.empty()) return;
  // All rows go in one transaction, and the first failed insert ends it with that error.
  auto written = db_->tx([&](store::Conn& c) -> Result<void> {
    for (const auto& e : events) {
      if (auto r = c.exec("INSERT INTO events(at, kind, subject, detail) VALUES (?, ?, ?, ?)", e.at, e.kind,
                          e.subject, e.detail);
          !r) {
        return r;
      }
    }
    return ok();
  });
  // On failure the swapped-out events are logged as lost, not requeued.
  if (!written) log_->printf("event write failed: {}", written.error());
}

void Engine::nodeTask(const Context& ctx) {
  // An external node is neither started nor profile-checked here.
  if (!cfg_.ExternalIPFS) {
    if (auto r = StartNode(ctx); !r) {
      // A start failure becomes an event, and the task goes on to wake unpins and reconnect peers
      // anyway.
      event(ctx, "node.start_failed", "node", nlohmann::ordered_json{{"error", r.error().message()}});
    }
    ensureNodeProfile(ctx);
  }
  // Contents the person stopped serving while the node was down.
  unpinWake_.wake();
  // The node's own ID, so that discovery never dials this node itself.
  (void)peerID(ctx);
  reconnectKnownPeers(ctx);
}

const std::string& Engine::ipfsAPI() const { return node_->api(); }
Result<void> Engine::StartNode(const Context& ctx) { return node_->start(ctx); }
Result<void> Engine::StopNode(const Context& ctx) { return node_->stop(ctx); }
Result<void> Engine::restartIPFS(const Context& ctx) {
  auto r = node_->restart(ctx);
  // After a successful restart, unpins queued while the node was down are retried.
  if (r) unpinWake_.wake();
  return r;
}
std::pair<std::string, Result<void>> Engine::runIPFS(const Context& ctx, const std::vector<std::string>& args) {
  return node_->run(ctx, args);
}
Result<void> Engine::waitForIPFS(const Context& ctx, std::chrono::milliseconds patience) {
  return node_->waitFor(ctx, patience);
}
std::string Engine::peerID(const Context& ctx) { return node_->peerID(ctx); }
std::string Engine::knownPeerID() { return node_->knownPeerID(); }
void Engine::ensureNodeProfile(const Context& ctx) { node_->ensureProfile(ctx); }

// Each wake, or each 250 ms timeout, writes the queue. Cancellation exits without writing, leaving
// the remainder to Close.
void Engine::eventLoop(const Context& ctx) {
  while (eventWake_.wait(ctx, kEventDelay) != Wake::Reason::Canceled) writeQueuedEvents();
}

}  // namespace corvane::engine
