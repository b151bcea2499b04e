#include "engine/readahead.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace corvane::engine {

namespace {
constexpr std::string_view kLookupKey = "lookup:";
}

bool smallEnoughToTakeWhole(const EntryView& e, std::int64_t limit) {
  return limit > 0 && e.Size && *e.Size > 0 && *e.Size <= limit;
}

ReadAhead::ReadAhead(Engine& engine, const Context& parent) : engine_(engine), run_(withCancel(parent)) {}

ReadAhead::~ReadAhead() { close(); }

bool ReadAhead::take(const std::string& key) {
  {
    MutexLock l(mu_);
    if (closed_ || active_.contains(key) || running_ >= kSlots) return false;
    active_.insert(key);
    ++running_;
  }
  changed_.notify_all();
  return true;
}

void ReadAhead::done(const std::string& key) {
  {
    MutexLock l(mu_);
    active_.erase(key);
    --running_;
  }
  changed_.notify_all();
}

void ReadAhead::close() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  run_.cancel();
  {
    MutexLock l(mu_);
    l.wait(changed_, [&]() REQUIRES(mu_) { return running_ == 0; });
  }
  pool_.stop();
  tasks_.wait();
}

bool ReadAhead::waitUntil(const Context& ctx, const std::function<bool(const std::set<std::string>&)>& ready) {
  auto hook = ctx.onCancel([this] {
    MutexLock l(mu_);
    changed_.notify_all();
  });
  MutexLock l(mu_);
  l.wait(changed_, [&]() REQUIRES(mu_) { return ctx.done() || ready(active_); });
  return ready(active_);
}

void ReadAhead::WarmAfter(std::string_view entryID) {
  std::string key = std::string(kLookupKey) + std::string(entryID);
  if (!take(key)) return;
  pool_.run([this, key = std::move(key), id = std::string(entryID)] {
    lookup(id);
    done(key);
  });
}

void ReadAhead::lookup(const std::string& entryID) {
  const auto [ctx, cancel] = withTimeout(run_.ctx, kLookupLimit);
  struct Cancel {
    const Canceler& c;
    ~Cancel() { c(); }
  } cancelOnExit{cancel};
  // A disk with little room keeps it for what the person asked for.
  const std::int64_t free = engine_.cacheFree();
  const std::int64_t floor = engine_.config().FreeSpaceFloor;
  if (free <= 0 || floor > (free - 1) / kFloorMultiple) return;  // free > 4 x floor, without overflow

  auto next = following(entryID);
  if (!next) return;
  std::vector<std::pair<std::string, std::string>> together;
  for (const auto& n : *next) {
    if (ctx.done()) break;
    if (!take(n.id)) continue;
    if (n.ipfs) {
      pool_.run([this, id = n.id] {
        download(id);
        done(id);
      });
    } else {
      together.emplace_back(n.id, n.version);
    }
  }
  if (!together.empty()) downloadTogether(std::move(together));
}

void ReadAhead::download(const std::string& entryID) {
  const auto [ctx, cancel] = withTimeout(run_.ctx, kDownloadLimit);
  auto got = engine_.EnsureLocal(ctx, entryID);
  cancel();
  downloaded(entryID, got ? Result<void>() : Result<void>(fail(got.error())));
}

void ReadAhead::downloaded(const std::string& entryID, const Result<void>& got) {
  // The event is written whatever became of the download's context.
  const auto bg = Context::background();
  if (!got) {
    engine_.event(bg, "read.ahead_failed", entryID, nlohmann::ordered_json{{"error", got.error().message()}});
    return;
  }
  engine_.event(bg, "read.ahead", entryID);
}

void ReadAhead::downloadTogether(std::vector<std::pair<std::string, std::string>> files) {
  // The files share one goal and one time limit; each is worked on its own
  // pooled thread, so a slow file holds up none of the others.
  struct Together {
    explicit Together(WithCancel l) : limit(std::move(l)) {}
    WithCancel limit;
    std::string goalID;
    std::atomic<std::size_t> left{0};
    std::once_flag canceled;
  };
  auto t = std::make_shared<Together>(withTimeout(run_.ctx, kDownloadLimit));
  auto admitted = engine_.admitAhead(t->limit.ctx, files);
  if (!admitted || !*admitted) {
    t->limit.cancel();
    for (const auto& [id, version] : files) {
      if (admitted) {
        // An engine that has not started downloads file by file.
        pool_.run([this, id] {
          download(id);
          done(id);
        });
        continue;
      }
      downloaded(id, fail(admitted.error()));
      done(id);
    }
    return;
  }
  auto& goal = **admitted;
  t->goalID = goal.goalID;
  t->left = goal.claimed.size();
  for (const auto& [id, why] : goal.failed) downloaded(id, fail(why));
  std::set<std::string> claimed;
  for (const auto& [id, version] : goal.claimed) claimed.insert(id);
  // A member not claimed here (its version moved after the lookup) is left
  // to the acquisition tasks.
  for (const auto& [id, version] : files) {
    if (!claimed.contains(id)) done(id);
  }
  if (goal.claimed.empty()) t->limit.cancel();
  for (auto& [id, version] : goal.claimed) {
    pool_.run([this, t, id = std::move(id), version = std::move(version)] {
      auto got = engine_.workAheadMember(t->limit.ctx, t->goalID, id, version, [&] {
        std::call_once(t->canceled, [&] { (void)engine_.CancelGoal(Context::background(), t->goalID, false); });
      });
      downloaded(id, got);
      if (--t->left == 0) t->limit.cancel();
      done(id);
    });
  }
}

Result<std::vector<ReadAhead::Next>> ReadAhead::following(std::string_view entryID) {
  // A folder's files are named by their folder's path, "/" and their own
  // name, so their names order them as their paths do; the name is what the
  // folder's index holds. Sizes and residency come with them in the same
  // statement: a lookup runs for every file a reader opens.
  auto c = engine_.db().lock();
  auto st = c->prepare(
      "SELECT n.id, n.size, COALESCE(r.complete, 0), n.version_id, s.kind FROM ("
      "SELECT f.id, f.name, f.size, f.version_id, f.source_id FROM entries r JOIN entries f "
      "ON f.parent_id = r.parent_id "
      "WHERE r.id = ? AND f.kind = 'file' AND f.name > r.name ORDER BY f.name LIMIT ?) n "
      "JOIN sources s ON s.id = n.source_id "
      "LEFT JOIN residency r ON r.entry_id = n.id AND r.version_id = n.version_id AND r.device_id = ? "
      "ORDER BY n.name");
  if (!st) return fail(st.error());
  st->bind(entryID, kFollowing, engine_.config().DeviceID);
  std::vector<Next> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    EntryView e;
    e.Size = st->optInt64(1);
    if (st->int64(2) == 1 || !smallEnoughToTakeWhole(e, engine_.config().WholeFileLimit)) continue;
    out.push_back({st->text(0), st->text(3), st->text(4) == "ipfs"});
  }
  return out;
}

}  // namespace corvane::engine
