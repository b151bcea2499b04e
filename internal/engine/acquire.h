// Records of acquisition: selections, plans and approval requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::engine {

// JSON texts (interpretation, reason, requested, detail) are kept as the
// compact text stored in the database and written back as JSON values.

struct MemberInput {
  std::string EntryID;
  std::string Status;
  std::string Reason;  // JSON text; empty means {}
};

struct Member {
  std::string EntryID;
  std::string VersionID;
  std::string Path;
  std::string Status;
  std::string Reason;
};

struct Unresolved {
  std::string Requested;  // JSON text
  std::string Outcome;
  std::string Detail;  // JSON text
};

struct Selection {
  std::string ID;
  std::int64_t Revision = 0;
  std::string Origin;
  std::string Interpretation;
  std::vector<Member> Members;        // null in JSON when empty
  std::vector<engine::Unresolved> Unresolved;  // null in JSON when empty
  std::vector<std::string> Rejected;  // left out when empty
};

// A change of a selection, accepted only against the revision its author saw.
struct Revision {
  std::int64_t ExpectedRevision = 0;
  std::vector<MemberInput> Add;
  std::vector<std::string> Remove;
  std::map<std::string, std::string> SetStatus;
  std::optional<std::vector<engine::Unresolved>> Unresolved;  // present replaces, even when empty
  std::string Interpretation;                                  // non-empty replaces
};

struct PlanMember {
  std::string EntryID;
  std::string VersionID;
  std::string Path;
  std::string Class;  // already_local, needs_download, partial, unknown_size
  std::optional<std::int64_t> MissingBytes;
};

struct Estimate {
  std::int64_t SelectedFiles = 0;
  std::int64_t AlreadyLocal = 0;
  std::int64_t NeedsDownload = 0;
  std::int64_t AdditionalBytes = 0;
  std::int64_t PeakBytes = 0;
  std::string Quality = "exact";
  std::vector<std::string> UnknownComponents;
  std::int64_t FreeBytes = -1;
  std::int64_t Floor = 0;
  bool StorageConflict = false;
};

// Whether the plan's downloads would eat into the floor kept free on a disk
// with freeBytes free (-1: not measured, so no). A plan that downloads
// nothing needs no room, however full the disk.
inline bool needsRoom(const Estimate& e, std::int64_t freeBytes, std::int64_t floor) {
  return e.NeedsDownload > 0 && freeBytes >= 0 && freeBytes - floor < e.AdditionalBytes;
}

struct PlanChanges {
  std::int64_t NewKeepObligations = 0;
  std::int64_t AlreadyCompleteNotKept = 0;
  std::int64_t AlreadyKept = 0;
};

struct Plan {
  std::string ID;
  std::string SelectionID;
  std::int64_t SelectionRevision = 0;
  std::string DeviceID;
  std::string Intent;  // download_now or keep_local
  std::vector<PlanMember> Members;
  engine::Estimate Estimate;
  PlanChanges Changes;
  bool RequiresApproval = true;
  std::string Status;
  std::string ApprovalRef;  // left out when empty
  std::string ExpiresAt;
};

struct Approval {
  std::string ID;
  std::string PlanID;
  std::string Client;
  std::string Reason;
  std::string State;  // pending, approved, declined
  std::string CreatedAt;
  std::optional<engine::Plan> Plan;  // left out when the plan cannot be read
};

struct GoalMember {
  std::string EntryID;
  std::string VersionID;
  std::string Path;
  std::string State;
  std::int64_t BytesReceived = 0;
  std::string Error;  // left out when empty
};

struct GoalSummary {
  std::int64_t Total = 0;
  std::int64_t CompletedLocally = 0;
  std::int64_t AlreadyLocal = 0;
  std::int64_t InProgress = 0;  // queued, downloading, verifying
  std::int64_t WaitingForSource = 0;
  std::int64_t Failed = 0;  // integrity_failure, source_version_changed
  std::int64_t Canceled = 0;
};

// An admitted acquisition job: the members of one approved plan.
struct Goal {
  std::string ID;
  std::string PlanID;
  std::string Intent;
  std::string State;
  std::vector<GoalMember> Members;  // null in JSON when empty
  GoalSummary Summary;
};

}  // namespace corvane::engine
