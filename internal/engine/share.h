// The records of sharing: shared items (links the person copied or
// published, and whether this computer serves their content), requests to
// copy a link and their results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::engine {

// What holds a shared item's content on this computer.
inline constexpr const char* kBackingNone = "none";              // nothing: a link only
inline constexpr const char* kBackingOwned = "owned";            // imported into the node, pinned
inline constexpr const char* kBackingReferenced = "referenced";  // the node's file store points at the files
inline constexpr const char* kBackingPinned = "pinned";          // someone else's content fetched and pinned

struct SharedItem {
  std::string id;        // share-…
  std::string identity;  // e.g. ipfs|<root>|<file name>
  std::string link;      // exactly what copying puts on the clipboard
  std::string cid;       // root content ID; empty for links without one
  std::string path;      // published file name under cid
  std::string label;
  std::optional<std::string> origin;   // the local path read (never published)
  std::optional<std::string> entryID;  // the catalogue entry it came from
  bool provision = false;              // the person wants this computer to serve it
  bool paused = false;
  std::string backing = kBackingNone;
  bool announced = false;
  bool found = false;
  bool served = false;
  std::string problem;
  bool blocked = false;  // its content ID is on the never-serve list
  std::string gatewayStatus;
  std::optional<std::int64_t> bytes;
  std::optional<std::int64_t> files;
  std::string createdAt;
  std::string state;
};

struct CopyRequest {
  std::string sharedID;
  std::string entryID;
  std::string localPath;
  bool host = false;
  bool enableSharing = false;
  std::string name;
  std::optional<bool> declare;  // absent means true
};

struct CopyResult {
  std::string link;
  std::string cid;
  std::string sharedID;
  std::string state = "link_only";
  std::string message;
  bool identified = false;
  std::optional<std::int64_t> bytes;
  std::optional<std::int64_t> files;
  std::vector<std::string> excluded;
  std::vector<std::string> sensitive;
  std::int64_t elapsedMS = 0;
  std::string hostError;
  bool gateEnabled = false;
};

// How far the announcement of the folders and files inside an item got.
struct SharedDiscovery {
  std::int64_t entities = 0;            // content IDs recorded for the item
  std::int64_t directoriesPending = 0;  // folders among them not yet walked
  std::int64_t submitted = 0;           // acknowledged by the node at least once
  std::int64_t pending = 0;             // never acknowledged, failed, or due again
  std::string lastError;                // one current walk error, else one announcement error
};

void to_json(nlohmann::ordered_json& j, const SharedDiscovery& d);  // NOLINT(readability-identifier-naming)
void to_json(nlohmann::ordered_json& j, const SharedItem& s);  // NOLINT(readability-identifier-naming)
void to_json(nlohmann::ordered_json& j, const CopyResult& r);  // NOLINT(readability-identifier-naming)

}  // namespace corvane::engine
