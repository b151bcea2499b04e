// Records of the catalogue: attached sources, their enumeration coverage and
// bulk attachment results, plus the name functions every entry row uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "source/driver.h"

namespace corvane::engine {

// How far a source's folders are enumerated.
struct Coverage {
  std::int64_t DirsComplete = 0;
  std::int64_t DirsPending = 0;  // pending or being listed
  std::int64_t DirsError = 0;
  std::int64_t Entries = 0;  // the root included
  std::int64_t Files = 0;
  std::string State;  // not_prepared, partially_prepared, complete_for_scope, source_errors
};

struct SourceInfo {
  std::string ID;
  std::string Kind;
  std::string Input;
  std::string Label;
  std::string Description;
  std::string Identity;
  std::string State;  // preparing, prepared, partial, detached
  std::optional<std::string> RemovedAt;
  std::optional<std::string> ReplacedBy;
  std::string RootID;
  engine::Coverage Coverage;
  source::Capabilities Caps;
};

// The error of an attachment whose identity is already attached: "source
// already saved", of kind ErrSourceAlreadySaved, carrying the source that
// has it.
struct DuplicateError : ErrorPayload {
  explicit DuplicateError(SourceInfo existing) : Existing(std::move(existing)) {}
  SourceInfo Existing;
};

struct BulkOutcome {
  int Line = 0;
  std::string Link;
  std::string SourceID;  // left out when empty
  std::string Result;    // saved, already_saved, error
  std::string Message;   // left out when empty
};

struct BulkResult {
  std::string ImportID;
  std::int64_t Saved = 0;
  std::int64_t Existing = 0;
  std::int64_t Failed = 0;
  std::vector<BulkOutcome> Outcomes;
};

// What this device holds of an entry's current version.
struct Resident {
  bool Complete = false;
  std::int64_t BytesLocal = 0;
  std::string Integrity = "none";
  std::string LocalPath;  // left out when empty
};

// An active keep rule protecting an entry's current version here.
struct Keep {
  std::string RuleID;
  std::string Origin;
  std::string GoalID;  // left out when empty
};

// An entry of the namespace with what this computer holds of it.
struct EntryView {
  std::string ID;
  std::string SourceID;
  std::string SnapshotID;
  std::optional<std::string> ParentID;  // none for a source root
  std::string Name;
  std::string ProjectedName;
  std::string Path;
  std::string Kind;  // dir or file
  std::optional<std::int64_t> Size;
  std::string VersionID;
  std::optional<std::string> ExpectedSHA;
  std::string IntegrityKind;  // whole_file_digest or source_version_only
  engine::Resident Residency;
  std::vector<Keep> KeepReasons;  // null in JSON when empty
  bool ProjectedParentRoot = false;
  std::optional<std::string> DirCoverage;
  std::optional<std::string> DirError;
};

struct SearchResult {
  std::vector<EntryView> Hits;
  engine::Coverage Coverage;
  int Limit = 0;
  bool Truncated = false;
};

struct ManifestFile {
  std::string Path;
  std::string Name;
  std::optional<std::int64_t> Size;
  std::string Digest;  // left out when empty
  bool Local = false;
};

struct ResolvedEntry {
  EntryView Entry;
  bool ContentAddressed = false;
};

// One page of the change feed of the projected tree.
struct ProjectionPage {
  std::vector<EntryView> Updated;
  std::vector<std::string> Deleted;
  std::int64_t Next = 0;
  bool More = false;
};

struct SourceStatus {
  std::string ID;
  std::string Description;
  std::string Label;
  std::string Link;
  std::string Kind;
  std::string Folder;  // left out when empty
  std::int64_t BytesHere = 0;
  std::int64_t FilesHere = 0;
  bool Verifiable = false;
  std::string Sentence;
  bool Attention = false;
  bool Working = false;
  std::string RetryDirID;  // left out when empty
};

// What the engine is doing, in words, for people.
struct Status {
  std::vector<SourceStatus> Sources;
  std::int64_t ActiveGoals = 0;
  std::string Summary;
  bool EngineOK = true;
};

// The platform-safe name of an entry, one valid file name: ':', '\' and
// '/' become '-', NUL goes, other control characters become blanks, white
// space is trimmed, the name is cut to 255 bytes (never inside a character),
// and an empty, "." or ".." result becomes "_". Computed once when the row
// is made; where two names of one folder meet, numberedName tells them apart.
std::string projectName(std::string_view name);

// Whether a stored projected name can stand as one file name of the tree.
bool isFileName(std::string_view name);

// The n-th (2, 3, …) variant of a projected name that is taken in its
// folder: " n" before a file's extension, after a folder's name, the name
// cut so that the whole stays within 255 bytes.
std::string numberedName(std::string_view base, bool isFile, int n);

// The search form of a name: lower case, runs of anything but a-z and 0-9
// become one blank, trimmed.
std::string normalize(std::string_view name);

// Escapes '\', '%' and '_' with '\' for a LIKE … ESCAPE '\' pattern.
std::string escapeLike(std::string_view s);

}  // namespace corvane::engine
