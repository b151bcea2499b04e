/*
 * Turns a request into an Outcome. Run interprets it through the model, researches, sorts research
 * items by excluded genre, resolves the kept ones in one source or all, stores a selection,
 * estimates a plan and renders the card. Refresh reloads a stored selection, estimates again and
 * recomputes corpus coverage. resolveAcross merges per-source resolutions by lower-cased title.
 * Failures either fail the call or become Problems lines, and each public call takes its own tools
 * from ForRequest.
 */
#include "semantic/coordinator.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/acquire_json.h"
#include "engine/catalog_json.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "sizes/sizes.h"
#include "semantic/types_json.h"

namespace corvane::semantic {

namespace {

using nlohmann::ordered_json;

std::string spaced(std::string s) {
  for (auto& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

// Only an ASCII lower-case first byte is changed.
std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Ranks states from best (0) to worst; an unrecognised state ranks 4, so it wins any merge as the
// worst.
int coverageRank(std::string_view state) {
  if (state == "complete_for_scope") return 0;
  if (state == "partially_prepared") return 1;
  if (state == "source_errors") return 2;
  if (state == "not_prepared") return 3;
  return 4;
}

// Adds one source's coverage to a combined one: the worse state wins with
// all its counts, an equal or better one adds its folder counts.
void mergeCoverage(engine::Coverage& all, const engine::Coverage& c, bool first) {
  // The first call overwrites unconditionally. Example: with all at "partially_prepared" (1), a
  // "source_errors" (2) source replaces it with all its counts, while a "complete_for_scope" (0)
  // source only adds its folder counts.
  if (first || coverageRank(all.State) < coverageRank(c.State)) {
    all = c;
    return;
  }
  all.DirsComplete += c.DirsComplete;
  all.DirsPending += c.DirsPending;
  all.DirsError += c.DirsError;
}

// The coverage now of the sources that hold a selection's files; of every
// attached source when it holds none.
engine::Coverage corpusOf(const Context& ctx, engine::Engine& e, const engine::Selection& sel) {
  // Collects distinct source IDs in first-seen order; members whose entry lookup fails are
  // skipped.
  std::vector<std::string> ids;
  for (const auto& m : sel.Members) {
    auto entry = e.Entry(ctx, m.EntryID);
    if (entry && std::find(ids.begin(), ids.end(), entry->SourceID) == ids.end()) ids.push_back(entry->SourceID);
  }
  engine::Coverage all;
  bool first = true;
  if (auto sources = e.ListSources(ctx)) {
    for (const auto& src : *sources) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), src.ID) == ids.end()) continue;
      mergeCoverage(all, src.Coverage, first);
      first = false;
    }
  }
  // Covers both no matching source and a failed source listing.
  if (first) all.State = "not_prepared";
  return all;
}

ordered_json works(const std::vector<Logical>& items) {
  ordered_json j = ordered_json::array();
  for (const auto& w : items) j.push_back(w);
  return j;
}

}  // namespace

// ordered_json keeps this key order; plan, excluded, unknown_classification and problems appear
// only when present or non-empty.
void to_json(ordered_json& j, const Outcome& o) {
  j = ordered_json{{"interpretation", o.Interpretation},
                   {"research", o.Research},
                   {"resolution", o.Resolution},
                   {"corpus_coverage", o.CorpusCoverage},
                   {"selection", o.Selection}};
  if (o.Plan) j["plan"] = *o.Plan;
  if (!o.Excluded.empty()) j["excluded"] = works(o.Excluded);
  if (!o.UnknownGenre.empty()) j["unknown_classification"] = works(o.UnknownGenre);
  j["card"] = o.Card;
  if (!o.Problems.empty()) j["problems"] = o.Problems;
}

