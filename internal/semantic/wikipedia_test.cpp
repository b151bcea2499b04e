// The wiki list research against a local stand-in of the MediaWiki parse
// API: cell cleaning and character references, the table shapes of game
// list articles, per-page failures, the page cache and the row budget.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include <fmt/format.h>

#include "semantic/html.h"
#include "semantic/wikipedia.h"
#include "source/http.h"
#include "tests/support/scripted_origin.h"

namespace corvane::semantic {
namespace {

using Strings = std::vector<std::string>;
// One context for every Research call in these tests.
auto bg = Context::background();

// Each case pairs a cell's HTML with the lines cleanCell must return; the first one shows the
// footnote superscript dropped together with its "[4]" and the `<br />` splitting the cell into
// two lines.
TEST(CleanCell, LinesWithoutMarkupFootnotesOrReferences) {
  struct Case {
    std::string html;
    Strings lines;
  };
  // The expected lines pin down edge rules: `&#XE9` is decoded even without its semicolon, while
  // `&amp` without one stays; `<BR>` and a `<br` broken across a newline both split lines; only
  // numbered markers like "[3]" go, so "[a]" stays; a cell of only whitespace and empty tags gives
  // no lines; trimming also removes U+00A0, so "&nbsp;A&nbsp;B&nbsp;" keeps only the inner one.
  const Case cases[] = {
      {R"(Meridian Arcade<sup id="cite_ref-4" class="reference"><a href="#cite_note-4">[4]</a></sup><br />Harbor Light)",
       {"Meridian Arcade", "Harbor Light"}},
      {R"(<i><a href="/wiki/Tom" title="Tom">Tom &amp; Jerry</a></i>)", {"Tom & Jerry"}},
      {"Caf&eacute; &#233;&#xE9;&#XE9 &lt;b&gt; &quot;x&quot; &apos;y&#39;", {"Café ééé <b> \"x\" 'y'"}},
      {"First[3]<BR>Second [a] [12]<br\n/>  Third  ", {"First", "Second [a]", "Third"}},
      {"  <br>  <span></span> ", {}},
      {"&nbsp;A&nbsp;B&nbsp;", {"A\u00a0B"}},
      // Unknown names and references without a number stay; numbers that
      // name no character become U+FFFD; C1 numbers read as Windows-1252.
      {"&bogus; &amp &# &#x110000; &#0; &#xD800; &#150; &#128;", {"&bogus; &amp &# \uFFFD \uFFFD \uFFFD \u2013 \u20ac"}},
      {"<sup>only a note</sup>", {}},
  };
  // SCOPED_TRACE labels any failure with the input HTML, since the cases share one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(cleanCell(c.html), c.lines);
  }
}

// References are decoded once and after the tags are gone, so "&amp;lt;" loses only one level and
// "&lt;br&gt;" stays literal text instead of becoming a line break.
TEST(CleanCell, DecodedTextIsNotTakenForMarkup) {
  EXPECT_EQ(decodeEntities("&amp;lt;"), "&lt;");
  EXPECT_EQ(cleanCell("&lt;br&gt;x"), Strings{"<br>x"});
}

// Whitespace-only text, one hyphen, en or em dash, "N/A" in any case and any text containing
// "unreleased" count as unreleased; "--", "TBA" and real dates do not.
TEST(WikiCells, UnreleasedAndCompanyMatching) {
  for (std::string_view t : {"", "  ", "-", "\u2013", "\u2014", "N/A", "Unreleased", "unreleased (cancelled)"}) {
    EXPECT_TRUE(isUnreleased(t)) << t;
  }
  for (std::string_view t : {"1995", "TBA", "--", "November 21, 1994"}) EXPECT_FALSE(isUnreleased(t)) << t;

  // Slash, semicolon, comma and parentheses separate names, markup is stripped and case ignored on
  // the cell side. The subject must match whole words: "arcade" fails in "Arcades", while
  // "meridian" matches the leading word of "Meridian Arcade Europe".
  struct Case {
    std::string cell, subject;
    bool want;
  };
  const Case cases[] = {
      {"Meridian Arcade / Harbor Light", "meridian arcade", true},
      {"Harbor Light; Meridian Arcade", "meridian arcade", true},
      {"Meridian Arcade (NA), Sable Works (JP)", "sable works", true},
      {"<a href=\"/wiki/M\">MERIDIAN ARCADE</a>", "meridian arcade", true},
      {"Arcades", "arcade", false},
      {"Meridian Arcade Europe", "meridian", true},
      {"Meridian Arcades", "meridian arcade", false},
      {"", "meridian arcade", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsCompany(c.cell, c.subject), c.want) << c.cell << " / " << c.subject;
}

// Empty text and text without any '=' both fall back to the default. Pieces are trimmed (" Orbit
// 64" becomes "Orbit 64"), the split is at the first '=' so "A=B" survives as a value, and the
// later "Orbit 64=Other" replaces the earlier pair.
TEST(WikiLists, PairsAndTheDefault) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parseWikiLists(""), (Map{{"32X", "List_of_32X_games"}}));
  EXPECT_EQ(parseWikiLists("no pairs, here"), (Map{{"32X", "List_of_32X_games"}}));
  EXPECT_EQ(parseWikiLists(" Orbit 64=List_of_Orbit_64_games ,bad, Lumen=A=B, Orbit 64=Other"),
            (Map{{"Orbit 64", "Other"}, {"Lumen", "A=B"}}));
  EXPECT_EQ(researchUserAgent("https://corvane.app"), "Corvane/0.1 (+https://corvane.app; research adapter)");
}

