// The coordinator and its tools over a real engine and catalogue: the
// summary card, research and estimate failures as problems, merging across
// sources, refresh, and the call budget shared by concurrent requests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "semantic/coordinator.h"
#include "semantic/fixture.h"
#include "semantic/scripted.h"
#include "semantic/test_catalog.h"
#include "semantic/types_json.h"

namespace corvane::semantic {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;
// Context passed to every call in these tests; nothing here cancels it, so only tool budgets and
// data decide the outcomes.
auto bg = Context::background();

// The scripted model reads this ask as published_by Meridian Arcade, with sports excluded and the
// default keep_local intent, as the cards and counts in later tests show.
const std::string kAsk = "Keep every game published by Meridian Arcade, except sports games.";

// The cases fix human's rules. Under 1024 it prints plain bytes. Up to 1048575 it prints whole
// kilobytes, rounded: 1535 is 1.499 KB and gives 1, while 1536 is 1.5 and gives 2. Above that it
// prints megabytes and gigabytes with one decimal, so 5767168 gives 5.5 MB. Negative or
// non-numeric text comes back unchanged.
TEST(Card, HumanSizes) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0 B"},           {"1023", "1023 B"},      {"1024", "1 KB"},         {"1535", "1 KB"},
      {"1536", "2 KB"},       {"1048575", "1024 KB"},  {"1048576", "1.0 MB"},    {"5767168", "5.5 MB"},
      {"1073741824", "1.0 GB"}, {"1610612736", "1.5 GB"}, {"-5", "-5"},           {"many", "many"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(human(in), want) << in;
}

// Fills every field the card reads, so all fifteen of its lines appear; the expected text pins
// their wording, order and separators.
TEST(Card, EveryLineAsWritten) {
  Outcome o;
  o.Interpretation = Interpretation{.Relationship = "developed_by",
                                    .Subject = "Harbor Light",
                                    .Action = "download_now",
                                    .VariantPolicy = "all_releases",
                                    .PreferRegions = {"USA", "Japan"},
                                    .ExcludeGenres = {"sports", "racing"}};
  o.Research = ResearchResult{.Items = {Logical{}, Logical{}, Logical{}}, .Coverage = "partial", .Sources = {"a", "b"}};
  o.CorpusCoverage = engine::Coverage{.DirsComplete = 7, .DirsPending = 2, .DirsError = 1, .State = "source_errors"};
  // Each stat lands on its own card line. For example, Resolved 1 over LogicalItems 3 prints
  // "Works resolved: 1 of 3", and UnstableOnly 2 prints the beta line.
  o.Resolution = ResolutionStats{.LogicalItems = 3, .Resolved = 1, .Ambiguous = 1, .IncompleteFileSet = 2,
                                 .IndexIncomplete = 3, .NotFoundInCompleteScope = 4, .FilesSelected = 5,
                                 .FilesNeedsReview = 6, .UnstableOnly = 2};
  o.Excluded = {Logical{}};
  engine::Plan p;
  p.ID = "plan-1";
  p.SelectionID = "sel-1";
  p.SelectionRevision = 2;
  p.Status = "estimated";
  p.Intent = "download_now";
  p.Estimate.AlreadyLocal = 1;
  p.Estimate.NeedsDownload = 4;
  // An AdditionalBytes of exactly 1048576 prints "1.0 MB", while a PeakBytes of 1023 stays "1023
  // B", so one card checks both sides of the unit thresholds.
  p.Estimate.AdditionalBytes = 1048576;
  p.Estimate.PeakBytes = 1023;
  p.Estimate.Quality = "lower_bound";
  p.Estimate.StorageConflict = true;
  p.Changes.NewKeepObligations = 0;
  p.Changes.AlreadyKept = 9;
  o.Plan = p;
  o.Problems = {"one", "two"};
  // Regions print in preference order, joined by ">". The single Excluded entry gives "Excluded by
  // predicate: 1" and the empty UnknownGenre gives 0. StorageConflict adds the budget line, and
  // each Problem gets its own final line.
  EXPECT_EQ(card(o),
            "Download now: developed by Harbor Light\n"
            "Scope: attached collection \u00b7 all releases \u00b7 regions USA > Japan\n"
            "Excluding: sports, racing (unknown genre kept visible, not assumed)\n"
            "Research: partial (2 sources, 3 works)\n"
            "Corpus: source_errors (7 dirs prepared, 2 pending, 1 errors)\n"
            "Works resolved: 1 of 3 \u00b7 files selected: 5 \u00b7 needs review: 6\n"
            "Ambiguous: 1 \u00b7 incomplete file sets: 2 \u00b7 not found (scope complete): 4 \u00b7 not found (index "
            "incomplete): 3\n"
            "Only beta, prototype or demo builds found (not selected, reviewable): 2\n"
            "Excluded by predicate: 1 \u00b7 unknown classification (omitted, reviewable): 0\n"
            "Already local: 1 \u00b7 to download: 4 \u00b7 additional download: 1.0 MB (lower_bound)\n"
            "Peak additional disk: 1023 B \u00b7 new keep obligations: 0 \u00b7 already kept: 9\n"
            "Storage: budget conflict \u2014 not enough free space above the floor\n"
            "Plan plan-1 (selection sel-1 rev 2): estimated\n"
            "Problem: one\n"
            "Problem: two\n");
}

// Exercises FixtureResearcher over the real fixture claims, ten of them, for matching, ordering,
// budget and failure.
TEST(FixtureResearch, ClaimsByCompany) {
  FixtureResearcher r;
  ASSERT_EQ(r.Claims.size(), 10u);
  // The subject is trimmed and lowercased before comparing, so padding and capitals still find all
  // 8 Meridian Arcade publications; each has its own evidence locator, which gives 8 sources.
  auto res = r.Research(bg, {.Relationship = "published_by", .Subject = " MERIDIAN ARCADE ", .Budget = 500});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Items.size(), 8u);
  EXPECT_EQ(res->Coverage, "source_bounded");
  EXPECT_EQ(res->Sources.size(), 8u);
  EXPECT_TRUE(res->Sources[0].starts_with("fixture://evidence/meridian-arcade/")) << res->Sources[0];

