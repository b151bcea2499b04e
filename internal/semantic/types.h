// The semantic agent's vocabulary: what a request in words is taken to
// mean (Interpretation), what research says about it (Logical works and
// their evidence), and the two interfaces behind which interpretation and
// research sit. JSON forms are in types_json.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::semantic {

// The person's standing preferences. An empty PreferRegions means "use the
// defaults" (defaultRegions, prefer the latest revision).
struct Preferences {
  std::vector<std::string> PreferRegions{};
  bool PreferLatest = false;
};

// USA, World, Europe: the region order used when none is given.
const std::vector<std::string>& defaultRegions();

// A request in words as a small structured record; stored verbatim as the
// selection's interpretation.
struct Interpretation {
  std::string Request{};
  std::string Relationship{};  // published_by, developed_by
  std::string Subject{};
  std::string Action{};         // keep_local, download_now
  std::string VariantPolicy{};  // one_per_work_platform, all_releases
  std::vector<std::string> PreferRegions{};
  bool PreferLatest = false;
  std::vector<std::string> ExcludeGenres{};  // lower case
  std::vector<std::string> Defaults{};       // notes on the defaults applied
};

// Carried by a model's refusal of a request: the shapes of request it
// understands, for the person to rephrase theirs.
struct NotUnderstood : ErrorPayload {
  explicit NotUnderstood(std::vector<std::string> shapes) : Shapes(std::move(shapes)) {}
  std::vector<std::string> Shapes;
};

// Reads a request in words.
class Model {
 public:
  virtual ~Model() = default;
  virtual Result<Interpretation> Interpret(const Context& ctx, std::string_view request,
                                           const Preferences& prefs) const = 0;
};

struct ResearchQuery {
  std::string Relationship{};
  std::string Subject{};
  int Budget = 0;  // rows or claims that may be examined
};

// One researched work with the evidence that names it.
struct Logical {
  std::string Title{};
  std::vector<std::string> Aliases{};
  std::string Platform{};
  std::vector<std::string> Regions{};
  int Discs = 0;
  std::string Genre{};
  std::vector<std::string> Evidence{};
};

struct ResearchResult {
  std::vector<Logical> Items{};
  std::string Coverage{};  // source_bounded, partial, unresolved
  std::vector<std::string> Sources{};
  std::vector<std::string> Notes{};
};

// Carried by a research error: what was gathered before it failed.
struct ResearchSoFar : ErrorPayload {
  explicit ResearchSoFar(ResearchResult r) : Result(std::move(r)) {}
  ResearchResult Result;
};

// Answers which works stand in a relation to a company. Shared by every
// agent request, so implementations are safe for concurrent use.
class Researcher {
 public:
  virtual ~Researcher() = default;
  virtual Result<ResearchResult> Research(const Context& ctx, const ResearchQuery& q) = 0;
};

}  // namespace corvane::semantic