// A list article shaped like the wiki's game lists: a release-date header
// over region sub-headers, row headers, footnotes, line breaks, references
// and "Unreleased" cells; then a table without a publisher column, one whose
// second row is data, and a table that is no list at all.
const char* kListPage = R"html(<div class="mw-parser-output"><p>This is a list of games for the Orbit 64.</p>
<table class="wikitable sortable plainrowheaders" id="softwarelist" style="width:100%">
<tbody><tr>
<th rowspan="2">Title<sup class="reference"><a href="#cite_note-1">[1]</a></sup></th>
<th rowspan="2">Developer(s)</th>
<th rowspan="2">Publisher(s)</th>
<th colspan="3">Release date</th>
<th rowspan="2" class="unsortable">Ref.</th>
</tr>
<tr>
<th>NA</th>
<th>PAL</th>
<th>JP</th>
</tr>
<tr>
<th scope="row"><i><a href="/wiki/Starfall_Rangers" title="Starfall Rangers">Starfall Rangers</a></i><br /><i>Starfall Rangers: Zero</i><br/>Hoshi no Rangers</th>
<td>Meridian Arcade</td>
<td>Meridian Arcade<sup id="cite_ref-2" class="reference"><a href="#cite_note-2">[2]</a></sup><br>Harbor Light</td>
<td><span data-sort-value="1994-11-21">November 21, 1994</span></td>
<td>December 1994</td>
<td>Unreleased</td>
<td><sup class="reference"><a href="#cite_note-3">[3]</a></sup></td>
</tr>
<tr>
<th scope="row"><i>Knight&#39;s Tale: Tides</i></th>
<td>Brasswork Studio</td>
<td>Meridian Arcade (NA)<br>Sable Works (JP)</td>
<td>&#8212;</td>
<td>1995[4]</td>
<td>March 3, 1995</td>
<td></td>
</tr>
<tr>
<th scope="row"><i>Arcades Unite</i></th>
<td>Harbor Light</td>
<td>Arcades Ltd</td>
<td>1995</td>
<td>N/A</td>
<td>1995</td>
<td></td>
</tr>
<tr>
<th scope="row"></th>
<td>Nobody</td>
<td>Meridian Arcade</td>
</tr>
<tr><td colspan="2">Total: 3</td></tr>
</tbody></table>
<h2>Cancelled</h2>
<table class="wikitable">
<tr><th>Title</th><th>Developer</th><th>Year</th></tr>
<tr><td>Kitebreaker</td><td>Meridian Arcade</td><td>1996</td></tr>
</table>
<table class="wikitable sortable">
<tr><th>Title</th><th>Publisher</th><th>Release</th></tr>
<tr><td>Moth Signal</td><td>Meridian Arcade</td><td>1996</td></tr>
<tr><td>Orchard Keeper</td><td>Hollow Oak</td><td>1997</td></tr>
</table>
<table class="infobox"><tr><th>Title</th><th>Publisher</th></tr><tr><td>Sidebar</td><td>Meridian Arcade</td></tr></table>
</div>)html";

