// Keep rules: chosen files or a whole folder kept on this device through a
// keep_local goal, and the removal of one rule.
#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace corvane::engine {

Result<Goal> Engine::KeepEntries(const Context& ctx, std::string origin, std::span<const std::string> entryIDs,
                                 std::string_view approvalRef) {
  // A goal without members would never close.
  if (entryIDs.empty()) return fail(invalidInput("no entries to keep"));
  std::vector<MemberInput> members;
  members.reserve(entryIDs.size());
  for (const auto& id : entryIDs) members.push_back({id, "selected", ""});
  auto sel = CreateSelection(ctx, std::move(origin), "", members, {});
  if (!sel) return fail(sel.error());
  if (!sel->Rejected.empty()) {
    std::string ids;
    for (const auto& id : sel->Rejected) ids += (ids.empty() ? "" : ", ") + id;
    return fail(invalidInput("unknown or non-file entries: " + ids));
  }
  auto plan = Estimate(ctx, sel->ID, sel->Revision, "keep_local");
  if (!plan) return fail(plan.error());
  auto approved = Approve(ctx, plan->ID, approvalRef);
  if (!approved) return fail(approved.error());
  return Submit(ctx, plan->ID, "keep-" + plan->ID);
}

Result<Goal> Engine::KeepFolder(const Context& ctx, std::string_view folderID) {
  auto files = FilesUnder(ctx, folderID, 0);
  if (!files) return fail(files.error());
  std::vector<std::string> ids;
  for (const auto& f : *files) {
    if (f.Kind == "file") ids.push_back(f.ID);
  }
  if (ids.empty()) return fail(Error::ofKind(ErrConflict, "this folder has no files to keep yet"));
  return KeepEntries(ctx, "app", ids, "app-keep-local");
}

Result<std::vector<Keep>> Engine::RemoveKeepRule(const Context& ctx, std::string_view ruleID) {
  std::string entryID;
  {
    auto c = db_->lock();
    {
      auto st = c->prepare("SELECT entry_id FROM keep_rules WHERE id = ? AND active = 1");
      if (!st) return fail(st.error());
      st->bind(ruleID);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return fail(ErrNotFound);
      entryID = st->text(0);
    }
    // Only the call that switches the rule off goes on: of two removals at
    // once, the second finds it inactive.
    if (auto r = c->exec("UPDATE keep_rules SET active = 0 WHERE id = ? AND active = 1", ruleID); !r) {
      return fail(r.error());
    }
    if (c->changes() == 0) return fail(ErrNotFound);
  }
  event(ctx, "keep.removed", ruleID, nlohmann::ordered_json{{"entry_id", entryID}});
  auto e = Entry(ctx, entryID);
  if (!e) return fail(e.error());
  return std::move(e->KeepReasons);
}

}  // namespace corvane::engine
