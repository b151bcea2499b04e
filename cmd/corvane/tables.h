// The engine's records as a person reads them at a terminal: tables with
// names, sizes in human units and states, fitted to the terminal's width.
// Each renderer returns nothing when the answer does not have the shape it
// expects; the caller then prints the JSON instead.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::cli {

using nlohmann::ordered_json;

// A folder listing (list of entries).
std::optional<std::string> EntriesTable(const ordered_json& list, int width);
// Search hits, with a word on truncation and on a catalogue still listing.
std::optional<std::string> SearchTable(const ordered_json& result, int width);
std::optional<std::string> SourcesTable(const ordered_json& list, int width);
std::optional<std::string> StorageTable(const ordered_json& ledger, int width);
std::optional<std::string> RetainedTable(const ordered_json& list, int width);
// A goal: its state, member counts, and each file with its state.
std::optional<std::string> GoalTable(const ordered_json& goal, int width);
// Pending approval requests, each with its plan's summary and the commands
// that approve it.
std::optional<std::string> ApprovalsTable(const ordered_json& list, int width);

// The text of a decimal byte count as the engine writes it, in human units;
// "?" for null or anything unreadable.
std::string HumanBytes(const ordered_json& wire);

}  // namespace corvane::cli
