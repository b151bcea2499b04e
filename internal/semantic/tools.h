// The agent's only way to the engine: a thin layer that clamps limits and
// counts every call against one budget for the daemon's whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/acquire.h"
#include "engine/catalog.h"
#include "semantic/resolver.h"
#include "semantic/types.h"

namespace corvane::engine {
class Engine;
}

namespace corvane::semantic {

class Tools {
 public:
  engine::Engine* E = nullptr;
  std::shared_ptr<semantic::Researcher> Researcher;  // none: research is unresolved
  int MaxSearchLimit = 100;
  int MaxBatch = 200;
  int ResearchBudget = 500;
  std::int64_t MaxCalls = 2000;

  Result<std::vector<engine::SourceInfo>> ListSources(const Context& ctx);
  // The limit is clamped to 1..MaxSearchLimit and the query to 256 bytes.
  Result<engine::SearchResult> SearchCollection(const Context& ctx, std::string_view sourceID, std::string_view query,
                                                int limit);
  Result<ResearchResult> ResearchPublic(const Context& ctx, ResearchQuery q);
  Result<Resolution> FindCandidates(const Context& ctx, std::string_view sourceID, const std::vector<Logical>& works,
                                    const Interpretation& in);
  // A selection of origin "semantic" holding the interpretation as JSON.
  Result<engine::Selection> CreateSelection(const Context& ctx, const Interpretation& in, const Resolution& r);
  Result<engine::Plan> EstimateAcquisition(const Context& ctx, std::string_view selectionID, std::int64_t revision,
                                           std::string_view intent);

  // Tool calls made so far.
  std::int64_t calls() const { return calls_.load(); }

 private:
  // Counts one call; fails with ErrToolBudgetExhausted past MaxCalls.
  Status tick();

  // Shared by concurrent requests; never reset while the daemon runs.
  std::atomic<std::int64_t> calls_{0};
};

}  // namespace corvane::semantic