// The UTC date as YYYY-MM-DD, the form the researcher writes into each locator; tm_year counts
// from 1900 and tm_mon from 0, hence the offsets.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Every scripted answer is labelled JSON, even plain-text error bodies such as "no such page".
ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Wraps HTML in the parse API's JSON shape, with the page text as a plain string under parse.text.
ScriptedResponse parseAnswer(const std::string& html) {
  nlohmann::json doc{{"parse", {{"title", "List"}, {"pageid", 7}, {"text", html}}}};
  return answer(200, doc.dump());
}

// A wiki whose pages the test names: title → answer.
struct Wiki {
  // Serves the API requests; its handler reads the pages map on each request.
  std::unique_ptr<ScriptedOrigin> origin;
  // Keyed by the exact title the researcher sends; tests fill it before calling Research.
  std::map<std::string, ScriptedResponse> pages;

  // The handler takes the title between "&page=" and the next '&', so "...&page=Good&prop=text"
  // looks up "Good"; an unlisted title gets a 404, which Research reports as "status 404 for
  // <title>". The handler captures this, so a Wiki must stay where it is while it serves.
  Wiki() {
    auto o = ScriptedOrigin::Start();
    if (!o) ADD_FAILURE() << o.error().message();
    origin = std::move(*o);
    origin->set_handler([this](const RecordedRequest& r) {
      auto at = r.target.find("&page=");
      auto title = at == std::string::npos ? "" : r.target.substr(at + 6, r.target.find('&', at + 6) - at - 6);
      auto it = pages.find(title);
      if (it == pages.end()) return answer(404, "no such page");
      return it->second;
    });
  }

  // Each call makes a researcher with its own empty page cache, pointed at the origin's root as
  // BaseURL.
  std::unique_ptr<WikipediaListResearcher> researcher(std::map<std::string, std::string> lists) {
    return std::make_unique<WikipediaListResearcher>(WikipediaListResearcher::Config{
        .Client = std::make_shared<const source::HTTPClient>(std::chrono::seconds(10)),
        .UserAgent = researchUserAgent("https://corvane.test"),
        .BaseURL = origin->url("/"),
        .Lists = std::move(lists)});
  }

  // Counts requests naming the title; the trailing '&' in the pattern keeps "P1" from also
  // counting "P10".
  std::size_t requestsFor(const std::string& title) const {
    std::size_t n = 0;
    for (const auto& r : origin->requests()) n += r.target.find("&page=" + title + "&") != std::string::npos;
    return n;
  }
};

// One page read with the publisher relationship, then three more queries over the cached page.
TEST(WikipediaResearch, ReadsListTablesIntoWorks) {
  Wiki wiki;
  wiki.pages["List_of_Orbit_64_games"] = parseAnswer(kListPage);
  auto r = wiki.researcher({{"Orbit 64", "List_of_Orbit_64_games"}});

  // The padded, mixed-case subject still matches, so Research trims and lower-cases it before
  // comparing cells.
  auto res = r->Research(bg, {.Relationship = "published_by", .Subject = "  Meridian ARCADE ", .Budget = 500});
  ASSERT_TRUE(res) << res.error().message();
  // Every page was read and the budget was not reached, hence "source_bounded".
  EXPECT_EQ(res->Coverage, "source_bounded");
  const std::string article = wiki.origin->url("/wiki/List_of_Orbit_64_games");
  EXPECT_EQ(res->Sources, Strings{article});
  EXPECT_TRUE(res->Notes.empty());
  // Three of the table rows match: "Arcades Unite" names another publisher, the row with an empty
  // title and the "Total" row give no work, the developer-only table has no publisher column, and
  // the infobox is not a list table.
  ASSERT_EQ(res->Items.size(), 3u);
  const auto retrieved = " (retrieved " + today() + ")";

  EXPECT_EQ(res->Items[0].Title, "Starfall Rangers");
  EXPECT_EQ(res->Items[0].Aliases, (Strings{"Starfall Rangers: Zero", "Hoshi no Rangers"}));
  EXPECT_EQ(res->Items[0].Platform, "Orbit 64");
  // NA and PAL dates make USA and Europe; the JP cell says "Unreleased" and is skipped.
  EXPECT_EQ(res->Items[0].Regions, (Strings{"USA", "Europe"}));
  // The anchor is the title with spaces turned into underscores, then the retrieval date.
  EXPECT_EQ(res->Items[0].Evidence, Strings{article + "#Starfall_Rangers" + retrieved});
  // A list row carries neither disc count nor genre, so both stay at their zero values.
  EXPECT_EQ(res->Items[0].Discs, 0);
  EXPECT_EQ(res->Items[0].Genre, "");

  EXPECT_EQ(res->Items[1].Title, "Knight's Tale: Tides");
  // NA holds only an em dash, PAL's "1995[4]" still counts once the marker is removed, and JP has
  // a date.
  EXPECT_EQ(res->Items[1].Regions, (Strings{"Europe", "Japan"}));
  // The apostrophe is percent-encoded as %27 while the colon stays as it is.
  EXPECT_EQ(res->Items[1].Evidence, Strings{article + "#Knight%27s_Tale:_Tides" + retrieved});

  // The second row of this table is data, so there are no regions.
  EXPECT_EQ(res->Items[2].Title, "Moth Signal");
  EXPECT_TRUE(res->Items[2].Regions.empty());

  auto requests = wiki.origin->requests();
  ASSERT_EQ(requests.size(), 1u);
  // One parse request per page: JSON format version 2, asking for the rendered text only.
  EXPECT_EQ(requests[0].target, "/w/api.php?action=parse&format=json&formatversion=2&page=List_of_Orbit_64_games&prop=text");
  EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "Corvane/0.1 (+https://corvane.test; research adapter)");

  // Developers are read from the developer column; the cached page is not
  // fetched again.
  res = r->Research(bg, {.Relationship = "developed_by", .Subject = "harbor light", .Budget = 500});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Items.size(), 1u);
  EXPECT_EQ(res->Items[0].Title, "Arcades Unite");
  // NA 1995 gives USA, PAL "N/A" is unreleased, JP 1995 gives Japan.
  EXPECT_EQ(res->Items[0].Regions, (Strings{"USA", "Japan"}));
  res = r->Research(bg, {.Relationship = "published_by", .Subject = "arcades ltd", .Budget = 500});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Items.size(), 1u);
  // "arcade ltd" misses "Arcades Ltd" because "arcade" does not match the whole word "Arcades".
  res = r->Research(bg, {.Relationship = "published_by", .Subject = "arcade ltd", .Budget = 500});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Items.empty());
  // Four queries, one request: the parsed rows came from the cache every time after the first.
  EXPECT_EQ(wiki.requestsFor("List_of_Orbit_64_games"), 1u);
}

