/*
 * Table tests for ReadCSV. One table lists texts with the exact records they must yield. The other
 * lists malformed texts with the record number and the exact fault description.
 */
#include "ref/csv.h"

#include <gtest/gtest.h>

namespace corvane::ref {
namespace {

TEST(PasteCSVRead, QuotingRules) {
  struct Case {
    std::string text;
    char delim;
    std::vector<CSVRecord> records;
  };
  const std::vector<Case> cases = {
      {"a,b\nc", ',', {{"a", "b"}, {"c"}}},
      {"\"a,1\",\"say \"\"hi\"\"\"\n", ',', {{"a,1", "say \"hi\""}}},
      {"\"two\nlines\",x\n", ',', {{"two\nlines", "x"}}},
      {"  a,   \"b\"", ',', {{"a", "b"}}},
      {"a,\n\n\nb,", ',', {{"a", ""}, {"b", ""}}},
      {"a\t  b\t\tc", '\t', {{"a", "b", "", "c"}}},
      {"\u00a0 x,y", ',', {{"x", "y"}}},
      {"a b,c d ", ',', {{"a b", "c d "}}},
      {"   \n", ',', {{""}}},
  };
  for (const auto& c : cases) {
    auto r = ReadCSV(c.text, c.delim);
    ASSERT_TRUE(r) << c.text << ": " << r.error().description;
    EXPECT_EQ(*r, c.records) << c.text;
  }
}

TEST(PasteCSVRead, FaultsNameTheRecordAndPlace) {
  struct Case {
    std::string text;
    std::size_t record;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"a\nb\"c", 2, "parse error on line 2, column 2: bare \" in non-quoted field"},
      {"\"a\"b", 1, "parse error on line 1, column 4: extraneous or missing \" in quoted field"},
      {"x\n\n\"open\nstill open", 2,
       "record on line 3; parse error on line 4, column 11: extraneous or missing \" in quoted field"},
  };
  for (const auto& c : cases) {
    auto r = ReadCSV(c.text, ',');
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().record, c.record) << c.text;
    EXPECT_EQ(r.error().description, c.description) << c.text;
  }
}

}  // namespace
}  // namespace corvane::ref
