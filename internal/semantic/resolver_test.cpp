// Release names and the resolver: what file names say, how titles,
// platforms and regions match, and which files a work resolves to in a
// real catalogue served by nginx.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "semantic/resolver.h"
#include "semantic/scripted.h"
#include "semantic/test_catalog.h"
#include "semantic/tools.h"
#include "semantic/types_json.h"

namespace corvane::semantic {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;
// One background context shared by every test here, including the interpret helper.
auto bg = Context::background();

TEST(ReleaseNames, Parse) {
  struct Case {
    std::string name;
    std::string title, region;
    int rev, disc, total;
    Strings tags;
    bool unstable;
  };
  // Edge cases: only the first region group becomes Region and a later one ("Europe") stays a tag.
  // "Rev A" and "Disc x" leave Rev and Disc at 0 and appear nowhere in Tags. An empty "()" is kept
  // as an empty tag. Proto, SDK Build, Sample, demo and Beta each mark the release unstable,
  // whatever their case. "Gale(USA)" keeps the glued group in its title yet still reads the
  // region. ".hidden" loses nothing as an extension.
  const Case cases[] = {
      {"Starfall Rangers (USA) (Rev 2).zip", "Starfall Rangers", "USA", 2, 0, 0, {}, false},
      {"Tidal Knights - Rising (Europe) (Disc 2 of 2).cue", "Tidal Knights - Rising", "Europe", 0, 2, 2, {}, false},
      {"Iron Harvest (Japan) (Beta).bin", "Iron Harvest", "Japan", 0, 0, 0, {"Beta"}, true},
      {"Comet Racer (us, eu)", "Comet Racer", "USA, Europe", 0, 0, 0, {}, false},
      {"Comet Racer (USA) (Europe).zip", "Comet Racer", "USA", 0, 0, 0, {"Europe"}, false},
      {"Comet Racer (Disc 3).iso", "Comet Racer", "", 0, 3, 0, {}, false},
      {"  Plain Name  ", "Plain Name", "", 0, 0, 0, {}, false},
      {".hidden", ".hidden", "", 0, 0, 0, {}, false},
      {"Gale (World) (Rev A) (Proto 2) (SDK Build 7) (Sample) (demo) (Beta 3).zip", "Gale", "World", 0, 0, 0,
       {"Proto 2", "SDK Build 7", "Sample", "demo", "Beta 3"}, true},
      {"Gale (Japan, Korea) () (En,Fr) (Disc x).zip", "Gale", "Japan, Korea", 0, 0, 0, {"", "En,Fr"}, false},
      {"Gale (Germany) (Rev 11) (Disc 1 of 3) (Alt).7z", "Gale", "Germany", 11, 1, 3, {"Alt"}, false},
      {"Gale v1.1 (USA).zip", "Gale v1.1", "USA", 0, 0, 0, {}, false},
      {"Gale(USA).zip", "Gale(USA)", "USA", 0, 0, 0, {}, false},
  };
  // SCOPED_TRACE puts the file name on every failed expectation in the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseName(c.name);
    EXPECT_EQ(p.Title, c.title);
    EXPECT_EQ(p.Region, c.region);
    EXPECT_EQ(p.Rev, c.rev);
    EXPECT_EQ(p.Disc, c.disc);
    EXPECT_EQ(p.DiscsTotal, c.total);
    EXPECT_EQ(p.Tags, c.tags);
    EXPECT_EQ(p.Unstable, c.unstable);
  }
}

