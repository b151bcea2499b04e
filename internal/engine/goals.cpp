// Goals: admitted acquisition jobs worked by a pool of acquisition tasks,
// one shared transfer per entry version, and demand downloads for readers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/acquire_json.h"
#include "engine/engine.h"
#include "sizes/sizes.h"
#include "source/driver.h"

namespace corvane::engine {

namespace {

constexpr auto kAcquirePoll = std::chrono::seconds(5);
constexpr auto kSourceRetry = std::chrono::seconds(5);
constexpr auto kDemandPoll = std::chrono::milliseconds(50);
// How often an acquisition write that failed is tried again.
constexpr auto kWriteRetry = std::chrono::seconds(1);
constexpr std::string_view kActiveStates = "('queued', 'downloading', 'verifying', 'waiting_for_source')";
// How long a failed whole download of an entry version is remembered, so
// that reads do not start it again and again.
constexpr auto kRememberFailure = std::chrono::minutes(10);

// How many acquisition tasks the members of one source may hold at once:
// three quarters of them, at least one.
int perSourceTasks(int tasks) { return std::max(1, tasks - tasks / 4); }

// Runs write until it succeeds, trying again every kWriteRetry (the
// database's disk may be full); false when ctx ends first.
template <class Write>
bool untilWritten(const Context& ctx, Write write) {
  while (!write()) {
    if (ctx.wait_for(kWriteRetry)) return false;
  }
  return true;
}

std::string flightKey(std::string_view entryID, std::string_view versionID) {
  return std::string(entryID) + "|" + std::string(versionID);
}

// A transfer the disk had no room for failed for want of space, not for its
// bytes: its error says so first.
Error noRoomOr(const Error& err) {
  const auto* sys = err.payload<SysErrno>();
  if (!sys || (sys->code != ENOSPC && sys->code != EDQUOT)) return err;
  return kindf(ErrNotEnoughFreeSpace, "{}", err.message());
}

}  // namespace

// ---- Admission

Result<Goal> Engine::Submit(const Context& ctx, std::string_view planID, std::string_view key) {
  if (key.empty()) return fail(invalidInput("idempotency key required"));
  // The key is looked up in the transaction that admits the goal: of two
  // submits with one key at once, the second finds the first one's goal.
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  {
    std::optional<std::string> existing;
    {
      auto c = db_->lock();
      auto st = c->prepare("SELECT id FROM goals WHERE idempotency_key = ?");
      if (!st) return fail(st.error());
      st->bind(key);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row) existing = st->text(0);
    }
    if (existing) return GoalStatus(ctx, *existing);
  }
  auto plan = GetPlan(ctx, planID);
  if (!plan) return fail(plan.error());
  if (plan->Status != "approved") {
    return fail(kindf(ErrConflict, "plan status is {} (authorization_required)", plan->Status));
  }
  if (plan->DeviceID != cfg_.DeviceID) return fail(kindf(ErrConflict, "plan targets device {}", plan->DeviceID));
  if (auto free = cacheFree(); needsRoom(plan->Estimate, free, cfg_.FreeSpaceFloor)) {
    return fail(kindf(ErrNotEnoughFreeSpace, "this needs {} and the disk has {} free, keeping {} spare",
                      sizes::Human(plan->Estimate.AdditionalBytes), sizes::Human(free),
                      sizes::Human(cfg_.FreeSpaceFloor)));
  }
  auto goal = admit(ctx, *plan, key);
  if (!goal) return goal;
  if (auto r = batch->commit(); !r) return fail(r.error());
  wakeAcquisition();
  return goal;
}

