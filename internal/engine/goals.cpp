// Goals: admission, their status and cancel, and demand downloads for
// readers; the acquisition tasks that work them are in acquisition.cpp.
#include <filesystem>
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

constexpr auto kDemandPoll = std::chrono::milliseconds(50);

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
  std::optional<GoalState> closed;
  auto admitted = db_->tx([&](store::Conn& c) -> Result<void> {
    std::int64_t queued = 0;
    if (auto r = c.exec("INSERT INTO goals(id, plan_id, idempotency_key, intent, device_id, state, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        goalID, plan.ID, key, plan.Intent, plan.DeviceID, text(GoalState::Queued), at, at);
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
                          goalID, m.EntryID, m.VersionID,
                          text(changed ? MemberState::SourceVersionChanged : MemberState::Queued),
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
    closed = members == 0 ? GoalState::Completed : GoalState::Failed;
    if (auto r = c.exec("UPDATE goals SET state = ? WHERE id = ?", text(*closed), goalID); !r) return r;
    return c.exec("INSERT INTO events(at, kind, subject, detail) VALUES (?, ?, ?, ?)", at,
                  "goal." + std::string(text(*closed)), goalID,
                  nlohmann::ordered_json{{"members", members}, {"ok", 0}}.dump());
  });
  if (!admitted) return fail(admitted.error());
  if (closed) acquisition_->goalEnded();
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
    switch (parseMemberState(m.State).value_or(MemberState::IntegrityFailure)) {
      case MemberState::CompletedLocally: ++s.CompletedLocally; break;
      case MemberState::AlreadyLocal: ++s.AlreadyLocal; break;
      case MemberState::Queued:
      case MemberState::Downloading:
      case MemberState::Verifying: ++s.InProgress; break;
      case MemberState::WaitingForSource: ++s.WaitingForSource; break;
      case MemberState::Canceled: ++s.Canceled; break;
      case MemberState::IntegrityFailure:
      case MemberState::SourceVersionChanged: ++s.Failed; break;
    }
    g.Members.push_back(std::move(m));
  }
  return g;
}

Result<Goal> Engine::CancelGoal(const Context& ctx, std::string_view id, bool removeKeep) {
  if (auto g = GoalStatus(ctx, id); !g) return g;
  auto done = db_->tx([&](store::Conn& c) -> Result<void> {
    const auto at = now();
    if (auto r = c.exec("UPDATE goal_members SET state = ?, updated_at = ? WHERE goal_id = ? AND state IN " +
                            activeMemberStatesSQL(),
                        text(MemberState::Canceled), at, id);
        !r) {
      return r;
    }
    if (auto r = c.exec("UPDATE goals SET state = ?, updated_at = ? WHERE id = ?", text(GoalState::Canceled), at, id);
        !r) {
      return r;
    }
    if (removeKeep) return c.exec("UPDATE keep_rules SET active = 0 WHERE goal_id = ?", id);
    return {};
  });
  if (!done) return fail(done.error());
  transfers_->leave(id);
  acquisition_->goalEnded();
  event(ctx, "goal.canceled", id, nlohmann::ordered_json{{"remove_keep", removeKeep}});
  return GoalStatus(ctx, id);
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
  if (e.Kind != "file") return fail(invalidInput("not a file"));
  if (auto here = localCopy(e)) return *here;
  // IPFS content completes from a verified copy of the same content here,
  // under the content's lock.
  if (auto reused = completeFromIPFSCopy(ctx, e); !reused) {
    return fail(reused.error());
  } else if (*reused) {
    return transfers_->objectPath(e);
  }

  // A whole download of this version that failed lately (its bytes did not
  // match the catalogue, or there was no room) is not started again for
  // every read: the reader gets that failure at once.
  if (auto failed = transfers_->recentFailure(e.ID, e.VersionID)) return fail(*failed);

  auto admitted = admitDemand(ctx, e);
  if (!admitted) return fail(admitted.error());
  auto& [goal, claimed] = *admitted;
  if (claimed) {
    if (auto worked = workDemand(ctx, e, goal, transferred, first)) return std::move(*worked);
  } else {
    acquisition_->wake();
  }
  return awaitDemand(ctx, e, goal.ID);
}

