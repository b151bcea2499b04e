// JSON forms of the acquisition records, keys in their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/acquire.h"

namespace corvane::engine {

void to_json(nlohmann::ordered_json& j, const Member& m);
void to_json(nlohmann::ordered_json& j, const Unresolved& u);
void to_json(nlohmann::ordered_json& j, const Selection& s);
void to_json(nlohmann::ordered_json& j, const PlanMember& m);
void to_json(nlohmann::ordered_json& j, const Estimate& e);
void to_json(nlohmann::ordered_json& j, const PlanChanges& c);
void to_json(nlohmann::ordered_json& j, const Plan& p);
void to_json(nlohmann::ordered_json& j, const Approval& a);
void to_json(nlohmann::ordered_json& j, const GoalMember& m);
void to_json(nlohmann::ordered_json& j, const GoalSummary& s);
void to_json(nlohmann::ordered_json& j, const Goal& g);

// Stored JSON text back as a value; text that is not JSON becomes a string.
nlohmann::ordered_json jsonValue(const std::string& text);
// A JSON value as stored: compact text, {} for an empty or null value.
std::string jsonText(const nlohmann::ordered_json& v);

// Reads the stored members and estimate of a plan row.
Result<std::vector<PlanMember>> parsePlanMembers(const std::string& text);
Result<void> parsePlanEstimate(const std::string& text, Estimate& e, PlanChanges& c);

}  // namespace corvane::engine
