// In-flight transfers: one download per entry version at a time, shared by
// every goal and reader that waits for it and run on the engine's pooled
// threads; the first range of a small file fetched ahead of its download;
// the memory of whole downloads that failed lately; and the download itself
// (transfer.cpp): staged, resumable, verified, then moved into the object
// store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/workers.h"
#include "engine/catalog.h"
#include "engine/transfer.h"
#include "source/driver.h"

namespace corvane::engine {

class Engine;

// The first range (up to one transfer chunk) of a file, fetched from its
// origin on a pooled thread while the reader's demand download is
// admitted: the admission's writes and the origin's answer overlap instead
// of following each other. The reader cancels the fetch once its download
// returns, so a range nobody took stops at once.
struct FirstRange {
  Mutex mu;  // a leaf: nothing else is taken while it is held
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  // Set when bytes hold the whole range.
  std::optional<source::Validators> seen GUARDED_BY(mu);
  std::string bytes GUARDED_BY(mu);
  Canceler cancel;  // ends the fetch
};

// One entry version's transfer in flight.
struct Flight {
  std::string key;  // entry ID | version ID
  Canceler cancel;
  // Guarded by the owning Transfers' mu_.
  std::set<std::string> waiters;  // goal IDs
  bool abandoned = false;         // canceled with its last waiter

  // Taken after Transfers::mu_ (a cancel under it wakes waits on this).
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  bool canceled GUARDED_BY(mu) = false;
  std::optional<Error> err GUARDED_BY(mu);
  bool readerWaits GUARDED_BY(mu) = false;  // a reader wants the verified staged bytes
  UniqueFd staged GUARDED_BY(mu);           // a read descriptor of them, once verified

  Flight() = default;
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  // Ends the flight with its outcome and wakes its waiters.
  void finish(std::optional<Error> why, bool wasCanceled);
};

class Transfers {
 public:
  using Drivers = std::map<std::string, std::shared_ptr<const source::Driver>>;

  // engine gives the catalogue, the database and the event log; pool runs
  // the flights and the ranges fetched ahead.
  Transfers(Engine& engine, const Drivers& drivers, Workers& pool);
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // ---- Flights (transfers.cpp)

  // Adds goalID to the waiters of the entry version's flight, first
  // starting one under flightCtx when none runs or the one running was
  // abandoned (the new one starts once the old has ended: it may still
  // write the staging file). readerWaits asks a new flight to keep a read
  // descriptor of the verified bytes; first is handed to its transfer.
  std::shared_ptr<Flight> join(const Context& flightCtx, const std::string& goalID, const std::string& entryID,
                               const std::string& versionID, bool readerWaits,
                               const std::shared_ptr<FirstRange>& first) EXCLUDES(mu_);
  // Takes goalID off every flight; a flight left without waiters is
  // abandoned and canceled at once, so one that comes for the same file
  // while it winds down gets a new transfer.
  void leave(std::string_view goalID) EXCLUDES(mu_);
  // The goal stops waiting for this one flight (ending it when it was the
  // last waiter), for a task that joined after its member was canceled.
  void leave(std::string_view goalID, Flight& flight) EXCLUDES(mu_);
  bool inFlight(std::string_view entryID, std::string_view versionID) EXCLUDES(mu_);
  // Waits for the entry version's flight in flight without joining it (a
  // reader that leaves does not end it): nothing when none runs, else its
  // outcome, or ctx's error when ctx ended first.
  std::optional<Result<void>> await(const Context& ctx, std::string_view entryID, std::string_view versionID)
      EXCLUDES(mu_);

  // ---- Whole downloads that failed lately (transfers.cpp)

  // Reads neither start them again nor serve bytes known to be wrong until
  // the entry's version changes or the memory runs out.
  void rememberFailure(std::string_view entryID, std::string_view versionID, const Error& err) EXCLUDES(mu_);
  std::optional<Error> recentFailure(std::string_view entryID, std::string_view versionID) EXCLUDES(mu_);
  // Forgets every failure but a wrong digest: room was made.
  void forgetRoomFailures() EXCLUDES(mu_);

