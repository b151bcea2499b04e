/*
 * Turns pasted text into Records: one per reference found, or one carrying an issue that says why
 * a line was refused. ParsePaste bounds size, requires UTF-8, strips a BOM and CRLF endings, then
 * frames the text as plain lines when it has neither a quote nor a tab, else as CSV split on tabs
 * when it has tabs and no quotes, and on commas otherwise. A leading header row is dropped and the
 * row count bounded before RecordMaker turns each row into records, and markRepeats then flags
 * later records whose identity was seen before. SerializeCSV writes records as a quoted two-column
 * CSV.
 */
#include "ref/paste.h"

#include <array>
#include <unordered_map>

#include "base/quote.h"
#include "ref/csv.h"
#include "ref/text.h"

namespace corvane::ref {

namespace {

// Longest text quoted whole in an issue; longer ones are cut.
constexpr std::size_t kShownMax = 60;
// 57 bytes plus the three-byte "…" gives exactly kShownMax.
constexpr std::size_t kShownCut = 57;

// One framed row; plain framing puts the whole line in a single field.
struct Row {
  int line;
  std::string raw;
  std::vector<std::string> fields;
};

// When problem is set, rows are not used.
struct Framed {
  std::vector<Row> rows;
  std::string problem;
};

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Only a CR directly before an LF is removed; a lone CR stays.
std::string normalise(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

Framed framePlain(std::string_view text) {
  Framed f;
  int line = 0;
  // `<=` handles a last line with no newline; numbers count blank lines too, so they match the
  // pasted lines.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view l = text.substr(pos, end - pos);
    ++line;
    if (!TrimSpace(l).empty()) f.rows.push_back(Row{line, std::string(l), {std::string(l)}});
    pos = end + 1;
  }
  return f;
}

Framed frameCsv(std::string_view text, char delimiter) {
  Framed f;
  auto records = ReadCSV(text, delimiter);
  if (!records) {
    f.problem = fmt::format("Line {} could not be read: {}. Fix the quoting and try again; your text was kept.",
                            records.error().record, records.error().description);
    return f;
  }
  int number = 0;
  for (auto& fields : *records) {
    ++number;
    // Numbers count ReadCSV records, skipped blank ones included; raw is rebuilt by joining
    // fields, so the original quoting is lost.
    if (fields.empty() || (fields.size() == 1 && TrimSpace(fields[0]).empty())) continue;
    std::string raw = join(fields, delimiter);
    f.rows.push_back(Row{number, std::move(raw), std::move(fields)});
  }
  return f;
}

bool headerWord(std::string_view s) {
  static constexpr std::array<std::string_view, 5> kWords = {"cid", "hash", "link", "source", "reference"};
  s = TrimSpace(s);
  for (auto w : kWords) {
    if (equalFold(s, w)) return true;
  }
  return false;
}

bool descriptionWord(std::string_view s) { return equalFold(TrimSpace(s), "description"); }

// With two or more fields, the first must be a header word and the second "description"; a single
// field matches a lone header word or, split at its first comma, a header word then "description",
// e.g. "Link, Description".
bool isHeader(const Row& row) {
  if (row.fields.size() >= 2) return headerWord(row.fields[0]) && descriptionWord(row.fields[1]);
  std::string_view f = row.fields[0];
  if (headerWord(f)) return true;
  std::size_t comma = f.find(',');
  return comma != std::string_view::npos && headerWord(f.substr(0, comma)) && descriptionWord(f.substr(comma + 1));
}

// The text an issue quotes: cut on a character boundary so the issue stays
// valid UTF-8.
std::string shown(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() <= kShownMax) return std::string(text);
  std::size_t cut = kShownCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// Kinds without their own message fall through to the unsupported one.
std::string issueFor(const Error& err, std::string_view text) {
  if (is(err, ErrInvalidCID)) return fmt::format("“{}” is not a valid content ID.", shown(text));
  if (is(err, ErrMutableName)) return "IPNS and DNSLink names change over time and cannot be saved as a source yet.";
  if (is(err, ErrUnsafePath)) return fmt::format("“{}” contains an unsafe path.", shown(text));
  if (is(err, ErrNoReference)) return "This line has no reference.";
  return fmt::format("“{}” is not a supported link or content ID.", shown(text));
}

class RecordMaker {
 public:
  RecordMaker(const Hosts& hosts, std::vector<Record>& out) : hosts_(hosts), out_(out) {}

  // A row with one field is parsed as free text; more fields are taken as reference and
  // description columns.
  void Take(const Row& row) {
    if (row.fields.size() == 1) {
      singleField(row);
    } else {
      columns(row);
    }
  }

 private:
  void singleField(const Row& row) {
    std::string_view t = TrimSpace(row.fields[0]);
    // Strips one "- " and then one "* " list marker.
    if (t.starts_with("- ")) t.remove_prefix(2);
    if (t.starts_with("* ")) t.remove_prefix(2);
    if (t.empty()) return;
    std::size_t comma = t.find(',');
    if (comma == std::string_view::npos) {
      add(row, t, "");
      return;
    }
    if (allContentIds(t)) {
      // Each record keeps its own piece as its raw text: repeating the whole
      // line in every record would make a 1 MiB line of IDs cost gigabytes.
      for (std::size_t pos = 0; pos <= t.size();) {
        std::size_t end = std::min(t.find(',', pos), t.size());
        std::string_view piece = TrimSpace(t.substr(pos, end - pos));
        add(Row{row.line, std::string(piece), {}}, piece, "");
        pos = end + 1;
      }
      return;
    }
    std::string_view link = TrimSpace(t.substr(0, comma));
    std::string_view description = TrimSpace(t.substr(comma + 1));
    bool blankAfter = comma + 1 < t.size() && (t[comma + 1] == ' ' || t[comma + 1] == '\t');
    auto whole = Parse(t, hosts_);
    if (!blankAfter && whole && description.find('/') != std::string_view::npos) {
      Record r = base(row);
      r.Issue =
          "This line has a comma inside the link. Put the link in quotes, or remove the description, so the whole "
          "address is kept.";
      out_.push_back(std::move(r));
      return;
    }
    auto linked = Parse(link, hosts_);
    // If the link fails alone but the whole line parses, the whole line becomes the reference with
    // no description; if both fail, the issue quotes only the link part.
    if (linked || !whole) {
      add(row, link, description, std::move(linked));
    } else {
      add(row, t, "", std::move(whole));
    }
  }

