// JSON forms of the agent's records, keys in their declared order, and the
// lenient reading of a stored interpretation.
#pragma once

#include <nlohmann/json.hpp>

#include "semantic/resolver.h"
#include "semantic/types.h"

namespace corvane::semantic {

void to_json(nlohmann::ordered_json& j, const Interpretation& in);
void to_json(nlohmann::ordered_json& j, const Logical& l);
void to_json(nlohmann::ordered_json& j, const ResearchResult& r);
void to_json(nlohmann::ordered_json& j, const MatchReason& m);
void to_json(nlohmann::ordered_json& j, const ResolutionStats& s);

// A stored interpretation read back; fields that are missing or of another
// type stay empty.
Interpretation interpretationFromJSON(const nlohmann::json& j);
// A logical work read back from a stored "requested" value, as leniently.
Logical logicalFromJSON(const nlohmann::json& j);

}  // namespace corvane::semantic