TEST(ReleaseNames, RegionsTitlesAndPlatforms) {
  EXPECT_EQ(canonicalRegion("us, Europe"), "USA, Europe");
  EXPECT_EQ(canonicalRegion(" JP ,de,FR, World"), "Japan, Germany, France, World");
  // The search form lower-cases, drops punctuation and drops "the", "a" and "an" wherever they
  // stand.
  EXPECT_EQ(normTitle("The Iron Harvest: A Tale of an Age"), "iron harvest tale of age");

  struct Match {
    std::string file, title;
    Strings aliases;
    std::string want;
  };
  // "Iron-Harvest!" is exact because punctuation vanishes in the search form. "Starfall: The Lost
  // Rangers" is fuzzy because starfall and rangers appear in order with a word between them.
  // "Rangers Starfall" has the wrong order, so it gives "". A one-word work such as "Starfall"
  // never matches fuzzily, and "Starfall" alone lacks "rangers". An alias that equals the file
  // title counts as exact.
  const Match matches[] = {
      {"The Iron Harvest", "Iron Harvest", {}, "exact"},
      {"Iron-Harvest!", "iron harvest", {}, "exact"},
      {"Starfall Rangers Special Edition", "Starfall Rangers", {}, "fuzzy"},
      {"Starfall: The Lost Rangers", "Starfall Rangers", {}, "fuzzy"},
      {"Rangers Starfall", "Starfall Rangers", {}, ""},
      {"Starfall Deluxe", "Starfall", {}, ""},
      {"Hoshi no Rangers", "Starfall Rangers", {"Hoshi no Rangers"}, "exact"},
      {"Starfall", "Starfall Rangers", {}, ""},
  };
  for (const auto& m : matches) EXPECT_EQ(titleMatch(m.file, m.title, m.aliases), m.want) << m.file;

  // Comparison uses the search form, so case and punctuation don't matter ("Orbit-64" holds "orbit
  // 64"). "Orbit" fails because the word 64 is missing.
  EXPECT_TRUE(platformMatches("Orbit 64 Collection", "Orbit 64"));
  EXPECT_TRUE(platformMatches("Sega - Orbit-64", "orbit 64"));
  EXPECT_TRUE(platformMatches("Anything", ""));
  EXPECT_FALSE(platformMatches("Orbit", "Orbit 64"));
  // Whole words only: a platform is not a piece of another's name.
  EXPECT_FALSE(platformMatches("Orbit 640", "Orbit 64"));
  EXPECT_FALSE(platformMatches("SNES", "NES"));
  EXPECT_FALSE(platformMatches("Nintendo - Super NESt", "NES"));
  EXPECT_TRUE(platformMatches("Nintendo - NES (Headered)", "NES"));
  EXPECT_TRUE(platformMatches("NES", "nes"));
  EXPECT_TRUE(platformMatches("Sega 32X", "32X"));
  EXPECT_TRUE(platformMatches("Anything", "!!"));  // no words: like an empty platform

  // Traces: "Japan, europe" gives 2 because Europe is third in the list, whatever its case.
  // "Europe, USA" gives 0 because USA is preferred first, not because of the order it is named in.
  // A region that names none, or an empty one, gives 3 + 1 = 4.
  const Strings order{"USA", "World", "Europe"};
  EXPECT_EQ(regionRank("USA", order), 0);
  EXPECT_EQ(regionRank("Japan, europe", order), 2);
  EXPECT_EQ(regionRank("Europe, USA", order), 0);
  EXPECT_EQ(regionRank("Japan", order), 4);
  EXPECT_EQ(regionRank("", order), 4);
}

// Builds a work whose single evidence string carries its title, so reasons and unresolved details
// can be checked per title. discs is the disc count the work expects; tests pass 2 for the
// two-disc works.
Logical work(std::string title, std::string platform, int discs = 0, Strings aliases = {}) {
  std::string evidence = "fixture://evidence/x#" + title;
  return Logical{.Title = std::move(title),
                 .Aliases = std::move(aliases),
                 .Platform = std::move(platform),
                 .Discs = discs,
                 .Evidence = {std::move(evidence)}};
}

// Empty preferences, so the defaults apply: regions USA > World > Europe and the latest revision.
Interpretation interpret(const std::string& request) {
  auto in = ScriptedModel{}.Interpret(bg, request, {});
  EXPECT_TRUE(in);
  return *in;
}

// Parses the stored JSON reason of the member with this entry ID. A file that is not a member
// yields null, so checks against it fail. ordered_json keeps key order, which lets dump()
// comparisons also check field order.
nlohmann::ordered_json reasonOf(const Resolution& r, const std::string& entryID) {
  for (const auto& m : r.Members) {
    if (m.EntryID == entryID) return nlohmann::ordered_json::parse(m.Reason);
  }
  return nullptr;
}

