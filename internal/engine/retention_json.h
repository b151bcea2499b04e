// JSON forms of the retention records, keys in their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/retention.h"

namespace corvane::engine {

void to_json(nlohmann::ordered_json& j, const EvictionItem& i);
void to_json(nlohmann::ordered_json& j, const EvictionPlan& p);
void to_json(nlohmann::ordered_json& j, const StorageLedger& s);
void to_json(nlohmann::ordered_json& j, const ActivityItem& a);
void to_json(nlohmann::ordered_json& j, const RetainedFile& f);

}  // namespace corvane::engine