  // ---- The first range fetched ahead (transfers.cpp)

  // Only for sessions that pin their validators and when no transfer of the
  // version is in flight already; nullptr when there is nothing to fetch
  // ahead.
  std::shared_ptr<FirstRange> fetchFirstRange(const Context& ctx, const EntryView& e);
  // The first range fetched ahead, written to w, when its bytes are whole
  // and of the representation the transfer is held to (recorded, or none
  // yet); the transfer's session is then held to the same validators, as
  // though it had fetched the range itself. Nothing when the range must be
  // fetched.
  static std::optional<source::Fetched> takeFirstRange(const Context& ctx, FirstRange& first, std::int64_t want,
                                                       const std::optional<source::Validators>& recorded,
                                                       source::Pinnable& pin, source::ByteWriter& w);

  // ---- One download (transfer.cpp)

  // Makes the entry's version complete on this device: a staged download,
  // resumed while the origin proves the file unchanged, checked against the
  // catalogue's size and digest, then renamed into the object store. Called
  // through the flights, one task per entry version (and by tests). A
  // version that is no longer the entry's fails with
  // ErrRepresentationChanged; a cancelled ctx with its error.
  // verified, when given, is called with the staging path once the bytes
  // passed the size and digest checks, before they are flushed and moved
  // (the path is valid only during the call).
  // first, when given, is the file's first range fetched ahead: the
  // transfer takes its bytes when they are whole and of the representation
  // it is held to, and fetches the range itself otherwise.
  Result<void> transfer(const Context& ctx, std::string_view entryID, std::string_view versionID,
                        const std::function<void(const std::string&)>& verified = {},
                        const std::shared_ptr<FirstRange>& first = nullptr);

  // The partial download and the complete object of the entry's version;
  // both stay inside the cache folder whatever the entry ID holds.
  std::string stagingPath(const EntryView& e) const;
  std::string objectPath(const EntryView& e) const;
  // Writes this device's residency row of the entry's version.
  Result<void> setResidency(bool complete, std::int64_t bytes, std::string_view integrity,
                            std::string_view localPath, const EntryView& e);

  // ---- Test hooks

  // Puts a flight in place as though a transfer ran it.
  void TEST_putFlight(const std::shared_ptr<Flight>& f) EXCLUDES(mu_);
  // Removes the flight when it is still the one of its key.
  void TEST_removeFlight(const std::shared_ptr<Flight>& f) EXCLUDES(mu_);
  // Whether goalID waits in the flight of key.
  bool TEST_waitsIn(const std::string& key, const std::string& goalID) EXCLUDES(mu_);

 private:
  // Runs a new flight's transfer on a pooled thread, after before (an
  // abandoned flight of the same key) has ended, and ends the flight.
  void run(const std::shared_ptr<Flight>& flight, const std::shared_ptr<Flight>& before, const Context& tctx,
           const std::string& entryID, const std::string& versionID, const std::shared_ptr<FirstRange>& first);
  void rememberFailureLocked(const std::string& key, const Error& err) REQUIRES(mu_);
  void leaveLocked(const std::string& goalID, Flight& flight) REQUIRES(mu_);

  Engine& engine_;
  const Drivers& drivers_;
  Workers& pool_;
  const std::string cacheDir_;
  const std::string deviceID_;

  // Lock order: taken after the database's lock (a demand admission
  // remembers a refusal inside its batch), before any Flight::mu and
  // FirstRange::mu (a flight canceled under it wakes the waits on those);
  // never held across a database statement or a network call.
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> inflight_ GUARDED_BY(mu_);
  struct FailedDownload {
    std::chrono::steady_clock::time_point until;
    Error err;
  };
  std::map<std::string, FailedDownload> failedDownloads_ GUARDED_BY(mu_);  // by flight key
};

// The key of an entry version's flight and failure memory.
std::string flightKey(std::string_view entryID, std::string_view versionID);

// A transfer the disk had no room for failed for want of space, not for its
// bytes: its error says so first.
Error noRoomOr(const Error& err);

}  // namespace corvane::engine
