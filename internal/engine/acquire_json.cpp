/*
 * Turns the acquisition records (selections, plans, approvals, goals and their parts) into
 * ordered_json, so keys come out in the order each writer sets them. It also reads a stored plan's
 * members and estimate back from text. Free-form fields held as text pass through jsonValue, and
 * jsonText gives the form to store. Byte counts go out as decimal strings through wire and come
 * back through parseWire, and the writers and parsers use the same key names.
 */
#include "engine/acquire_json.h"

namespace corvane::engine {

using nlohmann::ordered_json;

namespace {

// E.g. 260 becomes "260", the form the plan JSON carries under additional_download_bytes.
std::string wire(std::int64_t n) { return std::to_string(n); }

// Takes the string form that wire writes, or a plain JSON integer; anything else, null included,
// reads as 0. std::stoll throws on text that is not a number or does not fit in 64 bits, and the
// parse functions below turn that into an error result.
std::int64_t parseWire(const ordered_json& j) {
  if (j.is_string()) return std::stoll(j.get<std::string>());
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return 0;
}

}  // namespace

// Empty text stands for an unset field and becomes an empty object, so it serializes as {}.
// Parsing runs with exceptions off, and text that is not JSON comes back as a JSON string holding
// that text, so the field still serializes.
ordered_json jsonValue(const std::string& text) {
  if (text.empty()) return ordered_json::object();
  auto j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return text;
  return j;
}

std::string jsonText(const ordered_json& v) {
  // The inverse of jsonValue for the empty case: null and {} both store as "{}". Anything else is
  // compact dump() text, e.g. {"why":"x"} with no spaces.
  if (v.is_null() || (v.is_object() && v.empty())) return "{}";
  return v.dump();
}

void to_json(ordered_json& j, const Member& m) {
  j = ordered_json{{"entry_id", m.EntryID},
                   {"entry_version", m.VersionID},
                   {"original_path", m.Path},
                   {"status", m.Status},
                   {"reason", jsonValue(m.Reason)}};
}

void to_json(ordered_json& j, const Unresolved& u) {
  j = ordered_json{{"requested", jsonValue(u.Requested)}, {"outcome", u.Outcome}, {"detail", jsonValue(u.Detail)}};
}

// Members and unresolved come out as null, not [], when their lists are empty, and
// rejected_entry_ids is left out altogether. Each key is set to null first, so its position in the
// ordered object is the same whether or not a list replaces the value.
void to_json(ordered_json& j, const Selection& s) {
  j = ordered_json::object();
  j["selection_id"] = s.ID;
  j["revision"] = s.Revision;
  j["origin"] = s.Origin;
  j["interpretation"] = jsonValue(s.Interpretation);
  j["members"] = nullptr;
  if (!s.Members.empty()) {
    j["members"] = ordered_json::array();
    for (const auto& m : s.Members) j["members"].push_back(m);
  }
  j["unresolved"] = nullptr;
  if (!s.Unresolved.empty()) {
    j["unresolved"] = ordered_json::array();
    for (const auto& u : s.Unresolved) j["unresolved"].push_back(u);
  }
  if (!s.Rejected.empty()) j["rejected_entry_ids"] = s.Rejected;
}

// An unset MissingBytes becomes null; otherwise it is written in string form, e.g. 60 as "60".
void to_json(ordered_json& j, const PlanMember& m) {
  j = ordered_json{{"entry_id", m.EntryID},
                   {"entry_version", m.VersionID},
                   {"original_path", m.Path},
                   {"class", m.Class},
                   {"missing_bytes", m.MissingBytes ? ordered_json(wire(*m.MissingBytes)) : ordered_json(nullptr)}};
}

void to_json(ordered_json& j, const Estimate& e) {
  j = ordered_json{{"selected_files", e.SelectedFiles},
                   {"already_local", e.AlreadyLocal},
                   {"needs_download", e.NeedsDownload},
                   {"additional_download_bytes", wire(e.AdditionalBytes)},
                   {"peak_additional_disk_bytes", wire(e.PeakBytes)},
                   {"quality", e.Quality},
                   {"unknown_components", e.UnknownComponents},
                   {"free_bytes_observed", wire(e.FreeBytes)},
                   {"free_space_floor", wire(e.Floor)},
                   {"storage_budget_conflict", e.StorageConflict}};
}

void to_json(ordered_json& j, const PlanChanges& c) {
  j = ordered_json{{"new_keep_obligations", c.NewKeepObligations},
                   {"already_complete_but_not_kept", c.AlreadyCompleteNotKept},
                   {"already_kept", c.AlreadyKept}};
}

// Unlike in Selection and Goal, members is always an array here, even when empty; approval_ref
// appears only once it is set.
void to_json(ordered_json& j, const Plan& p) {
  j = ordered_json::object();
  j["plan_id"] = p.ID;
  j["selection_id"] = p.SelectionID;
  j["selection_revision"] = p.SelectionRevision;
  j["device_id"] = p.DeviceID;
  j["intent"] = p.Intent;
  j["members"] = ordered_json::array();
  for (const auto& m : p.Members) j["members"].push_back(m);
  j["estimate"] = p.Estimate;
  j["changes"] = p.Changes;
  j["requires_approval"] = p.RequiresApproval;
  j["status"] = p.Status;
  if (!p.ApprovalRef.empty()) j["approval_ref"] = p.ApprovalRef;
  j["expires_at"] = p.ExpiresAt;
}

void to_json(ordered_json& j, const Approval& a) {
  j = ordered_json{{"approval_id", a.ID},     {"plan_id", a.PlanID}, {"client", a.Client},
                   {"reason", a.Reason},      {"state", a.State},    {"created_at", a.CreatedAt}};
  if (a.Plan) j["plan"] = *a.Plan;
}

// error appears only when non-empty; bytes_received is a string like the other byte counts.
void to_json(ordered_json& j, const GoalMember& m) {
  j = ordered_json{{"entry_id", m.EntryID},
                   {"entry_version", m.VersionID},
                   {"original_path", m.Path},
                   {"state", m.State},
                   {"bytes_received", wire(m.BytesReceived)}};
  if (!m.Error.empty()) j["error"] = m.Error;
}

void to_json(ordered_json& j, const GoalSummary& s) {
  j = ordered_json{{"total", s.Total},
                   {"completed_locally", s.CompletedLocally},
                   {"already_local", s.AlreadyLocal},
                   {"in_progress", s.InProgress},
                   {"waiting_for_source", s.WaitingForSource},
                   {"failed", s.Failed},
                   {"canceled", s.Canceled}};
}

// Members follow the Selection rule: null when empty, with the key kept in place.
void to_json(ordered_json& j, const Goal& g) {
  j = ordered_json{{"goal_id", g.ID}, {"plan_id", g.PlanID}, {"intent", g.Intent}, {"state", g.State}};
  j["members"] = nullptr;
  if (!g.Members.empty()) {
    j["members"] = ordered_json::array();
    for (const auto& m : g.Members) j["members"].push_back(m);
  }
  j["summary"] = g.Summary;
}

// Parsing runs with exceptions off, so bad text and a non-list give the same error. value() fills
// a missing key with an empty string but throws when the key holds another type or the element is
// not an object; that is caught and reported with the library's message. An absent or null
// missing_bytes leaves the optional unset, matching what to_json writes.
Result<std::vector<PlanMember>> parsePlanMembers(const std::string& text) {
  auto j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return fail(errorf("plan members are not a JSON list"));
  std::vector<PlanMember> out;
  try {
    for (const auto& m : j) {
      PlanMember pm;
      pm.EntryID = m.value("entry_id", "");
      pm.VersionID = m.value("entry_version", "");
      pm.Path = m.value("original_path", "");
      pm.Class = m.value("class", "");
      if (auto it = m.find("missing_bytes"); it != m.end() && !it->is_null()) pm.MissingBytes = parseWire(*it);
      out.push_back(std::move(pm));
    }
  } catch (const std::exception& e) {
    return fail(errorf("plan members: {}", e.what()));
  }
  return out;
}

// The estimate and changes objects and the four byte fields are required, since at() throws when
// one is missing; the counts, quality, components and flag fall back to defaults when absent. e
// and c are filled in place, so fields read before a failure are already overwritten when the
// error returns.
Result<void> parsePlanEstimate(const std::string& text, Estimate& e, PlanChanges& c) {
  auto j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(errorf("plan estimate is not a JSON object"));
  try {
    const auto& es = j.at("estimate");
    e.SelectedFiles = es.value("selected_files", std::int64_t{0});
    e.AlreadyLocal = es.value("already_local", std::int64_t{0});
    e.NeedsDownload = es.value("needs_download", std::int64_t{0});
    e.AdditionalBytes = parseWire(es.at("additional_download_bytes"));
    e.PeakBytes = parseWire(es.at("peak_additional_disk_bytes"));
    e.Quality = es.value("quality", "");
    e.UnknownComponents = es.value("unknown_components", std::vector<std::string>{});
    e.FreeBytes = parseWire(es.at("free_bytes_observed"));
    e.Floor = parseWire(es.at("free_space_floor"));
    e.StorageConflict = es.value("storage_budget_conflict", false);
    const auto& ch = j.at("changes");
    c.NewKeepObligations = ch.value("new_keep_obligations", std::int64_t{0});
    c.AlreadyCompleteNotKept = ch.value("already_complete_but_not_kept", std::int64_t{0});
    c.AlreadyKept = ch.value("already_kept", std::int64_t{0});
  } catch (const std::exception& ex) {
    return fail(errorf("plan estimate: {}", ex.what()));
  }
  return {};
}

}  // namespace corvane::engine
