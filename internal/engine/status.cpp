// The status summary: what the engine is doing, in plain words.
#include <map>

#include "engine/engine.h"

namespace corvane::engine {

namespace {

// Why a source's failed folders failed, in words.
std::string failureSentence(store::Conn& c, const SourceInfo& s) {
  // The newest failed folder's error picks the wording first: when it mentions "no provider", the
  // source is reported as waiting for a provider and no folder names are read. COALESCE turns a
  // null error into empty text so the search still runs.
  if (auto st = c.prepare("SELECT COALESCE(last_error, '') FROM prep_frontier WHERE source_id = ? AND state = 'error' "
                          "ORDER BY updated_at DESC LIMIT 1")) {
    st->bind(s.ID);
    if (auto row = st->step(); row && *row && st->text(0).find("no provider") != std::string::npos) {
      return "Waiting for a source. Nobody is providing these files right now.";
    }
  }
  // Up to three failed folders by path order. A folder whose name equals the source's label or
  // description is shown as "the top folder".
  std::vector<std::string> names;
  if (auto st = c.prepare("SELECT e.name FROM prep_frontier f JOIN entries e ON e.id = f.entry_id "
                          "WHERE f.source_id = ? AND f.state = 'error' ORDER BY e.path LIMIT 3")) {
    st->bind(s.ID);
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto name = st->text(0);
      names.push_back(name == s.Label || name == s.Description ? "the top folder" : name);
    }
  }
  // The single-folder wording needs both the coverage count and the query to agree on one. For
  // example, DirsError 4 with names {"a","b","c"} falls through to "4 folders could not be loaded,
  // including “a”".
  if (s.Coverage.DirsError == 1 && names.size() == 1) {
    return "The folder \u201c" + names[0] +
           "\u201d could not be loaded. The source did not answer for it; retry when it is reachable.";
  }
  if (!names.empty()) {
    return fmt::format("{} folders could not be loaded, including \u201c{}\u201d. Retry when the source is reachable.",
                       s.Coverage.DirsError, names[0]);
  }
  // Reached when no name was read, because a statement failed to prepare or no error rows were
  // found.
  return "Some folders could not be loaded. Retry when the source is reachable.";
}

}  // namespace

// Builds one SourceStatus per listed source from its registry fields and a few queries, then
// counts open goals and derives the summary from the tallies.
Result<Status> Engine::StatusView(const Context& ctx) {
  auto sources = ListSources(ctx);
  if (!sources) return fail(sources.error());
  std::map<std::string, std::string> folders;
  // A failure here is ignored; sources then get no Folder.
  if (auto roots = RootChildren(ctx)) {
    for (const auto& r : *roots) folders[r.SourceID] = r.ProjectedName;
  }

  Status out;
  int attention = 0, working = 0;
  for (const auto& s : *sources) {
    SourceStatus ss;
    ss.ID = s.ID;
    ss.Label = s.Label;
    ss.Link = s.Input;
    ss.Kind = s.Kind;
    if (auto it = folders.find(s.ID); it != folders.end()) ss.Folder = it->second;
    // The connection stays locked for all of this source's queries, including the ones
    // failureSentence runs.
    auto c = db_->lock();
    if (auto st = c->prepare("SELECT description FROM sources WHERE id = ?")) {
      st->bind(s.ID);
      if (auto row = st->step(); row && *row) ss.Description = st->text(0);
    }
    if (auto st = c->prepare("SELECT COALESCE(SUM(r.bytes_local), 0), COUNT(*) FROM residency r "
                             "JOIN entries e ON e.id = r.entry_id "
                             "WHERE e.source_id = ? AND r.complete = 1 AND r.device_id = ?")) {
      st->bind(s.ID, cfg_.DeviceID);
      if (auto row = st->step(); row && *row) {
        ss.BytesHere = st->int64(0);
        ss.FilesHere = st->int64(1);
      }
    }
    // IPFS sources count as verifiable outright; other sources do only if at least one file entry
    // carries an expected SHA-256.
    ss.Verifiable = s.Kind == "ipfs";
    if (!ss.Verifiable) {
      if (auto st = c->prepare("SELECT EXISTS (SELECT 1 FROM entries WHERE source_id = ? AND kind = 'file' "
                               "AND expected_sha256 IS NOT NULL)")) {
        st->bind(s.ID);
        if (auto row = st->step(); row && *row) ss.Verifiable = st->int64(0) == 1;
      }
    }
    // Pending folders take precedence over failed ones, so a source with both is counted as
    // working, not as needing attention.
    if (s.Coverage.DirsPending > 0) {
      ss.Sentence = "Preparing folders\u2026";
      ss.Working = true;
      ++working;
    } else if (s.Coverage.DirsError > 0) {
      ss.Attention = true;
      ss.RetryDirID = s.RootID;
      ss.Sentence = failureSentence(*c, s);
      ++attention;
    }
    out.Sources.push_back(std::move(ss));
  }
  {
    auto c = db_->lock();
    if (auto st = c->prepare("SELECT COUNT(*) FROM goals WHERE state IN " +
                             sqlList({GoalState::Queued, GoalState::Running}))) {
      if (auto row = st->step(); row && *row) out.ActiveGoals = st->int64(0);
    }
  }
  // Attention outranks everything else. For example, working 1 with no active goals gives
  // "Preparing folders…", and working 0 with goals gives "Downloading".
  if (attention > 0) {
    out.Summary = "Some folders need attention";
  } else if (out.ActiveGoals == 0) {
    out.Summary = working == 0 ? "No active tasks" : "Preparing folders\u2026";
  } else {
    out.Summary = working > 0 ? "Preparing folders and downloading" : "Downloading";
  }
  // Set whenever the sources could be listed, even if later queries failed.
  out.EngineOK = true;
  return out;
}

}  // namespace corvane::engine