  void columns(const Row& row) {
    // Extra columns that are blank are tolerated; any non-blank third column makes the whole row
    // an issue.
    for (std::size_t i = 2; i < row.fields.size(); ++i) {
      if (!TrimSpace(row.fields[i]).empty()) {
        Record r = base(row);
        r.Issue = fmt::format("This row has {} columns. Use one reference and one description.", row.fields.size());
        out_.push_back(std::move(r));
        return;
      }
    }
    add(row, row.fields[0], TrimSpace(row.fields[1]));
  }

  static bool allContentIds(std::string_view t) {
    for (std::size_t pos = 0; pos <= t.size();) {
      std::size_t end = std::min(t.find(',', pos), t.size());
      if (!IsCID(t.substr(pos, end - pos))) return false;
      pos = end + 1;
    }
    return true;
  }

  static Record base(const Row& row) {
    Record r;
    r.Line = row.line;
    r.Raw = row.raw;
    return r;
  }

  void add(const Row& row, std::string_view text, std::string_view description) {
    add(row, text, description, Parse(text, hosts_));
  }

  // Each call adds exactly one record, holding either the reference or an issue.
  void add(const Row& row, std::string_view text, std::string_view description, Result<Reference> parsed) {
    Record r = base(row);
    r.Description = description;
    if (parsed) {
      r.Reference = std::move(*parsed);
    } else {
      r.Issue = issueFor(parsed.error(), text);
    }
    out_.push_back(std::move(r));
  }

  const Hosts& hosts_;
  std::vector<Record>& out_;
};

// The first record of each identity is kept; later ones keep their reference but get an issue and
// the kDuplicateInPaste note. A kept record with no description takes the first non-empty one from
// a repeat, and each conflicting description overwrites the kept record's note.
void markRepeats(std::vector<Record>& records) {
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& later = records[i];
    if (!later.Reference) continue;
    auto [it, inserted] = first.emplace(later.Reference->Identity, i);
    if (inserted) continue;
    Record& kept = records[it->second];
    if (kept.Description.empty() && !later.Description.empty()) {
      kept.Description = later.Description;
    } else if (!kept.Description.empty() && !later.Description.empty() && kept.Description != later.Description) {
      kept.Note = fmt::format(
          "Line {} repeats this reference with a different description; the first one was kept.", later.Line);
    }
    later.Issue = fmt::format("Same reference as line {}.", kept.Line);
    later.Note = kDuplicateInPaste;
  }
}

// Always quoted, with inner quotes doubled, so commas, tabs and newlines survive reading back.
std::string csvField(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<Paste> ParsePaste(std::string_view text, const Hosts& hosts) {
  if (text.size() > kMaxPasteBytes) {
    return fail(kindf(ErrPasteTooLarge, "{} bytes exceeds the {} byte limit; nothing was discarded", text.size(),
                           kMaxPasteBytes));
  }
  // Invalid UTF-8 fails as unsupported rather than as a framing problem.
  if (!validUTF8(text)) return fail(kindf(ErrUnsupportedReference, "the pasted text is not valid UTF-8"));

  std::string normal = normalise(text);
  bool hasQuote = normal.find('"') != std::string::npos;
  bool hasTab = normal.find('\t') != std::string::npos;
  Framed framed;
  if (!hasQuote && !hasTab) {
    framed = framePlain(normal);
  } else {
    framed = frameCsv(normal, hasTab && !hasQuote ? '\t' : ',');
  }
  // A framing problem is a success with no records, so the user can fix the quoting.
  if (!framed.problem.empty()) return Paste{{}, std::move(framed.problem)};

  std::vector<Row>& rows = framed.rows;
  // The header is removed before counting, so it never counts against kMaxPasteRows.
  if (!rows.empty() && isHeader(rows.front())) rows.erase(rows.begin());
  // Rows are limited, not records; one row of comma-separated IDs can make many records.
  if (rows.size() > kMaxPasteRows) {
    return fail(kindf(ErrPasteTooLarge, "{} records exceeds the {} record limit; nothing was discarded",
                           rows.size(), kMaxPasteRows));
  }

  Paste paste;
  RecordMaker maker(hosts, paste.Records);
  for (const auto& row : rows) maker.Take(row);
  markRepeats(paste.Records);
  return paste;
}

std::string SerializeCSV(std::span<const Record> records) {
  std::string out = "link,description\n";
  for (const auto& r : records) {
    // References are written back as their Original text and issue records as their Raw text.
    out += csvField(r.Reference ? std::string_view(r.Reference->Original) : std::string_view(r.Raw));
    out += ',';
    out += csvField(r.Description);
    out += '\n';
  }
  return out;
}

}  // namespace corvane::ref
