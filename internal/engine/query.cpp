// Namespace queries: entries with what this device holds of them.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_set>

#include "engine/engine.h"

namespace corvane::engine {

namespace {

constexpr std::size_t kEnrichBatch = 400;
// A search reads and sorts up to this many candidates from an index; more
// mean matches are dense, and the files are walked in path order instead.
constexpr int kSearchProbe = 5000;
// Children are read this many at a time.
constexpr int kChildPage = 1000;
constexpr std::string_view kEntryColumns =
    "id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, size, version_id, expected_sha256";

EntryView scanBase(const store::Stmt& st) {
  EntryView v;
  v.ID = st.text(0);
  v.SourceID = st.text(1);
  v.SnapshotID = st.text(2);
  v.ParentID = st.optText(3);
  v.Name = st.text(4);
  v.ProjectedName = st.text(5);
  v.Path = st.text(6);
  v.Kind = st.text(7);
  v.Size = st.optInt64(8);
  v.VersionID = st.text(9);
  v.ExpectedSHA = st.optText(10);
  v.IntegrityKind = v.ExpectedSHA ? "whole_file_digest" : "source_version_only";
  return v;
}

// "?, ?, …" for n values; the word NULL for none, so "IN (NULL)" matches
// nothing.
std::string placeholders(std::size_t n) {
  if (n == 0) return "NULL";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

std::string selectEntries(std::string_view where) {
  return "SELECT " + std::string(kEntryColumns) + " FROM entries " + std::string(where);
}

// The paths below a folder as a half-open range [from, to) under SQLite's
// byte-wise text order ('0' follows '/'): exact, whatever letter case or
// wildcard characters the folder's name holds. The root has no upper bound
// (an empty one); its range is every path.
std::pair<std::string, std::string> pathRange(const std::string& dir) {
  if (dir.empty()) return {"", ""};
  return {dir + "/", dir + "0"};
}
constexpr std::string_view kBelow = "path >= ? AND (? = '' OR path < ?)";

// A bare hex digest is a SHA-256 one; "<algorithm>:<hex>" stays as it is.
std::string manifestDigest(const std::string& expected, const std::string& version) {
  if (!expected.empty()) return expected.find(':') == std::string::npos ? "sha256:" + expected : expected;
  if (!version.empty() && version != "dir") return version;
  return "";
}

}  // namespace

Result<std::vector<EntryView>> Engine::collect(store::Stmt& st, int cap, bool* more) {
  std::vector<EntryView> views;
  if (more) *more = false;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (cap > 0 && static_cast<int>(views.size()) == cap) {
      if (more) *more = true;
      break;
    }
    views.push_back(scanBase(st));
  }
  return views;
}

Result<std::vector<EntryView>> Engine::entriesByID(store::Conn& c, std::span<const std::string> ids) {
  std::vector<EntryView> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kEnrichBatch) {
    auto n = std::min(kEnrichBatch, ids.size() - at);
    auto sql = selectEntries("WHERE id IN (" + placeholders(n) + ")");
    auto st = n == 1 || n == kEnrichBatch ? c.prepare(sql) : c.prepareOnce(sql);
    if (!st) return fail(st.error());
    for (std::size_t i = 0; i < n; ++i) st->bindAt(static_cast<int>(i + 1), ids[at + i]);
    auto views = collect(*st, 0, nullptr);
    if (!views) return fail(views.error());
    for (auto& v : *views) out.push_back(std::move(v));
  }
  return out;
}