Result<Goal> Engine::admit(const Context& ctx, const Plan& plan, std::string_view key) {
  const auto goalID = newID("goal");
  const auto at = now();
  std::string keepOrigin = "manual";
  {
    auto c = db_->lock();
    if (auto st = c->prepare("SELECT origin FROM selections WHERE id = ?")) {
      st->bind(plan.SelectionID);
      if (auto row = st->step(); row && *row) keepOrigin = st->text(0);
    }
  }
  // A goal none of whose members is queued (none at all, or every one's
  // version moved since the plan) has nothing for the tasks to claim: it
  // closes as it is admitted.
  std::optional<GoalEnd> closed;
  auto admitted = db_->tx([&](store::Conn& c) -> Result<void> {
    std::int64_t queued = 0;
    if (auto r = c.exec("INSERT INTO goals(id, plan_id, idempotency_key, intent, device_id, state, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, 'queued', ?, ?)",
                        goalID, plan.ID, key, plan.Intent, plan.DeviceID, at, at);
        !r) {
      return r;
    }
    for (const auto& m : plan.Members) {
      std::optional<std::string> current;
      {
        auto st = c.prepare("SELECT version_id FROM entries WHERE id = ?");
        if (!st) return fail(st.error());
        st->bind(m.EntryID);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) current = st->text(0);
      }
      if (!current) return fail(errorf("plan member {} vanished", m.EntryID));
      const bool changed = *current != m.VersionID;
      if (!changed) ++queued;
      if (auto r = c.exec("INSERT INTO goal_members(goal_id, entry_id, version_id, state, bytes_received, error, "
                          "updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)",
                          goalID, m.EntryID, m.VersionID, changed ? "source_version_changed" : "queued",
                          changed ? std::optional<std::string>("entry version changed after plan") : std::nullopt, at);
          !r) {
        return r;
      }
      if (!changed && plan.Intent == "keep_local") {
        if (auto r = c.exec("INSERT INTO keep_rules(id, entry_id, version_id, device_id, origin, goal_id, active, "
                            "created_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
                            newID("keep"), m.EntryID, m.VersionID, plan.DeviceID, keepOrigin, goalID, at);
            !r) {
          return r;
        }
      }
    }
    if (auto r = c.exec("UPDATE plans SET status = 'submitted' WHERE id = ?", plan.ID); !r) return r;
    if (auto r = c.exec("INSERT INTO events(at, kind, subject, detail) VALUES (?, 'goal.admitted', ?, ?)", at, goalID,
                        nlohmann::ordered_json{{"plan_id", plan.ID}}.dump());
        !r) {
      return r;
    }
    if (queued > 0) return ok();
    const auto members = static_cast<std::int64_t>(plan.Members.size());
    closed = GoalEnd{members == 0 ? "completed" : "failed", members, 0};
    if (auto r = c.exec("UPDATE goals SET state = ? WHERE id = ?", closed->state, goalID); !r) return r;
    return c.exec("INSERT INTO events(at, kind, subject, detail) VALUES (?, ?, ?, ?)", at, "goal." + closed->state,
                  goalID, nlohmann::ordered_json{{"members", closed->members}, {"ok", closed->ok}}.dump());
  });
  if (!admitted) return fail(admitted.error());
  if (closed) goalEnded();
  return GoalStatus(ctx, goalID);
}

// ---- Reading and canceling

Result<Goal> Engine::GoalStatus(const Context&, std::string_view id) {
  Goal g;
  auto c = db_->lock();
  {
    auto st = c->prepare("SELECT id, plan_id, intent, state FROM goals WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind(id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    g.ID = st->text(0);
    g.PlanID = st->text(1);
    g.Intent = st->text(2);
    g.State = st->text(3);
  }
  auto st = c->prepare("SELECT m.entry_id, m.version_id, e.path, m.state, m.bytes_received, COALESCE(m.error, '') "
                       "FROM goal_members m JOIN entries e ON e.id = m.entry_id WHERE m.goal_id = ? ORDER BY e.path");
  if (!st) return fail(st.error());
  st->bind(id);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    GoalMember m{st->text(0), st->text(1), st->text(2), st->text(3), st->int64(4), st->text(5)};
    auto& s = g.Summary;
    ++s.Total;
    if (m.State == "completed_locally") {
      ++s.CompletedLocally;
    } else if (m.State == "already_local") {
      ++s.AlreadyLocal;
    } else if (m.State == "queued" || m.State == "downloading" || m.State == "verifying") {
      ++s.InProgress;
    } else if (m.State == "waiting_for_source") {
      ++s.WaitingForSource;
    } else if (m.State == "canceled") {
      ++s.Canceled;
    } else {
      ++s.Failed;
    }
    g.Members.push_back(std::move(m));
  }
  return g;
}

