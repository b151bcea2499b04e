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
    auto c = db_->reader();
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
  auto c = db_->reader();
  if (auto st = c->prepare("SELECT kind FROM sources WHERE id = ?")) {
    st->bind(out.Entry.SourceID);
    if (auto row = st->step(); row && *row) out.ContentAddressed = st->text(0) == "ipfs";
  }
  return out;
}

Result<std::int64_t> Engine::ProjectionRevision(const Context& ctx) {
  if (auto roots = RootChildren(ctx); !roots) return fail(roots.error());
  auto c = db_->reader();
  auto st = c->prepare("SELECT COALESCE(MAX(revision), 0) FROM projection_log");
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

  ProjectionPage page;
  page.Next = cursor;
  // One query for the page, in one state of the database: each row of the
  // feed with its live entry's columns (by rowid), or the ID of an entry
  // deleted since. An entry of a detached source reads as deleted.
  std::vector<EntryView> live;
  constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  struct Change {
    std::int64_t revision;
    std::optional<std::string> goneID;  // none: live[at]
    std::size_t at = 0;
  };
  std::vector<Change> changes;
  {
    auto c = db_->reader();
    auto st = c->prepare(
        "SELECT l.revision, COALESCE(e.id, l.gone_id), s.state = " + sql(SourceState::Detached) +
        ", e.source_id, e.snapshot_id, e.parent_id, e.name, e.projected_name, e.path, e.kind, e.size, e.version_id, "
        "e.expected_sha256 FROM projection_log l LEFT JOIN entries e ON e.rowid = l.entry_rowid "
        "LEFT JOIN sources s ON s.id = e.source_id WHERE l.revision > ? ORDER BY l.revision LIMIT ?");
    if (!st) return fail(st.error());
    st->bind(cursor, pageSize + 1);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (static_cast<int>(changes.size()) == pageSize) {
        page.More = true;
        break;
      }
      Change ch{st->int64(0), std::nullopt};
      if (st->isNull(1)) {
        ch.at = kNowhere;  // names nothing (never written so): only moves the cursor
      } else if (st->isNull(3) || st->isNull(2) || st->int64(2) != 0) {
        ch.goneID = st->text(1);
      } else {
        EntryView v;
        v.ID = st->text(1);
        v.SourceID = st->text(3);
        v.SnapshotID = st->text(4);
        v.ParentID = st->optText(5);
        v.Name = st->text(6);
        v.ProjectedName = st->text(7);
        v.Path = st->text(8);
        v.Kind = st->text(9);
        v.Size = st->optInt64(10);
        v.VersionID = st->text(11);
        v.ExpectedSHA = st->optText(12);
        v.IntegrityKind = v.ExpectedSHA ? "whole_file_digest" : "source_version_only";
        ch.at = live.size();
        live.push_back(std::move(v));
      }
      changes.push_back(std::move(ch));
    }
    enrichAll(*c, live);
  }
  for (auto& ch : changes) {
    if (ch.at == kNowhere) {
      // nothing to report
    } else if (ch.goneID) {
      page.Deleted.push_back(std::move(*ch.goneID));
    } else {
      page.Updated.push_back(std::move(live[ch.at]));
    }
    page.Next = ch.revision;
  }
  return page;
}

}  // namespace corvane::engine