void Engine::enrichAll(store::Conn& c, std::vector<EntryView>& views) {
  std::map<std::string, EntryView*, std::less<>> byID;
  std::vector<std::string> files, dirs;
  for (auto& v : views) {
    applyProjection(c, v);
    byID[v.ID] = &v;
    (v.Kind == "file" ? files : dirs).push_back(v.ID);
  }
  // One entry, or a full batch, is the usual shape: those statements are
  // kept prepared; other batch sizes are prepared for the one use.
  auto prepare = [&c](std::size_t n, const std::string& sql) {
    return n == 1 || n == kEnrichBatch ? c.prepare(sql) : c.prepareOnce(sql);
  };
  for (std::size_t at = 0; at < files.size(); at += kEnrichBatch) {
    auto n = std::min(kEnrichBatch, files.size() - at);
    auto in = placeholders(n);
    if (auto st = prepare(n, "SELECT entry_id, version_id, complete, bytes_local, integrity, local_path "
                                 "FROM residency WHERE device_id = ? AND entry_id IN (" + in + ")")) {
      st->bindAt(1, cfg_.DeviceID);
      for (std::size_t i = 0; i < n; ++i) st->bindAt(static_cast<int>(i + 2), files[at + i]);
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        auto it = byID.find(st->text(0));
        if (it == byID.end() || it->second->VersionID != st->text(1)) continue;
        auto& r = it->second->Residency;
        r.Complete = st->int64(2) == 1;
        r.BytesLocal = st->int64(3);
        r.Integrity = st->text(4);
        r.LocalPath = st->optText(5).value_or("");
      }
    }
    if (auto st = prepare(n, "SELECT entry_id, version_id, id, origin, COALESCE(goal_id, '') FROM keep_rules "
                                 "WHERE active = 1 AND device_id = ? AND entry_id IN (" + in + ")")) {
      st->bindAt(1, cfg_.DeviceID);
      for (std::size_t i = 0; i < n; ++i) st->bindAt(static_cast<int>(i + 2), files[at + i]);
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        auto it = byID.find(st->text(0));
        if (it == byID.end() || it->second->VersionID != st->text(1)) continue;
        it->second->KeepReasons.push_back(Keep{st->text(2), st->text(3), st->text(4)});
      }
    }
  }
  for (std::size_t at = 0; at < dirs.size(); at += kEnrichBatch) {
    auto n = std::min(kEnrichBatch, dirs.size() - at);
    auto st = prepare(n, "SELECT entry_id, state, last_error FROM prep_frontier WHERE entry_id IN (" +
                             placeholders(n) + ")");
    if (!st) continue;
    for (std::size_t i = 0; i < n; ++i) st->bindAt(static_cast<int>(i + 1), dirs[at + i]);
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto it = byID.find(st->text(0));
      if (it == byID.end()) continue;
      it->second->DirCoverage = st->text(1);
      it->second->DirError = st->optText(2);
    }
  }
}

void Engine::applyProjection(store::Conn& c, EntryView& v) {
  if (v.ParentID) return;
  v.ProjectedParentRoot = true;
  if (auto st = c.prepare("SELECT projected_name FROM projections WHERE entry_id = ?")) {
    st->bind(v.ID);
    if (auto row = st->step(); row && *row) v.ProjectedName = st->text(0);
  }
}

Result<EntryView> Engine::Entry(const Context&, std::string_view id) {
  auto c = db_->reader();
  auto st = c->prepare(selectEntries("WHERE id = ?"));
  if (!st) return fail(ErrNotFound);
  st->bind(id);
  auto views = collect(*st, 0, nullptr);
  if (!views || views->empty()) return fail(ErrNotFound);
  enrichAll(*c, *views);
  return std::move(views->front());
}

Result<EntryView> Engine::EntryByPath(const Context&, std::string_view sourceID, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto c = db_->reader();
  auto st = c->prepare(selectEntries("WHERE source_id = ? AND path = ?"));
  if (!st) return fail(ErrNotFound);
  st->bind(sourceID, path);
  auto views = collect(*st, 0, nullptr);
  if (!views || views->empty()) return fail(ErrNotFound);
  enrichAll(*c, *views);
  return std::move(views->front());
}