  // Developer matches come back in claim order, which is the order these six titles are listed in.
  res = r.Research(bg, {.Relationship = "developed_by", .Subject = "meridian arcade", .Budget = 500});
  ASSERT_TRUE(res);
  Strings titles;
  for (const auto& w : res->Items) titles.push_back(w.Title);
  EXPECT_EQ(titles, (Strings{"Starfall Rangers", "Tidal Knights", "Gravel Cup Pro", "Kitebreaker", "Moth Signal",
                             "Orchard Keeper"}));

  // Matching is whole-name equality, so a prefix of the company finds nothing. A relationship the
  // researcher does not handle yields an empty result, not an error.
  for (auto [rel, subject] : {std::pair{"published_by", "Meridian"}, std::pair{"owned_by", "Meridian Arcade"}}) {
    res = r.Research(bg, {.Relationship = rel, .Subject = subject, .Budget = 500});
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->Items.empty()) << rel << " " << subject;
  }

  // Budget counts claims read, not matches. A budget of 3 stops after the first three claims,
  // which all match here, and it marks coverage partial with a note.
  res = r.Research(bg, {.Relationship = "published_by", .Subject = "Meridian Arcade", .Budget = 3});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Items.size(), 3u);
  EXPECT_EQ(res->Coverage, "partial");
  EXPECT_EQ(res->Notes, Strings{"research budget exhausted before the catalog was fully read"});

  // Fail is checked before anything else, so even a small budget returns the error.
  r.Fail = true;
  res = r.Research(bg, {.Relationship = "published_by", .Subject = "Meridian Arcade", .Budget = 3});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "research service unavailable");
}

