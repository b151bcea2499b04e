// Selections: revisioned sets of files, each with a status and a reason,
// and the requested items that matched nothing.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/acquire_json.h"
#include "engine/engine.h"

namespace corvane::engine {

namespace {

// Stored JSON columns hold "{}" in place of an empty string.
std::string orEmptyObject(const std::string& text) { return text.empty() ? "{}" : text; }

}  // namespace

// Writes one revision's members and unresolved items on the connection it is given, inside the
// callers' transactions; ids that name no file entry are returned instead of failing, so the other
// members are still written.
Result<std::vector<std::string>> Engine::writeMembers(store::Conn& c, std::string_view selectionID,
                                                      std::int64_t revision, std::span<const MemberInput> members,
                                                      std::span<const Unresolved> unresolved) {
  std::vector<std::string> rejected;
  for (const auto& m : members) {
    // Each member is pinned to the entry's version_id at the moment of writing.
    std::optional<std::string> version;
    {
      auto st = c.prepare("SELECT version_id FROM entries WHERE id = ? AND kind = 'file'");
      if (!st) return fail(st.error());
      st->bind(m.EntryID);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row) version = st->text(0);
    }
    // An unknown id or a folder has no matching row and is rejected.
    if (!version) {
      rejected.push_back(m.EntryID);
      continue;
    }
    // Any status other than exactly "selected" is stored as needs_review.
    const auto status = m.Status == "selected" ? "selected" : "needs_review";
    auto r = c.exec("INSERT OR REPLACE INTO selection_members(selection_id, revision, entry_id, version_id, status, "
                    "reason) VALUES (?, ?, ?, ?, ?, ?)",
                    selectionID, revision, m.EntryID, *version, status, orEmptyObject(m.Reason));
    if (!r) return fail(r.error());
  }
  for (const auto& u : unresolved) {
    auto r = c.exec("INSERT INTO selection_unresolved(selection_id, revision, requested, outcome, detail) "
                    "VALUES (?, ?, ?, ?, ?)",
                    selectionID, revision, orEmptyObject(u.Requested), u.Outcome, orEmptyObject(u.Detail));
    if (!r) return fail(r.error());
  }
  return rejected;
}

Result<Selection> Engine::CreateSelection(const Context& ctx, std::string origin, std::string interpretation,
                                          std::span<const MemberInput> members,
                                          std::span<const Unresolved> unresolved) {
  // The id and one timestamp are fixed before the transaction, so created_at and updated_at match.
  const auto id = newID("sel");
  const auto at = now();
  if (origin.empty()) origin = "manual";
  // Rejected ids do not fail the transaction; they come back as its result.
  auto rejected = db_->tx([&](store::Conn& c) -> Result<std::vector<std::string>> {
    auto r = c.exec("INSERT INTO selections(id, revision, origin, interpretation, created_at, updated_at) "
                    "VALUES (?, 1, ?, ?, ?, ?)",
                    id, origin, orEmptyObject(interpretation), at, at);
    if (!r) return fail(r.error());
    return writeMembers(c, id, 1, members, unresolved);
  });
  if (!rejected) return fail(rejected.error());
  // Accepted members are the input size minus the rejected ones, e.g. 3 given and 2 rejected log
  // 1.
  event(ctx, "selection.created", id,
        nlohmann::ordered_json{{"origin", origin},
                               {"members", static_cast<std::int64_t>(members.size() - rejected->size())},
                               {"rejected", *rejected}});
  // Reads back the current revision; Rejected is known only here, so it is set on the returned
  // value.
  auto s = GetSelection(ctx, id, 0);
  if (s) s->Rejected = std::move(*rejected);
  return s;
}

