// The projected tree: one folder per attached source under a stable,
// unique name, path resolution, and the change feed mirrors follow.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/engine.h"
#include "base/text.h"

namespace corvane::engine {

Result<std::vector<EntryView>> Engine::RootChildren(const Context& ctx) {
  struct Root {
    std::string sourceID, rootID, title, description, label;
    std::optional<std::string> stored;
  };
  std::vector<Root> roots;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT s.id, e.id, COALESCE(s.title, ''), s.description, s.label, p.projected_name "
                         "FROM sources s JOIN entries e ON e.source_id = s.id AND e.parent_id IS NULL "
                         "LEFT JOIN projections p ON p.entry_id = e.id "
                         "WHERE s.state != " + sql(SourceState::Detached) + " ORDER BY s.sort_order, s.created_at");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      roots.push_back({st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->optText(5)});
    }
  }

  // Folder names are compared as path resolution compares the first
  // segment: without regard to letter case. Stored names are kept first, in
  // order; a stored name that is no file name, or that an earlier folder
  // holds (names stored by earlier versions, or by calls that raced), is
  // mended like a missing one, which takes a name no other folder holds.
  std::set<std::string> taken;
  std::vector<bool> keep(roots.size(), false);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& stored = roots[i].stored;
    keep[i] = stored && isFileName(*stored) && taken.insert(toLower(*stored)).second;
  }
  std::vector<EntryView> out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto& root = roots[i];
    auto view = Entry(ctx, root.rootID);
    if (!view) continue;
    std::string name;
    if (keep[i]) {
      name = *root.stored;
    } else {
      std::string base = "Source";
      if (root.stored) {
        base = projectName(*root.stored);
      } else {
        for (const auto* candidate : {&root.title, &root.description, &root.label}) {
          auto t = TrimSpace(*candidate);
          if (!t.empty()) {
            base = projectName(t);
            break;
          }
        }
      }
      name = base;
      for (int n = 2; taken.contains(toLower(name)); ++n) name = numberedName(base, false, n);
      name = storeFolderName(ctx, root.rootID, name, root.stored.has_value());
      taken.insert(toLower(name));
    }
    view->ProjectedName = name;
    view->ParentID.reset();
    view->ProjectedParentRoot = true;
    out.push_back(std::move(*view));
  }
  return out;
}

std::string Engine::storeFolderName(const Context& ctx, const std::string& rootID, const std::string& name,
                                    bool mended) {
  {
    auto c = db_->lock();
    if (mended) {
      (void)c->exec("UPDATE projections SET projected_name = ? WHERE entry_id = ?", name, rootID);
    } else {
      (void)c->exec("INSERT OR IGNORE INTO projections(entry_id, projected_name, created_at) VALUES (?, ?, ?)",
                    rootID, name, now());
      // Another call named the folder first: its name holds.
      if (c->changes() == 0) {
        if (auto st = c->prepare("SELECT projected_name FROM projections WHERE entry_id = ?")) {
          st->bind(rootID);
          if (auto row = st->step(); row && *row) return st->text(0);
        }
      }
    }
  }
  event(ctx, "projection.source_folder", rootID, nlohmann::ordered_json{{"projected_name", name}});
  return name;
}

Result<ResolvedEntry> Engine::ResolveProjectedPath(const Context& ctx, std::span<const std::string> segments) {
  if (segments.empty()) return fail(kindf(ErrNotFound, "the drive root is not an item"));
  auto roots = RootChildren(ctx);
  if (!roots) return fail(roots.error());
  std::optional<EntryView> current;
  for (auto& r : *roots) {
    if (equalFold(r.ProjectedName, segments[0])) {
      current = std::move(r);
      break;
    }
  }
  if (!current) return fail(ErrNotFound);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    auto children = Children(ctx, current->ID);
    if (!children) return fail(children.error());
    // The name shown wins; a name as listed serves when no entry is shown
    // under it.
    std::optional<EntryView> next;
    for (auto& child : *children) {
      if (child.ProjectedName == segments[i]) {
        next = std::move(child);
        break;
      }
    }
    for (auto& child : *children) {
      if (next) break;
      if (child.Name == segments[i]) next = std::move(child);
    }
    if (!next) return fail(ErrNotFound);
    current = std::move(next);
  }
  ResolvedEntry out{std::move(*current), false};
  auto c = db_->lock();
  if (auto st = c->prepare("SELECT kind FROM sources WHERE id = ?")) {
    st->bind(out.Entry.SourceID);
    if (auto row = st->step(); row && *row) out.ContentAddressed = st->text(0) == "ipfs";
  }
  return out;
}

Result<std::int64_t> Engine::ProjectionRevision(const Context& ctx) {
  if (auto roots = RootChildren(ctx); !roots) return fail(roots.error());
  auto c = db_->lock();
  auto st = c->prepare("SELECT COALESCE(MAX(revision), 0) FROM projection_changes");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return st->int64(0);
}

Result<ProjectionPage> Engine::ProjectionChanges(const Context& ctx, std::int64_t cursor, int pageSize) {
  if (cursor < 0 || pageSize < 1 || pageSize > 1000) return fail(Error("invalid projection page"));
  auto top = ProjectionRevision(ctx);
  if (!top) return fail(top.error());
  if (*top < cursor) return fail(ErrConflict);

  struct Change {
    std::int64_t revision;
    std::string entryID;
    std::optional<std::string> sourceState;  // none: the entry or its source is gone
  };
  std::vector<Change> changes;
  ProjectionPage page;
  page.Next = cursor;
  // One state of the database for the whole page: an entry the feed names
  // cannot vanish between the two reads, so a failed read is a failure, never
  // a deletion.
  auto snapshot = db_->read();
  if (!snapshot) return fail(snapshot.error());
  auto c = db_->lock();
  {
    auto st = c->prepare("SELECT pc.revision, pc.entry_id, s.state FROM projection_changes pc "
                         "LEFT JOIN entries e ON e.id = pc.entry_id LEFT JOIN sources s ON s.id = e.source_id "
                         "WHERE pc.revision > ? ORDER BY pc.revision LIMIT ?");
    if (!st) return fail(st.error());
    st->bind(cursor, pageSize + 1);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      changes.push_back({st->int64(0), st->text(1), st->optText(2)});
    }
  }
  if (static_cast<int>(changes.size()) > pageSize) {
    page.More = true;
    changes.resize(static_cast<std::size_t>(pageSize));
  }
  std::vector<std::string> live;
  for (const auto& ch : changes) {
    if (ch.sourceState && parseSourceState(*ch.sourceState) != SourceState::Detached) live.push_back(ch.entryID);
  }
  auto views = entriesByID(*c, live);
  if (!views) return fail(views.error());
  enrichAll(*c, *views);
  std::map<std::string, EntryView*, std::less<>> byID;
  for (auto& v : *views) byID[v.ID] = &v;
  for (const auto& ch : changes) {
    auto it = byID.find(ch.entryID);
    if (!ch.sourceState || parseSourceState(*ch.sourceState) == SourceState::Detached || it == byID.end()) {
      page.Deleted.push_back(ch.entryID);
    } else {
      page.Updated.push_back(std::move(*it->second));
    }
    page.Next = ch.revision;
  }
  return page;
}

}  // namespace corvane::engine
