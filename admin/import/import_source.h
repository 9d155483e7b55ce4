#pragma once
// The rows of a file given to videoshop-admin import, as text: CSV
// (RFC 4180, as export writes it, or a spreadsheet's) with a header row
// naming the columns in any order, or JSON lines as export writes them
// (one object a line; lines whose "record" names another kind are passed
// over, so that one export of everything feeds the import of each kind).
// Which one is told by the first character that is not blank: '{' is
// JSON lines.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One value of a row: absent (no such column or member), null (JSON null,
// an empty CSV field), or text; JSON numbers and true/false come as their
// text, as strings do.
struct import_cell {
  bool present = false;
  bool null = false;
  std::string text;
};

struct import_row {
  long line = 0;                   // where the row starts, from 1
  std::vector<import_cell> cells;  // by column, in the order of the names asked for
  std::string error;               // not empty: the row could not be read, in words
};

class import_source {
 public:
  // names: the columns wanted, in order; record: the JSON "record" value
  // of the kind ("video"); labels: for each name, other names a CSV
  // header may give it (the screens' labels).  A CSV header's names are
  // matched ignoring case, blanks and '_' (Rental Charge is
  // rental_charge).  Nothing, with the reason, for a file that is neither
  // (a NUL byte: not text; a first line that names none of the columns;
  // the key column missing; a column named twice; a column that would
  // leave a known column's data behind: one whose name starts with a
  // known name, as "Rental Charge (EUR)" does).
  static std::optional<import_source> open(std::span<const char> bytes, const std::vector<std::string>& names,
                                           const std::string& record, std::string& error,
                                           const std::vector<std::vector<std::string>>& labels = {});
  // The next row; false at the end.  A row that cannot be read comes
  // with its error and its line; after a CSV quote that never ends, the
  // rest of the file is that one row.
  bool next(import_row& row);
  // Columns of the header not among the names (ignored), for a notice.
  const std::vector<std::string>& ignored() const { return ignored_; }
  // Whether the CSV is separated by ';' (told by its header line, which
  // holds more ';' than ','), as a spreadsheet writes in a locale whose
  // decimal sign is a comma: its amounts may use one.
  bool semicolons() const { return sep_ == ';'; }
  // Lines of other records passed over (JSON lines).
  long passed_over() const { return passed_over_; }
  // How far the reading has come, in bytes, for the progress bar.
  std::size_t position() const { return at_; }

 private:
  import_source() = default;
  bool next_csv(import_row& row);
  bool next_json(import_row& row);
  // One CSV record's fields; false at the end of the input.
  bool csv_fields(std::vector<std::string>& fields, std::string& error);
  std::span<const char> in_;
  std::size_t at_ = 0;
  long line_ = 1;
  bool json_ = false;
  char sep_ = ',';
  std::vector<std::string> names_;
  std::string record_;
  std::vector<int> column_of_;  // CSV: for each name, its column, or -1
  std::vector<std::string> ignored_;
  std::vector<std::string> fields_;
  long passed_over_ = 0;
};