// Five rows survive parsing: the three list rows with titles, then both rows of the publisher-only
// table; the developer-only table and the infobox give none.
TEST(WikipediaResearch, RowsCarryTheirExcerpt) {
  auto rows = parseListTables(kListPage, "https://wiki.test/wiki/L", "2026-12-15");
  ASSERT_EQ(rows.size(), 5u);
  // A cell's lines are joined with "; ".
  EXPECT_EQ(rows[0].Publisher, "Meridian Arcade; Harbor Light");
  // The excerpt joins title, developer, publisher and comma-separated regions with em dashes;
  // aliases are left out.
  EXPECT_EQ(rows[0].Excerpt,
            "Starfall Rangers \u2014 developer Meridian Arcade \u2014 publisher Meridian Arcade; Harbor Light \u2014 "
            "regions USA,Europe");
  EXPECT_EQ(rows[0].Locator, "https://wiki.test/wiki/L#Starfall_Rangers (retrieved 2026-12-15)");
  // No developer column in the last table.
  EXPECT_EQ(rows[3].Title, "Moth Signal");
  EXPECT_EQ(rows[3].Developer, "");
}

// The pages are read in platform order A to E, so the notes come out in that order too.
TEST(WikipediaResearch, FailingPagesBecomeNotes) {
  Wiki wiki;
  wiki.pages["Good"] = parseAnswer(kListPage);
  wiki.pages["Broken"] = answer(500, "oops");
  wiki.pages["Missing"] = answer(200, R"({"error":{"code":"missingtitle","info":"The page you specified doesn't exist."}})");
  wiki.pages["Garbled"] = answer(200, "<html>not json");
  wiki.pages["Empty"] = parseAnswer("<p>No tables here.</p>");
  auto r = wiki.researcher({{"A", "Broken"}, {"B", "Missing"}, {"C", "Good"}, {"D", "Empty"}, {"E", "Garbled"}});

  auto res = r->Research(bg, {.Relationship = "published_by", .Subject = "meridian arcade", .Budget = 500});
  ASSERT_TRUE(res) << res.error().message();
  // Only one page succeeded, so the result is kept but marked partial; Sources lists only pages
  // that were read.
  EXPECT_EQ(res->Coverage, "partial");
  EXPECT_EQ(res->Items.size(), 3u);
  EXPECT_EQ(res->Sources, Strings{wiki.origin->url("/wiki/Good")});
  ASSERT_EQ(res->Notes.size(), 4u);
  EXPECT_EQ(res->Notes[0], "wikipedia: status 500 for Broken");
  // A missing-page error body passes its "info" text through unchanged.
  EXPECT_EQ(res->Notes[1], "wikipedia: The page you specified doesn't exist.");
  EXPECT_EQ(res->Notes[2], "wikipedia: no parseable game table on Empty");
  // The Garbled note comes from the JSON parser, so only its presence is checked.
  EXPECT_FALSE(res->Notes[3].empty());

  // A page without a usable table is asked for again next time.
  ASSERT_TRUE(r->Research(bg, {.Relationship = "published_by", .Subject = "x", .Budget = 500}));
  // Failed pages stay out of the cache and are fetched again; Good stays cached.
  EXPECT_EQ(wiki.requestsFor("Empty"), 2u);
  EXPECT_EQ(wiki.requestsFor("Good"), 1u);
}

// With no page readable Research fails, but the ResearchSoFar payload still carries the per-page
// notes.
TEST(WikipediaResearch, NoReadablePageIsAnError) {
  Wiki wiki;
  wiki.pages["Broken"] = answer(503, "down");
  auto r = wiki.researcher({{"A", "Broken"}, {"B", "Absent"}});
  auto res = r->Research(bg, {.Relationship = "published_by", .Subject = "meridian arcade", .Budget = 500});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "research: no list page could be read");
  const auto* so_far = res.error().payload<ResearchSoFar>();
  ASSERT_NE(so_far, nullptr);
  EXPECT_EQ(so_far->Result.Notes, (Strings{"wikipedia: status 503 for Broken", "wikipedia: status 404 for Absent"}));

  // A wiki that cannot be reached at all.
  auto unreachable = std::make_unique<WikipediaListResearcher>(WikipediaListResearcher::Config{
      .Client = std::make_shared<const source::HTTPClient>(std::chrono::seconds(5)),
      .UserAgent = "t",
      .BaseURL = "http://127.0.0.1:1",
      .Lists = {{"A", "P"}}});
  // Port 1 refuses the connection; the note wraps the client's own error text, so only its prefix
  // is checked.
  res = unreachable->Research(bg, {.Relationship = "published_by", .Subject = "x", .Budget = 5});
  ASSERT_FALSE(res);
  const auto* notes = res.error().payload<ResearchSoFar>();
  ASSERT_NE(notes, nullptr);
  ASSERT_EQ(notes->Result.Notes.size(), 1u);
  EXPECT_TRUE(notes->Result.Notes[0].starts_with("wikipedia: ")) << notes->Result.Notes[0];
}