Result<bool> Engine::completeFromIPFSCopy(const Context& ctx, const EntryView& e) {
  std::optional<OriginRow> origin;
  {
    auto c = db_->lock();
    auto o = originRow(*c, e.ID, e.VersionID);
    if (!o) return fail(o.error());
    origin = std::move(*o);
  }
  if (origin->kind != "ipfs") return false;
  const std::string cid = ipfsFileCID(origin->locator, e.VersionID);
  if (cid.empty()) return false;
  auto held = ipfs_->lockIPFSContent(ctx, cid);
  if (!held) return fail(held.error());
  return ipfs_->reuseIPFSCopy(ctx, cid, e);
}

std::optional<std::string> Engine::localCopy(const EntryView& e) {
  if (!e.Residency.Complete || e.Residency.LocalPath.empty()) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(e.Residency.LocalPath, ec)) return e.Residency.LocalPath;
  // The copy was deleted behind our back: the catalogue must stop claiming
  // it before the file is fetched again.
  (void)transfers_->setResidency(false, 0, "none", "", e);
  return std::nullopt;
}

// Selection, plan, approval, goal and the reader's claim are written as one
// transaction: a demand download of a small file is mostly these rows. What
// was written before a step failed (a plan refused for want of space) is
// kept, as it would be without the batch.
Result<std::pair<Goal, bool>> Engine::admitDemand(const Context& ctx, const EntryView& e) {
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  auto admitted = [&]() -> Result<std::pair<Goal, bool>> {
    const std::vector<MemberInput> one{{e.ID, "selected", ""}};
    auto sel = CreateSelection(ctx, "demand", R"({"origin":"native_read"})", one, {});
    if (!sel) return fail(sel.error());
    // Each step goes on from the rows the last one wrote in this
    // transaction rather than reading them back.
    auto plan = estimate(ctx, *sel, "download_now");
    if (!plan) return fail(plan.error());
    if (plan->Estimate.StorageConflict) {
      auto roomless = kindf(ErrNotEnoughFreeSpace, "there is not enough free space on this disk to download {}",
                            quote(e.Name));
      transfers_->rememberFailure(e.ID, e.VersionID, roomless);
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
    auto claimed = runCtx_ && !goal->Members.empty() ? acquisition_->claim(goal->ID, e.ID) : false;
    return std::pair{std::move(*goal), claimed && *claimed};
  }();
  auto committed = batch->commit();
  if (!admitted) return fail(admitted.error());
  if (!committed) return fail(committed.error());
  return admitted;
}

// A lookup's files share one selection, plan, approval and goal: for a small
// file these rows and their commit are a large share of its download.
Result<std::optional<Engine::AheadGoal>> Engine::admitAhead(
    const Context& ctx, std::span<const std::pair<std::string, std::string>> files) {
  if (!runCtx_) return std::nullopt;
  AheadGoal out;
  std::vector<MemberInput> members;
  for (const auto& [id, version] : files) {
    if (auto failed = transfers_->recentFailure(id, version)) {
      out.failed.emplace_back(id, std::move(*failed));
    } else {
      members.push_back({id, "selected", ""});
    }
  }
  if (members.empty()) return std::optional<AheadGoal>(std::move(out));
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  auto admitted = [&]() -> Result<void> {
    auto sel = CreateSelection(ctx, "demand", R"({"origin":"native_read"})", members, {});
    if (!sel) return fail(sel.error());
    auto plan = estimate(ctx, *sel, "download_now");
    if (!plan) return fail(plan.error());
    if (plan->Estimate.StorageConflict) {
      auto roomless = kindf(ErrNotEnoughFreeSpace, "there is not enough free space on this disk to download {} files",
                            plan->Members.size());
      for (const auto& m : plan->Members) transfers_->rememberFailure(m.EntryID, m.VersionID, roomless);
      return fail(std::move(roomless));
    }
    if (auto a = approve(ctx, *plan, sel->Revision, "native-demand"); !a) return fail(a.error());
    auto goal = admit(ctx, *plan, "demand-" + plan->ID);
    if (!goal) return fail(goal.error());
    out.goalID = goal->ID;
    for (const auto& m : goal->Members) {
      auto claimed = acquisition_->claim(goal->ID, m.EntryID);
      if (!claimed) return fail(claimed.error());
      if (*claimed) out.claimed.emplace_back(m.EntryID, m.VersionID);
    }
    return ok();
  }();
  auto committed = batch->commit();
  if (!admitted) return fail(admitted.error());
  if (!committed) return fail(committed.error());
  // Members left queued (their version moved) are the tasks' to settle.
  if (out.claimed.size() < members.size()) acquisition_->wake();
  return std::optional<AheadGoal>(std::move(out));
}

Result<void> Engine::workAheadMember(const Context& ctx, const std::string& goalID, const std::string& entryID,
                                     const std::string& versionID, const std::function<void()>& cancelGoal) {
  auto outcome = acquisition_->work(ctx, *runCtx_, goalID, entryID, versionID);
  if (ctx.done()) {
    cancelGoal();
    return fail(*ctx.err());
  }
  if (outcome.state == MemberState::WaitingForSource) {
    auto why = outcome.err ? *outcome.err : Error::ofKind(source::ErrSourceUnavailable, "source unavailable");
    outcome = {MemberState::Canceled, std::move(why)};
  }
  acquisition_->settle(ctx, goalID, entryID, versionID, outcome);
  if (outcome.state == MemberState::CompletedLocally || outcome.state == MemberState::AlreadyLocal) return ok();
  if (auto failed = transfers_->recentFailure(entryID, versionID)) return fail(*failed);
  return fail(outcome.err ? *outcome.err : Error("acquisition failed"));
}

// The transfer belongs to the engine's run, as the tasks' do: goals that
// join it keep it when this reader leaves.
std::optional<Result<std::string>> Engine::workDemand(
    const Context& ctx, const EntryView& e, const Goal& goal,
    const std::function<void(int, const std::string&)>& transferred, const std::shared_ptr<FirstRange>& first) {
  const auto& m = goal.Members.front();
  std::function<void(int)> staged;
  if (transferred) staged = [&](int fd) { transferred(fd, m.VersionID); };
  auto outcome = acquisition_->work(ctx, *runCtx_, goal.ID, m.EntryID, m.VersionID, staged, &e, first);
  if (ctx.done()) {
    (void)CancelGoal(Context::background(), goal.ID, false);
    return fail(*ctx.err());
  }
  // The goal this settles as completed needs no second look.
  const auto closed = acquisition_->settle(ctx, goal.ID, m.EntryID, m.VersionID, outcome);
  if (closed == GoalState::Completed && e.VersionID == m.VersionID) return transfers_->objectPath(e);
  return std::nullopt;
}

Result<std::string> Engine::awaitDemand(const Context& ctx, const EntryView& e, const std::string& goalID) {
  for (;;) {
    const auto ends = acquisition_->goalEnds();
    auto g = GoalStatus(ctx, goalID);
    if (!g) return fail(g.error());
    const auto state = parseGoalState(g->State);
    if (state == GoalState::Completed) {
      auto again = Entry(ctx, e.ID);
      return again ? again->Residency.LocalPath : std::string();
    }
    if (state && !isOpen(*state)) {
      // The transfer's own error, with its kind, when it is remembered.
      if (auto failed = transfers_->recentFailure(e.ID, e.VersionID)) return fail(*failed);
      if (!g->Members.empty() && !g->Members.front().Error.empty()) return fail(Error(g->Members.front().Error));
      return fail(Error("acquisition failed"));
    }
    // A stopping engine works no member any more; its goal waits for the
    // next start.
    if (acquisition_->stopping()) return fail(Error("the engine is stopping"));
    // A member waiting for its source would be tried again every few
    // seconds for as long as the origin fails, and the reader would wait
    // with it: the reader gets the origin's failure now instead, and the
    // goal that nobody waits for any more ends.
    if (!g->Members.empty() && parseMemberState(g->Members.front().State) == MemberState::WaitingForSource) {
      (void)CancelGoal(Context::background(), goalID, false);
      const auto& why = g->Members.front().Error;
      return fail(Error::ofKind(source::ErrSourceUnavailable, why.empty() ? "source unavailable" : why));
    }
    // Woken when any goal closes; the poll covers states set elsewhere.
    acquisition_->waitGoalEnd(ctx, ends, Clock::now() + kDemandPoll);
    if (ctx.done()) {
      (void)CancelGoal(Context::background(), goalID, false);
      return fail(*ctx.err());
    }
  }
}

}  // namespace corvane::engine