Result<void> Engine::EachChildPage(const Context& ctx, std::string_view dirID,
                                   const std::function<Result<void>(std::vector<EntryView>&)>& page) {
  {
    auto c = db_->reader();
    auto kind = c->prepare("SELECT kind FROM entries WHERE id = ?");
    if (!kind) return fail(kind.error());
    kind->bind(dirID);
    auto row = kind->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    if (kind->text(0) == "file") return fail(kindf(ErrNotFound, "that is a file, not a folder"));
  }
  // Files first, then folders, each by name: one run of the (parent, kind,
  // name) index per kind, read kChildPage at a time from after the last name
  // given. The connection is held per page, never for a whole folder.
  std::unordered_set<std::string> taken;  // projected names given so far
  for (std::string_view kind : {"file", "dir"}) {
    std::optional<std::string> after;
    for (;;) {
      if (auto err = ctx.err()) return fail(*err);
      std::vector<EntryView> views;
      std::vector<std::pair<std::string, std::string>> mended;
      {
        // A read-only connection: a listing never waits for preparation's
        // writes, nor they for it.
        auto c = db_->reader();
        // The first page takes the empty name too, which sorts first.
        auto st = c->prepare(selectEntries(after ? "INDEXED BY entries_children WHERE parent_id = ? AND kind = ? AND "
                                                   "name > ? ORDER BY name LIMIT ?"
                                                 : "INDEXED BY entries_children WHERE parent_id = ? AND kind = ? AND "
                                                   "name >= ? ORDER BY name LIMIT ?"));
        if (!st) return fail(st.error());
        st->bind(dirID, kind, after.value_or(""), kChildPage);
        auto read = collect(*st, 0, nullptr);
        if (!read) return fail(read.error());
        views = std::move(*read);
        mended = mendProjectedNames(views, taken);
        enrichAll(*c, views);
      }
      if (!mended.empty()) {
        // Rare: rows of earlier versions. Stored through the writer, once
        // the reader is given back.
        (void)db_->tx([&](store::Conn& c) -> Result<void> {
          for (const auto& [id, name] : mended) (void)c.exec("UPDATE entries SET projected_name = ? WHERE id = ?", name, id);
          return ok();
        });
      }
      if (views.empty()) break;
      const bool full = views.size() >= static_cast<std::size_t>(kChildPage);
      after = views.back().Name;
      if (auto r = page(views); !r) return r;
      if (!full) break;
    }
  }
  return ok();
}

Result<std::vector<EntryView>> Engine::Children(const Context& ctx, std::string_view dirID) {
  std::vector<EntryView> all;
  auto r = EachChildPage(ctx, dirID, [&](std::vector<EntryView>& views) -> Result<void> {
    all.insert(all.end(), std::make_move_iterator(views.begin()), std::make_move_iterator(views.end()));
    return ok();
  });
  if (!r) return fail(r.error());
  return all;
}

std::vector<std::pair<std::string, std::string>> Engine::mendProjectedNames(std::vector<EntryView>& children,
                                                                           std::unordered_set<std::string>& taken) {
  // Names are made distinct and safe when entries are added; rows written
  // before that was so may still hold a name twice, or one that is no file
  // name. The first in listing order keeps its name; the others get a new
  // one, stored so that it stays.
  std::vector<EntryView*> mend;
  for (auto& v : children) {
    if (!isFileName(v.ProjectedName) || !taken.insert(v.ProjectedName).second) mend.push_back(&v);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto* v : mend) {
    auto base = isFileName(v->ProjectedName) ? v->ProjectedName : projectName(v->ProjectedName);
    auto name = base;
    for (int n = 2; taken.contains(name); ++n) name = numberedName(base, v->Kind == "file", n);
    taken.insert(name);
    v->ProjectedName = name;
    out.emplace_back(v->ID, name);
  }
  return out;
}

Result<SearchResult> Engine::Search(const Context& ctx, std::string_view sourceID, std::string_view query, int limit) {
  SearchResult out;
  std::vector<std::string> terms;
  {
    auto norm = normalize(query);
    std::size_t start = 0;
    while (start < norm.size()) {
      auto blank = norm.find(' ', start);
      if (blank == std::string::npos) blank = norm.size();
      if (blank > start) terms.push_back(norm.substr(start, blank - start));
      start = blank + 1;
    }
  }
  if (terms.empty()) return out;
  out.Limit = limit >= 1 && limit <= 500 ? limit : 100;

  {
    auto c = db_->reader();
    auto views = searchFiles(*c, sourceID, terms, out.Limit, &out.Truncated);
    if (!views) return fail(views.error());
    enrichAll(*c, *views);
    out.Hits = std::move(*views);
  }

  if (!sourceID.empty()) {
    if (auto cov = coverage(ctx, sourceID)) out.Coverage = *cov;
    return out;
  }
  out.Coverage.State = "complete_for_scope";
  if (auto sources = ListSources(ctx)) {
    for (const auto& s : *sources) {
      const auto& c = s.Coverage;
      out.Coverage.DirsComplete += c.DirsComplete;
      out.Coverage.DirsPending += c.DirsPending;
      out.Coverage.DirsError += c.DirsError;
      out.Coverage.Entries += c.Entries;
      out.Coverage.Files += c.Files;
      if (c.State != "complete_for_scope") out.Coverage.State = c.State;
    }
  }
  return out;
}