// An empty result means the resolver did not make the file a member at all.
std::string statusOf(const Resolution& r, const std::string& entryID) {
  for (const auto& m : r.Members) {
    if (m.EntryID == entryID) return m.Status;
  }
  return "";
}

// One catalogue whose files produce each outcome: region, revision and beta choices for Starfall
// Rangers, an alias for Iron Harvest, two files with one identity (.zip and .7z) for Comet Drift,
// a full and a partial disc set, a title inside a longer one, and a prototype-only work.
struct ResolverTest : ::testing::Test {
  testing::Catalogue cat;
  engine::SourceInfo src;
  Tools tools;

  void SetUp() override {
    src = cat.attach("shelf", {
                                  {"Orbit 64", {"Starfall Rangers (Europe).zip", "Starfall Rangers (USA).zip",
                                                "Starfall Rangers (USA) (Rev 1).zip", "Starfall Rangers (USA) (Beta).zip",
                                                "Iron Harvest Frontier (USA).zip", "Comet Drift (USA).zip",
                                                "Comet Drift (USA).7z", "Comet Drift (Japan).zip"}},
                                  {"Lumen Deck", {"Tidal Knights (USA) (Disc 1 of 2).cue", "Tidal Knights (USA) (Disc 2 of 2).cue",
                                                  "Lantern Vale (USA) (Disc 1).chd", "Moth Signal Special Edition (USA).iso"}},
                                  {"Pocket Nova", {"Kitebreaker (Japan) (Proto).zip"}},
                              });
    // Not-found outcomes can only appear when the attached source is completely prepared.
    ASSERT_EQ(src.Coverage.State, "complete_for_scope");
    // The engine stays owned by the catalogue; Tools only points at it.
    tools.E = cat.e.get();
  }

  std::string id(const std::string& path) { return cat.id(src, path); }
};

