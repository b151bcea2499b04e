/*
 * Finds the works a company developed or published by reading list articles through the Wikipedia
 * parse API. Research walks the configured platform-to-title lists and gets each article's rows
 * from page. page serves rows from a cache or fetches the HTML with fetchHTML, where AnswerHandler
 * caps the answer's size, and parses it with parseListTables. That parser turns each wikitable
 * into WikiRows, reading regions from a region-code sub-header. Rows whose company column contains
 * the subject become Logical works, with the row's anchored article URL as their evidence. The
 * cache, guarded by mu_, is the only state shared between calls.
 */
#include "semantic/wikipedia.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "semantic/html.h"
#include "source/http.h"

namespace corvane::semantic {

namespace {

constexpr std::int64_t kMaxAnswer = 33554432;  // 32 MiB

const RE2& tablePattern() {
  // Only tables whose class attribute starts with "wikitable" match, and the lazy body ends each
  // match at the first closing table tag after its start.
  static const RE2 kRe(R"re((?s)<table class="wikitable[^"]*"[^>]*>(.*?)</table>)re");
  return kRe;
}
const RE2& rowPattern() {
  static const RE2 kRe(R"((?s)<tr[^>]*>(.*?)</tr>)");
  return kRe;
}
const RE2& cellPattern() {
  static const RE2 kRe(R"((?s)<t([hd])[^>]*>(.*?)</t[hd]>)");
  return kRe;
}
const RE2& tagPattern() {
  static const RE2 kRe(R"(<[^>]+>)");
  return kRe;
}
const RE2& footnotePattern() {
  static const RE2 kRe(R"(\[\d+\])");
  return kRe;
}
const RE2& lineBreakPattern() {
  static const RE2 kRe(R"((?i)<br\s*/?>)");
  return kRe;
}
const RE2& superscriptPattern() {
  static const RE2 kRe(R"((?s)<sup[^>]*>.*?</sup>)");
  return kRe;
}

// Every match's first group, in order.
std::vector<std::string> allGroups(std::string_view text, const RE2& re) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string group;
  while (RE2::FindAndConsume(&in, re, &group)) out.push_back(group);
  return out;
}

std::vector<std::vector<std::string>> cellsOf(std::string_view row) {
  std::vector<std::vector<std::string>> out;
  re2::StringPiece in(row.data(), row.size());
  std::string inner;
  while (RE2::FindAndConsume(&in, cellPattern(), nullptr, &inner)) out.push_back(cleanCell(inner));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The region a sub-header code stands for; empty for anything else.
std::string_view regionName(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"NA", "USA"},     {"JP", "Japan"},  {"WW", "World"},  {"KR", "Korea"},
      {"AU", "Australia"}, {"BR", "Brazil"}, {"EU", "Europe"}, {"PAL", "Europe"}};
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  return {};
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Query-value escaping: blanks become '+', anything not unreserved %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Path-segment escaping: unreserved characters and $ & + : = @ stay.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string todayUTC() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}


// The answer of the parse API, kept in memory up to its limit.
class AnswerHandler final : public source::HTTPResponseHandler {
 public:
  Result<Next> head(const source::HTTPResponseHead& h) override {
    status = h.status;
    // Only a 200 body is read; the caller reports the status.
    return h.status == 200 ? Next::Continue : Next::Stop;
  }
  Result<Next> body(const char* data, std::size_t n) override {
    // The size is checked before appending, so a chunk that would push the total past kMaxAnswer
    // fails the transfer and is not kept.
    if (static_cast<std::int64_t>(bytes.size() + n) > kMaxAnswer) {
      return fail(errorf("wikipedia answer exceeds {} bytes", kMaxAnswer));
    }
    bytes.append(data, n);
    return Next::Continue;
  }
  int status = 0;
  std::string bytes;
};

}  // namespace