Result<std::vector<EntryView>> Engine::searchFiles(store::Conn& c, std::string_view sourceID,
                                                  const std::vector<std::string>& terms, int limit, bool* more) {
  // A file matches when its search form holds every term: instr() on the
  // lower-case search form is the exact test (the terms hold only a-z and
  // 0-9). What differs is how the candidates are found.
  std::string match;  // every trigram of the terms of three or more characters
  {
    std::set<std::string> grams;
    for (const auto& t : terms) {
      for (std::size_t i = 0; i + 3 <= t.size(); ++i) grams.insert(t.substr(i, 3));
    }
    for (const auto& g : grams) match += (match.empty() ? "\"" : " AND \"") + g + "\"";
  }
  std::string exact = "e.kind = 'file'";
  if (!sourceID.empty()) exact += " AND e.source_id = ?";
  for (std::size_t i = 0; i < terms.size(); ++i) exact += " AND instr(e.norm_name, ?) > 0";
  auto bindExact = [&](store::Stmt& st, int at) {
    if (!sourceID.empty()) st.bindAt(at++, sourceID);
    for (const auto& t : terms) st.bindAt(at++, t);
    return at;
  };
  std::string columns;
  for (std::string_view col : {"id", "source_id", "snapshot_id", "parent_id", "name", "projected_name", "path",
                               "kind", "size", "version_id", "expected_sha256"}) {
    columns += (columns.empty() ? "e." : ", e.") + std::string(col);
  }

  // A two-character term has no trigram of its own, but a search form of
  // three or more characters that holds it holds one of the trigrams that
  // start or end with it (the forms are made of a-z, 0-9 and spaces), and a
  // shorter form that holds it is the term itself.
  std::string pair;
  if (match.empty()) {
    for (const auto& t : terms) {
      if (t.size() == 2) {
        pair = t;
        break;
      }
    }
    if (!pair.empty()) {
      static constexpr std::string_view kFormChars = "abcdefghijklmnopqrstuvwxyz0123456789 ";
      for (char ch : kFormChars) {
        for (auto gram : {pair + ch, ch + pair}) match += (match.empty() ? "\"" : " OR \"") + gram + "\"";
      }
    }
  }

  // The candidates: the rowids holding every trigram (or, for a pair, any
  // of its trigrams), from the search index; with terms of one character
  // only, the rowids whose search form holds them, from a scan of the
  // (small) index of search forms. When there are few, they are read and
  // sorted by path.
  std::string candidates;
  if (!pair.empty()) {
    candidates = "SELECT rowid AS r FROM entries_search WHERE entries_search MATCH ? "
                 "UNION ALL SELECT rowid AS r FROM entries INDEXED BY entries_norm WHERE norm_name = ?";
  } else if (!match.empty()) {
    candidates = "SELECT rowid AS r FROM entries_search WHERE entries_search MATCH ?";
  } else {
    candidates = "SELECT rowid AS r FROM entries e INDEXED BY entries_norm WHERE 1";
    for (std::size_t i = 0; i < terms.size(); ++i) candidates += " AND instr(e.norm_name, ?) > 0";
  }
  auto bindCandidates = [&](store::Stmt& st) {
    if (!pair.empty()) {
      st.bindAt(1, match);
      st.bindAt(2, pair);
      return 3;
    }
    if (!match.empty()) {
      st.bindAt(1, match);
      return 2;
    }
    int at = 1;
    for (const auto& t : terms) st.bindAt(at++, t);
    return at;
  };
  std::int64_t found = 0;
  {
    auto st = c.prepare("SELECT COUNT(*) FROM (" + candidates + " LIMIT ?)");
    if (!st) return fail(st.error());
    st->bindAt(bindCandidates(*st), kSearchProbe + 1);
    auto row = st->step();
    if (!row) return fail(row.error());
    found = *row ? st->int64(0) : 0;
  }
  if (found <= kSearchProbe) {
    auto st = c.prepare("SELECT " + columns + " FROM (" + candidates + ") m CROSS JOIN entries e ON e.rowid = m.r "
                        "WHERE " + exact + " ORDER BY e.path LIMIT ?");
    if (!st) return fail(st.error());
    st->bindAt(bindExact(*st, bindCandidates(*st)), limit + 1);
    return collect(*st, limit, more);
  }

  // Many candidates: matches are dense, so walking each source's files in
  // path order (its (source, path) index) meets the first limit + 1 soon;
  // the sources' runs are merged by path.
  std::vector<std::string> sources;
  if (!sourceID.empty()) {
    sources.emplace_back(sourceID);
  } else {
    auto ids = c.texts("SELECT source_id FROM catalogue_counts WHERE files > 0 ORDER BY source_id");
    if (!ids) return fail(ids.error());
    sources = std::move(*ids);
  }
  std::string scan = "e.kind = 'file' AND e.source_id = ?";
  for (std::size_t i = 0; i < terms.size(); ++i) scan += " AND instr(e.norm_name, ?) > 0";
  std::vector<EntryView> merged;
  for (const auto& src : sources) {
    auto st = c.prepare("SELECT " + columns + " FROM entries e WHERE " + scan + " ORDER BY e.path LIMIT ?");
    if (!st) return fail(st.error());
    int at = 1;
    st->bindAt(at++, src);
    for (const auto& t : terms) st->bindAt(at++, t);
    st->bindAt(at, limit + 1);
    auto views = collect(*st, 0, nullptr);
    if (!views) return fail(views.error());
    std::vector<EntryView> both;
    both.reserve(merged.size() + views->size());
    std::merge(std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()),
               std::make_move_iterator(views->begin()), std::make_move_iterator(views->end()),
               std::back_inserter(both), [](const EntryView& a, const EntryView& b) { return a.Path < b.Path; });
    if (both.size() > static_cast<std::size_t>(limit) + 1) both.resize(static_cast<std::size_t>(limit) + 1);
    merged = std::move(both);
  }
  if (more) *more = merged.size() > static_cast<std::size_t>(limit);
  if (merged.size() > static_cast<std::size_t>(limit)) merged.resize(static_cast<std::size_t>(limit));
  return merged;
}

