#pragma once
// The tables the commands print, in one of three forms: a text table for
// reading (fixed columns, 80 wide, a rule under the headings), CSV (RFC
// 4180, a header row, CRLF) or JSON (one object per line with a "record"
// member naming its kind).  Rows are built in a buffer and handed to the
// stream in large pieces, without the stream's formatting.
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

enum class table_format { text, csv, json };
// "table", "csv" or "json"; nothing for another word.
std::optional<table_format> table_format_named(const std::string& word);

// Output gathered into large writes.
class text_out {
 public:
  explicit text_out(std::ostream& os) : os_(os) { buf_.reserve(LIMIT + 4096); }
  ~text_out() { flush(); }
  text_out(const text_out&) = delete;
  text_out& operator=(const text_out&) = delete;
  text_out& operator<<(const std::string& s) { return add(s.data(), s.size()); }
  text_out& operator<<(const char* s) { return add(s, std::char_traits<char>::length(s)); }
  text_out& operator<<(char c) { return add(&c, 1); }
  text_out& add(const char* s, std::size_t n) {
    buf_.append(s, n);
    if (buf_.size() >= LIMIT) flush();
    return *this;
  }
  // The buffer, for appending in place; written() after appending.
  std::string& buffer() { return buf_; }
  void written() {
    if (buf_.size() >= LIMIT) flush();
  }
  void flush() {
    if (!buf_.empty()) os_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr std::size_t LIMIT = 1 << 16;
  std::ostream& os_;
  std::string buf_;
};

std::string decimal(std::int64_t v);
std::string two_decimals(double v);  // "?" for NaN or infinity

// A value: what CSV and JSON carry, and how the text table shows it (the
// same text unless the cell has its own).
struct cell {
  enum kind_t { text, number, boolean, null };
  std::string data;  // JSON: quoted for text; CSV: as it is ("" for null)
  kind_t kind = text;
  std::string own_shown;
  bool has_own_shown = false;
  const std::string& shown() const { return has_own_shown ? own_shown : data; }
};
cell text_cell(std::string s);
// No value (JSON null, an empty CSV field), shown as given.
cell null_cell(std::string shown = "");
cell number_cell(std::int64_t v);
cell amount_cell(double v);  // NaN or infinity: null, shown "?"
cell flag_cell(bool v, std::string shown = "");
// A stored date: shown dd.mm.yy, carried as YYYY-MM-DD (null when it is no
// calendar date).
cell date_cell(std::uint16_t packed, int current_year);
// The same without the shown text, for CSV and JSON alone.
cell date_data_cell(std::uint16_t packed, int current_year);

struct column {
  const char* heading;  // text table
  const char* name;     // CSV header, JSON member
  std::size_t width;    // text table; 0: not in the text table
  bool right = false;
};

class table_writer {
 public:
  table_writer(text_out& out, table_format f, const char* record, std::vector<column> cols);
  void row(std::initializer_list<cell> cells) { row(std::span<const cell>(cells.begin(), cells.size())); }
  void row(std::span<const cell> cells);
  // The heading of a text table without rows, the CSV header of an empty
  // table; nothing more for JSON.  Called once at the end.
  void finish();
  std::size_t rows() const { return rows_; }

 private:
  void heading();
  void emit(std::span<const cell> cells);
  text_out& out_;
  table_format format_;
  const char* record_;
  std::vector<column> cols_;
  bool started_ = false;
  std::size_t rows_ = 0;
  std::string json_start_;               // {"record":"KIND"
  std::vector<std::string> json_names_;  // ,"name":
};

std::string csv_field(const std::string& s);
std::string json_string(const std::string& s);
// Number of characters in UTF-8 text, for padding columns.
std::size_t shown_width(const std::string& s);
