/*
 * Wraps the engine, an optional Researcher and a Resolver as the agent's tool calls. Each method
 * first spends one unit of the shared atomic count through tick, so one request's calls stay
 * within MaxCalls whichever tools it uses. It then clamps its own inputs before delegating.
 */
#include "semantic/tools.h"

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/errors.h"
#include "semantic/types_json.h"

namespace corvane::semantic {

// fetch_add returns the old count, so with MaxCalls 2000 call 2001 is the first refused. Refused
// calls still raise the count, so every later call fails too.
Status Tools::tick() {
  if (calls_.fetch_add(1) + 1 > MaxCalls) return fail(engine::ErrToolBudgetExhausted);
  return ok();
}

Result<std::vector<engine::SourceInfo>> Tools::ListSources(const Context& ctx) {
  if (auto st = tick(); !st) return fail(st.error());
  return E->ListSources(ctx);
}

Result<engine::SearchResult> Tools::SearchCollection(const Context& ctx, std::string_view sourceID,
                                                     std::string_view query, int limit) {
  if (auto st = tick(); !st) return fail(st.error());
  // Zero, negative and oversized limits all become MaxSearchLimit: with the default, 0 and 150
  // both become 100.
  if (limit <= 0 || limit > MaxSearchLimit) limit = MaxSearchLimit;
  return E->Search(ctx, sourceID, query.substr(0, 256), limit);
}

Result<ResearchResult> Tools::ResearchPublic(const Context& ctx, ResearchQuery q) {
  if (auto st = tick(); !st) return fail(st.error());
  // Without a researcher the call still succeeds, with coverage "unresolved" and a note, so the
  // request can go on.
  if (!Researcher) {
    ResearchResult r;
    r.Coverage = "unresolved";
    r.Notes.push_back("no research adapter configured");
    return r;
  }
  if (q.Budget <= 0 || q.Budget > ResearchBudget) q.Budget = ResearchBudget;
  return Researcher->Research(ctx, q);
}

Result<Resolution> Tools::FindCandidates(const Context& ctx, std::string_view sourceID,
                                         const std::vector<Logical>& works, const Interpretation& in) {
  if (auto st = tick(); !st) return fail(st.error());
  // The size check comes after tick, so an oversized batch still uses up one call.
  if (static_cast<std::int64_t>(works.size()) > MaxBatch) {
    return fail(errorf("batch of {} exceeds limit {}", works.size(), MaxBatch));
  }
  return Resolver(*this).Resolve(ctx, sourceID, works, in);
}

Result<std::vector<engine::EntryView>> Tools::ListFiles(const Context& ctx, std::string_view dirID) {
  if (auto st = tick(); !st) return fail(st.error());
  return E->FilesUnder(ctx, dirID, MaxListFiles);
}

Result<engine::Selection> Tools::CreateSelection(const Context& ctx, const Interpretation& in, const Resolution& r) {
  if (auto st = tick(); !st) return fail(st.error());
  // ordered_json keeps the key order set by to_json for Interpretation, so the stored text lists
  // the fields in that order.
  nlohmann::ordered_json j = in;
  return E->CreateSelection(ctx, "semantic", j.dump(), r.Members, r.Unresolved);
}

Result<engine::Plan> Tools::EstimateAcquisition(const Context& ctx, std::string_view selectionID,
                                                std::int64_t revision, std::string_view intent) {
  if (auto st = tick(); !st) return fail(st.error());
  return E->Estimate(ctx, selectionID, revision, intent);
}

}  // namespace corvane::semantic
