#include "cmd/corvane/follow.h"

#include "cmd/corvane/fields.h"
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sizes/sizes.h"

namespace corvane::cli {

namespace {

using namespace std::chrono_literals;

std::string seg(std::string_view s) { return driveclient::PathEscape(s); }

// A decimal byte count as the engine writes it; -1 for null or unreadable.
std::int64_t bytes(const ordered_json& j, const char* key) {
  auto n = sizes::Parse(str(j, key));
  return n ? *n : -1;
}

const ordered_json& members(const ordered_json& goal) {
  static const ordered_json kNone = ordered_json::array();
  if (!goal.is_object()) return kNone;
  auto it = goal.find("members");
  return it != goal.end() && it->is_array() ? *it : kNone;
}

// What the files that wait for their source wait for, in one line; empty
// when none waits.
std::string waitingFor(const ordered_json& goal) {
  std::vector<const ordered_json*> waiting;
  for (const auto& m : members(goal)) {
    if (str(m, "state") == "waiting_for_source") waiting.push_back(&m);
  }
  if (waiting.empty()) return "";
  const auto& first = *waiting.front();
  std::string what = str(first, "original_path");
  if (auto err = str(first, "error"); !err.empty()) what += " (" + err + ")";
  std::string files = waiting.size() == 1 ? what : fmt::format("{} files, first {}", waiting.size(), what);
  return fmt::format(
      "Waiting for the source of {}: the engine tries again every few seconds. "
      "Ctrl-C stops waiting; the goal goes on.",
      files);
}

// The error of a request made while following a goal: an engine that
// stopped is told with the goal's name.
Error whileWaiting(Error err, const std::string& goalID) {
  if (!is(err, ErrNotRunning)) return err;
  return wrap(std::move(err), "waiting for goal {}", goalID);
}

// Files and bytes done of a goal, for the status line.
class GoalProgress {
 public:
  GoalProgress(const EngineLink& e, std::string goalID) : e_(e), goalID_(std::move(goalID)) {}

  void show(const ordered_json& goal) {
    if (!planRead_) readPlan(goal);
    std::int64_t done = 0;
    for (const auto& m : members(goal)) {
      const std::string id = str(m, "entry_id");
      const std::string state = str(m, "state");
      auto size = sizes_.find(id);
      if (state == "completed_locally") {
        done += size != sizes_.end() ? size->second : std::max<std::int64_t>(bytes(m, "bytes_received"), 0);
      } else if (state == "downloading") {
        auto p = e_.quietGet(Context::background(), "/v1/entries/" + seg(id) + "/progress");
        if (!p) continue;
        done += std::max<std::int64_t>(bytes(*p, "bytes_done"), 0);
        if (size == sizes_.end() && bytes(*p, "bytes_total") >= 0) {
          sizes_[id] = bytes(*p, "bytes_total");
          total_ = total_ < 0 ? sizes_[id] : total_ + sizes_[id];
        }
      }
    }
    meter_.add(Clock::now(), done);
    const auto& sum = field(goal, "summary");
    std::string text = fmt::format("{}: {} of {} files, {}", goalID_, num(sum, "completed_locally") + num(sum, "already_local"),
                                   num(sum, "total"), BytesOf(done, total_));
    if (auto rate = meter_.text(); !rate.empty()) text += ", " + rate;
    if (auto n = num(sum, "waiting_for_source")) text += fmt::format(", {} waiting for the source", n);
    if (auto n = num(sum, "failed")) text += fmt::format(", {} failed", n);
    e_.line().show(text);
  }

 private:
  // The bytes each file needs, from the goal's plan: read once; the goal
  // is followed without them when the plan cannot be read.
  void readPlan(const ordered_json& goal) {
    planRead_ = true;
    auto plan = e_.quietGet(Context::background(), "/v1/plans/" + seg(str(goal, "plan_id")));
    if (!plan || !plan->is_object()) return;
    auto it = plan->find("members");
    if (it == plan->end() || !it->is_array()) return;
    std::int64_t total = 0;
    for (const auto& m : *it) {
      std::int64_t n = bytes(m, "missing_bytes");
      if (n < 0) continue;
      sizes_[str(m, "entry_id")] = n;
      total += n;
    }
    total_ = total;
  }

