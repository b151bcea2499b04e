/*
 * Matches researched works to the files of one attached source and records each outcome. Resolve
 * fetches the source and its top folders, then hands each work in turn to a SourcePass. The pass
 * searches by title and aliases, falling back to platform-folder listings cached by PlatformFiles
 * when a search is cut short. It keeps hits whose parsed name and folder fit, then reports the
 * work as missing, ambiguous or only unstable, or takes its preferred releases. Every step adds to
 * one shared Resolution: its Stats, Members and Unresolved records.
 */
#include "semantic/resolver.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "semantic/tools.h"
#include "semantic/types_json.h"

namespace corvane::semantic {

namespace {

using nlohmann::ordered_json;

// Captures the text inside each parenthesised group. parseName consumes the groups left to right,
// so "Tidal Knights (USA) (Disc 1 of 2)" yields "USA" and then "Disc 1 of 2".
const RE2& groupPattern() {
  static const RE2 kRe(R"(\(([^)]*)\))");
  return kRe;
}

// Lowercase region words and codes. parseName lowercases a group before asking, and treats the
// group as a region only when every comma-separated part is one of these.
bool isRegionWord(std::string_view w) {
  static const std::string_view kWords[] = {"usa",    "us",    "europe", "eu",        "japan", "jp",
                                           "world",  "germany", "de",   "france",    "fr",    "spain",
                                           "italy",  "australia", "korea", "china", "brazil", "uk"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece, so
// callers that want words filter them out.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A whole decimal integer with an optional sign, like strconv.Atoi.
std::optional<int> atoi(std::string_view s) {
  // std::from_chars accepts a leading '-' but not '+', so a plus is stripped first. Trailing
  // characters, an empty string or a value outside int range all give nullopt.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads a leading integer (optional sign) after blanks; advances s.
std::optional<int> scanInt(std::string_view& s) {
  // Only leading spaces are skipped. The view moves past the number only when one was read, so a
  // failed scan leaves s at its first non-space character.
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  std::size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  auto v = atoi(s.substr(0, n));
  if (v) s.remove_prefix(n);
  return v;
}

// "disc <n> of <m>" (the text after "disc " given).
bool scanDiscOf(std::string_view s, int& disc, int& total) {
  // For "1 of 2" this reads 1, skips to "of" and reads 2. The outputs are written only when both
  // numbers were read, so "2" alone returns false and leaves disc and total unchanged.
  auto a = scanInt(s);
  if (!a) return false;
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  if (!s.starts_with("of")) return false;
  s.remove_prefix(2);
  auto b = scanInt(s);
  if (!b) return false;
  disc = *a;
  total = *b;
  return true;
}

// Splits on single spaces and drops the empty pieces, so a run of spaces acts as one separator.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (auto w : splitAt(s, ' ')) {
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The first path segment, taken as the file's platform folder; a path without '/' is returned
// whole.
std::string topFolder(const std::string& path) { return path.substr(0, path.find('/')); }

// A hit that passed the title and platform checks, with its parsed name, its top folder, and
// whether the title matched only fuzzily.
struct Candidate {
  engine::EntryView Entry;
  ParsedName Parsed;
  std::string Platform;
  bool Fuzzy = false;
};

// One release identity (region, revision, stability) and its files, which may be several discs.
// The pointers refer into the caller's candidate vector, which must stay unchanged while a Release
// is in use.
struct Release {
  std::string Region;
  int Rev = 0;
  bool Unstable = false;
  std::vector<const Candidate*> Files;
};

// Whether a file name holds every word of the work's title, or of one of
// its aliases: what any title match needs, tested before a name is parsed.
bool mayBeTitled(std::string_view name, const Logical& w) {
  // Both ends are padded with spaces, so each title word must match a whole word of the name. Word
  // order is not checked here; titleMatch decides that later.
  const auto have = " " + engine::normalize(name) + " ";
  auto holds = [&](std::string_view title) {
    for (const auto& word : words(normTitle(title))) {
      if (have.find(" " + word + " ") == std::string::npos) return false;
    }
    return true;
  };
  return holds(w.Title) || std::any_of(w.Aliases.begin(), w.Aliases.end(), holds);
}

// The files a work may be among, by its platform: those of the source's top
// folders of that platform (of the whole source when the platform is empty
// or files lie at its top, each being its own platform). Each folder is
// listed once for all the works of one resolution.
class PlatformFiles {
 public:
  PlatformFiles(Tools& tools, const engine::SourceInfo& src, const std::vector<engine::EntryView>& rootKids)
      : tools_(tools), src_(src), rootKids_(rootKids) {}

  struct Files {
    bool complete = true;  // no listing reached the cap or failed
    std::vector<const engine::EntryView*> entries;
  };

  Result<Files> files(const Context& ctx, std::string_view platform) {
    std::vector<std::string> dirs;
    const bool topFiles =
        std::any_of(rootKids_.begin(), rootKids_.end(), [](const engine::EntryView& k) { return k.Kind != "dir"; });
    // If any top-level entry is a file, the source is not laid out by platform folders, so the
    // whole root is listed. The same happens when the work has no platform.
    if (engine::normalize(platform).empty() || topFiles) {
      dirs.push_back(src_.RootID);
    } else {
      for (const auto& k : rootKids_) {
        // Every top folder whose name holds the platform's words is listed, so one work may draw
        // files from several folders.
        if (k.Kind == "dir" && platformMatches(k.Name, platform)) dirs.push_back(k.ID);
      }
    }
    Files out;
    for (const auto& id : dirs) {
      auto it = listed_.find(id);
      // A folder is listed at most once per resolution. A failed listing is cached as none and not
      // retried for later works, but an exhausted budget aborts at once without caching.
      if (it == listed_.end()) {
        auto l = tools_.ListFiles(ctx, id);
        if (!l && is(l.error(), engine::ErrToolBudgetExhausted)) return fail(l.error());
        it = listed_.emplace(id, l ? std::optional(std::move(*l)) : std::nullopt).first;
      }
      // A listing as long as MaxListFiles is taken to have been cut at the cap, so that folder
      // counts as incomplete, as a failed one does. With no matching folder at all, the result is
      // empty yet complete.
      if (!it->second || it->second->size() >= static_cast<std::size_t>(tools_.MaxListFiles)) out.complete = false;
      if (!it->second) continue;
      // The pointers refer into vectors held by the std::map, whose nodes do not move when later
      // folders are added, so they stay valid while this object lives.
      for (const auto& f : *it->second) out.entries.push_back(&f);
    }
    return out;
  }

 private:
  Tools& tools_;
  const engine::SourceInfo& src_;
  const std::vector<engine::EntryView>& rootKids_;
  std::map<std::string, std::optional<std::vector<engine::EntryView>>> listed_;  // by folder ID; none when it failed
};

std::string reasonText(const MatchReason& m) {
  // Serialised through the JSON conversions of types_json.h; ordered_json keeps the fields in the
  // order the conversion writes them.
  ordered_json j = m;
  return j.dump();
}

std::string requestedText(const Logical& w) {
  // The work as JSON, stored as an Unresolved record's requested text, which callers can parse
  // back, for example to read its title.
  ordered_json j = w;
  return j.dump();
}

}  // namespace

ParsedName parseName(std::string_view name) {
  ParsedName p;
  // The extension is cut at the last dot, unless that dot is the first character of the name.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  auto paren = name.find(" (");
  // The title is everything before the first " (", trimmed; a name without groups is all title.
  p.Title = std::string(TrimSpace(paren == std::string_view::npos ? name : name.substr(0, paren)));

  re2::StringPiece in(name.data(), name.size());
  std::string inner;
  // Example: "Tidal Knights (USA) (Disc 1 of 2).cue" has the title "Tidal Knights", and its groups
  // give Region "USA", Disc 1 and DiscsTotal 2.
  while (RE2::FindAndConsume(&in, groupPattern(), &inner)) {
    const std::string g(TrimSpace(inner));
    const std::string l = toLower(g);
    if (l.starts_with("rev ")) {
      // An unreadable revision such as "Rev A" becomes 0, the same as having none.
      p.Rev = atoi(TrimSpace(std::string_view(l).substr(4))).value_or(0);
    } else if (l.starts_with("disc ")) {
      int disc = 0, total = 0;
      if (scanDiscOf(std::string_view(l).substr(5), disc, total)) {
        p.Disc = disc;
        p.DiscsTotal = total;
      } else {
        // Without "of", "(Disc 2)" gives Disc 2 and leaves DiscsTotal at 0.
        p.Disc = atoi(TrimSpace(std::string_view(l).substr(5))).value_or(0);
      }
    } else if (l == "beta" || l == "proto" || l == "sample" || l == "demo" || l.starts_with("beta ") ||
               l.starts_with("proto ") || l.starts_with("sdk build")) {
      // Unstable markers are also kept as tags, in their original text, so they take part in the
      // release identity that reportAmbiguous compares.
      p.Unstable = true;
      p.Tags.push_back(g);
    } else {
      bool region = true;
      for (auto part : splitAt(l, ',')) region = region && isRegionWord(TrimSpace(part));
      // Only the first group made entirely of region words becomes Region, so in "(USA) (Europe)"
      // the "Europe" group is kept as a tag. Any other group, such as one containing a word not in
      // the list, is a tag too.
      if (region && p.Region.empty()) {
        p.Region = canonicalRegion(g);
      } else {
        p.Tags.push_back(g);
      }
    }
  }
  return p;
}

// Expands the two-letter codes case-insensitively and keeps other parts as written, so "us, Japan"
// becomes "USA, Japan". The parts are trimmed and rejoined with ", ".
std::string canonicalRegion(std::string_view text) {
  std::vector<std::string> parts;
  for (auto part : splitAt(text, ',')) {
    const std::string t(TrimSpace(part));
    const auto l = toLower(t);
    if (l == "us") {
      parts.emplace_back("USA");
    } else if (l == "eu") {
      parts.emplace_back("Europe");
    } else if (l == "jp") {
      parts.emplace_back("Japan");
    } else if (l == "de") {
      parts.emplace_back("Germany");
    } else if (l == "fr") {
      parts.emplace_back("France");
    } else {
      parts.push_back(t);
    }
  }
  return joined(parts, ", ");
}

// Runs engine::normalize, splits on spaces and drops the exact words "the", "a" and "an". It
// rejoins the rest with single spaces, so articles do not block a title comparison.
std::string normTitle(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& w : words(engine::normalize(text))) {
    if (w != "the" && w != "a" && w != "an") kept.push_back(std::move(w));
  }
  return joined(kept, " ");
}

// Exact when the normalised file title equals the title or any alias. Fuzzy needs a title of at
// least two words, all of which occur in order among the file's words: "tidal knights" is fuzzy in
// "tidal knights special". One-word titles and all aliases never match fuzzily; otherwise the
// result is the empty string.
std::string titleMatch(std::string_view fileTitle, std::string_view title, const std::vector<std::string>& aliases) {
  const auto file = normTitle(fileTitle);
  if (file == normTitle(title)) return "exact";
  for (const auto& a : aliases) {
    if (file == normTitle(a)) return "exact";
  }
  const auto want = words(normTitle(title));
  const auto have = words(file);
  if (want.size() >= 2 && have.size() >= want.size()) {
    std::size_t next = 0;
    for (const auto& w : have) {
      if (next < want.size() && w == want[next]) ++next;
    }
    if (next == want.size()) return "fuzzy";
  }
  return "";
}

// An empty platform matches every folder. Otherwise the platform's normalised words must appear as
// a whole-word run inside the folder's normalised name.
bool platformMatches(std::string_view folder, std::string_view platform) {
  const auto want = engine::normalize(platform);
  if (want.empty()) return true;
  return (" " + engine::normalize(folder) + " ").find(" " + want + " ") != std::string::npos;
}

// Returns the index of the first preferred region that equals, ignoring case, any comma part of
// the release's region. With preferred USA, Japan, "Japan, Europe" ranks 1 and "Europe" ranks 3,
// after every listed region.
int regionRank(std::string_view region, const std::vector<std::string>& preferred) {
  const auto parts = splitAt(region, ',');
  for (std::size_t i = 0; i < preferred.size(); ++i) {
    const auto want = toLower(preferred[i]);
    for (auto part : parts) {
      if (toLower(TrimSpace(part)) == want) return static_cast<int>(i);
    }
  }
  return static_cast<int>(preferred.size()) + 1;
}

// True when any directory below dir, at any depth, has a coverage other than "complete", or none
// at all. A failed Children call counts as no errors, and plain files are not checked.
bool subtreeHasErrors(const Context& ctx, engine::Engine& e, const engine::EntryView& dir) {
  auto kids = e.Children(ctx, dir.ID);
  if (!kids) return false;
  for (const auto& k : *kids) {
    if (k.Kind != "dir") continue;
    if (k.DirCoverage.value_or("") != "complete") return true;
    if (subtreeHasErrors(ctx, e, k)) return true;
  }
  return false;
}

namespace {

// One resolution's pass over the works of one source: what every work
// shares (the source, its top folders, the platform listings, the policy)
// and the result the steps add to.
class SourcePass {
 public:
  // Uses the interpretation's preferred regions, or defaultRegions() when it names none;
  // allReleases_ is set only by the variant policy "all_releases".
  SourcePass(const Context& ctx, Tools& tools, std::string_view sourceID, const engine::SourceInfo& src,
             std::vector<engine::EntryView> rootKids, const Interpretation& in, Resolution& res)
      : ctx_(ctx),
        tools_(tools),
        sourceID_(sourceID),
        src_(src),
        rootKids_(std::move(rootKids)),
        scope_(tools, src, rootKids_),
        in_(in),
        preferred_(in.PreferRegions.empty() ? defaultRegions() : in.PreferRegions),
        allReleases_(in.VariantPolicy == "all_releases"),
        res_(res) {}

  // Steps run in a fixed order, and each work ends as missing, ambiguous or only unstable, or with
  // its kept releases taken. Resolved rises at most once per work, even when several releases are
  // selected. Only a failed title search or an exhausted budget returns an error.
  Status resolve(const Logical& w) {
    bool searchComplete = true;
    auto hits = findHits(w, searchComplete);
    if (!hits) return fail(hits.error());
    std::vector<Candidate> cands = candidatesOf(std::move(*hits), w);
    if (cands.empty()) {
      reportMissing(w, searchComplete);
      return ok();
    }
    narrow(cands);
    if (reportAmbiguous(w, cands)) return ok();
    std::vector<Release> releases = releasesOf(cands);
    if (releases.empty()) {
      reportUnstableOnly(w, cands);
      return ok();
    }
    bool selected = false;
    // The selected flag sits on the right of || so that every release is still passed to
    // takeRelease after one has been selected.
    for (const auto& r : releases) selected = takeRelease(w, r) || selected;
    if (selected) ++res_.Stats.Resolved;
    return ok();
  }

 private:
  // Hits for the title, then for each alias. Hits are cut at the search
  // limit (in path order), so a search that was cut short, or failed for an
  // alias, is completed from the files of the work's platform folders.
  Result<std::vector<engine::EntryView>> findHits(const Logical& w, bool& searchComplete) {
    // A failed title search fails this work and with it the whole Resolve; a failed alias search
    // only marks the search incomplete.
    auto found = tools_.SearchCollection(ctx_, sourceID_, w.Title, 0);
    if (!found) return fail(found.error());
    searchComplete = !found->Truncated;
    std::vector<engine::EntryView> hits = std::move(found->Hits);
    for (const auto& alias : w.Aliases) {
      if (auto more = tools_.SearchCollection(ctx_, sourceID_, alias, 0)) {
        searchComplete = searchComplete && !more->Truncated;
        for (auto& h : more->Hits) hits.push_back(std::move(h));
      } else {
        searchComplete = false;
      }
    }
    // The listing's completeness replaces the search's, so fully listed platform folders make an
    // absence reliable even when a search was cut short. Duplicates of search hits are dropped
    // later by ID.
    if (!searchComplete) {
      auto files = scope_.files(ctx_, w.Platform);
      if (!files) return fail(files.error());
      searchComplete = files->complete;
      for (const auto* f : files->entries) {
        if (mayBeTitled(f->Name, w)) hits.push_back(*f);
      }
    }
    return hits;
  }

  // The hits whose parsed title matches the work's and whose top folder is
  // its platform, each file once.
  static std::vector<Candidate> candidatesOf(std::vector<engine::EntryView> hits, const Logical& w) {
    // Hits come title first, then aliases, then fallback files, and the first copy of each ID is
    // kept.
    std::vector<Candidate> cands;
    std::unordered_set<std::string> seen;
    for (auto& h : hits) {
      if (!seen.insert(h.ID).second) continue;
      auto parsed = parseName(h.Name);
      auto platform = topFolder(h.Path);
      const auto match = titleMatch(parsed.Title, w.Title, w.Aliases);
      if (match.empty() || !platformMatches(platform, w.Platform)) continue;
      cands.push_back(Candidate{std::move(h), std::move(parsed), std::move(platform), match == "fuzzy"});
    }
    return cands;
  }

  // No file matched: absent from a completely listed and searched platform
  // folder, or not known yet.
  void reportMissing(const Logical& w, bool searchComplete) {
    const engine::EntryView* folder = nullptr;
    // The platform folder is the first top-level directory that matches; with an empty platform,
    // that is simply the first directory.
    for (const auto& k : rootKids_) {
      if (k.Kind == "dir" && platformMatches(k.Name, w.Platform)) {
        folder = &k;
        break;
      }
    }
    bool complete = false;
    if (folder && folder->DirCoverage.value_or("") == "complete") {
      // A folder whose own coverage is complete counts as complete when the whole source is
      // complete_for_scope, or else when no directory beneath it lacks complete coverage.
      complete = src_.Coverage.State == "complete_for_scope" || !subtreeHasErrors(ctx_, *tools_.E, *folder);
    }
    std::string outcome = "index_incomplete";
    // Not found needs all three conditions: a known folder, complete coverage and a complete
    // search. Anything less is index_incomplete.
    if (folder && complete && searchComplete) {
      outcome = "not_found_in_complete_scope";
      ++res_.Stats.NotFoundInCompleteScope;
    } else {
      ++res_.Stats.IndexIncomplete;
    }
    ordered_json detail{{"corpus_coverage", src_.Coverage.State},
                        {"evidence", w.Evidence},
                        {"platform_dir_known", folder != nullptr}};
    // The search_complete key appears only when its value is false.
    if (!searchComplete) detail["search_complete"] = false;
    res_.Unresolved.push_back(engine::Unresolved{requestedText(w), outcome, detail.dump()});
  }

  // Exact title matches push out fuzzy ones, and stable builds unstable
  // ones unless every release is wanted.
  void narrow(std::vector<Candidate>& cands) const {
    // Example: one exact and two fuzzy candidates leave just the exact one, while an all-fuzzy set
    // stays whole. Unstable files are removed only when a stable one remains, so an all-unstable
    // set survives to reach reportUnstableOnly.
    if (std::any_of(cands.begin(), cands.end(), [](const Candidate& c) { return !c.Fuzzy; })) {
      std::erase_if(cands, [](const Candidate& c) { return c.Fuzzy; });
    }
    if (!allReleases_ &&
        std::any_of(cands.begin(), cands.end(), [](const Candidate& c) { return !c.Parsed.Unstable; })) {
      std::erase_if(cands, [](const Candidate& c) { return c.Parsed.Unstable; });
    }
  }

  // Two files that claim the same release identity cannot be told apart:
  // every candidate goes to review. True when that is so.
  bool reportAmbiguous(const Logical& w, const std::vector<Candidate>& cands) {
    std::map<std::string, int> identities;
    bool crowded = false;
    for (const auto& c : cands) {
      // The key leaves out the extension and the path, so "X (USA).zip" and "X (USA).7z" collide.
      // The disc is part of the key, so the discs of one release do not.
      const auto key = fmt::format("{}|{}|{}|{}|{}", toLower(c.Parsed.Region), c.Parsed.Rev, c.Parsed.Disc,
                                   c.Parsed.Unstable ? "true" : "false", toLower(joined(c.Parsed.Tags, ",")));
      crowded = ++identities[key] > 1 || crowded;
    }
    if (!crowded) return false;
    ++res_.Stats.Ambiguous;
    ordered_json paths = ordered_json::array();
    // Once any key collides, every candidate goes to review, not only the colliding ones.
    for (const auto& c : cands) {
      MatchReason why{.Category = "ambiguous",
                      .Title = w.Title,
                      .Platform = c.Platform,
                      .Region = c.Parsed.Region,
                      .Evidence = w.Evidence,
                      .Conflicts = {"multiple files share the same release identity"},
                      .Why = "cannot distinguish candidates responsibly; review required"};
      res_.Members.push_back(engine::MemberInput{c.Entry.ID, "needs_review", reasonText(why)});
      ++res_.Stats.FilesNeedsReview;
      paths.push_back(c.Entry.Path);
    }
    res_.Unresolved.push_back(
        engine::Unresolved{requestedText(w), "ambiguous_candidates", ordered_json{{"candidates", paths}}.dump()});
    return true;
  }

  // The candidates grouped by release (region, revision, stability), the
  // unstable ones dropped unless every release is wanted, in the order of
  // preference; only the first unless every release is wanted.
  std::vector<Release> releasesOf(const std::vector<Candidate>& cands) const {
    std::vector<Release> releases;
    for (const auto& c : cands) {
      // Grouping ignores the disc, so the discs of one release share a group; regions are compared
      // ignoring case.
      auto it = std::find_if(releases.begin(), releases.end(), [&](const Release& r) {
        return toLower(r.Region) == toLower(c.Parsed.Region) && r.Rev == c.Parsed.Rev &&
               r.Unstable == c.Parsed.Unstable;
      });
      if (it == releases.end()) {
        releases.push_back(Release{c.Parsed.Region, c.Parsed.Rev, c.Parsed.Unstable, {}});
        it = releases.end() - 1;
      }
      it->Files.push_back(&c);
    }
    // Each release holds at least one file, so front() is defined. Without all_releases, narrow
    // keeps unstable files only when every candidate is unstable. Dropping them here then leaves
    // the empty list that resolve reports as only unstable.
    std::erase_if(releases, [&](const Release& r) { return r.Files.front()->Parsed.Unstable && !allReleases_; });
    // A stable sort by region rank, then by revision: highest first when PreferLatest is set,
    // lowest first otherwise. With preferred USA, Japan and PreferLatest, the order is USA rev 1,
    // USA rev 0, Japan rev 0, and only USA rev 1 is kept.
    std::stable_sort(releases.begin(), releases.end(), [&](const Release& a, const Release& b) {
      const int ra = regionRank(a.Region, preferred_), rb = regionRank(b.Region, preferred_);
      if (ra != rb) return ra < rb;
      return in_.PreferLatest ? a.Rev > b.Rev : a.Rev < b.Rev;
    });
    if (!allReleases_ && releases.size() > 1) releases.resize(1);
    return releases;
  }

  // Only betas, prototypes and the like: none is taken, and the work stays
  // visible with the files that were found.
  void reportUnstableOnly(const Logical& w, const std::vector<Candidate>& cands) {
    // No member is added, so these files appear only among the candidate paths of the Unresolved
    // record.
    ++res_.Stats.UnstableOnly;
    ordered_json paths = ordered_json::array();
    for (const auto& c : cands) paths.push_back(c.Entry.Path);
    res_.Unresolved.push_back(engine::Unresolved{
        requestedText(w), "only_unstable_releases",
        ordered_json{{"candidates", paths},
                     {"why", "only beta, prototype, demo, sample or SDK builds were found; none is taken"}}
            .dump()});
  }

  // The discs of a release that no file holds, when it has several.
  static std::vector<int> missingDiscs(const Logical& w, const Release& r, int& discs) {
    // The disc count is the larger of the work's Discs and any file's "of" total. Tidal Knights
    // with Discs 2 and only a "Disc 1 of 2" file is missing [2]. A file with no disc group has
    // Disc 0 and fills no disc number.
    discs = w.Discs;
    for (const auto* f : r.Files) discs = std::max(discs, f->Parsed.DiscsTotal);
    std::vector<int> missing;
    if (discs <= 1) return missing;
    for (int d = 1; d <= discs; ++d) {
      if (std::none_of(r.Files.begin(), r.Files.end(), [d](const Candidate* f) { return f->Parsed.Disc == d; })) {
        missing.push_back(d);
      }
    }
    return missing;
  }

  // The release's files as members: selected, or to review when the match
  // was fuzzy or a disc is missing. True when one was selected.
  bool takeRelease(const Logical& w, const Release& r) {
    int discs = 0;
    const std::vector<int> missing = missingDiscs(w, r, discs);
    // Any gap sends every file of the release to review, with conflict text such as "missing
    // disc(s) [2] of 2", and no file of it is selected.
    if (!missing.empty()) {
      ++res_.Stats.IncompleteFileSet;
      const auto conflict = fmt::format("missing disc(s) [{}] of {}", fmt::join(missing, " "), discs);
      for (const auto* f : r.Files) {
        MatchReason why{.Category = "incomplete_file_set",
                        .Title = w.Title,
                        .Platform = f->Platform,
                        .Region = r.Region,
                        .Disc = std::to_string(f->Parsed.Disc),
                        .Evidence = w.Evidence,
                        .Conflicts = {conflict},
                        .Why = "release file set incomplete in this collection"};
        res_.Members.push_back(engine::MemberInput{f->Entry.ID, "needs_review", reasonText(why)});
        ++res_.Stats.FilesNeedsReview;
      }
      ordered_json detail{{"found", r.Files.size()}, {"missing_discs", missing}};
      res_.Unresolved.push_back(engine::Unresolved{requestedText(w), "incomplete_file_set", detail.dump()});
      return false;
    }
    bool selected = false;
    for (const auto* f : r.Files) {
      MatchReason why{.Title = w.Title,
                      .Platform = f->Platform,
                      .Region = r.Region,
                      .Revision = std::to_string(r.Rev),
                      .Disc = std::to_string(f->Parsed.Disc),
                      .Evidence = w.Evidence};
      std::string status;
      // A fuzzy title match is never selected. An exact one is selected, and its reason says
      // whether the work's evidence gave a platform.
      if (f->Fuzzy) {
        status = "needs_review";
        why.Category = "filename_candidate";
        why.Why = "requested title appears within the file title; exact identity not confirmed";
      } else {
        status = "selected";
        if (!w.Platform.empty()) {
          why.Category = "supported_metadata_match";
          why.Why = "title, platform and region agree with the recorded evidence";
        } else {
          why.Category = "filename_candidate";
          why.Why = "filename matches; platform not confirmed by evidence";
        }
      }
      // A revision above 0 adds a note to the reason; revision 0, including an unreadable one,
      // adds none.
      if (r.Rev > 0) why.Why += fmt::format("; revision {} preferred per policy", r.Rev);
      res_.Members.push_back(engine::MemberInput{f->Entry.ID, status, reasonText(why)});
      if (status == "selected") {
        ++res_.Stats.FilesSelected;
        selected = true;
      } else {
        ++res_.Stats.FilesNeedsReview;
      }
    }
    return selected;
  }

  const Context& ctx_;
  Tools& tools_;
  std::string_view sourceID_;
  const engine::SourceInfo& src_;
  // An owned copy of the top folders, declared before scope_ because scope_ is built from a
  // reference to it.
  const std::vector<engine::EntryView> rootKids_;
  PlatformFiles scope_;
  const Interpretation& in_;
  const std::vector<std::string>& preferred_;
  const bool allReleases_;
  // The Resolution owned by Resolve, which every step of every work adds to.
  Resolution& res_;
};

}  // namespace

Result<Resolution> Resolver::Resolve(const Context& ctx, std::string_view sourceID, const std::vector<Logical>& works,
                                     const Interpretation& in) {
  engine::Engine& e = *tools_.E;
  auto src = e.Source(ctx, sourceID);
  if (!src) return fail(src.error());
  Resolution res;
  res.Coverage = src->Coverage;
  // LogicalItems is set from the input size before any work is tried.
  res.Stats.LogicalItems = static_cast<std::int64_t>(works.size());

  std::vector<engine::EntryView> rootKids;
  // A failed Children call leaves the top folder list empty. A work with a platform then finds no
  // folder, so when nothing is found it counts as index_incomplete.
  if (auto kids = e.Children(ctx, src->RootID)) rootKids = std::move(*kids);
  SourcePass pass(ctx, tools_, sourceID, *src, std::move(rootKids), in, res);
  for (const auto& w : works) {
    // Cancellation is checked before each work, and the first error discards the partial
    // Resolution.
    if (auto err = ctx.err()) return fail(*err);
    if (auto st = pass.resolve(w); !st) return fail(st.error());
  }
  return res;
}

}  // namespace corvane::semantic
