// The person's decisions as one document: the sources they attached, the
// links they shared and the contents they never want served. Written to
// the backup folder twice a day, exported to clients and imported again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace corvane::engine {

struct BackupSource {
  std::string link;         // the source's input as the person gave it
  std::string description;
  std::string title;        // left out of the document when empty
  std::string addedAt;
};

struct BackupShare {
  std::string link;
  std::string cid;
  std::string label;
  std::string originPath;   // left out of the document when empty
  bool sharedFromHere = false;
  std::string createdAt;
};

struct BackupNeverServe {
  std::string cid;
  std::string label;
  std::string decidedAt;
};

struct Backup {
  std::int64_t version = 1;
  std::string writtenAt;
  std::string deviceID;
  std::vector<BackupSource> sources;
  std::vector<BackupShare> shared;
  std::vector<BackupNeverServe> neverServe;
};

struct ImportResult {
  std::int64_t sourcesAdded = 0;
  std::int64_t sourcesAlreadySaved = 0;
  std::int64_t neverServeRestored = 0;
  std::int64_t failed = 0;
  std::int64_t sharedRestored = 0;  // shared items that were not here yet
};

// The document's keys in their order; an empty list is written null.
void to_json(nlohmann::ordered_json& j, const Backup& b);        // NOLINT(readability-identifier-naming)
void to_json(nlohmann::ordered_json& j, const ImportResult& r);  // NOLINT(readability-identifier-naming)

// Reads a document as a client sends it: unknown keys are ignored, missing
// ones are empty, and a value of the wrong type, a link that is missing or
// a time that does not read fails with ErrInvalidInput naming the field
// ("sources[2].link: …").
Result<Backup> parseBackup(const nlohmann::json& doc);

}  // namespace corvane::engine