Result<Goal> Engine::CancelGoal(const Context& ctx, std::string_view id, bool removeKeep) {
  if (auto g = GoalStatus(ctx, id); !g) return g;
  auto done = db_->tx([&](store::Conn& c) -> Result<void> {
    const auto at = now();
    if (auto r = c.exec("UPDATE goal_members SET state = 'canceled', updated_at = ? WHERE goal_id = ? AND state IN " +
                            std::string(kActiveStates),
                        at, id);
        !r) {
      return r;
    }
    if (auto r = c.exec("UPDATE goals SET state = 'canceled', updated_at = ? WHERE id = ?", at, id); !r) return r;
    if (removeKeep) return c.exec("UPDATE keep_rules SET active = 0 WHERE goal_id = ?", id);
    return {};
  });
  if (!done) return fail(done.error());
  {
    std::lock_guard g(mu_);
    for (auto& [key, flight] : inflight_) {
      // A transfer left without waiters is abandoned at once: one that
      // comes for the same file while it winds down gets a new transfer.
      if (flight->waiters.erase(std::string(id)) && flight->waiters.empty()) {
        flight->abandoned = true;
        flight->cancel();
      }
    }
  }
  goalEnded();
  event(ctx, "goal.canceled", id, nlohmann::ordered_json{{"remove_keep", removeKeep}});
  return GoalStatus(ctx, id);
}

// ---- The acquisition tasks

void Engine::acquireLoop(const Context& ctx) {
  while (!ctx.done()) {
    if (acquireOne(ctx)) continue;
    if (acqWake_.wait(ctx, kAcquirePoll) == Wake::Reason::canceled) return;
  }
}

std::string_view Engine::busySourcesQuery() {
  return "SELECT e.source_id FROM goal_members m JOIN entries e ON e.id = m.entry_id WHERE m.state = 'downloading' "
         "GROUP BY e.source_id HAVING COUNT(*) >= ?";
}

std::string Engine::claimQuery(std::size_t busy) {
  std::string notBusy;
  for (std::size_t i = 0; i < busy; ++i) notBusy += i == 0 ? "?" : ", ?";
  return "SELECT m.goal_id, m.entry_id, m.version_id FROM goal_members m JOIN goals g ON g.id = m.goal_id "
         "JOIN entries e ON e.id = m.entry_id "
         "WHERE (m.state = 'queued' OR (m.state = 'waiting_for_source' AND m.updated_at < ?)) "
         "AND g.state IN ('queued', 'running') AND e.source_id NOT IN (" + notBusy + ") "
         "ORDER BY g.created_at, m.updated_at LIMIT 1";
}

bool Engine::acquireOne(const Context& ctx) {
  const auto cutoff = format_time(std::chrono::system_clock::now() - kSourceRetry);
  std::string goalID, entryID, versionID;
  {
    auto c = db_->lock();
    // One source may hold most of the tasks but not all: members of other
    // sources still find a task while one origin hangs or crawls.
    std::vector<std::string> busy;
    {
      auto st = c->prepare(busySourcesQuery());
      if (!st) return false;
      st->bind(perSourceTasks(cfg_.AcquireConcurrency));
      for (auto row = st->step(); row && *row; row = st->step()) busy.push_back(st->text(0));
    }
    auto st = c->prepare(claimQuery(busy.size()));
    if (!st) return false;
    st->bind(cutoff);
    for (std::size_t i = 0; i < busy.size(); ++i) st->bind_at(static_cast<int>(i) + 2, busy[i]);
    auto row = st->step();
    if (!row || !*row) return false;
    goalID = st->text(0);
    entryID = st->text(1);
    versionID = st->text(2);
  }
  // A claim the database refused (its disk full) waits like an empty queue
  // instead of trying again at once; one another task won finds the next.
  auto claimed = claimMember(goalID, entryID);
  if (!claimed) return false;
  if (!*claimed) return true;
  // More members may be queued: another task looks while this one works,
  // so a goal's members spread over the tasks instead of waiting for one.
  wakeAcquisition();
  settleMember(ctx, goalID, entryID, versionID, acquireMember(ctx, ctx, goalID, entryID, versionID));
  return true;
}

