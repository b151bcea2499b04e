/*
 * Tests ParsePaste and SerializeCSV with tables of pasted text and the records expected from each.
 * The parse helper reports a failed parse and returns an empty Paste, so a test keeps running
 * after a failure. The seen helper reduces each record to its line, the reference's original text,
 * the description, the issue and the note, so a whole paste compares in one EXPECT_EQ. Cases cover
 * the plain line formats, per-record issues, marking repeats, CSV and tab framing, quoting faults,
 * the byte, row and UTF-8 limits, and the CSV export read back through the parser.
 */
#include "ref/paste.h"

#include <gtest/gtest.h>

namespace corvane::ref {
namespace {

// kV0 and kV1 count as the same content: RepeatsAreMarked expects a kV0 record to repeat an
// earlier kV1 one. kRaw is a second ID that is not a repeat of them.
constexpr std::string_view kV0 = "QmVreNvKsQmQZ83T86cWSjPu2vR3yZHGPm5jnxFuunEB9u";
constexpr std::string_view kV1 = "bafybeidpwdn5kc2b7iwmelhqyt6snnurcl3d2xy5wy7cfgwiv34kwwlsyq";
constexpr std::string_view kRaw = "bafkreidon73zkcrwdb5iafqtijxildoonbwnpv7dyd6ef3qdgads2jc4su";

std::string s(std::string_view v) { return std::string(v); }

// Uses the default Hosts. It returns an empty Paste on failure, so the caller's comparisons fail
// instead of dereferencing an error.
Paste parse(std::string_view text) {
  auto p = ParsePaste(text);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Paste{};
}

// A compact view of a record for table comparisons: the reference's
// original text (or "-"), the description, the issue and the note.
struct Seen {
  int line;
  std::string text, description, issue, note;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Seen& v) {
    return o << "{" << v.line << ", " << v.text << ", " << v.description << ", " << v.issue << ", " << v.note << "}";
  }
};

std::vector<Seen> seen(const Paste& p) {
  std::vector<Seen> out;
  for (const auto& r : p.Records) {
    // Records without a Reference show "-", so a failed parse and an empty original cannot look
    // alike in a table.
    out.push_back({r.Line, r.Reference ? r.Reference->Original : "-", r.Description, r.Issue, r.Note});
  }
  return out;
}

TEST(PasteParse, LinesAndDescriptions) {
  struct Case {
    std::string text;
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"- https://h.example/m.json, My collection\n\n* " + s(kV1) + "\r\n",
       {{1, "https://h.example/m.json", "My collection", "", ""}, {3, s(kV1), "", "", ""}}},
      {"https://h.example/a,b/c.json",
       {{1, "-", "",
         "This line has a comma inside the link. Put the link in quotes, or remove the description, so the whole "
         "address is kept.",
         ""}}},
      {"https://h.example/a, b/c.json", {{1, "https://h.example/a", "b/c.json", "", ""}}},
      // The link part alone is no reference, the whole line is: keep it whole.
      {"ipfs://" + s(kV1) + "/..,x", {{1, "ipfs://" + s(kV1) + "/..,x", "", "", ""}}},
      {"ia://x,y", {{1, "ia://x", "y", "", ""}}},
      // Neither parses: the link part is reported with its description.
      {"nonsense, words", {{1, "-", "words", "“nonsense” is not a supported link or content ID.", ""}}},
      {s(kV1) + "," + s(kRaw), {{1, s(kV1), "", "", ""}, {1, s(kRaw), "", "", ""}}},
      {"Link, Description\n" + s(kV1), {{2, s(kV1), "", "", ""}}},
      {"CID\n" + s(kV1), {{2, s(kV1), "", "", ""}}},
      {"\xEF\xBB\xBFsource\t description\n" + s(kV1) + "\tmine", {{2, s(kV1), "mine", "", ""}}},
      {"-\n", {{1, "-", "", "“-” is not a supported link or content ID.", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seen(parse(c.text)), c.want) << c.text;
  }
}

TEST(PasteParse, IssuesFromParseFailures) {
  std::string long_link = "ftp://h.example/" + std::string(40, 'a') + "é" + std::string(10, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipfs://nope", "“ipfs://nope” is not a valid content ID."},
      {"ipns://name", "IPNS and DNSLink names change over time and cannot be saved as a source yet."},
      {s(kV0) + "/a/../b", "“" + s(kV0) + "/a/../b” contains an unsafe path."},
      {"ftp://h.example/x", "“ftp://h.example/x” is not a supported link or content ID."},
      // Cut at 57 bytes, backing off so a character is never split.
      {long_link, "“" + long_link.substr(0, 56) + "…” is not a supported link or content ID."},
      {"ftp://h.example/" + std::string(44, 'a'), "“ftp://h.example/" + std::string(44, 'a') +
                                                      "” is not a supported link or content ID."},
  };
  for (const auto& [text, issue] : cases) {
    auto p = parse(text);
    ASSERT_EQ(p.Records.size(), 1u) << text;
    EXPECT_FALSE(p.Records[0].Reference) << text;
    EXPECT_EQ(p.Records[0].Issue, issue) << text;
  }
  // The quoted empty field gives an empty link next to a description. It gets its own issue rather
  // than the unsupported-link message.
  auto no_ref = parse("\"\",words\n");
  ASSERT_EQ(no_ref.Records.size(), 1u);
  EXPECT_EQ(no_ref.Records[0].Issue, "This line has no reference.");
}

TEST(PasteParse, RepeatsAreMarked) {
  auto p = parse(s(kV1) + "\n" + s(kV0) + "\nipfs://" + s(kV1) + "\n");
  EXPECT_EQ(seen(p), (std::vector<Seen>{
                         {1, s(kV1), "", "", ""},
                         {2, s(kV0), "", "Same reference as line 1.", "duplicate_in_paste"},
                         {3, "ipfs://" + s(kV1), "", "Same reference as line 1.", "duplicate_in_paste"},
                     }));
  for (const auto& r : p.Records) ASSERT_TRUE(r.Reference);

  // A line of IDs gives one record per ID, each with its own piece as raw
  // text, so a long line does not repeat itself in every record.
  std::string line;
  // One line of 17000 comma-joined IDs gives 17000 records and still parses, although that is
  // above kMaxPasteRows. So IDs split out of one line are not held to the row limit. Each record's
  // Raw is only its own ID.
  for (int i = 0; i < 17000; ++i) line += (i > 0 ? "," : "") + s(kV1);
  auto ids = parse(line);
  ASSERT_EQ(ids.Records.size(), 17000u);
  EXPECT_EQ(ids.Records[0].Raw, kV1);
  EXPECT_EQ(ids.Records[16999].Raw, kV1);
  EXPECT_EQ(ids.Records[16999].Issue, "Same reference as line 1.");

  // The first record takes a later description when it has none, and a note
  // when a later one differs from its own.
  auto d = parse(s(kV1) + "\n" + s(kV1) + ", first\n" + s(kV1) + ", second\n" + s(kV1) + ", first\n");
  EXPECT_EQ(seen(d), (std::vector<Seen>{
                         {1, s(kV1), "first", "",
                          "Line 3 repeats this reference with a different description; the first one was kept."},
                         {2, s(kV1), "first", "Same reference as line 1.", "duplicate_in_paste"},
                         {3, s(kV1), "second", "Same reference as line 1.", "duplicate_in_paste"},
                         {4, s(kV1), "first", "Same reference as line 1.", "duplicate_in_paste"},
                     }));
}

TEST(PasteParse, CSVFraming) {
  // Tabs without quotes: tab-separated, so the comma stays in the description.
  auto tabs = parse("https://h.example/m.json\tone, two\n");
  EXPECT_EQ(seen(tabs), (std::vector<Seen>{{1, "https://h.example/m.json", "one, two", "", ""}}));
  EXPECT_EQ(tabs.Records[0].Raw, "https://h.example/m.json\tone, two");

  // Quotes make it comma-separated even with tabs present.
  auto quoted = parse("\"https://h.example/a,b.json\",\"say \"\"hi\"\"\"\n\"x\ty\"\n\n   \n" + s(kV1) + ",,  \n");
  EXPECT_EQ(seen(quoted), (std::vector<Seen>{
                              {1, "https://h.example/a,b.json", "say \"hi\"", "", ""},
                              {2, "-", "", "“x\ty” is not a supported link or content ID.", ""},
                              {4, s(kV1), "", "", ""},
                          }));
  // In CSV mode Raw is the unquoted fields joined with the delimiter, so it no longer matches the
  // pasted quoting.
  EXPECT_EQ(quoted.Records[0].Raw, "https://h.example/a,b.json,say \"hi\"");

  // A third non-blank column makes the whole row an issue. The reference in it is not parsed.
  auto three = parse("\"" + s(kV1) + "\",desc,extra\n");
  EXPECT_EQ(seen(three), (std::vector<Seen>{
                             {1, "-", "", "This row has 3 columns. Use one reference and one description.", ""}}));

  // A header with an extra empty column is still recognised and skipped.
  auto header = parse("\"Link\",\"Description\",\"\"\n\"" + s(kV1) + "\",x");
  EXPECT_EQ(seen(header), (std::vector<Seen>{{2, s(kV1), "x", "", ""}}));
}

TEST(PasteParse, QuotingFaultKeepsTheText) {
  auto p = ParsePaste("\"" + s(kV1) + "\",ok\n\"unterminated,x\n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Records.empty());
  EXPECT_EQ(p->Problem,
            "Line 2 could not be read: record on line 2; parse error on line 3, column 1: extraneous or missing \" "
            "in quoted field. Fix the quoting and try again; your text was kept.");
}

TEST(PasteParse, Limits) {
  // Exactly the byte limit: one reference padded with blank lines.
  std::string exact = s(kV1) + "\n";
  // Pads with newlines to exactly kMaxPasteBytes. The limit is inclusive, and blank lines make no
  // records.
  exact += std::string(kMaxPasteBytes - exact.size(), '\n');
  auto ok = ParsePaste(exact);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Records.size(), 1u);

  // One byte over fails the whole paste with ErrPasteTooLarge instead of being cut.
  auto big = ParsePaste(exact + " ");
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), ErrPasteTooLarge));
  EXPECT_EQ(big.error().message(),
            "paste too large: 1048577 bytes exceeds the 1048576 byte limit; nothing was discarded");

  std::string rows;
  // 10000 rows of "x" pass even though each one becomes an issue record. Row 10001 fails, so the
  // row limit counts records with issues too.
  for (int i = 0; i < 10000; ++i) rows += "x\n";
  ASSERT_TRUE(ParsePaste(rows));
  auto many = ParsePaste(rows + "x\n");
  ASSERT_FALSE(many);
  EXPECT_TRUE(is(many.error(), ErrPasteTooLarge));
  EXPECT_EQ(many.error().message(),
            "paste too large: 10001 records exceeds the 10000 record limit; nothing was discarded");
  // A header row does not count.
  ASSERT_TRUE(ParsePaste("link\n" + rows));

  // A lone lead byte followed by "(" is not valid UTF-8. It fails the whole paste, not only its
  // line.
  auto bad = ParsePaste("ok\n\xC3(\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrUnsupportedReference));
  EXPECT_EQ(bad.error().message(), "unsupported reference: the pasted text is not valid UTF-8");
}

