// The work tracker: long-running work (publishing a folder, say) shown to
// clients while it runs. In memory only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace corvane::engine {

struct WorkItem {
  std::string ID;     // kind, "-", sequence number
  std::string Kind;
  std::string Label;
  std::int64_t Done = 0;
  std::int64_t Total = 0;              // 0 or negative: not known
  std::optional<std::int64_t> Percent;  // only when Total is 1 or more
};

class WorkTracker {
 public:
  std::string begin(const std::string& kind, const std::string& label, std::int64_t total);
  void advance(const std::string& id, std::int64_t done);
  void end(const std::string& id);
  // Every item, with Percent filled in; never 100, since finished work is
  // removed by end().
  std::vector<WorkItem> list() const;

 private:
  // A leaf: nothing else is taken while it is held.
  mutable Mutex mu_;
  std::map<std::string, WorkItem> items_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::engine
