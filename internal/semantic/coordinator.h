// The coordinator runs one agent request from end to end: interpret,
// research, drop excluded genres, resolve in one source or all, store the
// selection, estimate a plan and write a summary card. It never approves or
// submits anything: the person reviews the plan and acts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/acquire.h"
#include "engine/catalog.h"
#include "semantic/resolver.h"
#include "semantic/tools.h"
#include "semantic/types.h"

namespace corvane::semantic {

// The answer of an ask or a refresh.
struct Outcome {
  semantic::Interpretation Interpretation;
  ResearchResult Research;
  ResolutionStats Resolution;
  engine::Coverage CorpusCoverage;
  engine::Selection Selection;
  std::optional<engine::Plan> Plan;
  std::vector<Logical> Excluded;
  std::vector<Logical> UnknownGenre;
  std::string Card;
  std::vector<std::string> Problems;
};

void to_json(nlohmann::ordered_json& j, const Outcome& o);

class Coordinator {
 public:
  Coordinator(Tools& tools, const semantic::Model& model, Preferences prefs = {})
      : tools_(tools), model_(model), prefs_(std::move(prefs)) {}

  // An empty source ID means every attached source. A refused request,
  // a failed resolution or selection fail the request; research and
  // estimate failures become problems on the card. Each request has its
  // own tool budget.
  Result<Outcome> Run(const Context& ctx, std::string_view sourceID, std::string_view request);
  // A new plan for the current revision of an agent's selection; an empty
  // intent takes the interpretation's action.
  Result<Outcome> Refresh(const Context& ctx, std::string_view selectionID, std::string_view intent);

  // With a budget of its own.
  Result<Resolution> resolveAcross(const Context& ctx, std::string_view sourceID, const std::vector<Logical>& works,
                                   const Interpretation& in);

 private:
  Result<Resolution> resolveAcross(const Context& ctx, Tools& tools, std::string_view sourceID,
                                   const std::vector<Logical>& works, const Interpretation& in);

  Tools& tools_;
  const semantic::Model& model_;
  Preferences prefs_;
};

// The summary text of an outcome, one line per fact.
std::string card(const Outcome& o);
// A byte count text for people: "1023 B", "1 KB", "1.0 MB", "1.0 GB"; a
// text that is not a count is shown unchanged.
std::string human(std::string_view bytes);

}  // namespace corvane::semantic
