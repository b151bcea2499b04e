/*
 * Tracks long-running work in a mutex-guarded map. Its IDs join the kind and a counter that only
 * grows, so an ID is not reused within a process. begin adds an item, advance overwrites its done
 * count, end removes it, and list copies every item with Percent derived.
 */
#include "engine/work.h"

#include <cmath>

namespace corvane::engine {

std::string WorkTracker::begin(const std::string& kind, const std::string& label, std::int64_t total) {
  MutexLock l(mu_);
  auto id = kind + "-" + std::to_string(++seq_);
  items_[id] = WorkItem{id, kind, label, 0, total, std::nullopt};
  return id;
}

void WorkTracker::advance(const std::string& id, std::int64_t done) {
  MutexLock l(mu_);
  if (auto it = items_.find(id); it != items_.end()) it->second.Done = done;
}

void WorkTracker::end(const std::string& id) {
  MutexLock l(mu_);
  items_.erase(id);
}

std::vector<WorkItem> WorkTracker::list() const {
  MutexLock l(mu_);
  std::vector<WorkItem> out;
  out.reserve(items_.size());
  for (const auto& [id, item] : items_) {
    WorkItem w = item;
    // Percent is floored and capped at 99: Done 3 of Total 7 gives 42, and Done past Total gives
    // 99.
    if (w.Total >= 1) {
      auto pct = static_cast<std::int64_t>(
          std::floor(static_cast<double>(w.Done) / static_cast<double>(w.Total) * 100.0));
      w.Percent = pct >= 100 ? 99 : pct;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace corvane::engine