// Counts a table's rows through the engine's locked database connection; the table name is pasted
// into the SQL, and the tests pass only literal names.
std::int64_t countRows(engine::Engine& e, const std::string& table) {
  auto c = e.db().lock();
  auto st = c->prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->step());
  return st->int64(0);
}

// Test harness holding a catalogue with a live engine, the tools over it, a scripted model, and a
// coordinator built from tools and model, which are declared before it. The constructor then
// points tools at the catalogue's engine and a fresh fixture researcher.
struct Agent {
  testing::Catalogue cat;
  Tools tools;
  ScriptedModel model;
  Coordinator co{tools, model};

  Agent() {
    tools.E = cat.e.get();
    tools.Researcher = std::make_shared<FixtureResearcher>();
  }
};

// An ask the scripted model cannot interpret fails the whole Run. No selection row is written and
// no tool call is counted.
TEST(Coordinator, RefusedRequestCreatesNothing) {
  Agent a;
  auto o = a.co.Run(bg, "", "please keep every game published by Meridian Arcade");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), R"(scripted model cannot interpret "please keep every game published by Meridian Arcade")");
  EXPECT_EQ(countRows(*a.cat.e, "selections"), 0);
  EXPECT_EQ(a.tools.calls(), 0);
}

// With no researcher, the research step still succeeds as "unresolved" with a note, so an empty
// selection is stored and estimated. With no works, nothing counts as index incomplete.
TEST(Coordinator, WithoutResearchAnEmptySelectionIsEstimated) {
  Agent a;
  a.tools.Researcher = nullptr;
  auto o = a.co.Run(bg, "", kAsk);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Research.Coverage, "unresolved");
  EXPECT_EQ(o->Research.Notes, Strings{"no research adapter configured"});
  EXPECT_NE(o->Card.find("\nResearch: unresolved (0 sources, 0 works)\n"), std::string::npos) << o->Card;
  EXPECT_FALSE(o->Selection.ID.empty());
  EXPECT_EQ(o->Selection.Origin, "semantic");
  ASSERT_TRUE(o->Plan);
  EXPECT_EQ(o->Plan->Intent, "keep_local");
  EXPECT_EQ(o->Resolution.IndexIncomplete, 0);
}

// A failing researcher is reported as a problem, not as an error from Run. The outcome has no
// plan, no selection row exists, and the card ends with the problem line.
TEST(Coordinator, ResearchFailureIsAProblemAndNothingIsSelected) {
  Agent a;
  auto failing = std::make_shared<FixtureResearcher>();
  failing->Fail = true;
  a.tools.Researcher = failing;
  auto o = a.co.Run(bg, "", kAsk);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Problems, Strings{"research failed: research service unavailable"});
  EXPECT_EQ(o->Research.Coverage, "unresolved");
  EXPECT_FALSE(o->Plan);
  EXPECT_TRUE(o->Card.ends_with("Problem: research failed: research service unavailable\n")) << o->Card;
  EXPECT_EQ(countRows(*a.cat.e, "selections"), 0);
  // The serialised outcome leaves out the plan key entirely when there is no plan.
  nlohmann::ordered_json j = *o;
  EXPECT_FALSE(j.contains("plan"));
  EXPECT_EQ(j["problems"], json::array({"research failed: research service unavailable"}));
}

// No source is attached, so every remaining work is index incomplete. Of the 8 published works, 1
// sports game is excluded and 1 without a genre is held aside, which leaves 6.
TEST(Coordinator, NoSourcesLeavesEveryWorkIndexIncomplete) {
  Agent a;
  auto o = a.co.Run(bg, "", kAsk);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Excluded.size(), 1u);      // the sports game
  EXPECT_EQ(o->UnknownGenre.size(), 1u);  // the game without a genre
  EXPECT_EQ(o->Resolution.LogicalItems, 6);
  EXPECT_EQ(o->Resolution.IndexIncomplete, 6);
  EXPECT_NE(o->Card.find("Excluded by predicate: 1 \u00b7 unknown classification (omitted, reviewable): 1\n"),
            std::string::npos);
}