  const EngineLink& e_;
  const std::string goalID_;
  bool planRead_ = false;
  std::map<std::string, std::int64_t> sizes_;  // entry → bytes to download
  std::int64_t total_ = -1;
  RateMeter meter_;
};

}  // namespace

bool Finished(std::string_view state) {
  return state == "completed" || state == "partially_completed" || state == "failed" || state == "canceled";
}

Result<ordered_json> FollowGoal(const EngineLink& e, const std::string& goalID, ordered_json goal) {
  StatusLine& line = e.line();
  GoalProgress progress(e, goalID);
  std::string said;
  // Since when the goal has had no file left to work on without ending
  // (the epoch while it has some).
  Clock::time_point idleSince{};
  for (;;) {
    const std::string state = str(goal, "state");
    if (Finished(state)) break;
    const auto& sum = field(goal, "summary");
    if (sum.is_object() && num(sum, "in_progress") + num(sum, "waiting_for_source") == 0) {
      // The last file's worker closes the goal a moment after the file
      // ends; a goal that stays open for longer never will.
      auto now = Clock::now();
      if (idleSince == Clock::time_point{}) idleSince = now;
      if (now - idleSince >= 2s) {
        line.note(fmt::format("Goal {} has no file left to work on; it stays {}.", goalID, state));
        break;
      }
    } else {
      idleSince = {};
    }
    // Said once for as long as it stays the same (a file retried between
    // waits is not news).
    if (auto says = waitingFor(goal); !says.empty() && says != said) {
      line.note(says);
      said = says;
    }
    if (line.enabled()) progress.show(goal);
    std::this_thread::sleep_for(200ms);
    auto next = e.get("/v1/goals/" + seg(goalID));
    if (!next) {
      line.clear();
      return fail(whileWaiting(next.error(), goalID));
    }
    goal = std::move(*next);
  }
  line.clear();
  return goal;
}

Status Cat(const EngineLink& e, const std::string& entryID, std::chrono::seconds stall, const EngineLink::Sink& write) {
  const std::string path = "/v1/entries/" + seg(entryID) + "/content";
  StatusLine& line = e.line();
  auto request = withCancel(Context::background());
  // Requests made beside the stream end with it.
  auto polls = withCancel(request.ctx);
  const Context& pollCtx = polls.ctx;
  std::atomic<std::int64_t> written{0};
  std::atomic<Clock::rep> lastByte{Clock::now().time_since_epoch().count()};
  bool stalled = false;
  const bool bytesOnScreen = IsTerminal(1);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Watches the request: while the engine downloads the file before the
  // first byte, its progress; then the bytes as they come. Either moving
  // keeps the request alive.
  std::thread watch([&] {
    const auto start = Clock::now();
    auto lastActivity = start;
    Clock::time_point lastPoll{};
    std::int64_t downloaded = -1, total = -1;
    bool totalAsked = false, named = false, reading = false;
    std::string name = entryID;
    RateMeter meter;
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, 250ms, [&] { return done; })) {
      auto now = Clock::now();
      const std::int64_t sent = written.load();
      lastActivity = std::max(lastActivity, Clock::time_point(Clock::duration(lastByte.load())));
      const bool show = line.enabled() && now - start >= 1s;
      lk.unlock();
      if (sent == 0 && now - start >= 1s && now - lastPoll >= 1s) {
        lastPoll = now;
        if (auto p = e.quietGet(pollCtx, "/v1/entries/" + seg(entryID) + "/progress")) {
          // Only bytes that came since the last look count as movement.
          std::int64_t d = bytes(*p, "bytes_done");
          if (downloaded >= 0 && d > downloaded) lastActivity = now;
          downloaded = d;
          total = bytes(*p, "bytes_total");
          totalAsked = true;
        }
      }
      if (show && !named) {
        named = true;
        if (auto entry = e.quietGet(pollCtx, "/v1/entries/" + seg(entryID))) {
          if (auto n = str(*entry, "projected_name"); !n.empty()) name = n;
          total = bytes(*entry, "logical_size_bytes");
          totalAsked = true;
        }
      }
      if (show && sent > 0 && !totalAsked) {
        totalAsked = true;
        if (auto p = e.quietGet(pollCtx, "/v1/entries/" + seg(entryID) + "/progress")) total = bytes(*p, "bytes_total");
      }
      if (show && sent > 0 && bytesOnScreen) {
        // The bytes go to the same screen: the line would be drawn into them.
        line.clear();
      } else if (show) {
        if (sent > 0 && !reading) {
          reading = true;
          meter = RateMeter();
        }
        const std::int64_t at = reading ? sent : std::max<std::int64_t>(downloaded, 0);
        meter.add(now, at);
        std::string text = fmt::format("{} {}: {}", reading ? "Reading" : "Downloading", name, BytesOf(at, total));
        if (auto rate = meter.text(); !rate.empty()) text += ", " + rate;
        line.show(text);
      }
      lk.lock();
      if (done) break;
      if (now - lastActivity >= stall) {
        stalled = true;
        request.cancel();
        break;
      }
    }
  });

  auto st = e.stream(
      request.ctx, path,
      [&](std::string_view b) {
        written += static_cast<std::int64_t>(b.size());
        lastByte = Clock::now().time_since_epoch().count();
        return write(b);
      },
      driveclient::Client::Timing::Untimed);
  {
    std::lock_guard g(mu);
    done = true;
  }
  polls.cancel();
  cv.notify_all();
  watch.join();
  line.clear();
  if (stalled) {
    return fail(errorf("GET {}: nothing came from the engine for {} s; gave up", path, stall.count()));
  }
  return st;
}

}  // namespace corvane::cli
