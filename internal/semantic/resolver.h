// Release names and the resolver: finds, inside one attached source, the
// files that are releases of each researched work, picks the release the
// interpretation asks for, and says why for every file it names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/acquire.h"
#include "engine/catalog.h"
#include "semantic/types.h"

namespace corvane::engine {
class Engine;
}

namespace corvane::semantic {

class Tools;

// What a release file name says about itself, in the common catalogue
// style "Title (Region) (Rev 1) (Disc 2 of 3) (Beta).ext".
struct ParsedName {
  std::string Title{};
  std::string Region{};  // canonical text of the first region group
  int Rev = 0;
  int Disc = 0;
  int DiscsTotal = 0;
  std::vector<std::string> Tags{};  // every other group, in order
  bool Unstable = false;          // beta, prototype, sample, demo, SDK build
};

ParsedName parseName(std::string_view name);
// "us, Europe" → "USA, Europe": short codes spelled out, parts trimmed.
std::string canonicalRegion(std::string_view text);
// The search form without the articles "the", "a" and "an".
std::string normTitle(std::string_view text);
// "exact", "fuzzy" (the work's words, two or more, appear in order in the
// file's title) or "".
std::string titleMatch(std::string_view fileTitle, std::string_view title, const std::vector<std::string>& aliases);
// Whether the folder's search form holds the platform's as whole words
// ("Orbit 64 Collection" for "Orbit 64", not "SNES" for "NES"); an empty
// platform matches every folder.
bool platformMatches(std::string_view folder, std::string_view platform);
// The index of the first preferred region the release region names, or the
// number of preferred regions plus one.
int regionRank(std::string_view region, const std::vector<std::string>& preferred);

// Why a file is a member of an agent's selection; stored as its reason.
struct MatchReason {
  std::string Category{};  // supported_metadata_match, filename_candidate, ambiguous, incomplete_file_set
  std::string Title{};
  std::string Platform{};
  std::string Region{};
  std::string Revision{};
  std::string Disc{};
  std::vector<std::string> Evidence{};
  std::vector<std::string> Conflicts{};
  std::string Why{};
};

struct ResolutionStats {
  std::int64_t LogicalItems = 0;
  std::int64_t Resolved = 0;
  std::int64_t Ambiguous = 0;
  std::int64_t IncompleteFileSet = 0;
  std::int64_t IndexIncomplete = 0;
  std::int64_t NotFoundInCompleteScope = 0;
  std::int64_t FilesSelected = 0;
  std::int64_t FilesNeedsReview = 0;
  // Works whose only releases here are betas, prototypes, demos, samples or
  // SDK builds, none of which the default policy takes.
  std::int64_t UnstableOnly = 0;
};

struct Resolution {
  std::vector<engine::MemberInput> Members{};
  std::vector<engine::Unresolved> Unresolved{};
  ResolutionStats Stats;
  engine::Coverage Coverage{};
};

class Resolver {
 public:
  explicit Resolver(Tools& tools) : tools_(tools) {}

  // Members, unresolved records and counts for the works in one source.
  // Fails when the source cannot be read or a title search fails (the tool
  // budget included); alias searches and listings that fail count as empty.
  // A work is reported absent only when its search was complete: hits cut
  // short are completed by walking the work's platform folders, and a work
  // still missing from an incomplete search counts as index_incomplete.
  Result<Resolution> Resolve(const Context& ctx, std::string_view sourceID, const std::vector<Logical>& works,
                             const Interpretation& in);

 private:
  Tools& tools_;
};

// Whether any folder below dir is not completely prepared.
bool subtreeHasErrors(const Context& ctx, engine::Engine& e, const engine::EntryView& dir);

}  // namespace corvane::semantic