TEST(Coordinator, MergesAcrossSources) {
  Agent a;
  // The first source has one work's folder but not the work; the second has
  // the work. A third work is nowhere.
  a.cat.attach("one", {{"Orbit 64", {"Unrelated (USA).zip"}}, {"Lumen Deck", {"Tidal Knights (USA) (Disc 1 of 2).cue"}}});
  // Source two's Orbit 64 folder holds Starfall Rangers; source one holds only disc 1 of Tidal
  // Knights' two discs.
  a.cat.attach("two", {{"Orbit 64", {"Starfall Rangers (USA).zip", "Iron Harvest (USA).zip"}}});
  const std::vector<Logical> works{
      Logical{.Title = "Starfall Rangers", .Platform = "Orbit 64"},
      Logical{.Title = "Tidal Knights", .Platform = "Lumen Deck", .Discs = 2},
      Logical{.Title = "Nowhere Game", .Platform = "Orbit 64"},
  };
  auto in = *a.model.Interpret(bg, kAsk, {});
  // An empty source ID merges every attached source. Starfall Rangers resolves once, Tidal Knights
  // is an incomplete set, and Nowhere Game counts once as not found, though it is absent from both
  // sources.
  auto r = a.co.resolveAcross(bg, "", works, in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stats.LogicalItems, 3);
  EXPECT_EQ(r->Stats.Resolved, 1);
  EXPECT_EQ(r->Stats.FilesSelected, 1);
  EXPECT_EQ(r->Stats.IncompleteFileSet, 1);
  EXPECT_EQ(r->Stats.NotFoundInCompleteScope, 1);  // Nowhere Game, once
  // Tidal Knights is in neither source's Lumen Deck as a whole set; the
  // second source has no such folder, but the first source's record is kept.
  EXPECT_EQ(r->Stats.IndexIncomplete, 0);
  // Requested holds the work as JSON, so its title is parsed back to label each unresolved
  // outcome.
  Strings outcomes;
  for (const auto& u : r->Unresolved) {
    outcomes.push_back(json::parse(u.Requested)["title"].get<std::string>() + ":" + u.Outcome);
  }
  EXPECT_EQ(outcomes, (Strings{"Tidal Knights:incomplete_file_set", "Nowhere Game:not_found_in_complete_scope"}));
  EXPECT_EQ(r->Coverage.State, "complete_for_scope");
  // Directory coverage is summed across sources: 3 complete directories from the first source and
  // 2 from the second.
  EXPECT_EQ(r->Coverage.DirsComplete, 3 + 2);

  // One source named: only its own answer.
  auto sources = a.cat.e->ListSources(bg);
  ASSERT_TRUE(sources);
  // Naming the first listed source resolves only against it. Whatever its outcomes are, each of
  // the 3 works lands in exactly one of these four counts.
  r = a.co.resolveAcross(bg, (*sources)[0].ID, works, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stats.Resolved + r->Stats.IndexIncomplete + r->Stats.NotFoundInCompleteScope + r->Stats.IncompleteFileSet,
            3);
}

