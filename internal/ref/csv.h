// A strict RFC 4180 reader for pasted CSV: fields may be quoted with '"' and
// a quote inside a quoted field is doubled; a bare quote in an unquoted field
// is a fault. Records may have any number of fields; leading white space of
// each field is dropped; empty lines are no records.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ref {

using CSVRecord = std::vector<std::string>;

struct CSVFault {
  std::size_t record;       // counted from 1: the record being read
  std::string description;  // where and what, in the reader's words
};

// Reads text with LF line ends (a quoted field may span lines).
std::expected<std::vector<CSVRecord>, CSVFault> ReadCSV(std::string_view text, char delimiter);

}  // namespace corvane::ref
