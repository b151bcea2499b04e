/*
 * Turns one request sentence into an Interpretation by pattern matching alone. The head, meaning
 * the text before the first comma with trailing dots and spaces removed, must match requestShape
 * as a whole. Its captures set the action, the variant policy, the relationship and the subject.
 * Exclusion clauses are then collected from the whole trimmed text. When the caller gives
 * preferred regions, they and the caller's latest-revision flag are used. Otherwise the default
 * regions and prefer-latest apply and are recorded in Defaults as readable notes, and the
 * one-per-work policy note is added too. A refusal carries understoodShapes as a NotUnderstood
 * payload.
 */
#include "semantic/scripted.h"

#include <re2/re2.h>

#include "base/quote.h"
#include "base/text.h"

namespace corvane::semantic {

namespace {

// Case-insensitive and anchored at both ends, so nothing may precede the verb. The lazy subject
// leaves trailing spaces out of the capture.
const RE2& requestShape() {
  static const RE2 kRe(
      R"((?i)^(keep|get|pin|download|save)\s+(every|all)\s+(game|games|rom|roms|release|releases)\s+(published|developed)\s+by\s+(.+?)\s*$)");
  return kRe;
}

const RE2& exclusionClause() {
  // The genre is one run of letters; the trailing "games" or "titles" is optional.
  static const RE2 kRe(R"((?i)\b(no|except|excluding)\s+([a-z]+)\s*(games|titles)?\b)");
  return kRe;
}

// {"USA", "World", "Europe"} gives "USA > World > Europe", the text used in the defaults note.
std::string joinRegions(const std::vector<std::string>& regions) {
  std::string out;
  for (const auto& r : regions) {
    if (!out.empty()) out += " > ";
    out += r;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& understoodShapes() {
  static const std::vector<std::string> kShapes{
      "<keep|get|pin|save|download> <every|all> <game(s)|ROM(s)|release(s)> <published|developed> by <company>",
      "the same, then exclusions after a comma: except <genre> games, no <genre> titles, excluding <genre>",
      "for example: Keep every game published by Meridian Arcade, except sports games",
  };
  return kShapes;
}

// Default preference order, first most preferred.
const std::vector<std::string>& defaultRegions() {
  static const std::vector<std::string> kRegions{"USA", "World", "Europe"};
  return kRegions;
}

Result<Interpretation> ScriptedModel::Interpret(const Context&, std::string_view request,
                                                const Preferences& prefs) const {
  Interpretation in;
  in.Request = std::string(request);
  in.Action = "keep_local";
  in.VariantPolicy = "one_per_work_platform";

  const std::string_view text = TrimSpace(request);
  // Without a comma, find returns npos and the head is the whole text. Stripping trailing dots and
  // spaces turns "Ash & Ember Co." into a subject ending "Co".
  std::string_view head = text.substr(0, text.find(','));
  while (!head.empty() && (head.back() == '.' || head.back() == ' ')) head.remove_suffix(1);

  std::string verb, noun, relation, subject;
  // nullptr skips the every/all capture, which changes nothing.
  if (!RE2::PartialMatch(head, requestShape(), &verb, nullptr, &noun, &relation, &subject)) {
    return fail(errorf("scripted model cannot interpret {}", quote(request))
                    .withPayload(std::make_shared<NotUnderstood>(understoodShapes())));
  }
  if (toLower(verb) == "download") in.Action = "download_now";
  const auto lowerNoun = toLower(noun);
  if (lowerNoun.starts_with("rom") || lowerNoun.starts_with("release")) in.VariantPolicy = "all_releases";
  in.Relationship = equalFold(relation, "published") ? "published_by" : "developed_by";
  in.Subject = std::string(TrimSpace(subject));

  // Exclusions are searched in the whole text, so a clause without a comma is read both here and
  // as part of the subject. Repeated genres are all kept.
  re2::StringPiece rest(text.data(), text.size());
  std::string genre;
  while (RE2::FindAndConsume(&rest, exclusionClause(), nullptr, &genre, nullptr)) {
    in.ExcludeGenres.push_back(toLower(genre));
  }

  // Caller preferences apply only when they name regions; otherwise the caller's PreferLatest is
  // ignored too.
  if (!prefs.PreferRegions.empty()) {
    in.PreferRegions = prefs.PreferRegions;
    in.PreferLatest = prefs.PreferLatest;
  } else {
    in.PreferRegions = defaultRegions();
    in.PreferLatest = true;
    in.Defaults.push_back("preferred regions " + joinRegions(in.PreferRegions));
    in.Defaults.push_back("prefer latest revision");
  }
  if (in.VariantPolicy == "one_per_work_platform") {
    in.Defaults.push_back("one release per work and platform (say 'every ROM' for all releases)");
  }
  return in;
}

}  // namespace corvane::semantic