std::vector<std::string> cleanCell(std::string_view html) {
  std::string s(html);
  // Order matters: superscripts go first, so footnote markers inside them vanish with their tags;
  // br becomes a newline before tags are stripped, so the break survives; entities are decoded
  // before the footnote pattern, so bracketed numbers written as entities are caught too.
  RE2::GlobalReplace(&s, superscriptPattern(), "");
  RE2::GlobalReplace(&s, lineBreakPattern(), "\n");
  RE2::GlobalReplace(&s, tagPattern(), "");
  s = decodeEntities(s);
  RE2::GlobalReplace(&s, footnotePattern(), "");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Using <= lets the piece after the last newline be read, and blank lines are dropped, so
  // "Sonic", a br, two spaces, a br and "Sonic CD" give ["Sonic", "Sonic CD"].
  while (start <= s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    auto line = TrimSpace(std::string_view(s).substr(start, nl - start));
    if (!line.empty()) lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

bool isUnreleased(std::string_view text) {
  // The text is trimmed and lower-cased, so an empty cell, a lone dash or en or em dash, "N/A" and
  // "Unreleased (cancelled)" all count as not released.
  const auto t = toLower(TrimSpace(text));
  return t.empty() || t == "-" || t == "\u2013" || t == "\u2014" || t == "n/a" ||
         t.find("unreleased") != std::string::npos;
}

bool containsCompany(std::string_view cell, std::string_view subject) {
  std::string text(cell);
  RE2::GlobalReplace(&text, tagPattern(), "");
  // The space padding, with ; , ( ) / also turned into spaces, makes the subject match only as
  // whole words: "Sega; Acclaim" becomes " sega  acclaim ", which contains " sega ", while
  // "Segasoft" does not. The subject must already be lower case, as Research passes it.
  text = " " + toLower(text) + " ";
  for (auto& c : text) {
    if (c == ';' || c == ',' || c == '(' || c == ')' || c == '/') c = ' ';
  }
  return text.find(" " + std::string(subject) + " ") != std::string::npos;
}

std::vector<WikiRow> parseListTables(std::string_view html, std::string_view articleURL, std::string_view date) {
  std::vector<WikiRow> out;
  for (const auto& table : allGroups(html, tablePattern())) {
    const auto rows = allGroups(table, rowPattern());
    if (rows.empty()) continue;

    int titleCol = -1, devCol = -1, pubCol = -1, releaseCol = -1;
    // Each header cell's first line is lower-cased and matched by prefix, so "Publisher(s)" and
    // "Release date" still count. If two headers share a prefix, the later column wins.
    const auto header = cellsOf(rows[0]);
    for (int i = 0; i < static_cast<int>(header.size()); ++i) {
      const auto name = header[i].empty() ? std::string() : toLower(header[i][0]);
      if (name.starts_with("title")) titleCol = i;
      if (name.starts_with("developer")) devCol = i;
      if (name.starts_with("publisher")) pubCol = i;
      if (name.starts_with("release")) releaseCol = i;
    }
    if (titleCol < 0 || pubCol < 0) continue;

    std::vector<std::string> codes;
    std::size_t first = 1;
    // Row 1 counts as a region sub-header only when every non-empty cell's first line is a known
    // code and there are one to six such codes. Then data starts at row 2 and code k belongs to
    // column releaseCol+k; otherwise codes are cleared and row 1 is read as data.
    if (rows.size() > 1) {
      bool allRegions = true;
      for (const auto& cell : cellsOf(rows[1])) {
        if (cell.empty()) continue;
        auto code = upper(cell[0]);
        allRegions = allRegions && !regionName(code).empty();
        codes.push_back(std::move(code));
      }
      if (allRegions && !codes.empty() && codes.size() <= 6) {
        first = 2;
      } else {
        codes.clear();
      }
    }

    for (std::size_t r = first; r < rows.size(); ++r) {
      const auto cells = cellsOf(rows[r]);
      const int n = static_cast<int>(cells.size());
      // Extra lines in the title cell become aliases.
      if (n <= titleCol || n <= pubCol || cells[titleCol].empty()) continue;
      WikiRow row;
      row.Title = cells[titleCol][0];
      row.Aliases.assign(cells[titleCol].begin() + 1, cells[titleCol].end());
      row.Publisher = join(cells[pubCol], "; ");
      if (devCol >= 0 && devCol < n) row.Developer = join(cells[devCol], "; ");
      if (!codes.empty() && releaseCol >= 0) {
        // Example: headers Title, Developer, Publisher, Release with the sub-header JP, NA, PAL
        // give releaseCol 3. A row whose cells 3 to 5 read a date, "Unreleased" and a date gets
        // the regions Japan and Europe.
        for (std::size_t k = 0; k < codes.size(); ++k) {
          const auto at = static_cast<std::size_t>(releaseCol) + k;
          if (at >= cells.size() || cells[at].empty() || isUnreleased(cells[at][0])) continue;
          row.Regions.emplace_back(regionName(codes[k]));
        }
      }
      std::string anchor = row.Title;
      for (auto& c : anchor) {
        if (c == ' ') c = '_';
      }
      // The anchor is the title with its spaces turned into underscores, then path-escaped; the
      // locator also carries the date the page was fetched.
      row.Locator = fmt::format("{}#{} (retrieved {})", articleURL, pathEscape(anchor), date);
      row.Excerpt = fmt::format("{} \u2014 developer {} \u2014 publisher {} \u2014 regions {}", row.Title,
                                row.Developer, row.Publisher, join(row.Regions, ","));
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::string researchUserAgent(std::string_view productSite) {
  return fmt::format("Corvane/0.1 (+{}; research adapter)", productSite);
}

std::map<std::string, std::string> parseWikiLists(std::string_view text) {
  std::map<std::string, std::string> lists;
  std::size_t start = 0;
  // Pieces are split on commas and trimmed only at their ends, so spaces around = stay in the key
  // and the value, and pieces without = are ignored. Text that yields no pair falls back to the
  // single 32X list.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = TrimSpace(text.substr(start, comma - start));
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      lists[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    start = comma + 1;
  }
  if (lists.empty()) lists["32X"] = "List_of_32X_games";
  return lists;
}

WikipediaListResearcher::WikipediaListResearcher(Config cfg) : cfg_(std::move(cfg)) {
  while (!cfg_.BaseURL.empty() && cfg_.BaseURL.back() == '/') cfg_.BaseURL.pop_back();
}

std::string WikipediaListResearcher::articleURL(const std::string& title) const {
  return cfg_.BaseURL + "/wiki/" + title;
}

Result<std::string> WikipediaListResearcher::fetchHTML(const Context& ctx, const std::string& title) const {
  source::HTTPRequest req;
  req.url = cfg_.BaseURL + "/w/api.php?action=parse&format=json&formatversion=2&page=" + queryEscape(title) +
            "&prop=text";
  req.userAgent = cfg_.UserAgent;
  AnswerHandler h;
  if (auto st = cfg_.Client->Do(ctx, req, h); !st) return fail(wrap(st.error(), "wikipedia"));
  // A transport failure and a non-200 status are separate errors; on a non-200 answer the body was
  // never read, because AnswerHandler stops after the head.
  if (h.status != 200) return fail(errorf("wikipedia: status {} for {}", h.status, title));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(h.bytes);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
  if (doc.is_object()) {
    if (auto err = doc.find("error"); err != doc.end() && err->is_object()) {
      auto info = err->find("info");
      return fail(errorf("wikipedia: {}", info != err->end() && info->is_string() ? info->get<std::string>() : ""));
    }
    if (auto parse = doc.find("parse"); parse != doc.end() && parse->is_object()) {
      if (auto text = parse->find("text"); text != parse->end() && text->is_string()) return text->get<std::string>();
    }
    // An object with neither an error nor a parse text gives empty HTML, which page then reports
    // as having no parseable table.
    return std::string();
  }
  return fail(errorf("wikipedia: answer for {} is not a JSON object", title));
}

Result<std::vector<WikiRow>> WikipediaListResearcher::page(const Context& ctx, const std::string& title) {
  {
    // The lock covers only the lookup and the store, not the fetch, so a slow page does not block
    // other requests. Two requests that miss the same title may both fetch it, and the later store
    // wins.
    std::lock_guard g(mu_);
    if (auto it = cache_.find(title); it != cache_.end()) return it->second;
  }
  auto html = fetchHTML(ctx, title);
  if (!html) return fail(html.error());
  auto rows = parseListTables(*html, articleURL(title), todayUTC());
  // Failures and pages without rows are not cached, so a later call tries them again; cached rows
  // keep the date of their first fetch.
  if (rows.empty()) return fail(errorf("wikipedia: no parseable game table on {}", title));
  std::lock_guard g(mu_);
  cache_[title] = rows;
  return rows;
}

Result<ResearchResult> WikipediaListResearcher::Research(const Context& ctx, const ResearchQuery& q) {
  ResearchResult res;
  res.Coverage = "source_bounded";
  const auto subject = toLower(TrimSpace(q.Subject));
  int seen = 0;
  bool anyRead = false;
  for (const auto& [platform, title] : cfg_.Lists) {
    auto rows = page(ctx, title);
    if (!rows) {
      res.Notes.push_back(rows.error().message());
      res.Coverage = "partial";
      continue;
    }
    anyRead = true;
    res.Sources.push_back(articleURL(title));
    for (const auto& row : *rows) {
      // seen counts every row examined across all pages, whether it matches or not: with Budget
      // 500, the 501st row ends the search and returns what was found so far.
      if (++seen > q.Budget) {
        res.Coverage = "partial";
        res.Notes.push_back("research budget exhausted");
        return res;
      }
      // developed_by compares the developer column; any other relationship, an empty one included,
      // compares the publisher.
      const auto& company = q.Relationship == "developed_by" ? row.Developer : row.Publisher;
      if (!containsCompany(company, subject)) continue;
      res.Items.push_back(Logical{.Title = row.Title,
                                  .Aliases = row.Aliases,
                                  .Platform = platform,
                                  .Regions = row.Regions,
                                  .Evidence = {row.Locator}});
    }
  }
  // The result is an error only when no page at all could be read, and the notes gathered so far
  // go with it as a ResearchSoFar payload.
  if (!anyRead) {
    auto soFar = std::make_shared<ResearchSoFar>(res);
    return fail(Error("research: no list page could be read").withPayload(std::move(soFar)));
  }
  return res;
}

}  // namespace corvane::semantic
