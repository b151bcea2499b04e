// Pastes: many references at once (one per line, bullet lists, "link,
// description" lines, tab-separated columns or real CSV), turned into one
// Record per reference for review, with repeats marked; and the CSV export
// of saved links.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ref/ref.h"

namespace corvane::ref {

inline constexpr std::size_t kMaxPasteBytes = 1048576;
inline constexpr std::size_t kMaxPasteRows = 10000;

// The note a repeated reference gets.
inline constexpr std::string_view kDuplicateInPaste = "duplicate_in_paste";

struct Record {
  int Line = 0;             // text line (plain) or record number (CSV), from 1
  std::string Raw;          // the line as pasted (CSV: fields joined with the delimiter)
  std::optional<ref::Reference> Reference;
  std::string Description;  // given with the reference, possibly empty
  std::string Issue;        // why the record cannot be attached
  std::string Note;         // more information, such as duplicate_in_paste

  friend bool operator==(const Record&, const Record&) = default;
};

struct Paste {
  std::vector<Record> Records;
  // Set when the text could not be framed (a CSV quoting fault); then there
  // are no records.
  std::string Problem;
};

// Splits pasted text into records. Fails only for the size limits
// (ErrPasteTooLarge) and for text that is not UTF-8 (ErrUnsupportedReference);
// every other problem stays inside its record.
Result<Paste> ParsePaste(std::string_view text, const Hosts& hosts = {});

// "link,description" and one line per record, each field quoted.
std::string SerializeCSV(std::span<const Record> records);

}  // namespace corvane::ref
