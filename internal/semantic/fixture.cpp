/*
 * Answers research queries from the fixture's recorded claims. Each claim read, up to the query's
 * budget, is kept when its developer or publisher equals the trimmed subject, ignoring case, and
 * its evidence locator is listed once among the sources.
 */
#include "semantic/fixture.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::semantic {

Result<ResearchResult> FixtureResearcher::Research(const Context&, const ResearchQuery& q) {
  ResearchResult res;
  // The failure carries the unresolved result as its payload, so a caller can still report what
  // research had reached.
  if (Fail) {
    res.Coverage = "unresolved";
    return fail(Error("research service unavailable").withPayload(std::make_shared<ResearchSoFar>(res)));
  }
  res.Coverage = "source_bounded";
  const auto subject = toLower(TrimSpace(q.Subject));
  for (std::size_t i = 0; i < Claims.size(); ++i) {
    // Budget counts claims read, whether they match or not. With budget 3 only claims 0 to 2 are
    // examined; a budget of 0 or less reads none and marks the result partial.
    if (static_cast<std::int64_t>(i) >= q.Budget) {
      res.Coverage = "partial";
      res.Notes.push_back("research budget exhausted before the catalog was fully read");
      break;
    }
    const auto& c = Claims[i];
    const bool match = (q.Relationship == "developed_by" && toLower(c.Developer) == subject) ||
                       (q.Relationship == "published_by" && toLower(c.Publisher) == subject);
    if (!match) continue;
    // A locator shared by several claims is listed once, while each matching claim still adds its
    // own item.
    if (std::find(res.Sources.begin(), res.Sources.end(), c.Locator) == res.Sources.end()) {
      res.Sources.push_back(c.Locator);
    }
    res.Items.push_back(Logical{.Title = c.Title,
                                .Aliases = c.Aliases,
                                .Platform = c.Platform,
                                .Regions = c.Regions,
                                .Discs = c.Discs,
                                .Genre = c.Genre,
                                .Evidence = {c.Locator}});
  }
  return res;
}

}  // namespace corvane::semantic