TEST(Coordinator, RefreshEstimatesTheCurrentRevisionAgain) {
  Agent a;
  a.cat.attach("one", {{"Orbit 64", {"Starfall Rangers (USA).zip"}}, {"Lumen Deck", {"Moth Signal (USA).iso"}}});
  a.cat.attach("two", {{"Pocket Nova", {"Other (USA).zip"}}});
  auto first = a.co.Run(bg, "", kAsk);
  ASSERT_TRUE(first) << first.error().message();
  // A refresh makes a new plan with the requested intent and keeps the stored interpretation. It
  // reports corpus coverage for the selection's source alone, 3 prepared directories, not a total
  // over both sources.
  auto o = a.co.Refresh(bg, first->Selection.ID, "download_now");
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(o->Plan);
  EXPECT_EQ(o->Plan->Intent, "download_now");
  EXPECT_NE(o->Plan->ID, first->Plan->ID);
  EXPECT_EQ(o->Interpretation.Subject, "Meridian Arcade");
  // The card follows the refreshed plan, and says what was not redone and
  // how far the selection's source is prepared now.
  EXPECT_TRUE(o->Card.starts_with("Download now: published by Meridian Arcade\n")) << o->Card;
  EXPECT_NE(o->Card.find("\nResearch: not repeated (plan refreshed from the stored selection)\n"), std::string::npos)
      << o->Card;
  EXPECT_NE(o->Card.find("\nCorpus: complete_for_scope (3 dirs prepared, 0 pending, 0 errors)\n"), std::string::npos)
      << o->Card;
  EXPECT_EQ(o->CorpusCoverage.State, "complete_for_scope");
  // An empty intent falls back to keep_local, and the card's first line follows the intent.
  o = a.co.Refresh(bg, first->Selection.ID, "");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Plan->Intent, "keep_local");
  EXPECT_TRUE(o->Card.starts_with("Keep local: published by Meridian Arcade\n")) << o->Card;
  // An unknown selection ID is an engine not-found error, not an outcome with a problem.
  o = a.co.Refresh(bg, "sel-000000000000000000000000", "");
  ASSERT_FALSE(o);
  EXPECT_TRUE(is(o.error(), engine::ErrNotFound)) << o.error().message();
}

TEST(Tools, BatchAndBudget) {
  Agent a;
  a.tools.MaxBatch = 2;
  auto in = *a.model.Interpret(bg, kAsk, {});
  // A batch larger than MaxBatch is refused before any work is looked up; the message carries both
  // numbers.
  auto r = a.tools.FindCandidates(bg, "src-x", std::vector<Logical>(3), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "batch of 3 exceeds limit 2");

  const auto before = a.tools.calls();
  // A budget that runs out while estimating is a problem; while resolving
  // it fails the ask. Each ask has a budget of its own: one that spent its
  // own does not touch the next.
  a.tools.MaxCalls = 3;  // research, sources, selection
  auto o = a.co.Run(bg, "", kAsk);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Problems, Strings{"estimate failed: tool budget exhausted"});
  EXPECT_FALSE(o->Selection.ID.empty());
  // The second ask hits the same problem at the same point, which shows the first ask's spent
  // calls were not carried over.
  o = a.co.Run(bg, "", kAsk);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Problems, Strings{"estimate failed: tool budget exhausted"});
  // One call covers only research, so resolving hits the budget and Run fails with
  // ErrToolBudgetExhausted. The count of 2 selections shows this failed ask stored none.
  a.tools.MaxCalls = 1;
  o = a.co.Run(bg, "", kAsk);
  ASSERT_FALSE(o);
  EXPECT_TRUE(is(o.error(), engine::ErrToolBudgetExhausted));
  EXPECT_EQ(countRows(*a.cat.e, "selections"), 2);
  // Four calls cover research, sources, selection and estimate, so three asks in a row finish
  // without problems, and each refresh also succeeds.
  a.tools.MaxCalls = 4;
  for (int i = 0; i < 3; ++i) {
    o = a.co.Run(bg, "", kAsk);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_TRUE(o->Problems.empty());
    auto again = a.co.Refresh(bg, o->Selection.ID, "download_now");
    ASSERT_TRUE(again) << again.error().message();
  }
  EXPECT_EQ(a.tools.calls(), before);  // asks count on tools of their own
}

TEST(Tools, BudgetIsCountedAtomically) {
  Agent a;
  a.tools.MaxCalls = 300;
  // Eight threads each make 50 ListSources calls on one Tools with a budget of 300. The 400
  // attempts must split into exactly 300 allowed and 100 refused, which a counter updated without
  // atomicity could miss.
  std::atomic<int> allowed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = a.tools.ListSources(bg);
        (r ? allowed : refused)++;
        if (!r) {
          EXPECT_TRUE(is(r.error(), engine::ErrToolBudgetExhausted));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 300);
  EXPECT_EQ(refused.load(), 100);
}

}  // namespace
}  // namespace corvane::semantic
