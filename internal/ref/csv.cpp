/*
 * Splits delimiter-separated text into records of string fields and stops at the first malformed
 * field. ReadCSV runs a one-use Reader. Its Run loop skips empty lines and calls readRecord once
 * per record; readRecord cuts fields at the delimiter and hands quoted ones to readQuoted, which
 * may cross line ends. All of them move one shared cursor and update the line counters, so a fault
 * can name both the line where the record began and the byte column of the fault.
 */
#include "ref/csv.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "ref/text.h"

namespace corvane::ref {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
// Used both for a character after a closing quote and for a quoted field still open at the end of
// the text.
constexpr std::string_view kQuote = "extraneous or missing \" in quoted field";

class Reader {
 public:
  Reader(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {}

  std::expected<std::vector<CSVRecord>, CSVFault> Run() {
    std::vector<CSVRecord> records;
    while (pos_ < text_.size()) {
      // A newline where a record would start is an empty line and yields no record. A line of
      // spaces is not empty, so "   \n" yields one record with one empty field.
      if (text_[pos_] == '\n') {
        newline();
        continue;
      }
      recordLine_ = line_;
      CSVRecord record;
      // The record number counts only records already read, plus one, so empty lines never shift
      // it.
      if (!readRecord(record)) return std::unexpected(CSVFault{records.size() + 1, std::move(fault_)});
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }

  void newline() {
    ++pos_;
    ++line_;
    lineStart_ = pos_;
  }

  bool fault(std::string_view what, std::size_t at) {
    // The column is the 1-based byte offset from the last line start. The record's own line is
    // named only when a quoted field has carried the fault onto a later line.
    std::size_t column = at - lineStart_ + 1;
    fault_ = recordLine_ == line_
                 ? fmt::format("parse error on line {}, column {}: {}", line_, column, what)
                 : fmt::format("record on line {}; parse error on line {}, column {}: {}", recordLine_, line_,
                               column, what);
    return false;
  }

  void skipLeadingSpace() {
    // Stops at the delimiter before testing for space, so a tab delimiter is never skipped as
    // space. Multibyte spaces such as U+00A0 are skipped by their rune width, and invalid UTF-8
    // ends the skip.
    while (!atEnd() && text_[pos_] != delim_ && text_[pos_] != '\n') {
      Rune r = decodeUTF8(text_, pos_);
      if (!r.valid || !IsSpace(r.value)) break;
      pos_ += static_cast<std::size_t>(r.width);
    }
  }

  // Reads fields up to and including the line end; false on a fault.
  bool readRecord(CSVRecord& record) {
    for (;;) {
      skipLeadingSpace();
      std::string field;
      if (!atEnd() && text_[pos_] == '"') {
        if (!readQuoted(field)) return false;
      } else {
        // Unquoted fields run to the next delimiter or newline and keep any trailing spaces.
        std::size_t end = text_.find_first_of(std::string{delim_, '\n'}, pos_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view raw = text_.substr(pos_, end - pos_);
        if (std::size_t q = raw.find('"'); q != std::string_view::npos) return fault(kBareQuote, pos_ + q);
        field = raw;
        pos_ = end;
      }
      record.push_back(std::move(field));
      // A delimiter at the very end still loops once more and adds a final empty field, so "b,"
      // gives "b" and "".
      if (!atEnd() && text_[pos_] == delim_) {
        ++pos_;
        continue;
      }
      if (!atEnd()) newline();
      return true;
    }
  }

  bool readQuoted(std::string& field) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return fault(kQuote, pos_);
      char c = text_[pos_];
      if (c == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        // Nothing may follow a closing quote except a delimiter, a newline or the end, not even a
        // space.
        if (atEnd() || text_[pos_] == delim_ || text_[pos_] == '\n') return true;
        return fault(kQuote, pos_);
      }
      if (c == '\n') {
        field += c;
        // A newline inside quotes stays in the field, and newline() counts it so that later faults
        // report the right line.
        newline();
        continue;
      }
      field += c;
      ++pos_;
    }
  }

  std::string_view text_;
  char delim_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t lineStart_ = 0;
  // The line on which the current record began.
  std::size_t recordLine_ = 1;
  std::string fault_;
};

}  // namespace

std::expected<std::vector<CSVRecord>, CSVFault> ReadCSV(std::string_view text, char delimiter) {
  return Reader(text, delimiter).Run();
}

}  // namespace corvane::ref