// A revision of 0 means the current one; any other number is used as given without checking that
// it exists, so an unknown revision gives empty lists.
Result<Selection> Engine::GetSelection(const Context&, std::string_view id, std::int64_t revision) {
  Selection s;
  auto c = db_->lock();
  {
    auto st = c->prepare("SELECT id, revision, origin, interpretation FROM selections WHERE id = ?");
    if (!st) return fail(st.error());
    st->bind(id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    s.ID = st->text(0);
    s.Revision = revision == 0 ? st->int64(1) : revision;
    s.Origin = st->text(2);
    s.Interpretation = st->text(3);
  }
  {
    // Members come ordered by their entry's path, taken from entries through the join.
    auto st = c->prepare("SELECT m.entry_id, m.version_id, e.path, m.status, m.reason FROM selection_members m "
                         "JOIN entries e ON e.id = m.entry_id WHERE m.selection_id = ? AND m.revision = ? "
                         "ORDER BY e.path");
    if (!st) return fail(st.error());
    st->bind(id, s.Revision);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      s.Members.push_back(Member{st->text(0), st->text(1), st->text(2), st->text(3), st->text(4)});
    }
  }
  {
    // Unresolved items keep their insertion order through rowid.
    auto st = c->prepare("SELECT requested, outcome, detail FROM selection_unresolved "
                         "WHERE selection_id = ? AND revision = ? ORDER BY rowid");
    if (!st) return fail(st.error());
    st->bind(id, s.Revision);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      s.Unresolved.push_back(Unresolved{st->text(0), st->text(1), st->text(2)});
    }
  }
  return s;
}

Result<Selection> Engine::ReviseSelection(const Context& ctx, std::string_view id, const Revision& rev) {
  // The next revision is built from the current one read outside the transaction; the conditional
  // update below decides whether it may be written.
  auto current = GetSelection(ctx, id, 0);
  if (!current) return fail(current.error());
  const auto next = current->Revision + 1;

  std::vector<MemberInput> members;
  for (const auto& m : current->Members) {
    // Removed ids are dropped, SetStatus overrides a member's status and its reason is carried
    // over; added members follow after them.
    if (std::find(rev.Remove.begin(), rev.Remove.end(), m.EntryID) != rev.Remove.end()) continue;
    auto status = rev.SetStatus.find(m.EntryID);
    members.push_back(MemberInput{m.EntryID, status != rev.SetStatus.end() ? status->second : m.Status, m.Reason});
  }
  members.insert(members.end(), rev.Add.begin(), rev.Add.end());
  // Without a new unresolved list the current one is copied into the next revision.
  const auto& unresolved = rev.Unresolved ? *rev.Unresolved : current->Unresolved;

  auto rejected = db_->tx([&](store::Conn& c) -> Result<std::vector<std::string>> {
    // The check sits inside the transaction with the writes, so of two
    // revisions made against the same number exactly one succeeds.
    auto changed = c.exec("UPDATE selections SET revision = ?, updated_at = ?, "
                          "interpretation = CASE WHEN ? = '' THEN interpretation ELSE ? END "
                          "WHERE id = ? AND revision = ?",
                          next, now(), rev.Interpretation, rev.Interpretation, id, rev.ExpectedRevision);
    if (!changed) return fail(changed.error());
    // No changed row means the selection is missing or at another revision; the stored number is
    // read only for the message, falling back to the one read earlier when no row is found.
    if (c.changes() == 0) {
      std::int64_t at = current->Revision;
      if (auto st = c.prepare("SELECT revision FROM selections WHERE id = ?")) {
        st->bind(id);
        if (auto row = st->step(); row && *row) at = st->int64(0);
      }
      return fail(kindf(ErrConflict, "selection {} is at revision {}, expected {}", id, at, rev.ExpectedRevision));
    }
    auto written = writeMembers(c, id, next, members, unresolved);
    if (!written) return written;
    // Plans of this selection still awaiting authorization or approved are marked superseded in
    // the same transaction as the new revision.
    auto superseded = c.exec("UPDATE plans SET status = 'superseded' WHERE selection_id = ? "
                             "AND status IN ('awaiting_authorization', 'approved')",
                             id);
    if (!superseded) return fail(superseded.error());
    return written;
  });
  if (!rejected) return fail(rejected.error());
  // The event records the new revision number and the ids rejected from it.
  event(ctx, "selection.revised", id, nlohmann::ordered_json{{"revision", next}, {"rejected", *rejected}});
  auto s = GetSelection(ctx, id, 0);
  if (s) s->Rejected = std::move(*rejected);
  return s;
}

}  // namespace corvane::engine