Result<Engine::DirScope> Engine::dirScope(store::Conn& c, std::string_view dirID) {
  auto st = c.prepare("SELECT source_id, path FROM entries WHERE id = ? AND kind = 'dir'");
  if (!st) return fail(st.error());
  st->bind(dirID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrNotFound);
  return DirScope{st->text(0), st->text(1)};
}

Result<std::vector<EntryView>> Engine::FilesUnder(const Context&, std::string_view dirID, int limit) {
  const int cap = limit >= 1 && limit <= 10000 ? limit : 10000;
  auto c = db_->reader();
  auto dir = dirScope(*c, dirID);
  if (!dir) return fail(dir.error());
  // Below a folder: the paths from "<folder>/" up to, not including,
  // "<folder>0" ('0' follows '/'), compared byte by byte.
  auto st = c->prepare(selectEntries("WHERE source_id = ? AND kind = 'file' AND " + std::string(kBelow) +
                                     " ORDER BY path LIMIT ?"));
  if (!st) return fail(st.error());
  auto [from, to] = pathRange(dir->path);
  st->bind(dir->sourceID, from, to, to, cap);
  auto views = collect(*st, 0, nullptr);
  if (!views) return views;
  enrichAll(*c, *views);
  return views;
}

Result<std::vector<ManifestFile>> Engine::Manifest(const Context&, std::string_view dirID, int limit) {
  const int cap = limit >= 1 && limit <= 200000 ? limit : 200000;
  auto c = db_->reader();
  auto dir = dirScope(*c, dirID);
  if (!dir) return fail(dir.error());
  auto st = c->prepare(
      "SELECT e.path, e.name, e.size, COALESCE(e.expected_sha256, ''), COALESCE(e.version_id, ''), "
      "COALESCE(r.complete, 0) FROM entries e LEFT JOIN residency r ON r.entry_id = e.id "
      "AND r.version_id = e.version_id AND r.device_id = ? "
      "WHERE e.source_id = ? AND e.kind = 'file' AND e." + std::string(kBelow) + " ORDER BY e.path LIMIT ?");
  if (!st) return fail(st.error());
  auto [from, to] = pathRange(dir->path);
  st->bind(cfg_.DeviceID, dir->sourceID, from, to, to, cap);
  std::vector<ManifestFile> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(ManifestFile{st->text(0), st->text(1), st->optInt64(2), manifestDigest(st->text(3), st->text(4)),
                               st->int64(5) == 1});
  }
  return out;
}

}  // namespace corvane::engine
