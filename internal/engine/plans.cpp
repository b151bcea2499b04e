// Plans: what acquiring one revision of a selection means on this device,
// and their authorization, directly or through approval requests.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/acquire_json.h"
#include "engine/engine.h"
#include "sizes/sizes.h"

namespace corvane::engine {

namespace {

// A plan stays approvable for a day after it is estimated; once this lifetime has passed, approve
// marks the plan expired and refuses it.
constexpr auto kPlanLifetime = std::chrono::hours(24);

}  // namespace

// A revision of 0 takes the selection as it is now. Any other value must equal the current
// revision, otherwise the call fails with a conflict, so an estimate is never made for a selection
// that changed since the caller read it.
Result<Plan> Engine::Estimate(const Context& ctx, std::string_view selectionID, std::int64_t revision,
                              std::string_view intent) {
  auto sel = GetSelection(ctx, selectionID, 0);
  if (!sel) return fail(sel.error());
  if (revision != 0 && revision != sel->Revision) {
    return fail(kindf(ErrConflict, "selection at revision {}, requested {}", sel->Revision, revision));
  }
  return estimate(ctx, *sel, intent);
}

// Builds a plan in awaiting_authorization from the selected members only. It classifies each
// member by how much of it is local, totals the missing bytes, and stores the plan before
// announcing it.
Result<Plan> Engine::estimate(const Context& ctx, const Selection& sel, std::string_view intent) {
  if (intent != "keep_local" && intent != "download_now") return fail(invalidInput(fmt::format("unknown intent {}", quote(intent))));
  Plan p;
  p.ID = newID("plan");
  p.SelectionID = sel.ID;
  p.SelectionRevision = sel.Revision;
  p.DeviceID = cfg_.DeviceID;
  p.Intent = intent;
  p.Status = "awaiting_authorization";
  const bool keep = intent == "keep_local";
  sizes::Accumulator missing;
  for (const auto& m : sel.Members) {
    if (m.Status != "selected") continue;
    auto e = Entry(ctx, m.EntryID);
    if (!e) return fail(e.error());
    // The entry must still be at the version the selection recorded, otherwise the whole estimate
    // fails rather than planning a stale version.
    if (e->VersionID != m.VersionID) {
      return fail(kindf(ErrConflict, "entry {} version changed since selection", m.EntryID));
    }
    ++p.Estimate.SelectedFiles;
    // An entry counts as kept when it already has at least one keep reason.
    const bool kept = !e->KeepReasons.empty();
    PlanMember pm{m.EntryID, m.VersionID, m.Path, "", std::nullopt};
    if (e->Residency.Complete) {
      pm.Class = "already_local";
      ++p.Estimate.AlreadyLocal;
      if (keep && kept) ++p.Changes.AlreadyKept;
      // The comma operator bumps both counters: a complete entry that keep_local newly keeps is
      // already complete and also a new obligation.
      if (keep && !kept) ++p.Changes.AlreadyCompleteNotKept, ++p.Changes.NewKeepObligations;
    } else {
      ++p.Estimate.NeedsDownload;
      if (keep && !kept) ++p.Changes.NewKeepObligations;
      if (e->Size) {
        // For example, Size 100 with BytesLocal 40 gives need 60 and class partial. If BytesLocal
        // were 150, need would go negative and is reset to the full 100.
        auto need = *e->Size - e->Residency.BytesLocal;
        if (need < 0) need = *e->Size;
        pm.MissingBytes = need;
        pm.Class = e->Residency.BytesLocal > 0 ? "partial" : "needs_download";
        missing.AddKnown(need);
      } else {
        // With no known size, the member adds no bytes, and its path in UnknownComponents turns
        // Quality to unknown below.
        pm.Class = "unknown_size";
        p.Estimate.UnknownComponents.push_back(m.Path);
      }
    }
    p.Members.push_back(std::move(pm));
  }
  // A failure the accumulator recorded while adding sizes fails the estimate here, before anything
  // is stored.
  if (missing.error()) return fail(*missing.error());

  auto& est = p.Estimate;
  // Nothing is freed along the way, so the peak equals the total missing bytes.
  est.AdditionalBytes = est.PeakBytes = missing.total();
  est.Quality = est.UnknownComponents.empty() ? "exact" : "unknown";
  est.FreeBytes = cacheFree();
  est.Floor = cfg_.FreeSpaceFloor;
  // The conflict flag compares the needed bytes with the cache's free space and the configured
  // floor, as needsRoom decides.
  est.StorageConflict = needsRoom(est, est.FreeBytes, est.Floor);
  const auto created = std::chrono::system_clock::now();
  p.ExpiresAt = formatTime(created + kPlanLifetime);

  // Members, estimate and changes are stored as JSON text. GetPlan reads them back through
  // parsePlanMembers and parsePlanEstimate, so the two shapes must stay in step.
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& m : p.Members) members.push_back(m);
  nlohmann::ordered_json stored = {{"estimate", p.Estimate}, {"changes", p.Changes}};
  {
    auto c = db_->lock();
    auto r = c->exec("INSERT INTO plans(id, selection_id, selection_revision, device_id, intent, members, estimate, "
                     "status, approval_ref, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
                     p.ID, p.SelectionID, p.SelectionRevision, p.DeviceID, p.Intent, members.dump(), stored.dump(),
                     p.Status, formatTime(created), p.ExpiresAt);
    if (!r) return fail(r.error());
  }
  // The event is sent only after the row is stored and the lock is released.
  event(ctx, "plan.estimated", p.ID, nlohmann::ordered_json(p.Estimate));
  return p;
}

