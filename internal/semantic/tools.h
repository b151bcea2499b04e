// The agent's only way to the engine: a thin layer that clamps limits and
// counts every call against the budget of one request.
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
  Tools() = default;
  Tools& operator=(const Tools&) = delete;

  // The tools for one request (an ask, or a refresh): the same engine,
  // researcher and limits, and a call count of their own, so that one
  // request's calls never count against another's.
  Tools ForRequest() const { return Tools(*this); }

  engine::Engine* E = nullptr;
  std::shared_ptr<semantic::Researcher> Researcher;  // none: research is unresolved
  int MaxSearchLimit = 100;
  int MaxBatch = 200;
  int ResearchBudget = 500;
  std::int64_t MaxCalls = 2000;
  int MaxListFiles = 10000;  // the engine's own cap

  Result<std::vector<engine::SourceInfo>> ListSources(const Context& ctx);
  // The limit is clamped to 1..MaxSearchLimit and the query to 256 bytes.
  Result<engine::SearchResult> SearchCollection(const Context& ctx, std::string_view sourceID, std::string_view query,
                                                int limit);
  Result<ResearchResult> ResearchPublic(const Context& ctx, ResearchQuery q);
  Result<Resolution> FindCandidates(const Context& ctx, std::string_view sourceID, const std::vector<Logical>& works,
                                    const Interpretation& in);
  // Every file below a folder, in path order, up to MaxListFiles: for a
  // search whose hits were cut short.
  Result<std::vector<engine::EntryView>> ListFiles(const Context& ctx, std::string_view dirID);
  // A selection of origin "semantic" holding the interpretation as JSON.
  Result<engine::Selection> CreateSelection(const Context& ctx, const Interpretation& in, const Resolution& r);
  Result<engine::Plan> EstimateAcquisition(const Context& ctx, std::string_view selectionID, std::int64_t revision,
                                           std::string_view intent);

  // Tool calls made so far.
  std::int64_t calls() const { return calls_.load(); }

 private:
  // The settings without the count.
  Tools(const Tools& o)
      : E(o.E),
        Researcher(o.Researcher),
        MaxSearchLimit(o.MaxSearchLimit),
        MaxBatch(o.MaxBatch),
        ResearchBudget(o.ResearchBudget),
        MaxCalls(o.MaxCalls),
        MaxListFiles(o.MaxListFiles) {}

  // Counts one call; fails with ErrToolBudgetExhausted past MaxCalls.
  Status tick();

  // Atomic: the tools may be used from several threads.
  std::atomic<std::int64_t> calls_{0};
};

}  // namespace corvane::semantic
