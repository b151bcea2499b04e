#include "engine/readahead.h"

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
  tasks_.go([this, key = std::move(key), id = std::string(entryID)] {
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

  auto ids = following(entryID);
  if (!ids) return;
  for (const auto& id : *ids) {
    if (ctx.done()) return;
    if (!take(id)) continue;
    tasks_.go([this, id] {
      download(id);
      done(id);
    });
  }
}

void ReadAhead::download(const std::string& entryID) {
  const auto [ctx, cancel] = withTimeout(run_.ctx, kDownloadLimit);
  auto got = engine_.EnsureLocal(ctx, entryID);
  cancel();
  // The event is written whatever became of the download's context.
  const auto bg = Context::background();
  if (!got) {
    engine_.event(bg, "read.ahead_failed", entryID, nlohmann::ordered_json{{"error", got.error().message()}});
    return;
  }
  engine_.event(bg, "read.ahead", entryID);
}

Result<std::vector<std::string>> ReadAhead::following(std::string_view entryID) {
  // A folder's files are named by their folder's path, "/" and their own
  // name, so their names order them as their paths do; the name is what the
  // folder's index holds. Sizes and residency come with them in the same
  // statement: a lookup runs for every file a reader opens.
  auto c = engine_.db().lock();
  auto st = c->prepare(
      "SELECT n.id, n.size, COALESCE(r.complete, 0) FROM ("
      "SELECT f.id, f.name, f.size, f.version_id FROM entries r JOIN entries f ON f.parent_id = r.parent_id "
      "WHERE r.id = ? AND f.kind = 'file' AND f.name > r.name ORDER BY f.name LIMIT ?) n "
      "LEFT JOIN residency r ON r.entry_id = n.id AND r.version_id = n.version_id AND r.device_id = ? "
      "ORDER BY n.name");
  if (!st) return fail(st.error());
  st->bind(entryID, kFollowing, engine_.config().DeviceID);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    EntryView e;
    e.Size = st->optInt64(1);
    if (st->int64(2) == 1 || !smallEnoughToTakeWhole(e, engine_.config().WholeFileLimit)) continue;
    out.push_back(st->text(0));
  }
  return out;
}

}  // namespace corvane::engine