// Thresholds are tested largest first. Example: 1023 gives "1023 B", 2048 gives "2 KB", 1572864
// gives "1.5 MB"; text sizes::Parse rejects comes back unchanged.
std::string human(std::string_view bytes) {
  auto n = sizes::Parse(bytes);
  if (!n) return std::string(bytes);
  char buf[64];
  const double v = static_cast<double>(*n);
  if (*n >= (1LL << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", v / (1LL << 30));
  } else if (*n >= (1LL << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", v / (1LL << 20));
  } else if (*n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(*n));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KB", v / 1024);
  }
  return buf;
}

// Lines follow a fixed order; plan lines appear only with a plan, and problems come last.
std::string card(const Outcome& o) {
  const auto& in = o.Interpretation;
  const auto& s = o.Resolution;
  std::string c;
  // The plan says what will happen: a refresh may have changed the intent.
  const std::string& action = o.Plan ? o.Plan->Intent : in.Action;
  c += fmt::format("{}: {} {}\n", capitalized(spaced(action)), spaced(in.Relationship), in.Subject);
  c += fmt::format("Scope: attached collection \u00b7 {} \u00b7 regions {}\n", spaced(in.VariantPolicy),
                   join(in.PreferRegions, " > "));
  if (!in.ExcludeGenres.empty()) {
    c += fmt::format("Excluding: {} (unknown genre kept visible, not assumed)\n", join(in.ExcludeGenres, ", "));
  }
  if (o.Research.Coverage.empty()) {
    // A refresh estimates the stored selection again; it researches nothing.
    c += "Research: not repeated (plan refreshed from the stored selection)\n";
  } else {
    c += fmt::format("Research: {} ({} sources, {} works)\n", o.Research.Coverage, o.Research.Sources.size(),
                     o.Research.Items.size());
  }
  c += fmt::format("Corpus: {} ({} dirs prepared, {} pending, {} errors)\n", o.CorpusCoverage.State,
                   o.CorpusCoverage.DirsComplete, o.CorpusCoverage.DirsPending, o.CorpusCoverage.DirsError);
  c += fmt::format("Works resolved: {} of {} \u00b7 files selected: {} \u00b7 needs review: {}\n", s.Resolved,
                   s.LogicalItems, s.FilesSelected, s.FilesNeedsReview);
  c += fmt::format(
      "Ambiguous: {} \u00b7 incomplete file sets: {} \u00b7 not found (scope complete): {} \u00b7 not found (index "
      "incomplete): {}\n",
      s.Ambiguous, s.IncompleteFileSet, s.NotFoundInCompleteScope, s.IndexIncomplete);
  if (s.UnstableOnly > 0) {
    c += fmt::format("Only beta, prototype or demo builds found (not selected, reviewable): {}\n", s.UnstableOnly);
  }
  if (!o.Excluded.empty() || !o.UnknownGenre.empty()) {
    c += fmt::format("Excluded by predicate: {} \u00b7 unknown classification (omitted, reviewable): {}\n",
                     o.Excluded.size(), o.UnknownGenre.size());
  }
  if (o.Plan) {
    const auto& p = *o.Plan;
    c += fmt::format("Already local: {} \u00b7 to download: {} \u00b7 additional download: {} ({})\n",
                     p.Estimate.AlreadyLocal, p.Estimate.NeedsDownload,
                     human(std::to_string(p.Estimate.AdditionalBytes)), p.Estimate.Quality);
    c += fmt::format("Peak additional disk: {} \u00b7 new keep obligations: {} \u00b7 already kept: {}\n",
                     human(std::to_string(p.Estimate.PeakBytes)), p.Changes.NewKeepObligations, p.Changes.AlreadyKept);
    if (p.Estimate.StorageConflict) c += "Storage: budget conflict \u2014 not enough free space above the floor\n";
    c += fmt::format("Plan {} (selection {} rev {}): {}\n", p.ID, p.SelectionID, p.SelectionRevision, p.Status);
  }
  for (const auto& problem : o.Problems) c += fmt::format("Problem: {}\n", problem);
  return c;
}

// A failed research returns a successful outcome that carries only the interpretation, a problem
// and a card, with no selection or plan.
Result<Outcome> Coordinator::Run(const Context& ctx, std::string_view sourceID, std::string_view request) {
  auto in = model_.Interpret(ctx, request, prefs_);
  if (!in) return fail(in.error());
  // This single tools instance is passed on to resolveAcross and the later calls, so they all
  // share one request's budget.
  auto tools = tools_.ForRequest();
  Outcome o;
  o.Interpretation = std::move(*in);

  auto research = tools.ResearchPublic(
      ctx, ResearchQuery{.Relationship = o.Interpretation.Relationship, .Subject = o.Interpretation.Subject});
  if (!research) {
    o.Research.Coverage = "unresolved";
    o.Problems.push_back("research failed: " + research.error().message());
    o.Card = card(o);
    return o;
  }
  o.Research = std::move(*research);

  const auto& exclude = o.Interpretation.ExcludeGenres;
  std::vector<Logical> kept;
  // Example: excluding {"Sports"}, genre "sports" is excluded, an empty genre goes to UnknownGenre
  // and "Racing" is kept; with no exclusions every work is kept.
  for (const auto& w : o.Research.Items) {
    const bool excluded =
        std::any_of(exclude.begin(), exclude.end(), [&](const std::string& g) { return equalFold(g, w.Genre); });
    if (!exclude.empty() && excluded) {
      o.Excluded.push_back(w);
    } else if (!exclude.empty() && w.Genre.empty()) {
      o.UnknownGenre.push_back(w);
    } else {
      kept.push_back(w);
    }
  }

  auto resolution = resolveAcross(ctx, tools, sourceID, kept, o.Interpretation);
  if (!resolution) return fail(resolution.error());
  o.Resolution = resolution->Stats;
  o.CorpusCoverage = resolution->Coverage;

  auto sel = tools.CreateSelection(ctx, o.Interpretation, *resolution);
  if (!sel) return fail(sel.error());
  o.Selection = std::move(*sel);

  // An estimate failure keeps the stored selection and only adds a problem.
  auto plan = tools.EstimateAcquisition(ctx, o.Selection.ID, o.Selection.Revision, o.Interpretation.Action);
  if (plan) {
    o.Plan = std::move(*plan);
  } else {
    o.Problems.push_back("estimate failed: " + plan.error().message());
  }
  o.Card = card(o);
  return o;
}

Result<Outcome> Coordinator::Refresh(const Context& ctx, std::string_view selectionID, std::string_view intent) {
  auto tools = tools_.ForRequest();
  auto sel = tools.E->GetSelection(ctx, selectionID, 0);
  if (!sel) return fail(sel.error());
  Outcome o;
  // Parsing with exceptions off turns malformed stored text into a discarded value instead of
  // throwing.
  o.Interpretation = interpretationFromJSON(nlohmann::json::parse(sel->Interpretation, nullptr, false));
  const std::string chosen = intent.empty() ? o.Interpretation.Action : std::string(intent);
  auto plan = tools.EstimateAcquisition(ctx, sel->ID, sel->Revision, chosen);
  if (!plan) return fail(plan.error());
  // Must run before sel is moved into the outcome.
  o.CorpusCoverage = corpusOf(ctx, *tools.E, *sel);
  o.Selection = std::move(*sel);
  o.Plan = std::move(*plan);
  o.Card = card(o);
  return o;
}

// Takes fresh tools, so its work does not draw on a caller's budget.
Result<Resolution> Coordinator::resolveAcross(const Context& ctx, std::string_view sourceID,
                                              const std::vector<Logical>& works, const Interpretation& in) {
  auto tools = tools_.ForRequest();
  return resolveAcross(ctx, tools, sourceID, works, in);
}

Result<Resolution> Coordinator::resolveAcross(const Context& ctx, Tools& tools, std::string_view sourceID,
                                              const std::vector<Logical>& works, const Interpretation& in) {
  // With a named source, that source's result is returned unchanged.
  if (!sourceID.empty()) return tools.FindCandidates(ctx, sourceID, works, in);

  auto sources = tools.ListSources(ctx);
  if (!sources) return fail(sources.error());
  Resolution all;
  all.Stats.LogicalItems = static_cast<std::int64_t>(works.size());
  if (sources->empty()) {
    // Without sources, every work counts as index-incomplete and no members are produced.
    all.Stats.IndexIncomplete = all.Stats.LogicalItems;
    return all;
  }

  std::vector<std::string> resolvedTitles;
  std::vector<std::pair<std::string, engine::Unresolved>> unresolved;  // by lower-cased title, first source wins
  bool first = true;
  for (const auto& src : *sources) {
    auto r = tools.FindCandidates(ctx, src.ID, works, in);
    if (!r) return fail(r.error());
    for (auto& m : r->Members) {
      // A selected member records its lower-cased reason title; a reason without one records "".
      if (m.Status == "selected") {
        auto reason = nlohmann::json::parse(m.Reason, nullptr, false);
        std::string title = reason.is_object() ? reason.value("title", "") : "";
        title = toLower(title);
        if (std::find(resolvedTitles.begin(), resolvedTitles.end(), title) == resolvedTitles.end()) {
          resolvedTitles.push_back(title);
        }
      }
      all.Members.push_back(std::move(m));
    }
    // File and ambiguity counts are summed per source; Resolved and the not-found counts are
    // settled after the loop.
    all.Stats.FilesSelected += r->Stats.FilesSelected;
    all.Stats.FilesNeedsReview += r->Stats.FilesNeedsReview;
    all.Stats.Ambiguous += r->Stats.Ambiguous;
    all.Stats.IncompleteFileSet += r->Stats.IncompleteFileSet;
    for (auto& u : r->Unresolved) {
      // The first source to report a title keeps its unresolved entry; later ones are dropped.
      auto key = toLower(logicalFromJSON(nlohmann::json::parse(u.Requested, nullptr, false)).Title);
      auto known = std::find_if(unresolved.begin(), unresolved.end(), [&](const auto& p) { return p.first == key; });
      if (known == unresolved.end()) unresolved.emplace_back(std::move(key), std::move(u));
    }
    mergeCoverage(all.Coverage, r->Coverage, first);
    first = false;
  }

  // A title selected in any source drops its unresolved entry. Example: "X" index-incomplete in A
  // but selected in B counts as resolved, not as IndexIncomplete.
  for (auto& [title, u] : unresolved) {
    if (std::find(resolvedTitles.begin(), resolvedTitles.end(), title) != resolvedTitles.end()) continue;
    if (u.Outcome == "index_incomplete") ++all.Stats.IndexIncomplete;
    if (u.Outcome == "not_found_in_complete_scope") ++all.Stats.NotFoundInCompleteScope;
    if (u.Outcome == "only_unstable_releases") ++all.Stats.UnstableOnly;
    all.Unresolved.push_back(std::move(u));
  }
  // Counts distinct titles, not members, so several files of one work count once.
  all.Stats.Resolved = static_cast<std::int64_t>(resolvedTitles.size());
  return all;
}

}  // namespace corvane::semantic
