// The scripted interpreter: the one sentence shape it reads, what each part
// of it sets, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "semantic/scripted.h"
#include "semantic/types_json.h"

namespace corvane::semantic {
namespace {

using Strings = std::vector<std::string>;

// Must equal the note Interpret writes, word for word.
const std::string kPolicyNote = "one release per work and platform (say 'every ROM' for all releases)";
const Strings kDefaultNotes = {"preferred regions USA > World > Europe", "prefer latest revision"};

TEST(ScriptedModel, ReadsTheRequestShape) {
  struct Case {
    std::string request;
    std::string relationship, subject, action, policy;
    Strings genres;
    Strings notes;
  };
  // Notes for the game nouns: the two default notes, then the policy note.
  const Strings withPolicy = {kDefaultNotes[0], kDefaultNotes[1], kPolicyNote};
  // "ROMs" and "releases" give all_releases, which adds no policy note, and "download" alone gives
  // download_now. Upper-case words, a trailing " .." and repeated genres are accepted as they
  // stand. The double space after "by" is absorbed by the pattern.
  const Case cases[] = {
      {"Keep every game published by Meridian Arcade, except sports games.", "published_by", "Meridian Arcade",
       "keep_local", "one_per_work_platform", {"sports"}, withPolicy},
      {"download all ROMs developed by Harbor Light", "developed_by", "Harbor Light", "download_now", "all_releases",
       {}, kDefaultNotes},
      // Without a comma the head runs to the end: the clause joins the subject.
      {"Keep every game published by Meridian Arcade except sports", "published_by",
       "Meridian Arcade except sports", "keep_local", "one_per_work_platform", {"sports"}, withPolicy},
      {"Save all releases published by Hollow Oak, no puzzle titles, excluding racing", "published_by", "Hollow Oak",
       "keep_local", "all_releases", {"puzzle", "racing"}, kDefaultNotes},
      {"  KEEP EVERY GAMES DEVELOPED BY Hollow Oak .. , no Sports, no sports  ", "developed_by", "Hollow Oak",
       "keep_local", "one_per_work_platform", {"sports", "sports"}, withPolicy},
      {"pin all rom published by  Ash & Ember Co.", "published_by", "Ash & Ember Co", "keep_local", "all_releases",
       {}, kDefaultNotes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto in = ScriptedModel{}.Interpret(Context::background(), c.request, {});
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->Request, c.request);
    EXPECT_EQ(in->Relationship, c.relationship);
    EXPECT_EQ(in->Subject, c.subject);
    EXPECT_EQ(in->Action, c.action);
    EXPECT_EQ(in->VariantPolicy, c.policy);
    EXPECT_EQ(in->ExcludeGenres, c.genres);
    EXPECT_EQ(in->Defaults, c.notes);
    EXPECT_EQ(in->PreferRegions, (Strings{"USA", "World", "Europe"}));
    EXPECT_TRUE(in->PreferLatest);
  }
}

TEST(ScriptedModel, RefusesOtherShapesWithTheRequestQuoted) {
  // These fail: a word before the verb, a missing relation, empty input, and an empty subject
  // (trimming leaves no space after "by" for the pattern).
  for (std::string request : {"please keep every game published by Meridian Arcade", "keep every game by Meridian",
                              "", "keep every game published by ", "keep \"every\" thing\n"}) {
    auto in = ScriptedModel{}.Interpret(Context::background(), request, {});
    ASSERT_FALSE(in) << request;
    EXPECT_EQ(in.error().message(), "scripted model cannot interpret " + quote(request));
    // The refusal tells the person what would be understood.
    const auto* refused = in.error().payload<NotUnderstood>();
    ASSERT_NE(refused, nullptr) << request;
    EXPECT_EQ(refused->Shapes, understoodShapes());
  }
  // Each understood shape's example is understood.
  const auto& example = understoodShapes().back();
  const auto at = example.find(": ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(ScriptedModel{}.Interpret(Context::background(), example.substr(at + 2), {}));
  auto in = ScriptedModel{}.Interpret(Context::background(), "keep \"every\" thing\n", {});
  // The quoted request escapes its inner quotes and the newline.
  EXPECT_EQ(in.error().message(), R"(scripted model cannot interpret "keep \"every\" thing\n")");
}

TEST(ScriptedModel, GivenPreferencesReplaceTheDefaults) {
  // Given regions replace the defaults, and the given latest flag applies. Only the policy note
  // remains.
  Preferences japan{{"Japan"}, false};
  auto in = ScriptedModel{}.Interpret(Context::background(), "keep every game published by Hollow Oak", japan);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->PreferRegions, Strings{"Japan"});
  EXPECT_FALSE(in->PreferLatest);
  EXPECT_EQ(in->Defaults, Strings{kPolicyNote});

  in = ScriptedModel{}.Interpret(Context::background(), "keep every release published by Hollow Oak", japan);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Defaults.empty());
  nlohmann::ordered_json j = *in;
  // Field names and order of the stored form. The empty exclusion list is left out of it.
  EXPECT_EQ(j.dump(),
            R"({"request":"keep every release published by Hollow Oak","relationship":"published_by",)"
            R"("subject":"Hollow Oak","action":"keep_local","variant_policy":"all_releases",)"
            R"("preferred_regions":["Japan"],"prefer_latest_revision":false,"defaults_applied":[]})");
}

TEST(ScriptedModel, StoredInterpretationReadsBack) {
  auto in = ScriptedModel{}.Interpret(Context::background(), "Keep every game published by Meridian Arcade, no sports", {});
  ASSERT_TRUE(in);
  nlohmann::ordered_json j = *in;
  // The JSON form reads back into an interpretation that writes the same text again.
  auto back = interpretationFromJSON(nlohmann::json::parse(j.dump()));
  nlohmann::ordered_json again = back;
  EXPECT_EQ(again.dump(), j.dump());
  // Fields of the wrong type stay empty instead of failing.
  auto odd = interpretationFromJSON(nlohmann::json::parse(R"({"action":5,"subject":"X","exclude_genres":"sports"})"));
  EXPECT_EQ(odd.Action, "");
  EXPECT_EQ(odd.Subject, "X");
  EXPECT_TRUE(odd.ExcludeGenres.empty());
}

}  // namespace
}  // namespace corvane::semantic
