// The acquisition tasks and the steps of working one member.
#include "engine/acquisition.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"

namespace corvane::engine {

namespace {

constexpr auto kAcquirePoll = std::chrono::seconds(5);
constexpr auto kSourceRetry = std::chrono::seconds(5);
// How often an acquisition write that failed is tried again.
constexpr auto kWriteRetry = std::chrono::seconds(1);

// How many acquisition tasks the members of one source may hold at once:
// three quarters of them, at least one.
int perSourceTasks(int tasks) { return std::max(1, tasks - tasks / 4); }

// Runs write until it succeeds, trying again every kWriteRetry (the
// database's disk may be full); false when ctx ends first.
template <class Write>
bool untilWritten(const Context& ctx, Write write) {
  while (!write()) {
    if (ctx.waitFor(kWriteRetry)) return false;
  }
  return true;
}

}  // namespace

Acquisition::Acquisition(Engine& engine, Transfers& transfers) : engine_(engine), transfers_(transfers) {}

// ---- The tasks

void Acquisition::loop(const Context& ctx) {
  while (!ctx.done()) {
    if (acquireOne(ctx)) continue;
    if (wake_.wait(ctx, kAcquirePoll) == Wake::Reason::Canceled) return;
  }
}

const std::string& Acquisition::busySourcesQuery() {
  static const std::string kQuery =
      "SELECT e.source_id FROM goal_members m JOIN entries e ON e.id = m.entry_id WHERE m.state = " +
      sql(MemberState::Downloading) + " GROUP BY e.source_id HAVING COUNT(*) >= ?";
  return kQuery;
}

std::string Acquisition::claimQuery(std::size_t busy) {
  std::string notBusy;
  for (std::size_t i = 0; i < busy; ++i) notBusy += i == 0 ? "?" : ", ?";
  return "SELECT m.goal_id, m.entry_id, m.version_id FROM goal_members m JOIN goals g ON g.id = m.goal_id "
         "JOIN entries e ON e.id = m.entry_id "
         "WHERE (m.state = " + sql(MemberState::Queued) + " OR (m.state = " + sql(MemberState::WaitingForSource) +
         " AND m.updated_at < ?)) AND g.state IN " + sqlList({GoalState::Queued, GoalState::Running}) +
         " AND e.source_id NOT IN (" + notBusy + ") "
         "ORDER BY g.created_at, m.updated_at LIMIT 1";
}

bool Acquisition::acquireOne(const Context& ctx) {
  const auto cutoff = formatTime(std::chrono::system_clock::now() - kSourceRetry);
  std::string goalID, entryID, versionID;
  {
    auto c = engine_.db().lock();
    // One source may hold most of the tasks but not all: members of other
    // sources still find a task while one origin hangs or crawls.
    std::vector<std::string> busy;
    {
      auto st = c->prepare(busySourcesQuery());
      if (!st) return false;
      st->bind(perSourceTasks(engine_.config().AcquireConcurrency));
      for (auto row = st->step(); row && *row; row = st->step()) busy.push_back(st->text(0));
    }
    auto st = c->prepare(claimQuery(busy.size()));
    if (!st) return false;
    st->bind(cutoff);
    for (std::size_t i = 0; i < busy.size(); ++i) st->bindAt(static_cast<int>(i) + 2, busy[i]);
    auto row = st->step();
    if (!row || !*row) return false;
    goalID = st->text(0);
    entryID = st->text(1);
    versionID = st->text(2);
  }
  // A claim the database refused (its disk full) waits like an empty queue
  // instead of trying again at once; one another task won finds the next.
  auto claimed = claim(goalID, entryID);
  if (!claimed) return false;
  if (!*claimed) return true;
  // More members may be queued: another task looks while this one works,
  // so a goal's members spread over the tasks instead of waiting for one.
  wake();
  settle(ctx, goalID, entryID, versionID, work(ctx, ctx, goalID, entryID, versionID));
  return true;
}

Result<bool> Acquisition::claim(const std::string& goalID, const std::string& entryID) {
  auto c = engine_.db().lock();
  auto claimed = c->exec("UPDATE goal_members SET state = ?, updated_at = ? WHERE goal_id = ? AND entry_id = ? "
                         "AND state IN " + sqlList({MemberState::Queued, MemberState::WaitingForSource}),
                         text(MemberState::Downloading), now(), goalID, entryID);
  if (!claimed) return fail(claimed.error());
  if (c->changes() == 0) return false;
  (void)c->exec("UPDATE goals SET state = ?, updated_at = ? WHERE id = ? AND state = ?", text(GoalState::Running),
                now(), goalID, text(GoalState::Queued));
  return true;
}

// ---- Working a member

MemberOutcome Acquisition::work(const Context& ctx, const Context& flightCtx, const std::string& goalID,
                                const std::string& entryID, const std::string& versionID,
                                const std::function<void(int)>& staged, const EntryView* known,
                                const std::shared_ptr<FirstRange>& first) {
  std::optional<EntryView> loaded;
  if (auto done = withoutTransfer(ctx, entryID, versionID, known, loaded)) return std::move(*done);
  auto flight = transfers_.join(flightCtx, goalID, entryID, versionID, static_cast<bool>(staged), first);
  // A cancel that landed between the claim and the join found nothing to
  // leave: leave now, or the canceled goal would keep the transfer going.
  if (memberCanceled(goalID, entryID)) {
    transfers_.leave(goalID, *flight);
    return {MemberState::Canceled, std::nullopt};
  }
  if (!awaitFlight(ctx, *flight, staged)) return interrupted(goalID, entryID, *ctx.err());
  return outcomeOf(goalID, entryID, *flight);
}

std::optional<MemberOutcome> Acquisition::withoutTransfer(const Context& ctx, const std::string& entryID,
                                                          const std::string& versionID, const EntryView*& known,
                                                          std::optional<EntryView>& loaded) {
  // An entry the caller read at another version is read again: the
  // catalogue may have moved on meanwhile.
  if (!known || known->VersionID != versionID) {
    auto e = engine_.Entry(ctx, entryID);
    if (!e) return MemberOutcome{MemberState::IntegrityFailure, e.error()};
    loaded = std::move(*e);
    known = &*loaded;
  }
  const EntryView& e = *known;
  if (e.VersionID != versionID) {
    return MemberOutcome{MemberState::SourceVersionChanged, errorf("entry now at version {}", e.VersionID)};
  }
  if (e.Residency.Complete) {
    std::error_code ec;
    if (e.Residency.LocalPath.empty() || std::filesystem::exists(e.Residency.LocalPath, ec)) {
      return MemberOutcome{MemberState::AlreadyLocal, std::nullopt};
    }
    // The row outlived its file (deleted behind our back, or a kill while
    // space was freed): it stops claiming the copy and the file comes again.
    (void)transfers_.setResidency(false, 0, "none", "", e);
  }
  return std::nullopt;
}

bool Acquisition::awaitFlight(const Context& ctx, Flight& flight, const std::function<void(int)>& staged) {
  MutexLock l(flight.mu);
  bool answered = !staged;
  if (staged) flight.readerWaits = true;
  for (;;) {
    if (!ctx.waitUntil(l.native(), flight.cv, std::nullopt, [&] {
          flight.mu.assertHeld();
          return flight.done || (!answered && flight.staged.valid());
        })) {
      return false;
    }
    if (flight.done) return true;
    // The descriptor stays open while this thread holds the flight.
    answered = true;
    const int fd = flight.staged.get();
    l.unlock();
    staged(fd);
    l.lock();
  }
}

MemberOutcome Acquisition::outcomeOf(const std::string& goalID, const std::string& entryID, Flight& flight) {
  if (memberCanceled(goalID, entryID)) return {MemberState::Canceled, std::nullopt};
  std::optional<Error> err;
  bool canceled;
  {
    MutexLock l(flight.mu);
    err = flight.err;
    canceled = flight.canceled;
  }
  if (!err) return {MemberState::CompletedLocally, std::nullopt};
  const auto state = memberStateOf(*err);
  if (state != MemberState::IntegrityFailure) return {state, std::move(err)};
  if (canceled) return interrupted(goalID, entryID, *err);
  return {state, noRoomOr(*err)};
}

bool Acquisition::memberCanceled(const std::string& goalID, const std::string& entryID) {
  auto c = engine_.db().lock();
  auto st = c->prepare("SELECT state FROM goal_members WHERE goal_id = ? AND entry_id = ?");
  if (!st) return false;
  st->bind(goalID, entryID);
  auto row = st->step();
  return row && *row && parseMemberState(st->text(0)) == MemberState::Canceled;
}

// Canceled when a person canceled its goal or its reader left; queued again
// when the engine is stopping, so the next start works it (a stop is not a
// cancel).
MemberOutcome Acquisition::interrupted(const std::string& goalID, const std::string& entryID, Error why) {
  if (memberCanceled(goalID, entryID)) return {MemberState::Canceled, std::nullopt};
  if (stopping()) return {MemberState::Queued, std::nullopt};
  return {MemberState::Canceled, std::move(why)};
}

// ---- Outcomes and goal ends

Result<void> Acquisition::writeOutcome(const std::string& goalID, const std::string& entryID,
                                       const std::string& versionID, const MemberOutcome& outcome) {
  auto c = engine_.db().lock();
  std::int64_t bytes = 0;
  if (auto st = c->prepare("SELECT bytes_local FROM residency WHERE entry_id = ? AND version_id = ? AND device_id = ?")) {
    st->bind(entryID, versionID, engine_.config().DeviceID);
    if (auto row = st->step(); row && *row) bytes = st->int64(0);
  }
  return c->exec("UPDATE goal_members SET state = ?, error = ?, bytes_received = ?, updated_at = ? "
                 "WHERE goal_id = ? AND entry_id = ? AND state = ?",
                 text(outcome.state),
                 outcome.err ? std::optional<std::string>(outcome.err->message()) : std::nullopt, bytes, now(), goalID,
                 entryID, text(MemberState::Downloading));
}

// A write that fails (the database's disk is full) is tried again every
// second, so the member leaves `downloading` once there is room; when ctx
// ends first, the next start puts the member back in the queue.
void Acquisition::recordOutcome(const Context& ctx, const std::string& goalID, const std::string& entryID,
                                const std::string& versionID, const MemberOutcome& outcome) {
  bool logged = false;
  untilWritten(ctx, [&] {
    auto r = writeOutcome(goalID, entryID, versionID, outcome);
    if (!r && !std::exchange(logged, true)) {
      engine_.config().Logger->printf("goal {}: the outcome of {} is not recorded yet: {}", goalID, entryID,
                                      r.error());
    }
    return r.has_value();
  });
}

std::optional<GoalState> Acquisition::settle(const Context& ctx, const std::string& goalID,
                                             const std::string& entryID, const std::string& versionID,
                                             const MemberOutcome& outcome) {
  if (outcome.err && is(*outcome.err, ErrNotEnoughFreeSpace)) {
    engine_.event(ctx, "goal.storage_full", goalID,
                  nlohmann::ordered_json{{"entry_id", entryID}, {"error", outcome.err->message()}});
  }
  {
    auto batch = engine_.db().batch();
    if (batch && writeOutcome(goalID, entryID, versionID, outcome)) {
      auto end = goalEnd(goalID);
      if (end && (!*end || closeGoal(goalID, **end))) {
        if (*end) goalClosedEvent(ctx, goalID, **end);
        if (batch->commit()) {
          if (!*end) return std::nullopt;
          goalEnded();
          return (*end)->state;
        }
      }
    }
  }
  recordOutcome(ctx, goalID, entryID, versionID, outcome);
  return finishGoalIfDone(ctx, goalID);
}

Result<std::optional<Acquisition::GoalEnd>> Acquisition::goalEnd(const std::string& goalID) {
  auto c = engine_.db().lock();
  auto st = c->prepare("SELECT COUNT(*), COALESCE(SUM(state IN " +
                       sqlList({MemberState::CompletedLocally, MemberState::AlreadyLocal}) + "), 0), "
                       "COALESCE(SUM(state IN " + activeMemberStatesSQL() + "), 0) "
                       "FROM goal_members WHERE goal_id = ?");
  if (!st) return fail(st.error());
  st->bind(goalID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->int64(2) > 0) return std::nullopt;
  GoalEnd end{GoalState::Completed, st->int64(0), st->int64(1)};
  // A goal without members has nothing that failed.
  end.state = end.members == 0        ? GoalState::Completed
              : end.ok == 0           ? GoalState::Failed
              : end.ok < end.members  ? GoalState::PartiallyCompleted
                                      : GoalState::Completed;
  return end;
}

Result<void> Acquisition::closeGoal(const std::string& goalID, const GoalEnd& end) {
  auto c = engine_.db().lock();
  return c->exec("UPDATE goals SET state = ?, updated_at = ? WHERE id = ? AND state IN " +
                     sqlList({GoalState::Queued, GoalState::Running}),
                 text(end.state), now(), goalID);
}

void Acquisition::goalClosedEvent(const Context& ctx, const std::string& goalID, const GoalEnd& end) {
  engine_.event(ctx, "goal." + std::string(text(end.state)), goalID,
                nlohmann::ordered_json{{"members", end.members}, {"ok", end.ok}});
}

std::optional<GoalState> Acquisition::finishGoalIfDone(const Context& ctx, const std::string& goalID) {
  auto end = goalEnd(goalID);
  if (!end || !*end) return std::nullopt;
  // Tried again like a member's outcome, so the goal closes once there is room.
  if (!untilWritten(ctx, [&] { return closeGoal(goalID, **end).has_value(); })) return std::nullopt;
  goalEnded();
  goalClosedEvent(ctx, goalID, **end);
  return (*end)->state;
}

void Acquisition::goalEnded() {
  {
    MutexLock l(goalEndMu_);
    ++goalEnds_;
  }
  goalEndCv_.notify_all();
}

std::uint64_t Acquisition::goalEnds() {
  MutexLock l(goalEndMu_);
  return goalEnds_;
}

void Acquisition::waitGoalEnd(const Context& ctx, std::uint64_t seen, Clock::time_point until) {
  MutexLock l(goalEndMu_);
  (void)ctx.waitUntil(l.native(), goalEndCv_, until, [&] {
    goalEndMu_.assertHeld();
    return goalEnds_ != seen;
  });
}

}  // namespace corvane::engine