TEST_F(ResolverTest, PicksOneReleasePerWorkAndSaysWhy) {
  const std::vector<Logical> works{
      work("Starfall Rangers", "Orbit 64"),
      work("Iron Harvest", "Orbit 64", 0, {"Iron Harvest Frontier"}),
      work("Comet Drift", "Orbit 64"),
      work("Tidal Knights", "Lumen Deck", 2),
      work("Lantern Vale", "Lumen Deck", 2),
      work("Moth Signal", "Lumen Deck"),
      work("Kitebreaker", "Pocket Nova"),
      work("Puzzle Lattice", "Pocket Nova"),
      work("Orchard Keeper", "Velvet Box"),
  };
  // The noun "game" gives the one-release-per-work-and-platform policy.
  auto r = Resolver(tools).Resolve(bg, src.ID, works, interpret("keep every game published by Meridian Arcade"));
  ASSERT_TRUE(r) << r.error().message();

  nlohmann::ordered_json stats = r->Stats;
  // Nine works. The three with a selected file count as resolved. Comet Drift is ambiguous,
  // Lantern Vale has an incomplete file set, Orchard Keeper's Velvet Box folder does not exist
  // (index incomplete), Puzzle Lattice is absent from a prepared folder, and Kitebreaker has only
  // a prototype. Four files are selected: Starfall Rev 1, Iron Harvest Frontier and both Tidal
  // discs. Five need review: three Comet Drift files, the Lantern disc and the Moth Signal
  // candidate.
  EXPECT_EQ(stats.dump(), R"({"logical_items":9,"resolved":3,"ambiguous":1,"incomplete_file_set":1,)"
                          R"("index_incomplete":1,"not_found_in_complete_scope":1,"files_selected":4,)"
                          R"("files_needs_review":5,"unstable_only":1})");
  EXPECT_EQ(r->Coverage.State, "complete_for_scope");

  // USA first, then the latest revision; Europe and the beta stay out.
  const auto rev1 = id("Orbit 64/Starfall Rangers (USA) (Rev 1).zip");
  EXPECT_EQ(statusOf(*r, rev1), "selected");
  // Revision and disc are written as strings, "0" when the name has none. The conflicts key is
  // absent when there are none.
  EXPECT_EQ(reasonOf(*r, rev1).dump(),
            R"({"category":"supported_metadata_match","title":"Starfall Rangers","platform":"Orbit 64",)"
            R"("region":"USA","revision":"1","disc":"0","evidence":["fixture://evidence/x#Starfall Rangers"],)"
            R"("why":"title, platform and region agree with the recorded evidence; revision 1 preferred per policy"})");
  // Releases that lose the choice are left out entirely, not put up for review.
  for (auto other : {"Starfall Rangers (Europe).zip", "Starfall Rangers (USA).zip", "Starfall Rangers (USA) (Beta).zip"}) {
    EXPECT_EQ(statusOf(*r, id(std::string("Orbit 64/") + other)), "") << other;
  }

  // Found through its alias.
  EXPECT_EQ(statusOf(*r, id("Orbit 64/Iron Harvest Frontier (USA).zip")), "selected");

  // Two files with one identity: every candidate goes to review.
  for (auto f : {"Comet Drift (USA).zip", "Comet Drift (USA).7z", "Comet Drift (Japan).zip"}) {
    // The .zip and .7z share title, region and revision. The Japan file goes to review too,
    // because every candidate of the work does.
    auto reason = reasonOf(*r, id(std::string("Orbit 64/") + f));
    EXPECT_EQ(statusOf(*r, id(std::string("Orbit 64/") + f)), "needs_review") << f;
    EXPECT_EQ(reason["category"], "ambiguous");
    EXPECT_EQ(reason["conflicts"], json::array({"multiple files share the same release identity"}));
  }

  // Both discs present; the second disc's reason names its disc.
  EXPECT_EQ(statusOf(*r, id("Lumen Deck/Tidal Knights (USA) (Disc 2 of 2).cue")), "selected");
  EXPECT_EQ(reasonOf(*r, id("Lumen Deck/Tidal Knights (USA) (Disc 2 of 2).cue"))["disc"], "2");

  // One disc of two: nothing selected.
  auto vale = reasonOf(*r, id("Lumen Deck/Lantern Vale (USA) (Disc 1).chd"));
  // The work expects two discs, and "Disc 1" without "of" is the only file, so disc 2 is listed as
  // missing.
  EXPECT_EQ(statusOf(*r, id("Lumen Deck/Lantern Vale (USA) (Disc 1).chd")), "needs_review");
  EXPECT_EQ(vale["category"], "incomplete_file_set");
  EXPECT_EQ(vale["conflicts"], json::array({"missing disc(s) [2] of 2"}));
  EXPECT_EQ(vale["why"], "release file set incomplete in this collection");

  // A title inside a longer one is only a candidate.
  auto moth = reasonOf(*r, id("Lumen Deck/Moth Signal Special Edition (USA).iso"));
  // "Moth Signal" is only a fuzzy match inside "Moth Signal Special Edition", so the file is a
  // candidate for review.
  EXPECT_EQ(statusOf(*r, id("Lumen Deck/Moth Signal Special Edition (USA).iso")), "needs_review");
  EXPECT_EQ(moth["category"], "filename_candidate");

  // Only a prototype: not taken, but the work stays visible with it.
  EXPECT_EQ(statusOf(*r, id("Pocket Nova/Kitebreaker (Japan) (Proto).zip")), "");

  // Keys each unresolved record by the title inside its Requested JSON and pairs its outcome with
  // the parsed detail.
  std::map<std::string, std::pair<std::string, json>> unresolved;
  for (const auto& u : r->Unresolved) {
    unresolved[json::parse(u.Requested)["title"]] = {u.Outcome, json::parse(u.Detail)};
  }
  // Five records: every work without a selected file except Moth Signal, which has a candidate
  // member instead.
  ASSERT_EQ(unresolved.size(), 5u);
  EXPECT_EQ(unresolved["Kitebreaker"].first, "only_unstable_releases");
  EXPECT_EQ(unresolved["Kitebreaker"].second["candidates"], json::array({"Pocket Nova/Kitebreaker (Japan) (Proto).zip"}));
  EXPECT_EQ(unresolved["Comet Drift"].first, "ambiguous_candidates");
  EXPECT_EQ(unresolved["Comet Drift"].second["candidates"].size(), 3u);
  EXPECT_EQ(unresolved["Lantern Vale"].first, "incomplete_file_set");
  EXPECT_EQ(unresolved["Lantern Vale"].second.dump(), R"({"found":1,"missing_discs":[2]})");
  EXPECT_EQ(unresolved["Puzzle Lattice"].first, "not_found_in_complete_scope");
  // Pocket Nova exists and is fully prepared, so the absence is reported with the work's evidence.
  EXPECT_EQ(unresolved["Puzzle Lattice"].second.dump(),
            R"({"corpus_coverage":"complete_for_scope","evidence":["fixture://evidence/x#Puzzle Lattice"],)"
            R"("platform_dir_known":true})");
  EXPECT_EQ(unresolved["Orchard Keeper"].first, "index_incomplete");
  // No Velvet Box folder exists, so the absence cannot be confirmed and the work counts as
  // index_incomplete.
  EXPECT_EQ(unresolved["Orchard Keeper"].second["platform_dir_known"], false);
}

