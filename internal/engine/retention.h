// Records of retention: what eviction may free, where the engine's disk
// space goes, recent acquisition activity and the files retained here; plus
// the path and copy helpers the retention operations share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/acquire.h"
#include "engine/catalog.h"

namespace corvane::engine {

// One complete local file as eviction sees it.
struct EvictionItem {
  std::string EntryID;
  std::string VersionID;  // the residency row's version; not on the wire
  std::string OriginalPath;
  std::int64_t BytesLocal = 0;
  std::string Reason;                   // eligible, kept or in_flight
  std::vector<Keep> RetentionReasons;  // written only for kept
  bool Staged = false;  // the staged bytes of an unfinished download; not on the wire
};

struct EvictionPlan {
  std::vector<EvictionItem> Eligible;   // [] when empty
  std::vector<EvictionItem> Protected;  // [] when empty
  std::int64_t ReclaimBytes = 0;
};

// Bytes of the cache folders, of kept copies and free on the cache's disk.
struct StorageLedger {
  std::int64_t RangesBytes = 0;
  std::int64_t ObjectsBytes = 0;
  std::int64_t StagingBytes = 0;
  std::int64_t KeptBytes = 0;
  std::int64_t FreeBytes = -1;  // -1 when it cannot be measured
};

struct ActivityItem {
  std::string GoalID;
  std::string Intent;
  std::string State;
  GoalSummary Summary;
  std::string CreatedAt;
};

// A complete local file, with whether a keep rule protects it and whether
// its source was detached.
struct RetainedFile {
  std::string EntryID;
  std::string SourceID;
  std::string SourceDescription;  // the label when the description is empty
  std::string OriginalPath;
  std::int64_t BytesLocal = 0;
  bool Kept = false;
  std::string LocalPath;  // empty when none is recorded
  bool SourceRemoved = false;
};

// The paths an export wrote, in order, and the error that stopped it; the
// files written before the error stay.
struct Exported {
  std::vector<std::string> Copied;
  std::optional<Error> Err;
};

// True when path is folder itself or lies inside it, comparing the two
// lexically after cleaning ("a/./b/../c" is "a/c"); symbolic links are not
// looked at.
bool isUnder(std::string_view path, std::string_view folder);

// The sizes of everything below folder that is not a folder; unreadable
// parts and a missing folder count 0. Symbolic links count as themselves.
std::int64_t dirSize(const std::string& folder);

// Copies the file at from to a new file to (mode 0644); an existing file,
// or symbolic link, at to makes it fail with the file system's error and
// stay untouched.
Result<void> copyFile(const std::string& from, const std::string& to);

// A new file to (created here, failing when one exists) that shares from's
// blocks; fails where the file system cannot clone, and callers copy then.
Result<void> cloneFile(const std::string& from, const std::string& to);
// The bytes of from into to (created or truncated, mode 0644), checking ctx
// between pieces.
Result<void> copyFile(const Context& ctx, const std::string& from, const std::string& to);

}  // namespace corvane::engine