// A NULL approval_ref reads as an empty string, and a missing plan fails with ErrNotFound.
Result<Plan> Engine::GetPlan(const Context&, std::string_view id) {
  auto c = db_->lock();
  auto st = c->prepare("SELECT id, selection_id, selection_revision, device_id, intent, members, estimate, status, "
                       "COALESCE(approval_ref, ''), expires_at FROM plans WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrNotFound);
  Plan p;
  p.ID = st->text(0);
  p.SelectionID = st->text(1);
  p.SelectionRevision = st->int64(2);
  p.DeviceID = st->text(3);
  p.Intent = st->text(4);
  auto members = parsePlanMembers(st->text(5));
  if (!members) return fail(members.error());
  p.Members = std::move(*members);
  if (auto r = parsePlanEstimate(st->text(6), p.Estimate, p.Changes); !r) return fail(r.error());
  p.Status = st->text(7);
  p.ApprovalRef = st->text(8);
  p.ExpiresAt = st->text(9);
  return p;
}

// The plan is checked against the selection's current revision, not the one passed in. approve may
// leave the plan marked superseded or expired when it fails.
Result<Plan> Engine::Approve(const Context& ctx, std::string_view planID, std::string_view approvalRef) {
  if (approvalRef.empty()) return fail(invalidInput("approval reference required"));
  auto p = GetPlan(ctx, planID);
  if (!p) return p;
  if (p->Status != "awaiting_authorization") return fail(kindf(ErrConflict, "plan status is {}", p->Status));
  auto sel = GetSelection(ctx, p->SelectionID, 0);
  if (!sel) return fail(sel.error());
  if (auto r = approve(ctx, *p, sel->Revision, approvalRef); !r) return fail(r.error());
  // The plan is read again so the caller sees the stored row.
  return GetPlan(ctx, planID);
}

Result<void> Engine::approve(const Context& ctx, Plan& p, std::int64_t selectionRevision,
                             std::string_view approvalRef) {
  // Each status change takes the lock on its own. Its result is ignored, because the conflict
  // error returned next matters more.
  auto setStatus = [&](std::string_view status) {
    auto c = db_->lock();
    return c->exec("UPDATE plans SET status = ? WHERE id = ?", status, p.ID);
  };
  // A selection that moved on since the estimate makes the plan superseded, and only a new
  // estimate can go forward.
  if (selectionRevision != p.SelectionRevision) {
    (void)setStatus("superseded");
    return fail(kindf(ErrConflict, "plan is for revision {} but selection is at {}; re-estimate", p.SelectionRevision,
                      selectionRevision));
  }
  if (auto expires = parseTime(p.ExpiresAt); expires && std::chrono::system_clock::now() > *expires) {
    (void)setStatus("expired");
    return fail(kindf(ErrConflict, "plan expired"));
  }
  {
    auto c = db_->lock();
    // Only a plan still awaiting authorization changes, so a concurrent
    // revision or approval is not overwritten.
    auto r = c->exec("UPDATE plans SET status = 'approved', approval_ref = ? WHERE id = ? "
                     "AND status = 'awaiting_authorization'",
                     approvalRef, p.ID);
    if (!r) return fail(r.error());
    // No changed row means another writer moved the plan out of awaiting_authorization first.
    if (c->changes() == 0) return fail(kindf(ErrConflict, "plan status changed while approving"));
  }
  // The in-memory plan is brought in line with the row just written.
  p.Status = "approved";
  p.ApprovalRef = approvalRef;
  event(ctx, "plan.approved", p.ID, nlohmann::ordered_json{{"approval_ref", approvalRef}});
  return ok();
}

// At most one pending request per plan is created this way. The oldest pending request is returned
// as it is, and no new row or event is made for it.
Result<Approval> Engine::RequestApproval(const Context& ctx, std::string_view planID, std::string_view client,
                                         std::string_view reason) {
  auto p = GetPlan(ctx, planID);
  if (!p) return fail(p.error());
  if (p->Status != "awaiting_authorization") return fail(kindf(ErrConflict, "this plan is {}", p->Status));
  std::optional<std::string> pending;
  const auto id = newID("appr");
  {
    auto c = db_->lock();
    if (auto st = c->prepare("SELECT id FROM approvals WHERE plan_id = ? AND state = 'pending' "
                             "ORDER BY created_at LIMIT 1")) {
      st->bind(planID);
      if (auto row = st->step(); row && *row) pending = st->text(0);
    }
    if (!pending) {
      auto r = c->exec("INSERT INTO approvals(id, plan_id, client, reason, state, created_at) "
                       "VALUES (?, ?, ?, ?, 'pending', ?)",
                       id, planID, client, reason, now());
      if (!r) return fail(r.error());
    }
  }
  // A reused request raises no approval.requested event.
  if (pending) return ApprovalByID(ctx, *pending);
  event(ctx, "approval.requested", id, nlohmann::ordered_json{{"plan_id", planID}, {"client", client}});
  return ApprovalByID(ctx, id);
}

// The plan is attached only when it can be read; a failing plan read leaves Plan empty and does
// not fail the request.
Result<Approval> Engine::ApprovalByID(const Context& ctx, std::string_view id) {
  Approval a;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT id, plan_id, client, reason, state, created_at FROM approvals WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind(id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    a = Approval{st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->text(5), std::nullopt};
  }
  if (auto p = GetPlan(ctx, a.PlanID)) a.Plan = std::move(*p);
  return a;
}

Result<std::vector<Approval>> Engine::PendingApprovals(const Context& ctx) {
  // The lock is released at the end of this statement, before each ApprovalByID takes it again.
  // Requests come oldest first, and any that fail to read are skipped.
  auto ids = db_->lock()->texts("SELECT id FROM approvals WHERE state = 'pending' ORDER BY created_at");
  if (!ids) return fail(ids.error());
  std::vector<Approval> out;
  for (const auto& id : *ids) {
    if (auto a = ApprovalByID(ctx, id)) out.push_back(std::move(*a));
  }
  return out;
}

Result<Approval> Engine::DecideApproval(const Context& ctx, std::string_view id, bool approve) {
  // Reading the request, approving its plan and deciding the request are one
  // transaction: of two decisions at once the second finds the first made,
  // and a request never reads declined while its plan is approved.
  auto batch = db_->batch();
  if (!batch) return fail(batch.error());
  auto a = ApprovalByID(ctx, id);
  if (!a) return a;
  if (a->State != "pending") return fail(kindf(ErrConflict, "this request is already {}", a->State));
  if (approve) {
    // The request id becomes the plan's approval reference. Approve checks the plan's status,
    // revision and expiry.
    if (auto p = Approve(ctx, a->PlanID, "user-review:" + std::string(id)); !p) {
      // A plan found expired or superseded stays marked so.
      (void)batch->commit();
      return fail(p.error());
    }
  }
  // The state also names the event, approval.approved or approval.declined.
  const std::string state = approve ? "approved" : "declined";
  {
    auto c = db_->lock();
    auto r = c->exec("UPDATE approvals SET state = ?, decided_at = ? WHERE id = ? AND state = 'pending'", state, now(),
                     id);
    if (!r) return fail(r.error());
    // The pending guard repeats the check above inside the write, so one decision per request
    // wins.
    if (c->changes() == 0) return fail(kindf(ErrConflict, "this request is already decided"));
  }
  event(ctx, "approval." + state, id, nlohmann::ordered_json{{"plan_id", a->PlanID}});
  if (auto r = batch->commit(); !r) return fail(r.error());
  // Read again after the commit so the result shows decided_at and the attached plan.
  return ApprovalByID(ctx, id);
}

}  // namespace corvane::engine
