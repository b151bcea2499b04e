// The flights (one transfer per entry version, shared by its waiters), the
// memory of failed downloads, and the first range fetched ahead.
#include "engine/transfers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/engine.h"
#include "engine/states.h"

namespace corvane::engine {

namespace {

// How long a failed whole download of an entry version is remembered, so
// that reads do not start it again and again.
constexpr auto kRememberFailure = std::chrono::minutes(10);
// Past this many remembered failures the expired ones are dropped.
constexpr std::size_t kFailuresKept = 4096;

}  // namespace

// Joins the two IDs with "|"; entry "a" and version "v1" give the key "a|v1", which both the
// flight map and the failure memory use.
std::string flightKey(std::string_view entryID, std::string_view versionID) {
  return std::string(entryID) + "|" + std::string(versionID);
}

// Only a system error whose errno is ENOSPC or EDQUOT gets the ErrNotEnoughFreeSpace kind, keeping
// its message. Any other error, or one without a SysErrno payload, comes back unchanged.
Error noRoomOr(const Error& err) {
  const auto* sys = err.payload<SysErrno>();
  if (!sys || (sys->code != ENOSPC && sys->code != EDQUOT)) return err;
  return kindf(ErrNotEnoughFreeSpace, "{}", err.message());
}

// The outcome is set under mu and the waiters are woken only after it is released. A woken thread
// therefore finds done, err and canceled all set together.
void Flight::finish(std::optional<Error> why, bool wasCanceled) {
  {
    MutexLock l(mu);
    err = std::move(why);
    canceled = wasCanceled;
    done = true;
  }
  cv.notify_all();
}

Transfers::Transfers(Engine& engine, const Drivers& drivers, Workers& pool)
    : engine_(engine),
      drivers_(drivers),
      pool_(pool),
      cacheDir_(engine.cacheDir()),
      deviceID_(engine.config().DeviceID) {}

// ---- Flights

std::shared_ptr<Flight> Transfers::join(const Context& flightCtx, const std::string& goalID,
                                        const std::string& entryID, const std::string& versionID, bool readerWaits,
                                        const std::shared_ptr<FirstRange>& first) {
  // mu_ is held across the lookup, the start and the waiter insert. Two goals joining the same key
  // at once share one flight rather than each starting one.
  MutexLock l(mu_);
  const auto key = flightKey(entryID, versionID);
  auto it = inflight_.find(key);
  std::shared_ptr<Flight> flight;
  // An abandoned flight stays in the map until its own thread erases it. It is never joined again;
  // it is passed on as before, so the new transfer waits for it to end.
  if (it != inflight_.end() && !it->second->abandoned) {
    flight = it->second;
  } else {
    std::shared_ptr<Flight> before = it == inflight_.end() ? nullptr : it->second;
    auto [tctx, cancel] = withCancel(flightCtx);
    flight = std::make_shared<Flight>();
    flight->key = key;
    flight->cancel = cancel;
    {
      // Set before the transfer can reach its checks, so a reader that
      // starts the flight always gets the staged bytes.
      MutexLock fl(flight->mu);
      flight->readerWaits = readerWaits;
    }
    // The new flight takes the abandoned one's place in the map. Because run erases only by
    // identity, the old thread's ending does not remove the new flight.
    inflight_[key] = flight;
    run(flight, before, tctx, entryID, versionID, first);
  }
  // waiters is a set: a goal that joins twice counts once, and one leave takes it off.
  flight->waiters.insert(goalID);
  return flight;
}

void Transfers::run(const std::shared_ptr<Flight>& flight, const std::shared_ptr<Flight>& before,
                    const Context& tctx, const std::string& entryID, const std::string& versionID,
                    const std::shared_ptr<FirstRange>& first) {
  pool_.run([this, flight, before, tctx, entryID, versionID, first] {
    bool waited = true;
    if (before) {
      MutexLock bl(before->mu);
      // If tctx ends before the old flight does (the new one was abandoned too), waited is false.
      // The transfer then never starts, and the flight fails with tctx's error.
      waited = tctx.waitUntil(bl.native(), before->cv, std::nullopt, [&] {
        before->mu.assertHeld();
        return before->done;
      });
    }
    const auto offer = [&](const std::string& path) {
      {
        MutexLock fl(flight->mu);
        // The descriptor is opened under flight->mu, so a reader woken by cv sees staged already
        // set.
        if (!flight->readerWaits) return;
        flight->staged.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      }
      flight->cv.notify_all();
    };
    auto r = waited ? transfer(tctx, entryID, versionID, offer, first) : Result<void>(fail(*tctx.err()));
    std::optional<Error> err;
    if (!r) err = r.error();
    {
      MutexLock l(mu_);
      // The entry is erased only while the map still holds this flight; a newer flight that
      // replaced an abandoned one keeps its entry.
      if (auto at = inflight_.find(flight->key); at != inflight_.end() && at->second == flight) inflight_.erase(at);
      // A success clears the key's remembered failure. A failure is remembered only when tctx had
      // not ended and its member state is IntegrityFailure; out-of-space errors are rekinded first
      // so forgetRoomFailures can drop them later.
      if (!err) {
        failedDownloads_.erase(flight->key);
      } else if (!tctx.done() && memberStateOf(*err) == MemberState::IntegrityFailure) {
        rememberFailureLocked(flight->key, noRoomOr(*err));
      }
    }
    // finish runs after the map entry is gone, so a woken waiter that calls inFlight no longer
    // sees this flight. canceled records whether tctx had ended.
    flight->finish(std::move(err), tctx.done());
  });
}

void Transfers::leave(std::string_view goalID) {
  MutexLock l(mu_);
  const std::string goal(goalID);
  for (auto& [key, flight] : inflight_) leaveLocked(goal, *flight);
}

void Transfers::leave(std::string_view goalID, Flight& flight) {
  MutexLock l(mu_);
  leaveLocked(std::string(goalID), flight);
}

void Transfers::leaveLocked(const std::string& goalID, Flight& flight) {
  // erase returns the count removed, so a goal that was not waiting never cancels a flight.
  // abandoned is set before cancel, under mu_, so a join under the same lock starts a fresh flight
  // instead of joining this one.
  if (flight.waiters.erase(goalID) && flight.waiters.empty()) {
    flight.abandoned = true;
    flight.cancel();
  }
}

bool Transfers::inFlight(std::string_view entryID, std::string_view versionID) {
  const auto key = flightKey(entryID, versionID);
  MutexLock l(mu_);
  return inflight_.contains(key);
}

std::optional<Result<void>> Transfers::await(const Context& ctx, std::string_view entryID,
                                              std::string_view versionID) {
  std::shared_ptr<Flight> flight;
  {
    MutexLock l(mu_);
    auto it = inflight_.find(flightKey(entryID, versionID));
    // An abandoned flight counts as none, the same as an absent key.
    if (it == inflight_.end() || it->second->abandoned) return std::nullopt;
    flight = it->second;
  }
  // mu_ is released before waiting on the flight's own mutex, so a long wait never blocks joins or
  // leaves. The shared pointer keeps the flight alive after run erases it.
  MutexLock fl(flight->mu);
  if (!ctx.waitUntil(fl.native(), flight->cv, std::nullopt, [&] {
        flight->mu.assertHeld();
        return flight->done;
      })) {
    // Only this wait ends; the flight runs on for its waiters.
    return Result<void>(fail(*ctx.err()));
  }
  if (flight->err) return Result<void>(fail(*flight->err));
  return Result<void>(ok());
}

// ---- Failed downloads

void Transfers::rememberFailure(std::string_view entryID, std::string_view versionID, const Error& err) {
  MutexLock l(mu_);
  rememberFailureLocked(flightKey(entryID, versionID), err);
}

// Pruning starts only once the map holds kFailuresKept entries, and it drops only expired ones, so
// unexpired entries all stay.
void Transfers::rememberFailureLocked(const std::string& key, const Error& err) {
  const auto at = std::chrono::steady_clock::now();
  if (failedDownloads_.size() >= kFailuresKept) {
    std::erase_if(failedDownloads_, [&](const auto& f) { return f.second.until <= at; });
  }
  // insert_or_assign restarts the ten-minute window and replaces the error for a key that failed
  // again.
  failedDownloads_.insert_or_assign(key, FailedDownload{at + kRememberFailure, err});
}

std::optional<Error> Transfers::recentFailure(std::string_view entryID, std::string_view versionID) {
  MutexLock l(mu_);
  auto it = failedDownloads_.find(flightKey(entryID, versionID));
  if (it == failedDownloads_.end()) return std::nullopt;
  // Expiry is checked lazily: the read that finds an expired entry erases it.
  if (it->second.until <= std::chrono::steady_clock::now()) {
    failedDownloads_.erase(it);
    return std::nullopt;
  }
  return it->second.err;
}

void Transfers::forgetRoomFailures() {
  MutexLock l(mu_);
  // Only digest mismatches are kept. Out-of-space failures (rekinded by noRoomOr) and every other
  // kind are dropped, so the next read tries again.
  std::erase_if(failedDownloads_, [](const auto& f) { return !is(f.second.err, ErrDigestMismatch); });
}

// ---- The first range fetched ahead

std::shared_ptr<FirstRange> Transfers::fetchFirstRange(const Context& ctx, const EntryView& e) {
  // A missing size, or a size of zero or less, leaves no range to fetch ahead.
  if (!e.Size || *e.Size <= 0) return nullptr;
  // A reader that joins a transfer in flight has no use for it.
  if (inFlight(e.ID, e.VersionID)) return nullptr;
  std::optional<OriginRow> src;
  {
    // The database connection is held only for the row lookup, not across the driver's Open.
    auto c = engine_.db().lock();
    auto s = originRow(*c, e.ID, e.VersionID);
    if (!s) return nullptr;
    src = std::move(*s);
  }
  auto driver = drivers_.find(src->kind);
  // A missing driver, a failed open or a session that cannot pin each give nullptr.
  if (driver == drivers_.end() || !driver->second) return nullptr;
  auto opened = driver->second->Open(ctx, src->locator, e.VersionID);
  if (!opened) return nullptr;
  std::shared_ptr<source::Session> session = std::move(*opened);
  source::Pinnable* pin = session->Pinning();
  if (!pin) return nullptr;
  // Held to what readers were served, as the transfer's own session is.
  if (src->recorded) pin->Pin(src->recorded->ETag, src->recorded->LastModified);

  auto first = std::make_shared<FirstRange>();
  auto [fetchCtx, cancel] = withCancel(ctx);
  first->cancel = cancel;
  // A file smaller than one chunk is fetched whole: a 300-byte file fetches 300 bytes, and a
  // larger one exactly kTransferChunk.
  const std::int64_t want = std::min(*e.Size, kTransferChunk);
  // fetchCtx derives from first->cancel, so cancelling the FirstRange stops this fetch.
  pool_.run([first, session, pin, want, fetchCtx = fetchCtx] {
    source::StringWriter w;
    auto got = session->FetchRange(fetchCtx, 0, want, w);
    (void)session->Close();
    {
      MutexLock l(first->mu);
      // Only a complete range is kept. A short or failed fetch still sets done but leaves seen
      // empty, and takeFirstRange then returns nothing.
      if (!got.err && std::cmp_equal(w.bytes.size(), want)) {
        first->bytes = std::move(w.bytes);
        first->seen = pin->PinState();
      }
      first->done = true;
    }
    first->cv.notify_all();
  });
  return first;
}

std::optional<source::Fetched> Transfers::takeFirstRange(const Context& ctx, FirstRange& first, std::int64_t want,
                                                         const std::optional<source::Validators>& recorded,
                                                         source::Pinnable& pin, source::ByteWriter& w) {
  MutexLock l(first.mu);
  // Waits for the fetch to finish; if ctx ends first, nothing is returned and the caller fetches
  // the range itself.
  if (!ctx.waitUntil(l.native(), first.cv, std::nullopt, [&] {
        first.mu.assertHeld();
        return first.done;
      })) {
    return std::nullopt;
  }
  // The byte count must equal the caller's want. A range fetched for a different size is refused,
  // as is one whose fetch failed (seen empty).
  if (!first.seen || !std::cmp_equal(first.bytes.size(), want)) return std::nullopt;
  // With no recorded validators any representation is taken and then pinned. With recorded ones, a
  // different representation means the bytes belong to another version.
  if (recorded && !sameRepresentation(*recorded, *first.seen)) return std::nullopt;
  // Pinning before writing holds the transfer's session to the validators of the bytes it is about
  // to receive.
  pin.Pin(first.seen->ETag, first.seen->LastModified);
  source::Fetched got;
  // A writer failure comes back in got.err with n left unset, which differs from the nothing that
  // asks for a fetch.
  if (auto st = w.write(first.bytes.data(), first.bytes.size()); !st) {
    got.err = st.error();
    return got;
  }
  got.n = want;
  return got;
}

// ---- Test hooks

void Transfers::TEST_putFlight(const std::shared_ptr<Flight>& f) {
  MutexLock l(mu_);
  // Overwrites any flight already under the same key, as join does.
  inflight_[f->key] = f;
}

void Transfers::TEST_removeFlight(const std::shared_ptr<Flight>& f) {
  MutexLock l(mu_);
  // Checks identity, like run's erase, so a flight that replaced f keeps its entry.
  if (auto it = inflight_.find(f->key); it != inflight_.end() && it->second == f) inflight_.erase(it);
}

bool Transfers::TEST_waitsIn(const std::string& key, const std::string& goalID) {
  MutexLock l(mu_);
  auto it = inflight_.find(key);
  return it != inflight_.end() && it->second->waiters.contains(goalID);
}

}  // namespace corvane::engine
