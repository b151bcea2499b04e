// JSON forms of the catalogue records, keys in their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/catalog.h"

namespace corvane::engine {

void to_json(nlohmann::ordered_json& j, const Coverage& c);
void to_json(nlohmann::ordered_json& j, const SourceInfo& s);
void to_json(nlohmann::ordered_json& j, const BulkOutcome& o);
void to_json(nlohmann::ordered_json& j, const BulkResult& r);
// Reads a stored bulk result back; false when the text is not one.
bool parseBulkResult(std::string_view text, BulkResult& out);

}  // namespace corvane::engine
