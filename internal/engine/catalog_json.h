// JSON forms of the catalogue records, keys in their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/catalog.h"

namespace corvane::engine {

void to_json(nlohmann::ordered_json& j, const Coverage& c);
void to_json(nlohmann::ordered_json& j, const SourceInfo& s);
void to_json(nlohmann::ordered_json& j, const BulkOutcome& o);
void to_json(nlohmann::ordered_json& j, const BulkResult& r);
void to_json(nlohmann::ordered_json& j, const Resident& r);
void to_json(nlohmann::ordered_json& j, const Keep& k);
void to_json(nlohmann::ordered_json& j, const EntryView& v);
void to_json(nlohmann::ordered_json& j, const SearchResult& r);
void to_json(nlohmann::ordered_json& j, const ManifestFile& f);
void to_json(nlohmann::ordered_json& j, const ResolvedEntry& r);
void to_json(nlohmann::ordered_json& j, const ProjectionPage& p);
void to_json(nlohmann::ordered_json& j, const SourceStatus& s);
void to_json(nlohmann::ordered_json& j, const Status& s);
// Reads a stored bulk result back; false when the text is not one.
bool parseBulkResult(std::string_view text, BulkResult& out);

}  // namespace corvane::engine