TEST(PasteSerializeCSV, QuotesEveryField) {
  // A Description set after parsing is exported as is. This shows that SerializeCSV writes
  // whatever the records hold.
  Record named = parse("https://h.example/m.json").Records.at(0);
  named.Description = "a \"quoted\" name, with a comma";
  Record unparsed = parse("nonsense").Records.at(0);
  std::vector<Record> records = {named, unparsed};
  // Every field is quoted, embedded quotes are doubled and the comma stays inside its quotes. A
  // record without a Reference still exports the text it was pasted as, with an empty description.
  EXPECT_EQ(SerializeCSV(records),
            "link,description\n"
            "\"https://h.example/m.json\",\"a \"\"quoted\"\" name, with a comma\"\n"
            "\"nonsense\",\"\"\n");
  EXPECT_EQ(SerializeCSV({}), "link,description\n");

  // The export reads back as the same links and descriptions.
  auto back = parse(SerializeCSV(records));
  ASSERT_EQ(back.Records.size(), 2u);
  ASSERT_TRUE(back.Records[0].Reference);
  EXPECT_EQ(back.Records[0].Reference->Original, "https://h.example/m.json");
  EXPECT_EQ(back.Records[0].Description, named.Description);
  EXPECT_EQ(back.Records[1].Issue, unparsed.Issue);
}

}  // namespace
}  // namespace corvane::ref