Result<bool> Engine::claimMember(const std::string& goalID, const std::string& entryID) {
  auto c = db_->lock();
  auto claimed = c->exec("UPDATE goal_members SET state = 'downloading', updated_at = ? WHERE goal_id = ? "
                         "AND entry_id = ? AND state IN ('queued', 'waiting_for_source')",
                         now(), goalID, entryID);
  if (!claimed) return fail(claimed.error());
  if (c->changes() == 0) return false;
  (void)c->exec("UPDATE goals SET state = 'running', updated_at = ? WHERE id = ? AND state = 'queued'", now(), goalID);
  return true;
}

Result<void> Engine::writeOutcome(const std::string& goalID, const std::string& entryID, const std::string& versionID,
                                  const MemberOutcome& outcome) {
  auto c = db_->lock();
  std::int64_t bytes = 0;
  if (auto st = c->prepare("SELECT bytes_local FROM residency WHERE entry_id = ? AND version_id = ? AND device_id = ?")) {
    st->bind(entryID, versionID, cfg_.DeviceID);
    if (auto row = st->step(); row && *row) bytes = st->int64(0);
  }
  return c->exec("UPDATE goal_members SET state = ?, error = ?, bytes_received = ?, updated_at = ? "
                 "WHERE goal_id = ? AND entry_id = ? AND state = 'downloading'",
                 outcome.state, outcome.err ? std::optional<std::string>(outcome.err->message()) : std::nullopt,
                 bytes, now(), goalID, entryID);
}

// A write that fails (the database's disk is full) is tried again every
// second, so the member leaves `downloading` once there is room; when ctx
// ends first, the next start puts the member back in the queue.
void Engine::recordOutcome(const Context& ctx, const std::string& goalID, const std::string& entryID,
                           const std::string& versionID, const MemberOutcome& outcome) {
  bool logged = false;
  untilWritten(ctx, [&] {
    auto r = writeOutcome(goalID, entryID, versionID, outcome);
    if (!r && !std::exchange(logged, true)) {
      log_->printf("goal {}: the outcome of {} is not recorded yet: {}", goalID, entryID, r.error());
    }
    return r.has_value();
  });
}