TEST_F(ResolverTest, PoliciesChooseOtherReleases) {
  const std::vector<Logical> starfall{work("Starfall Rangers", "Orbit 64")};
  auto in = interpret("keep every game published by X");
  // Without latest-revision preference the plain USA release beats Rev 1.
  in.PreferLatest = false;
  auto r = Resolver(tools).Resolve(bg, src.ID, starfall, in);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Members.size(), 1u);
  EXPECT_EQ(r->Members[0].EntryID, id("Orbit 64/Starfall Rangers (USA).zip"));

  // in is reused, so PreferLatest is still false here. Only the region order changes the pick.
  in.PreferRegions = {"Europe"};
  r = Resolver(tools).Resolve(bg, src.ID, starfall, in);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Members.size(), 1u);
  EXPECT_EQ(r->Members[0].EntryID, id("Orbit 64/Starfall Rangers (Europe).zip"));

  // Every release, the beta included.
  r = Resolver(tools).Resolve(bg, src.ID, starfall, interpret("keep every ROM published by X"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Members.size(), 4u);
  EXPECT_EQ(r->Stats.FilesSelected, 4);
  EXPECT_EQ(r->Stats.Resolved, 1);

  // Without a platform in the evidence, the file name alone is the match.
  r = Resolver(tools).Resolve(bg, src.ID, {work("Iron Harvest Frontier", "")}, interpret("keep every game published by X"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Members.size(), 1u);
  EXPECT_EQ(json::parse(r->Members[0].Reason)["why"], "filename matches; platform not confirmed by evidence");
}

TEST_F(ResolverTest, ErrorsStopOnlyWhereTheyMust) {
  auto in = interpret("keep every game published by X");
  // An unknown source ID fails the whole resolution with not-found instead of giving partial
  // results.
  auto r = Resolver(tools).Resolve(bg, "src-000000000000000000000000", {work("A", "")}, in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), engine::ErrNotFound)) << r.error().message();

  // The title search is a tool call: a spent budget ends the resolution.
  tools.MaxCalls = 1;
  r = Resolver(tools).Resolve(bg, src.ID, {work("Starfall Rangers", "Orbit 64"), work("Iron Harvest", "Orbit 64")}, in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), engine::ErrToolBudgetExhausted)) << r.error().message();
}

