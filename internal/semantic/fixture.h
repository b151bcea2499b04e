// Research from the recorded evidence claims of package fixtures: exact
// company matches, no network. Used by tests and demonstrations.
#pragma once

#include <vector>

#include "fixtures/evidence.h"
#include "semantic/types.h"

namespace corvane::semantic {

class FixtureResearcher final : public Researcher {
 public:
  FixtureResearcher() : Claims(fixtures::EvidenceClaims()) {}

  // Claims whose publisher (or developer) equals the subject, ignoring case.
  // With Fail set, every query fails with "research service unavailable".
  Result<ResearchResult> Research(const Context& ctx, const ResearchQuery& q) override;

  std::vector<fixtures::EvidenceClaim> Claims;
  bool Fail = false;
};

}  // namespace corvane::semantic