std::optional<std::string> Engine::settleMember(const Context& ctx, const std::string& goalID,
                                                const std::string& entryID, const std::string& versionID,
                                                const MemberOutcome& outcome) {
  if (outcome.err && is(*outcome.err, ErrNotEnoughFreeSpace)) {
    event(ctx, "goal.storage_full", goalID,
          nlohmann::ordered_json{{"entry_id", entryID}, {"error", outcome.err->message()}});
  }
  {
    auto batch = db_->batch();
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

Engine::Flight::~Flight() {
  if (staged >= 0) ::close(staged);
}

Engine::MemberOutcome Engine::acquireMember(const Context& ctx, const Context& flightCtx, const std::string& goalID,
                                            const std::string& entryID, const std::string& versionID,
                                            const std::function<void(int)>& staged, const EntryView* known,
                                            const std::shared_ptr<FirstRange>& first) {
  std::optional<EntryView> loaded;
  // An entry the caller read at another version is read again: the
  // catalogue may have moved on meanwhile.
  if (!known || known->VersionID != versionID) {
    auto e = Entry(ctx, entryID);
    if (!e) return {"integrity_failure", e.error()};
    loaded = std::move(*e);
    known = &*loaded;
  }
  const EntryView& e = *known;
  if (e.VersionID != versionID) return {"source_version_changed", errorf("entry now at version {}", e.VersionID)};
  if (e.Residency.Complete) {
    std::error_code ec;
    if (e.Residency.LocalPath.empty() || std::filesystem::exists(e.Residency.LocalPath, ec)) {
      return {"already_local", std::nullopt};
    }
    // The row outlived its file (deleted behind our back, or a kill while
    // space was freed): it stops claiming the copy and the file comes again.
    (void)setResidency(ctx, false, 0, "none", "", e);
  }

  std::shared_ptr<Flight> flight;
  {
    std::lock_guard g(mu_);
    const auto key = flightKey(entryID, versionID);
    auto it = inflight_.find(key);
    if (it == inflight_.end() || it->second->abandoned) {
      // An abandoned transfer may still be writing the staging file: the
      // new one starts when it has ended.
      std::shared_ptr<Flight> before = it == inflight_.end() ? nullptr : it->second;
      auto [tctx, cancel] = with_cancel(flightCtx);
      flight = std::make_shared<Flight>();
      flight->key = key;
      flight->cancel = cancel;
      // Set before the transfer can reach its checks, so a reader that
      // starts the flight always gets the staged bytes.
      flight->readerWaits = static_cast<bool>(staged);
      inflight_[key] = flight;
      flights_.run([this, flight, before, tctx = tctx, entryID, versionID, first] {
        bool waited = true;
        if (before) {
          std::unique_lock lk(before->m);
          waited = tctx.wait_until(lk, before->cv, std::nullopt, [&] { return before->done; });
        }
        auto r = !waited ? Result<void>(fail(*tctx.err())) : transfer(tctx, entryID, versionID, [&](const std::string& path) {
          {
            std::lock_guard g(flight->m);
            if (!flight->readerWaits) return;
            flight->staged = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          }
          flight->cv.notify_all();
        }, first);
        std::optional<Error> err;
        if (!r) err = r.error();
        {
          std::lock_guard g(mu_);
          if (auto at = inflight_.find(flight->key); at != inflight_.end() && at->second == flight) inflight_.erase(at);
          if (!err) {
            failedDownloads_.erase(flight->key);
          } else if (!tctx.done() && memberState(*err) == "integrity_failure") {
            rememberFailureLocked(flight->key, noRoomOr(*err));
          }
        }
        {
          std::lock_guard g(flight->m);
          flight->err = std::move(err);
          flight->canceled = tctx.done();
          flight->done = true;
        }
        flight->cv.notify_all();
      });
    } else {
      flight = it->second;
    }
    flight->waiters.insert(goalID);
  }

  {
    std::unique_lock lk(flight->m);
    bool answered = !staged;
    if (staged) flight->readerWaits = true;
    for (;;) {
      if (!ctx.wait_until(lk, flight->cv, std::nullopt,
                          [&] { return flight->done || (!answered && flight->staged >= 0); })) {
        lk.unlock();
        return interrupted(goalID, entryID, *ctx.err());
      }
      if (flight->done) break;
      // The descriptor stays open while this thread holds the flight.
      answered = true;
      const int fd = flight->staged;
      lk.unlock();
      staged(fd);
      lk.lock();
    }
  }
  if (memberCanceled(goalID, entryID)) return {"canceled", std::nullopt};
  std::optional<Error> err;
  bool canceled;
  {
    std::lock_guard g(flight->m);
    err = flight->err;
    canceled = flight->canceled;
  }
  if (!err) return {"completed_locally", std::nullopt};
  auto state = memberState(*err);
  if (state != "integrity_failure") return {std::move(state), std::move(err)};
  if (canceled) return interrupted(goalID, entryID, *err);
  return {std::move(state), noRoomOr(*err)};
}

std::string Engine::memberState(const Error& err) {
  if (is(err, source::ErrRepresentationChanged)) return "source_version_changed";
  if (is(err, source::ErrSourceUnavailable) || is(err, source::ErrUnexpectedEOF) || is(err, source::ErrRangeIgnored)) {
    return "waiting_for_source";
  }
  return "integrity_failure";
}

bool Engine::memberCanceled(const std::string& goalID, const std::string& entryID) {
  auto c = db_->lock();
  auto st = c->prepare("SELECT state FROM goal_members WHERE goal_id = ? AND entry_id = ?");
  if (!st) return false;
  st->bind(goalID, entryID);
  auto row = st->step();
  return row && *row && st->text(0) == "canceled";
}

// A member whose wait or transfer was cut: canceled when a person canceled
// its goal or its reader left; queued again when the engine is stopping,
// so the next start works it (a stop is not a cancel).
Engine::MemberOutcome Engine::interrupted(const std::string& goalID, const std::string& entryID, Error why) {
  if (memberCanceled(goalID, entryID)) return {"canceled", std::nullopt};
  if (stopping()) return {"queued", std::nullopt};
  return {"canceled", std::move(why)};
}

bool Engine::stopping() const { return runCtx_ && runCtx_->done(); }

void Engine::rememberFailureLocked(const std::string& key, const Error& err) {
  const auto at = std::chrono::steady_clock::now();
  if (failedDownloads_.size() >= 4096) {
    std::erase_if(failedDownloads_, [&](const auto& f) { return f.second.until <= at; });
  }
  failedDownloads_.insert_or_assign(key, FailedDownload{at + kRememberFailure, err});
}

std::optional<Error> Engine::recentFailure(std::string_view entryID, std::string_view versionID) {
  std::lock_guard g(mu_);
  auto it = failedDownloads_.find(flightKey(entryID, versionID));
  if (it == failedDownloads_.end()) return std::nullopt;
  if (it->second.until <= std::chrono::steady_clock::now()) {
    failedDownloads_.erase(it);
    return std::nullopt;
  }
  return it->second.err;
}

Result<std::optional<Engine::GoalEnd>> Engine::goalEnd(const std::string& goalID) {
  auto c = db_->lock();
  auto st = c->prepare("SELECT COUNT(*), COALESCE(SUM(state IN ('completed_locally', 'already_local')), 0), "
                       "COALESCE(SUM(state IN " + std::string(kActiveStates) + "), 0) "
                       "FROM goal_members WHERE goal_id = ?");
  if (!st) return fail(st.error());
  st->bind(goalID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->int64(2) > 0) return std::nullopt;
  GoalEnd end{"", st->int64(0), st->int64(1)};
  // A goal without members has nothing that failed.
  end.state = end.members == 0        ? "completed"
              : end.ok == 0           ? "failed"
              : end.ok < end.members  ? "partially_completed"
                                      : "completed";
  return end;
}

Result<void> Engine::closeGoal(const std::string& goalID, const GoalEnd& end) {
  auto c = db_->lock();
  return c->exec("UPDATE goals SET state = ?, updated_at = ? WHERE id = ? AND state IN ('queued', 'running')",
                 end.state, now(), goalID);
}

void Engine::goalClosedEvent(const Context& ctx, const std::string& goalID, const GoalEnd& end) {
  event(ctx, "goal." + end.state, goalID, nlohmann::ordered_json{{"members", end.members}, {"ok", end.ok}});
}

std::optional<std::string> Engine::finishGoalIfDone(const Context& ctx, const std::string& goalID) {
  auto end = goalEnd(goalID);
  if (!end || !*end) return std::nullopt;
  // Tried again like a member's outcome, so the goal closes once there is room.
  if (!untilWritten(ctx, [&] { return closeGoal(goalID, **end).has_value(); })) return std::nullopt;
  goalEnded();
  goalClosedEvent(ctx, goalID, **end);
  return (*end)->state;
}

void Engine::goalEnded() {
  {
    std::lock_guard g(goalEndMu_);
    ++goalEnds_;
  }
  goalEndCv_.notify_all();
}

// ---- Demand downloads

Result<std::string> Engine::EnsureLocal(const Context& ctx, std::string_view entryID) {
  auto e = Entry(ctx, entryID);
  if (!e) return fail(e.error());
  return ensureLocal(ctx, *e, nullptr);
}

Result<std::string> Engine::ensureLocal(const Context& ctx, const EntryView& e,
                                        const std::function<void(int, const std::string&)>& transferred,
                                        const std::shared_ptr<FirstRange>& first) {
  const std::string_view entryID = e.ID;
  if (e.Kind != "file") return fail(invalidInput("not a file"));
  if (e.Residency.Complete && !e.Residency.LocalPath.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(e.Residency.LocalPath, ec)) return e.Residency.LocalPath;
    // The copy was deleted behind our back: the catalogue must stop
    // claiming it before the file is fetched again.
    (void)setResidency(ctx, false, 0, "none", "", e);
  }
  // IPFS content reuses a verified local copy of the same content ID here
  // once the IPFS subsystem exists.

  // A whole download of this version that failed lately (its bytes did not
  // match the catalogue, or there was no room) is not started again for
  // every read: the reader gets that failure at once.
  if (auto failed = recentFailure(e.ID, e.VersionID)) return fail(*failed);

  // Selection, plan, approval, goal and the reader's claim are written as
  // one transaction: a demand download of a small file is mostly these rows.
  // What was written before a step failed (a plan refused for want of
  // space) is kept, as it would be without the batch.
  auto admitDemand = [&]() -> Result<std::pair<Goal, bool>> {
    const std::vector<MemberInput> one{{std::string(entryID), "selected", ""}};
    auto sel = CreateSelection(ctx, "demand", R"({"origin":"native_read"})", one, {});
    if (!sel) return fail(sel.error());
    // Each step goes on from the rows the last one wrote in this
    // transaction rather than reading them back.
    auto plan = estimate(ctx, *sel, "download_now");
    if (!plan) return fail(plan.error());
    if (plan->Estimate.StorageConflict) {
      auto roomless = kindf(ErrNotEnoughFreeSpace, "there is not enough free space on this disk to download {}",
                            quote(e.Name));
      {
        std::lock_guard g(mu_);
        rememberFailureLocked(flightKey(e.ID, e.VersionID), roomless);
      }
      return fail(std::move(roomless));
    }
    if (auto a = approve(ctx, *plan, sel->Revision, "native-demand"); !a) return fail(a.error());
    // No task is woken for the member the reader is about to work itself; a
    // task that raced it for the claim only made the reader wait for the
    // goal's close. Should the claim fail, the tasks are woken then.
    auto goal = admit(ctx, *plan, "demand-" + plan->ID);
    if (!goal) return fail(goal.error());
    // The reader's own task works the member unless an acquisition task took
    // it first, so a reader never waits for a free task behind downloads
    // from other (perhaps hanging) sources.
    auto claimed = runCtx_ && !goal->Members.empty() ? claimMember(goal->ID, std::string(entryID)) : false;
    return std::pair{std::move(*goal), claimed && *claimed};
  };
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  auto admitted = admitDemand();
  auto committed = batch->commit();
  if (!admitted) return fail(admitted.error());
  if (!committed) return fail(committed.error());
  auto& [goal, claimed] = *admitted;

  // The transfer belongs to the engine's run, as the tasks' do: goals that
  // join it keep it when this reader leaves.
  if (claimed) {
    const auto& m = goal.Members.front();
    std::function<void(int)> staged;
    if (transferred) staged = [&](int fd) { transferred(fd, m.VersionID); };
    auto outcome = acquireMember(ctx, *runCtx_, goal.ID, m.EntryID, m.VersionID, staged, &e, first);
    if (ctx.done()) {
      (void)CancelGoal(Context::background(), goal.ID, false);
      return fail(*ctx.err());
    }
    // The goal this settles as completed needs no second look.
    const auto closed = settleMember(ctx, goal.ID, m.EntryID, m.VersionID, outcome);
    if (closed == "completed" && e.VersionID == m.VersionID) return objectPath(e);
  } else {
    wakeAcquisition();
  }

  for (;;) {
    std::uint64_t ends;
    {
      std::lock_guard g(goalEndMu_);
      ends = goalEnds_;
    }
    auto g = GoalStatus(ctx, goal.ID);
    if (!g) return fail(g.error());
    if (g->State == "completed") {
      auto again = Entry(ctx, entryID);
      return again ? again->Residency.LocalPath : std::string();
    }
    if (g->State == "failed" || g->State == "partially_completed" || g->State == "canceled") {
      // The transfer's own error, with its kind, when it is remembered.
      if (auto failed = recentFailure(e.ID, e.VersionID)) return fail(*failed);
      if (!g->Members.empty() && !g->Members.front().Error.empty()) return fail(Error(g->Members.front().Error));
      return fail(Error("acquisition failed"));
    }
    // A stopping engine works no member any more; its goal waits for the
    // next start.
    if (stopping()) return fail(Error("the engine is stopping"));
    // A member waiting for its source would be tried again every few
    // seconds for as long as the origin fails, and the reader would wait
    // with it: the reader gets the origin's failure now instead, and the
    // goal that nobody waits for any more ends.
    if (!g->Members.empty() && g->Members.front().State == "waiting_for_source") {
      (void)CancelGoal(Context::background(), goal.ID, false);
      const auto& why = g->Members.front().Error;
      return fail(Error::of_kind(source::ErrSourceUnavailable, why.empty() ? "source unavailable" : why));
    }
    // Woken when any goal closes; the poll covers states set elsewhere.
    {
      std::unique_lock lk(goalEndMu_);
      (void)ctx.wait_until(lk, goalEndCv_, Clock::now() + kDemandPoll, [&] { return goalEnds_ != ends; });
    }
    if (ctx.done()) {
      (void)CancelGoal(Context::background(), goal.ID, false);
      return fail(*ctx.err());
    }
  }
}

}  // namespace corvane::engine
