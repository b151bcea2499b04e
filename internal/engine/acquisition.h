// The acquisition tasks: each claims one queued member of an admitted goal
// at a time, works it through the entry version's flight, records its
// outcome and closes the goal after its last member. Readers' demand
// downloads work their own member through the same steps, and wait for
// goals to end here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "engine/catalog.h"
#include "engine/states.h"
#include "engine/transfers.h"

namespace corvane::engine {

class Engine;

// How a worked member ended.
struct MemberOutcome {
  MemberState state = MemberState::Queued;
  std::optional<Error> err;
};

class Acquisition {
 public:
  // engine gives the catalogue, the database and the event log; transfers
  // runs the flights members wait for.
  Acquisition(Engine& engine, Transfers& transfers);
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // The engine's run, given before the tasks start: once it has ended the
  // engine is stopping, and members cut by that go back to the queue.
  void setRun(const Context& run) { run_ = run; }
  bool stopping() const { return run_ && run_->done(); }

  // One acquisition task: claims and works members until ctx ends, resting
  // on the wake-up between them when none is queued.
  void loop(const Context& ctx);
  // Non-blocking, coalescing.
  void wake() { wake_.wake(); }
  // Claims and works one member: false when none was queued.
  bool acquireOne(const Context& ctx);

  // The tasks' queries: the sources that hold their share of the tasks, and
  // the next member to claim outside busy of them.
  static const std::string& busySourcesQuery();
  static std::string claimQuery(std::size_t busy);
  // Takes a queued (or rested waiting) member for the caller to work: false
  // when another task took it first, an error when the write was refused.
  Result<bool> claim(const std::string& goalID, const std::string& entryID);
  // Works a claimed member: waits on ctx for the entry version's flight,
  // which a new flight's transfer runs under flightCtx. staged, when given,
  // is called on the waiting thread with a read descriptor of the verified
  // bytes as soon as the flight has them, before they are moved into place;
  // a flight that ends first does not call it. known, when given, is the
  // entry as the caller read it just before, not read again.
  MemberOutcome work(const Context& ctx, const Context& flightCtx, const std::string& goalID,
                     const std::string& entryID, const std::string& versionID,
                     const std::function<void(int)>& staged = {}, const EntryView* known = nullptr,
                     const std::shared_ptr<FirstRange>& first = nullptr);
  // A worked member's outcome and, when it was the goal's last active
  // member, the goal's close: one transaction when the database takes it,
  // otherwise written apart, each tried again until it is. Gives the goal's
  // final state when this closed it.
  std::optional<GoalState> settle(const Context& ctx, const std::string& goalID, const std::string& entryID,
                                  const std::string& versionID, const MemberOutcome& outcome);
  // Closes the goal when none of its members is active any more.
  std::optional<GoalState> finishGoalIfDone(const Context& ctx, const std::string& goalID);

  // ---- Goal ends: readers waiting for a demand download wake the moment
  // its goal closes.

  // A goal reached a final state.
  void goalEnded() EXCLUDES(goalEndMu_);
  // How many goals ended so far.
  std::uint64_t goalEnds() EXCLUDES(goalEndMu_);
  // Waits until more than seen goals ended, ctx ends or until passes.
  void waitGoalEnd(const Context& ctx, std::uint64_t seen, Clock::time_point until) EXCLUDES(goalEndMu_);

 private:
  struct GoalEnd {
    GoalState state = GoalState::Completed;
    std::int64_t members = 0, ok = 0;
  };

  // work's steps: the outcome of a member that needs no transfer (its
  // version moved, or its file is here); the wait for the flight, false
  // when ctx ended first; and the member's outcome from the flight's.
  std::optional<MemberOutcome> withoutTransfer(const Context& ctx, const std::string& entryID,
                                               const std::string& versionID, const EntryView*& known,
                                               std::optional<EntryView>& loaded);
  bool awaitFlight(const Context& ctx, Flight& flight, const std::function<void(int)>& staged);
  MemberOutcome outcomeOf(const std::string& goalID, const std::string& entryID, Flight& flight);

  bool memberCanceled(const std::string& goalID, const std::string& entryID);
  // A member whose wait or transfer was cut.
  MemberOutcome interrupted(const std::string& goalID, const std::string& entryID, Error why);

  // One try at each write; recordOutcome tries again until it is written.
  Result<void> writeOutcome(const std::string& goalID, const std::string& entryID, const std::string& versionID,
                            const MemberOutcome& outcome);
  void recordOutcome(const Context& ctx, const std::string& goalID, const std::string& entryID,
                     const std::string& versionID, const MemberOutcome& outcome);
  // How the goal ends when none of its members is active any more.
  Result<std::optional<GoalEnd>> goalEnd(const std::string& goalID);
  Result<void> closeGoal(const std::string& goalID, const GoalEnd& end);
  void goalClosedEvent(const Context& ctx, const std::string& goalID, const GoalEnd& end);

  Engine& engine_;
  Transfers& transfers_;
  Wake wake_;
  std::optional<Context> run_;

  // A leaf: nothing else is taken while it is held.
  Mutex goalEndMu_;
  std::condition_variable goalEndCv_;
  std::uint64_t goalEnds_ GUARDED_BY(goalEndMu_) = 0;
};

}  // namespace corvane::engine
