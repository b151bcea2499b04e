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
// An entry's JSON text, and a list of them, exactly as writeJSON would send
// the same records (< > & escaped), built without a document in between: a
// folder of ten thousand entries is five megabytes of it.
void appendEntryJSON(std::string& out, const EntryView& v);
std::string entriesJSON(const std::vector<EntryView>& views);
void to_json(nlohmann::ordered_json& j, const SearchResult& r);
void to_json(nlohmann::ordered_json& j, const ManifestFile& f);
void to_json(nlohmann::ordered_json& j, const ResolvedEntry& r);
void to_json(nlohmann::ordered_json& j, const ProjectionPage& p);
void to_json(nlohmann::ordered_json& j, const SourceStatus& s);
void to_json(nlohmann::ordered_json& j, const Status& s);
// Reads a stored bulk result back; false when the text is not one.
bool parseBulkResult(std::string_view text, BulkResult& out);

}  // namespace corvane::engine