TEST(ResolverScope, PreparationStateDecidesNotFound) {
  testing::Catalogue cat;
  auto src = cat.attach("half", {{"Orbit 64", {"Other (USA).zip"}}});
  Tools tools;
  tools.E = cat.e.get();
  // The platform folder goes back to pending: the index is incomplete.
  auto folder = cat.e->EntryByPath(bg, src.ID, "Orbit 64");
  ASSERT_TRUE(folder);
  {
    // The database lock is held only inside this block, so it is released before Resolve runs.
    auto c = cat.e->db().lock();
    ASSERT_TRUE(c->exec("UPDATE prep_frontier SET state = 'pending' WHERE entry_id = ?", folder->ID));
  }
  auto r = Resolver(tools).Resolve(bg, src.ID, {Logical{.Title = "Gone Title", .Platform = "Orbit 64"}},
                                   *ScriptedModel{}.Interpret(bg, "keep every game published by X", {}));
  ASSERT_TRUE(r);
  // The folder exists (platform_dir_known) but is pending again, so the missing title is
  // index_incomplete, not absent.
  EXPECT_EQ(r->Stats.IndexIncomplete, 1);
  ASSERT_EQ(r->Unresolved.size(), 1u);
  EXPECT_EQ(json::parse(r->Unresolved[0].Detail)["platform_dir_known"], true);
}

TEST(ResolverScope, ASearchCutShortIsCompletedBeforeAnythingIsCalledAbsent) {
  // More files match a title's words than one search returns, and they
  // sort before the wanted one.
  testing::Catalogue cat;
  Strings shelf;
  // Eight "Harvest of Iron" names hold the words of "Iron Harvest" in the wrong order and sort
  // before it. Eight "Lost Lantern Vale" names are fuzzy look-alikes for "Lantern Vale".
  for (int i = 0; i < 8; ++i) shelf.push_back(fmt::format("Harvest of Iron {:02} (USA).zip", i));
  shelf.push_back("Iron Harvest (USA).zip");
  for (int i = 0; i < 8; ++i) shelf.push_back(fmt::format("Lost Lantern Vale {:02} (USA).zip", i));
  // "Orbit 640" is not the Orbit 64 folder by whole words, so Lone Beacon lies outside the work's
  // platform.
  auto src = cat.attach("many", {{"Orbit 64", shelf}, {"Orbit 640", {"Lone Beacon (USA).zip"}}});
  Tools tools;
  tools.E = cat.e.get();
  // Five hits per search is fewer than the seventeen files, so searches are cut short and must be
  // completed by walking the folder.
  tools.MaxSearchLimit = 5;
  auto in = *ScriptedModel{}.Interpret(bg, "keep every game published by X", {});
  const std::vector<Logical> works{
      Logical{.Title = "Iron Harvest", .Platform = "Orbit 64"},
      Logical{.Title = "Lantern Vale", .Platform = "Orbit 64"},  // only fuzzy look-alikes
      Logical{.Title = "Vale Lantern", .Platform = "Orbit 64"},  // not there at all
      Logical{.Title = "Lone Beacon", .Platform = "Orbit 64"},   // on another platform
  };
  auto r = Resolver(tools).Resolve(bg, src.ID, works, in);
  ASSERT_TRUE(r) << r.error().message();
  // Nine members: Iron Harvest plus the eight Lantern Vale look-alikes. The Harvest of Iron files
  // fail the word order and are not members.
  ASSERT_EQ(r->Members.size(), 9u);
  EXPECT_EQ(r->Members[0].EntryID, cat.id(src, "Orbit 64/Iron Harvest (USA).zip"));
  EXPECT_EQ(r->Members[0].Status, "selected");
  EXPECT_EQ(r->Stats.FilesSelected, 1);
  EXPECT_EQ(r->Stats.FilesNeedsReview, 8);  // every look-alike, not only the first five
  // Vale Lantern and Lone Beacon, after a completed walk of Orbit 64.
  EXPECT_EQ(r->Stats.NotFoundInCompleteScope, 2);

  // When the folder holds more files than one listing returns, the search
  // stays incomplete and nothing is called absent.
  tools.MaxListFiles = 10;
  r = Resolver(tools).Resolve(bg, src.ID, {works[2]}, in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stats.NotFoundInCompleteScope, 0);
  EXPECT_EQ(r->Stats.IndexIncomplete, 1);
  ASSERT_EQ(r->Unresolved.size(), 1u);
  EXPECT_EQ(json::parse(r->Unresolved[0].Detail)["search_complete"], false);
}

}  // namespace
}  // namespace corvane::semantic