// The budget counts rows across pages: 300 + 200 fills 500 exactly and stays "source_bounded",
// while one more row on a third page makes the result partial.
TEST(WikipediaResearch, RowBudgetCountsAcrossPages) {
  // One wikitable with a Title and Publisher header and the given number of rows, all naming the
  // company.
  auto page = [](int rows) {
    std::string html = R"(<table class="wikitable"><tr><th>Title</th><th>Publisher</th></tr>)";
    for (int i = 0; i < rows; ++i) html += fmt::format("<tr><td>Game {}</td><td>Meridian Arcade</td></tr>", i);
    return parseAnswer(html + "</table>");
  };
  Wiki wiki;
  wiki.pages["P1"] = page(300);
  wiki.pages["P2"] = page(200);
  wiki.pages["P3"] = page(1);
  auto two = wiki.researcher({{"A", "P1"}, {"B", "P2"}});
  auto res = two->Research(bg, {.Relationship = "published_by", .Subject = "meridian arcade", .Budget = 500});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Coverage, "source_bounded");
  EXPECT_EQ(res->Items.size(), 500u);

  auto three = wiki.researcher({{"A", "P1"}, {"B", "P2"}, {"C", "P3"}});
  res = three->Research(bg, {.Relationship = "published_by", .Subject = "meridian arcade", .Budget = 500});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Coverage, "partial");
  EXPECT_EQ(res->Items.size(), 500u);
  EXPECT_EQ(res->Notes, Strings{"research budget exhausted"});
  // P3 is still fetched and listed as a source even though its single row falls past the budget.
  EXPECT_EQ(res->Sources.size(), 3u);
}

}  // namespace
}  // namespace corvane::semantic
