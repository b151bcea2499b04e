// The Engine: the daemon's one object that owns the database, the cache
// folders and the background tasks. Every catalogue, reading, acquisition,
// retention and sharing operation is a method of it, defined in the file of
// its subsystem; this header is their table of contents.
//
// Lifecycle: Open (folders, database, hosts) → Start (crash recovery, then
// background tasks) → Close (cancel and join tasks, close the database).
// Close may follow a failed or skipped Start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "base/waitgroup.h"
#include "base/workers.h"
#include "engine/acquire.h"
#include "engine/acquisition.h"
#include "engine/backup.h"
#include "engine/catalog.h"
#include "engine/config.h"
#include "engine/discovery.h"
#include "engine/errors.h"
#include "engine/hosts.h"
#include "engine/ipfs_copies.h"
#include "engine/peers.h"
#include "engine/prepare.h"
#include "engine/range_cache.h"
#include "engine/readahead.h"
#include "engine/retention.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "engine/transfers.h"
#include "engine/work.h"
#include "ref/paste.h"
#include "share/importer.h"
#include "source/driver.h"
#include "store/db.h"

namespace corvane::engine {

class Node;

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Open(const Context& ctx, Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<void> Start(const Context& ctx);
  // Cancels and awaits every background task, then closes the database.
  // Returns the database close's error; later calls return nothing.
  Result<void> Close();

  const Config& config() const { return cfg_; }
  const Hosts& hosts() const { return hosts_; }
  store::DB& db() { return *db_; }

  // ---- Shared routines

  // Appends one row to the event log. Never fails to the caller: a failed
  // write is logged.
  void event(const Context& ctx, std::string_view kind, std::string_view subject);
  void event(const Context& ctx, std::string_view kind, std::string_view subject,
             const nlohmann::ordered_json& detail);
  // The same for an event written once per read: it waits in a queue and
  // goes into the log with the others of its moment, in one transaction, at
  // most kEventDelay later (sooner when many wait; Close writes the rest).
  // Its row's time is when it was queued; its place in the log (seq) is when
  // it was written, so rows written directly meanwhile may come before it.
  void eventSoon(std::string_view kind, std::string_view subject, const nlohmann::ordered_json& detail);

  // Bytes available to unprivileged users on the file system holding path,
  // or -1 when that cannot be measured.
  static std::int64_t diskFree(const std::string& path);
  // diskFree of the cache folder.
  std::int64_t cacheFree() const { return diskFree(cacheDir_); }

  WorkTracker& work() { return work_; }

  // Non-blocking, coalescing wake-ups of the background tasks.
  void wakePreparation() { prep_->wake(); }
  void wakeAcquisition() { acquisition_->wake(); }

  const std::string& cacheDir() const { return cacheDir_; }
  Logger& logger() { return *log_; }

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
  // Whether a source that is not detached has this identity.
  Result<bool> IsSaved(const Context& ctx, std::string_view identity);
  // Edits the description and/or the link; a link of another identity
  // replaces the source with a new one, which is returned.
  Result<SourceInfo> UpdateSource(const Context& ctx, std::string_view id, std::optional<std::string> description,
                                  std::optional<std::string> link);
  Result<SourceInfo> Detach(const Context& ctx, std::string_view id);
  Result<SourceInfo> RemoveSource(const Context& ctx, std::string_view id);

  // ---- Namespace queries (query.cpp)

  Result<EntryView> Entry(const Context& ctx, std::string_view id);
  // The entry at path (leading and trailing '/' ignored) in a source.
  Result<EntryView> EntryByPath(const Context& ctx, std::string_view sourceID, std::string_view path);
  // Files first, then folders, each by name in byte order.
  Result<std::vector<EntryView>> Children(const Context& ctx, std::string_view dirID);
  // The same, handed to page in order a thousand at a time, so that a large
  // folder is neither held whole nor read under one hold of the database;
  // an error of page ends the listing with it.
  Result<void> EachChildPage(const Context& ctx, std::string_view dirID,
                             const std::function<Result<void>(std::vector<EntryView>&)>& page);
  // Files whose search form holds every term of the query.
  Result<SearchResult> Search(const Context& ctx, std::string_view sourceID, std::string_view query, int limit);
  Result<std::vector<EntryView>> FilesUnder(const Context& ctx, std::string_view dirID, int limit);
  Result<std::vector<ManifestFile>> Manifest(const Context& ctx, std::string_view dirID, int limit);

  // ---- Projection and change feed (projection.cpp)

  // One folder per attached source, named once and then kept.
  Result<std::vector<EntryView>> RootChildren(const Context& ctx);
  Result<ResolvedEntry> ResolveProjectedPath(const Context& ctx, std::span<const std::string> segments);
  Result<std::int64_t> ProjectionRevision(const Context& ctx);
  Result<ProjectionPage> ProjectionChanges(const Context& ctx, std::int64_t cursor, int pageSize);

  // ---- Result<void> summary (status.cpp)

  Result<Status> StatusView(const Context& ctx);

  // ---- Reading (ranges.cpp)

  // The longest range one read may ask for.
  static constexpr std::int64_t kMaxRange = 64LL << 20;  // 64 MiB
  // IPFS content is fetched from the node, and cached, in aligned chunks
  // of this size.
  static constexpr std::int64_t kIPFSChunk = 1LL << 20;  // 1 MiB
  // Writes at most length bytes from offset of a file entry into w, pinned
  // to version (empty: the entry's current version). A version other than
  // the catalogue's, or origin validators other than those first recorded
  // for it, fail with source::ErrRepresentationChanged and write nothing.
  // The count is that of the bytes written, also beside an error.
  source::Fetched ReadRangeVersion(const Context& ctx, std::string_view id, std::string_view version,
                                   std::int64_t offset, std::int64_t length, source::ByteWriter& w);
  // The same for an entry the caller has just read (a reader that looked
  // it up to shape its answer need not have it read again).
  source::Fetched ReadRangeVersion(const Context& ctx, EntryView entry, std::string_view version,
                                   std::int64_t offset, std::int64_t length, source::ByteWriter& w);

  // Whole local files for clients (local.cpp). LocalVersion makes a
  // complete, verified copy of the version here (downloading it when needed)
  // and returns its path; a version that is not, or stops being, the
  // entry's fails with source::ErrRepresentationChanged. MaterializeVersion
  // places a private copy of that file at an absolute destination outside
  // the data folder, never replacing an existing file, and returns its size.
  Result<std::string> LocalVersion(const Context& ctx, std::string_view id, std::string_view version);
  Result<std::int64_t> MaterializeVersion(const Context& ctx, std::string_view id, std::string_view version,
                                          std::string_view destination);

  // The range cache of IPFS chunks (range_cache.cpp).
  RangeCache& rangeCache() { return *rangeCache_; }

  // ---- IPFS content (ipfs_copies.cpp, ipfs_metadata.cpp): per-content
  // locks, verified copies reused across entries, the directory cache.
  IPFSContent& ipfs() { return *ipfs_; }

  // ---- Read-ahead (readahead.cpp)

  // Downloads the small files after this one in its folder in the
  // background; returns at once.
  void WarmAfter(std::string_view id) { readAhead_->WarmAfter(id); }
  ReadAhead& readAhead() { return *readAhead_; }

  // Read-ahead's downloads of several small files at once: one selection,
  // plan, approval and goal for them all, written with a claim of every
  // member for the caller in one transaction (nothing when the engine has
  // not started, whose callers download file by file). Files whose whole
  // download failed lately are not admitted again but given back with that
  // failure. Gives the goal's ID (empty when no file was admitted) and the
  // members claimed, which the caller works each with workAheadMember.
  struct AheadGoal {
    std::string goalID;
    std::vector<std::pair<std::string, std::string>> claimed;  // entry ID, version ID
    std::vector<std::pair<std::string, Error>> failed;         // entry ID, its recent failure
  };
  // files: entry ID and the version to download.
  Result<std::optional<AheadGoal>> admitAhead(const Context& ctx,
                                              std::span<const std::pair<std::string, std::string>> files);
  // Works one claimed member of such a goal and records its outcome; when
  // ctx ends first, cancelGoal is called (the members share ctx, so it ends
  // them all) and ctx's error returned. A member whose source fails is
  // settled canceled with the source's error rather than left waiting for
  // it: nobody waits for it any more.
  Result<void> workAheadMember(const Context& ctx, const std::string& goalID, const std::string& entryID,
                               const std::string& versionID, const std::function<void()>& cancelGoal);

  // ---- Selections (selections.cpp)

  // A new selection at revision 1; entries that are missing or folders are
  // returned in Rejected and left out.
  Result<Selection> CreateSelection(const Context& ctx, std::string origin, std::string interpretation,
                                    std::span<const MemberInput> members, std::span<const Unresolved> unresolved);
  // Revision 0 means the current one.
  Result<Selection> GetSelection(const Context& ctx, std::string_view id, std::int64_t revision);
  // A new revision, accepted only when rev.ExpectedRevision is the current
  // one; open plans of the selection are superseded.
  Result<Selection> ReviseSelection(const Context& ctx, std::string_view id, const Revision& rev);

  // ---- Plans and approvals (plans.cpp)

  Result<Plan> Estimate(const Context& ctx, std::string_view selectionID, std::int64_t revision,
                        std::string_view intent);
  Result<Plan> GetPlan(const Context& ctx, std::string_view id);
  Result<Plan> Approve(const Context& ctx, std::string_view planID, std::string_view approvalRef);
  // Files a request for the person to authorise a plan; one pending request
  // per plan.
  Result<Approval> RequestApproval(const Context& ctx, std::string_view planID, std::string_view client,
                                   std::string_view reason);
  Result<Approval> ApprovalByID(const Context& ctx, std::string_view id);
  Result<std::vector<Approval>> PendingApprovals(const Context& ctx);
  Result<Approval> DecideApproval(const Context& ctx, std::string_view id, bool approve);

  // ---- Goals and demand downloads (goals.cpp)

  // Admits a goal for an approved plan, once per idempotency key: a second
  // call with the same key returns the first goal.
  Result<Goal> Submit(const Context& ctx, std::string_view planID, std::string_view key);
  Result<Goal> GoalStatus(const Context& ctx, std::string_view id);
  // Cancels the goal's active members; with removeKeep its keep rules are
  // lifted too. A transfer no other goal waits for is canceled.
  Result<Goal> CancelGoal(const Context& ctx, std::string_view id, bool removeKeep);
  // Makes one file complete here through a one-member goal and returns its
  // local path; the goal is canceled when ctx ends first.
  Result<std::string> EnsureLocal(const Context& ctx, std::string_view entryID);

  // ---- Transfer and integrity (transfer.cpp)

  // Bytes received so far of the entry's current version, and its size when
  // known; a complete copy counts whole.
  Result<Progress> TransferProgress(const Context& ctx, std::string_view entryID);

  // ---- Preparation (prepare.cpp)

  // Asks for the directory to be listed again, with the failed folders
  // below it.
  Result<void> PrepareScope(const Context& ctx, std::string_view entryID);
  Result<Coverage> coverage(const Context& ctx, std::string_view sourceID);

  // One unit of preparation work: whether there was work, and what failed.
  using WorkDone = Preparation::WorkDone;
  WorkDone prepOne(const Context& ctx);

  // ---- Retention (keep.cpp, retention.cpp, retained.cpp)

  // Keeps files on this device through a keep_local goal, selected,
  // estimated, approved under approvalRef and submitted in one step; the
  // goal's admission creates the keep rules. Unknown or folder IDs fail
  // after the selection is made.
  Result<Goal> KeepEntries(const Context& ctx, std::string origin, std::span<const std::string> entryIDs,
                           std::string_view approvalRef);
  // KeepEntries for the files below a folder (at most 10000, path order).
  Result<Goal> KeepFolder(const Context& ctx, std::string_view folderID);
  // Lifts one active rule and returns the entry's remaining keep reasons.
  Result<std::vector<Keep>> RemoveKeepRule(const Context& ctx, std::string_view ruleID);
  // Which complete local files may be freed: never a kept one nor one whose
  // transfer is in flight.
  Result<EvictionPlan> PlanEviction(const Context& ctx);
  // Clears the range cache and deletes the eligible files of the object
  // store with their residency rows; returns what was freed.
  Result<EvictionPlan> FreeUpSpace(const Context& ctx);
  Result<StorageLedger> Storage(const Context& ctx);
  // The newest goals first; a limit below 1 means 50.
  Result<std::vector<ActivityItem>> Activity(const Context& ctx, int limit);
  Result<std::vector<RetainedFile>> RetainedFiles(const Context& ctx, bool onlyDetached);
  // Copies complete local files to their original paths below an absolute
  // destination folder, never outside it, never through a link below it and
  // never over an existing file. The first error stops the export; the files
  // written before it stay.
  Exported ExportRetained(const Context& ctx, std::span<const std::string> entryIDs, std::string_view destination);

  // ---- The IPFS node (node.cpp, nodeprocess.cpp) and settings (settings.cpp)

  // The node's RPC base: -ipfs-api, the managed node's, or the default.
  const std::string& ipfsAPI() const;
  // Start, stop or restart the node the engine runs; nothing for an
  // external node. restartIPFS also brings back a managed node killed
  // behind the engine's back, and fails for a node it did not start.
  Result<void> StartNode(const Context& ctx);
  Result<void> StopNode(const Context& ctx);
  Result<void> restartIPFS(const Context& ctx);
  // The node's command line (the managed node's program on its repository,
  // else ipfs from the search path): output and error of the run.
  std::pair<std::string, Result<void>> runIPFS(const Context& ctx, const std::vector<std::string>& args);
  // Returns once the node answers, or fails after patience.
  Result<void> waitForIPFS(const Context& ctx, std::chrono::milliseconds patience);
  // The node's peer ID, learned once; empty when it cannot be learned.
  std::string peerID(const Context& ctx);
  // The start-up profile check; reports through events only.
  void ensureNodeProfile(const Context& ctx);
  Node& node() { return *node_; }

  // The stored value, or def when there is none or it cannot be read.
  std::string setting(const Context& ctx, std::string_view key, std::string_view def);
  Result<void> SetSetting(const Context& ctx, std::string_view key, std::string_view value);
  // The sharing gate: on only when sharing_allowed is exactly "true".
  bool sharingAllowed(const Context& ctx);
  // Stores the gate, records sharing.gate and applies it to the node; the
  // stored value stays when the node cannot follow (the error says why).
  Result<void> SetSharingAllowed(const Context& ctx, bool allowed);
  // The base of local gateway links: local_gateway, else the managed
  // node's gateway, else http://127.0.0.1:8080.
  std::string localGateway(const Context& ctx);

  // ---- Sharing (share.cpp, hashcache.cpp, shared_items.cpp, neverserve.cpp)

  // The link of a shared item, a catalogue entry or a local file or folder
  // (identified through the node, storing nothing unless hosting), recorded
  // as a shared item unless declare is false, and hosted when asked.
  Result<CopyResult> CopyLink(const Context& ctx, const CopyRequest& req);
  // Every item, newest first.
  Result<std::vector<SharedItem>> SharedItems(const Context& ctx);
  Result<SharedItem> Shared(const Context& ctx, std::string_view id);
  Result<SharedItem> ShareFromThisComputer(const Context& ctx, std::string_view id);
  Result<SharedItem> StopSharingItem(const Context& ctx, std::string_view id);
  // Removes the item; its content is unpinned now or, with the node down,
  // once it is back.
  Result<void> RemoveShared(const Context& ctx, std::string_view id);
  // CopyLink of the item's local original, hosted as the item is.
  Result<CopyResult> ShareLatestVersion(const Context& ctx, std::string_view id);
  // Blocks the item's contents everywhere (also with the node down: the
  // decision is stored first and the unpin follows once the node answers).
  Result<SharedItem> NeverServe(const Context& ctx, std::string_view id);
  Result<SharedItem> AllowServing(const Context& ctx, std::string_view id);
  // Whether cid is on the never-serve list (false for empty or unreadable).
  bool blocked(const Context& ctx, const std::string& cid);
  // The engine's importer: the node's RPC, the product User-Agent, the
  // publishing profile.
  share::Importer importer();
  // Unpins the contents queued while the node could not be asked.
  void retryUnpins(const Context& ctx);

  // ---- Serving checks (serving.cpp) and shared discovery (shared_discovery.cpp)

  // One serving check: the update feed's republish, then the hosted item
  // due first (announced, looked up, asked of the gateways, rescheduled).
  void ServeOnce(const Context& ctx);
  // The item's link on the local gateway.
  Result<std::string> LocalGatewayLink(const Context& ctx, std::string_view id);
  // How far the announcement of the folders and files inside an item got.
  Result<SharedDiscovery> SharedDiscoveryStatus(const Context& ctx, std::string_view id);
  // Whether the delegated-routing service lists this node for cid.
  bool publiclyFindable(const Context& ctx, const std::string& cid);
  // The host of a gateway that served the item, and whether one did.
  std::pair<std::string, bool> servedAnywhere(const Context& ctx, const std::string& id);
  // The integrity check of an item whose blocks are referenced in place.
  void verifyReferences(const Context& ctx, const std::string& id);
  // Starts the next discovery cycle now, seeding first.
  void wakeSharedDiscovery() { shareWake_.wake(); }

  // ---- Peer discovery (discovery.cpp, peers.cpp)

  // Remembered peers: with a source, up to 8 that provide its root now
  // (best first, with the entry's expiry and origin); without, up to 256 by
  // successful connections, then the latest connection.
  Result<std::vector<PeerRecord>> Peers(const Context& ctx, std::string_view sourceID);
  // The person's own request to connect to a peer address (ending with its
  // /p2p component), remembered as a provider of the source when one is
  // named.
  Result<void> ConnectPeer(const Context& ctx, std::string_view address, std::string_view sourceID);
  // The normalised root content ID of an IPFS source that is not detached.
  Result<std::string> sourceRootCID(const Context& ctx, std::string_view sourceID);
  // Queues a background lookup of an IPFS source's root; other sources are
  // ignored.
  void warmSourceProviders(const Context& ctx, std::string_view sourceID);
  // Before a read of IPFS content: a lookup of the content the read waits
  // for, and one of its source's root.
  void warmIPFSRead(const Context& ctx, std::string_view sourceID, std::string_view locator);
  // Remembers a provider (of root, when not empty) until expiry; fails
  // silently.
  void cacheProvider(const std::string& root, std::string_view origin, const RoutedProvider& p,
                     std::chrono::system_clock::time_point expiry);
  // False while the peer rests after failed connections.
  bool peerEligible(const std::string& peerID);
  // Books one connection attempt's outcome; nothing once discovery closed.
  void recordConnection(std::chrono::milliseconds elapsed, const Result<void>& outcome, const RoutedProvider& p);
  // At start: dials the peers that connected within the last 6 hours.
  void reconnectKnownPeers(const Context& ctx);
  // The node's peer ID when it was learned already; never asks the node.
  std::string knownPeerID();
  ProviderWarmer& providers() { return *warmer_; }

  // ---- Backups of the person's decisions (backup.cpp)

  // Sources not detached (display order), shared items and the never-serve
  // list (oldest first).
  Result<Backup> ExportState(const Context& ctx);
  // Attaches the document's sources, restores its shared items (as links:
  // hosting is the person's to turn on again) and never-serve list, in one
  // transaction: a link that cannot be read fails it whole, naming the
  // field, and changes nothing. Sources and shared items already here are
  // counted, not added again.
  Result<ImportResult> ImportState(const Context& ctx, const Backup& doc);
  // Writes the decisions document and a copy of the database into the
  // backup folder (both 0600, each under a partial name until complete),
  // keeps the seven newest of each and returns the document's path. One
  // backup runs at a time; each gets names of its own, also two in one
  // second.
  Result<std::string> BackupNow(const Context& ctx);
  std::string backupDir() const;

  // ---- Test hooks: tests reach the subsystems through their own
  // interfaces.
  Transfers& TEST_transfers() { return *transfers_; }
  Acquisition& TEST_acquisition() { return *acquisition_; }
  // Called by FreeUpSpace between judging an eligible file and deleting it.
  void TEST_beforeEvict(std::function<void(const std::string& entryID)> f) { beforeEvict_ = std::move(f); }

 private:
  Engine(Config cfg, Hosts hosts, std::unique_ptr<store::DB> db);
  Result<void> recoverInterrupted(const Context& ctx);
  Result<void> reconcileIdentities(const Context& ctx);
  ref::Hosts refHosts() const;

  // Query building blocks.
  struct DirScope {
    std::string sourceID, path;
  };
  Result<DirScope> dirScope(store::Conn& c, std::string_view dirID);
  // Reads views from st; with a cap above 0, stops there and reports in
  // *more whether another row was waiting.
  Result<std::vector<EntryView>> collect(store::Stmt& st, int cap, bool* more);
  // The files whose search form holds every term, in path order, at most
  // limit; *more tells whether another matched.
  Result<std::vector<EntryView>> searchFiles(store::Conn& c, std::string_view sourceID,
                                             const std::vector<std::string>& terms, int limit, bool* more);
  // The entries with these IDs (those that exist), not completed; read
  // failures are returned.
  Result<std::vector<EntryView>> entriesByID(store::Conn& c, std::span<const std::string> ids);
  // Residency, keep rules and listing state of many views, 400 per query.
  void enrichAll(store::Conn& c, std::vector<EntryView>& views);
  void applyProjection(store::Conn& c, EntryView& v);
  // Gives children that share a projected name, or hold one that is no file
  // name (rows of earlier versions), a distinct one, and returns the
  // (entry ID, name) pairs to store. taken holds the names given earlier in
  // the listing and gains these.
  static std::vector<std::pair<std::string, std::string>> mendProjectedNames(
      std::vector<EntryView>& children, std::unordered_set<std::string>& taken);
  // Stores a source folder's name (a new one, or one mended in place) and
  // returns the name that holds: the first stored when another call raced.
  std::string storeFolderName(const Context& ctx, const std::string& rootID, const std::string& name, bool mended);

  // ---- Reading (ranges.cpp)

  // ReadRangeVersion for a range already checked.
  source::Fetched readRange(const Context& ctx, EntryView entry, std::string_view version, std::int64_t offset,
                            std::int64_t length, source::ByteWriter& w);
  // A range of IPFS content of known size, in whole aligned chunks through
  // the range cache; a chunk goes to disk only while the cache's disk keeps
  // more than the free-space floor and one chunk free.
  source::Fetched readIPFSRanges(const Context& ctx, const std::string& cid, source::Session& s,
                                 std::int64_t offset, std::int64_t length, const EntryView& entry,
                                 source::ByteWriter& w);

  // ---- Goals and demand downloads (goals.cpp)

  // The steps of Estimate, Approve and Submit past loading their rows, for
  // callers that hold them already: a plan for the selection as given; the
  // plan (awaiting authorization) approved, checked against the selection's
  // current revision and updated in place; the goal admitted without the
  // checks of Submit and without waking the acquisition tasks.
  Result<Plan> estimate(const Context& ctx, const Selection& sel, std::string_view intent);
  Result<void> approve(const Context& ctx, Plan& plan, std::int64_t selectionRevision, std::string_view approvalRef);
  Result<Goal> admit(const Context& ctx, const Plan& plan, std::string_view key);
  // EnsureLocal, calling transferred(read descriptor, version) as soon as
  // the reader's own transfer has verified the file's bytes, before they are
  // flushed and moved into place and before the goal's bookkeeping: a reader
  // can be answered while that is done. A reader that joined a flight past
  // its checks is not called, and reads the object once this returns.
  // The entry is as the caller has just read it; first, when given, is its
  // first range fetched ahead for the reader's own transfer.
  Result<std::string> ensureLocal(const Context& ctx, const EntryView& e,
                                  const std::function<void(int, const std::string&)>& transferred,
                                  const std::shared_ptr<FirstRange>& first = nullptr);
  // ensureLocal's steps: the complete copy here, when its file exists (a
  // row whose file is gone is marked partial); the demand goal admitted
  // with the reader's claim (true when the reader works the member); the
  // claimed member worked and settled, its path when that completed the
  // goal; and the wait for the goal's end.
  std::optional<std::string> localCopy(const EntryView& e);
  // IPFS content with a file content ID, completed from a verified copy of
  // that content here (under the content's lock): whether it was.
  Result<bool> completeFromIPFSCopy(const Context& ctx, const EntryView& e);
  Result<std::pair<Goal, bool>> admitDemand(const Context& ctx, const EntryView& e);
  std::optional<Result<std::string>> workDemand(const Context& ctx, const EntryView& e, const Goal& goal,
                                                const std::function<void(int, const std::string&)>& transferred,
                                                const std::shared_ptr<FirstRange>& first);
  Result<std::string> awaitDemand(const Context& ctx, const EntryView& e, const std::string& goalID);

  Result<std::vector<std::string>> writeMembers(store::Conn& c, std::string_view selectionID, std::int64_t revision,
                                                std::span<const MemberInput> members,
                                                std::span<const Unresolved> unresolved);
  void writeEvent(std::string_view kind, std::string_view subject, const std::string& detail);
  // Writes the queued events (eventSoon) in one transaction.
  void writeQueuedEvents();
  void eventLoop(const Context& ctx);
  // Starts the node and checks its profile, at start.
  void nodeTask(const Context& ctx);

  // ---- Sharing
  Result<bool> entryIsContentAddressed(const Context& ctx, std::string_view entryID);
  // The content ID that cid[/path] names, through the directory cache.
  Result<std::string> resolveIPFSPath(const Context& ctx, const std::string& cidPath);
  Result<SharedItem> declareFromEntry(const Context& ctx, std::string_view entryID, bool declare);
  Result<CopyResult> publishEntryCopy(const Context& ctx, std::string_view entryID, bool declare);
  // fromObjectStore: the path is an entry's own copy in the cache.
  Result<CopyResult> identifyLocal(const Context& ctx, bool declare, const CopyRequest& req,
                                   bool fromObjectStore = false);
  Result<SharedItem> upsertShared(const Context& ctx, const SharedItem& item);
  std::string stateOfItem(const Context& ctx, const SharedItem& s);
  Result<void> setProvision(const Context& ctx, std::string_view id, bool on);
  Result<void> provisionOff(const Context& ctx, const SharedItem& item);
  // Whether an item other than exceptID hosts cid.
  bool heldByAnother(const std::string& cid, std::string_view exceptID);
  // Fetches and pins someone else's content for an item, in a task bounded
  // by the engine's run; one per item.
  void collectGraph(const std::string& id, const std::string& cid);
  // At start: the collections a stop cut short.
  void resumeCollections(const Context& ctx);
  // The first announcement of an item that became hosted, in a task.
  void announceShared(const std::string& id, const std::string& cid);
  std::vector<std::string> blockedCIDsOf(const SharedItem& item);
  Result<void> queueUnpin(store::Conn& c, const std::string& cid);
  void forgetUnpin(const std::string& cid);
  // pin/rm now; on success the items of cid lose their backing and the
  // queue forgets it.
  Result<void> unpinNow(const Context& ctx, const std::string& cid);
  void unpinLoop(const Context& ctx);

  // ---- Serving checks and shared discovery
  std::chrono::system_clock::time_point serveNow() const { return cfg_.serveClock(); }
  void serveLoop(const Context& ctx);
  void republishUpdateFeed(const Context& ctx);
  void scheduleCheck(const std::string& id, std::int64_t attempts, std::chrono::system_clock::duration delay);
  // HEADs url unless its host is paused: the gateway status text.
  std::string askGateway(const Context& ctx, const std::string& url);
  // Whether id is hosted, eligible to serve cid and the gate is on.
  bool mayServe(const Context& ctx, const std::string& id, const std::string& cid);
  void sharedDiscoveryLoop(const Context& ctx);
  Result<void> seedSharedDiscovery(const Context& ctx);
  std::pair<bool, Result<void>> walkSharedDirectory(const Context& ctx);
  Result<void> recordSharedChildren(const std::string& shareID, std::span<const source::Item> children);
  std::pair<bool, Result<void>> submitSharedProviders(const Context& ctx);
  // ---- Backups (backup.cpp): the first after cfg_.backupFirst, then one
  // every cfg_.backupEvery.
  void backupLoop(const Context& ctx);
  // Taken before the database's lock, never inside it.
  Mutex backupMu_;
  std::string lastBackupStamp_ GUARDED_BY(backupMu_);

  // ---- Retention (retention.cpp)

  std::string objectsDir() const;
  bool transferInFlight(std::string_view entryID, std::string_view versionID);
  void clearRangeCache();
  // Sets the item's reason and keep reasons from a fresh lookup; false when
  // its entry cannot be read.
  bool classifyEviction(const Context& ctx, EvictionItem& item);
  void removeObject(const std::string& path);
  // At start: files of the object store that no complete residency names
  // (a kill between the rename and the row) are adopted when they are the
  // whole current version of their entry and removed otherwise; staged
  // files of entries or versions that are gone are removed.
  Result<void> reconcileCache(const Context& ctx);
  bool adoptObject(const Context& ctx, const std::string& path);
  // FreeUpSpace's step for one eligible item, inside its transaction: true
  // when it was freed; a protected item gets its reason.
  bool freeObject(const Context& ctx, EvictionItem& item);
  bool freeStaged(EvictionItem& item);
  // Staged bytes that a transfer in flight or an active member still needs.
  bool stagingNeeded(store::Conn& c, const std::string& entryID, const std::string& versionID);
  // Called by FreeUpSpace between judging an eligible file and deleting it
  // (tests cut in there: TEST_beforeEvict).
  std::function<void(const std::string& entryID)> beforeEvict_;

  // ---- Core
  Config cfg_;
  Hosts hosts_;
  std::unique_ptr<store::DB> db_;
  std::map<std::string, std::shared_ptr<const source::Driver>> drivers_;
  Logger* log_;
  std::string cacheDir_;

  // ---- Locks, outermost first. A lock of one row is never taken while a
  // later one is held:
  //   0. Engine::backupMu_ (a backup runs whole under it);
  //   1. the database's connection lock (db_->lock(), batches);
  //   2. Preparation::mu_, Engine::queuedMu_, Transfers::mu_ (never two of them
  //      together);
  //   3. Flight::mu and FirstRange::mu (a flight canceled under
  //      Transfers::mu_ wakes the waits on them);
  //   4. the leaves: Acquisition::goalEndMu_, WorkTracker::mu_, ReadAhead::mu_,
  //      IPFSContent::mu_, Engine::shareMu_, RangeCache::mu_, and the Wake and Workers locks.
  // None is held across a network call; 2-4 are never held across a
  // database statement.

  struct QueuedEvent {
    std::string at, kind, subject, detail;
  };
  Mutex queuedMu_;
  std::vector<QueuedEvent> queuedEvents_ GUARDED_BY(queuedMu_);

  // ---- Subsystems, each with its own state and lock
  std::unique_ptr<Transfers> transfers_;
  std::unique_ptr<Acquisition> acquisition_;
  std::unique_ptr<Preparation> prep_;  // prepare.cpp: the frontier's tasks and their state
  std::unique_ptr<IPFSContent> ipfs_;  // content locks, directory listings in flight
  std::unique_ptr<RangeCache> rangeCache_;  // chunks of IPFS content, in cache/ranges
  std::unique_ptr<Node> node_;         // node.cpp: the IPFS node the engine speaks to or runs

  // ---- Sharing: items whose content is being fetched (a leaf lock).
  Mutex shareMu_;
  std::set<std::string> collecting_ GUARDED_BY(shareMu_);
  // Items whose first announcement and check is running.
  std::set<std::string> announcing_ GUARDED_BY(shareMu_);
  Wake unpinWake_;
  // Gateway and routing hosts: the earliest time each may be asked again.
  std::map<std::string, std::chrono::system_clock::time_point> gatewayNext_ GUARDED_BY(shareMu_);
  // The update feed's failed republishes in a row, and when to try again.
  std::int64_t republishAttempts_ GUARDED_BY(shareMu_) = 0;
  std::chrono::system_clock::time_point republishNext_ GUARDED_BY(shareMu_){};
  Wake shareWake_;  // shared discovery: seed and work now

  // ---- Peer discovery: the warmer (its own lock), and the root content
  // IDs of sources looked up for reads (a leaf lock).
  std::unique_ptr<ProviderWarmer> warmer_;
  Mutex rootsMu_;
  std::map<std::string, std::string, std::less<>> sourceRoots_ GUARDED_BY(rootsMu_);

  // ---- Background tasks
  Wake eventWake_;
  std::optional<Context> runCtx_;
  Canceler stop_;
  WaitGroup wg_;
  // Transfers run on pooled threads, counted in wg_: a thread started for
  // each small file cost a tenth of its download.
  Workers flights_{wg_, std::chrono::seconds(30)};
  bool closed_ = false;

  // ---- Work tracker
  WorkTracker work_;

  // ---- Read-ahead: closed first by Close, before the run ends, so the
  // downloads it cut cancel their goals.
  std::unique_ptr<ReadAhead> readAhead_;
};

}  // namespace corvane::engine
