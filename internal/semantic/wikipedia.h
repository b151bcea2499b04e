// Research from game list pages of a MediaWiki wiki (the English Wikipedia
// by default): each configured page is read once through the parse API, its
// list tables become rows, and the rows whose publisher (or developer) cell
// names the company become researched works.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/types.h"

namespace corvane::source {
class HTTPClient;
}

namespace corvane::semantic {

// One parsed row of a list table.
struct WikiRow {
  std::string Title;
  std::vector<std::string> Aliases;
  std::string Developer;
  std::string Publisher;
  std::vector<std::string> Regions;
  std::string Locator;
  std::string Excerpt;
};

class WikipediaListResearcher final : public Researcher {
 public:
  struct Config {
    std::shared_ptr<const source::HTTPClient> Client;  // overall limit per request
    std::string UserAgent;
    std::string BaseURL;  // the wiki's origin: API at /w/api.php, articles at /wiki/
    std::map<std::string, std::string> Lists;  // platform → list page title
  };

  explicit WikipediaListResearcher(Config cfg);

  // Reads every list page (in platform order). A page that fails becomes a
  // note and "partial" coverage; only when no page could be read at all is
  // the result an error.
  Result<ResearchResult> Research(const Context& ctx, const ResearchQuery& q) override;

  // The rows of one list page: from the cache, or fetched and parsed. Pages
  // that fail are not cached, so a later query tries again.
  Result<std::vector<WikiRow>> page(const Context& ctx, const std::string& title);

 private:
  Result<std::string> fetchHTML(const Context& ctx, const std::string& title) const;
  std::string articleURL(const std::string& title) const;

  Config cfg_;
  std::mutex mu_;
  std::map<std::string, std::vector<WikiRow>> cache_;  // guarded by mu_
};

// "Corvane/0.1 (+<site>; research adapter)".
std::string researchUserAgent(std::string_view productSite);

// platform=Page_Title pairs, comma-separated; pieces without '=' are
// skipped and a later pair replaces an earlier one. No pair at all gives
// the default 32X=List_of_32X_games.
std::map<std::string, std::string> parseWikiLists(std::string_view text);

// The rows of every list table of a page's HTML. articleURL is the page's
// address and date the retrieval date; both go into each row's locator.
std::vector<WikiRow> parseListTables(std::string_view html, std::string_view articleURL, std::string_view date);

// A table cell's text as lines: superscripts (footnotes) dropped, line
// breaks kept, other tags removed, character references decoded, [n]
// markers removed, lines trimmed, empty lines dropped.
std::vector<std::string> cleanCell(std::string_view html);

// Empty, a dash, "n/a" or anything saying "unreleased".
bool isUnreleased(std::string_view text);

// Whether a cell names the company (already trimmed and lower-cased) as a
// whole run of words.
bool containsCompany(std::string_view cell, std::string_view subject);

}  // namespace corvane::semantic
