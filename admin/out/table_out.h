#pragma once
// The tables the commands print, in one of three forms: a text table for
// reading (fixed columns, 80 wide, a rule under the headings), CSV (RFC
// 4180, a header row, CRLF) or JSON (one object per line with a "record"
// member naming its kind).  Rows are written in place into text_out's
// buffer, handed to the stream in large pieces.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_dates.h"
#include "admin/out/text_out.h"
#include "storage/disk/bytes.h"

enum class table_format { text, csv, json };
// "table", "csv" or "json"; nothing for another word.
std::optional<table_format> table_format_named(const std::string& word);

std::string two_decimals(double v);  // "?" for NaN or infinity

// A value: what CSV and JSON carry, and how the text table shows it (the
// same text unless the cell has its own).  Numbers, dates and stored text
// are kept as they are and formatted straight into the output when the
// row is written: a cell holds no string of its own but for text made
// by the caller.
struct cell {
  enum kind_t { text, number, boolean, null };
  // Where the value is: in data, in a stored field, or a number, amount
  // or date to be formatted.
  enum class source : std::uint8_t { owned, stored, integer, amount, date };
  std::string data{};  // owned: the text as it is (CSV's, JSON's before quoting)
  kind_t kind = text;
  source from = source::owned;
  std::optional<std::string> own_shown{};  // what the text table shows instead
  std::span<const u8> field{};             // stored: code page 437, trailing blanks dropped
  std::int64_t integer = 0;
  double amount = 0;
  std::uint16_t packed = 0;  // date: as stored, shown dd.mm.yy
  civil_date date{};         // date: as CSV and JSON carry it, when its kind is text
};
cell text_cell(std::string s);
// A stored text field (code page 437, blank-padded) as the row's text, in
// UTF-8 with trailing blanks dropped.  A view: the bytes must outlive the
// cell (the shop's view does).
cell stored_cell(std::span<const u8> field);
// No value (JSON null, an empty CSV field), shown as given.
cell null_cell(std::string shown = "");
cell number_cell(std::int64_t v);
cell amount_cell(double v);  // NaN or infinity: null, shown "?"
cell flag_cell(bool v, std::string shown = "");
// A stored date: shown dd.mm.yy, carried as YYYY-MM-DD (null when it is no
// calendar date).
cell date_cell(std::uint16_t packed, int current_year);

struct column {
  const char* heading;  // text table
  const char* name;     // CSV header, JSON member
  std::size_t width;    // text table; 0: not in the text table
  bool right = false;
};

class table_writer;

// A short text written on every row (a JSON member's name): copied as one
// block of BLOCK bytes, which the compiler does without a call, and the
// pointer then moved by its length.  Needs BLOCK bytes of room.
class row_label {
 public:
  static constexpr std::size_t BLOCK = 32;
  explicit row_label(std::string text);
  char* put(char* p) const {
    if (text_.size() > BLOCK) return std::copy(text_.begin(), text_.end(), p);
    std::memcpy(p, block_.data(), BLOCK);  // not copy_n: that calls memmove, as the bytes might overlap
    return p + text_.size();
  }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
  std::array<char, BLOCK> block_{};
};

// A cell written once in a table's form, for a value many rows carry (a
// customer's account on each of its transactions): each row copies it.
struct ready_cell {
  cell::kind_t kind = cell::text;
  row_label data{""};   // as CSV or JSON carries it, quoted and escaped
  row_label shown{""};  // what the text table shows, before padding
};

// Amounts with two decimals, as printf's %.2f rounds them, remembered by
// their bits: a shop has a handful of rental charges over a million
// videos, and formatting a double exactly costs more than the rest of
// its row.
class amount_texts {
 public:
  // v finite; room for 400 bytes (309 digits and more).
  char* put(char* p, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    entry& e = entries_[(bits ^ (bits >> 32) ^ (bits >> 47)) % entries_.size()];
    if (e.size == 0 || e.bits != bits) return put_new(p, v, e);
    std::memcpy(p, e.text.data(), e.text.size());  // the whole block: no call
    return p + e.size;
  }

 private:
  struct entry {
    std::uint64_t bits = 0;
    std::uint8_t size = 0;  // 0: empty
    std::array<char, 23> text{};
  };
  char* put_new(char* p, double v, entry& e);
  std::array<entry, 64> entries_{};
};

// Stored dates as CSV and JSON carry them (YYYY-MM-DD, or none), also
// remembered by their bits: a shop's rows carry few distinct dates, and
// the calendar test and the digits cost more than a copy.
class date_texts {
 public:
  struct text {
    std::uint16_t packed = 0;
    bool filled = false;
    bool calendar = false;  // a calendar date; otherwise no value
    std::uint8_t size = 0;
    std::array<char, ISO_ROOM> iso{};
  };
  const text& of(std::uint16_t packed, int current_year) {
    const text& e = entries_[packed % entries_.size()];
    if (e.filled && e.packed == packed && current_year == year_) return e;
    return fill(packed, current_year);
  }

 private:
  const text& fill(std::uint16_t packed, int current_year);
  std::array<text, 512> entries_{};
  int year_ = 0;
};

// One row being written: a call per column, in the columns' order, each
// value formatted straight into the output in the table's form, then
// end().  Exports write millions of rows; no value goes through a string.
class row_out {
 public:
  // A stored text field (code page 437, blank-padded), in UTF-8 with
  // trailing blanks dropped.
  row_out& stored(std::span<const u8> field);
  row_out& number(std::int64_t v);
  row_out& amount(double v);  // NaN or infinity: null, shown "?"
  // A stored date: the table shows dd.mm.yy; CSV and JSON carry
  // YYYY-MM-DD, null when it is no calendar date.
  row_out& date(std::uint16_t packed, int current_year);
  row_out& value(const cell& c);
  row_out& value(const ready_cell& c);
  void end();

 private:
  friend class table_writer;
  row_out(table_writer& w, text_out& out, char* p) : w_(w), out_(out), p_(p) {}
  // Writes one value: data(p, format) its CSV or JSON form (quoted and
  // escaped as the form needs), shown(p) what the table shows.  room:
  // bytes either may take.
  template <class Data, class Shown>
  row_out& field(cell::kind_t kind, std::size_t room, const Data& data, const Shown& shown);
  table_writer& w_;
  text_out& out_;
  char* p_;
  std::size_t column_ = 0;
  bool first_shown_ = true;
};

class table_writer {
 public:
  table_writer(text_out& out, table_format f, const char* record, std::vector<column> cols);
  void row(std::initializer_list<cell> cells) { row(std::span<const cell>(cells.begin(), cells.size())); }
  void row(std::span<const cell> cells);
  // A row written value by value.
  row_out row();
  // The cell in this table's form, for value(ready_cell).
  ready_cell ready(const cell& c) const;
  // The heading of a text table without rows, the CSV header of an empty
  // table; nothing more for JSON.  Called once at the end.
  void finish();
  std::size_t rows() const { return rows_; }

 private:
  void heading();
  static constexpr std::size_t ROW_ROOM = 64;  // at a row's start; each value asks for its own
  void emit(std::span<const cell> cells);
  char* start_row() {
    char* p = out_.room(ROW_ROOM + json_start_.size() + row_label::BLOCK);
    return format_ == table_format::json ? json_start_.put(p) : p;
  }
  friend class row_out;
  text_out& out_;
  table_format format_;
  const char* record_;
  std::vector<column> cols_;
  bool started_ = false;
  std::size_t rows_ = 0;
  row_label json_start_{""};           // {"record":"KIND"
  std::vector<row_label> json_names_;  // ,"name":
  amount_texts amounts_;
  date_texts dates_;
  std::size_t field_room_ = 0;  // a value's bytes beside its own: name, padding
};

// ---- The writers of the values on every row, inline: an export's loop
// over a million rows then runs as one piece of code, its place in the
// buffer kept in a register, with no call per value but to convert text.
namespace table_detail {

// Room for a number: the longest double with two decimals has 309 digits
// before the point; to_chars is given this much.
inline constexpr std::size_t NUMBER_ROOM = 400;

// Whole numbers below 1000 (a video's copies, most counts) come from a
// table, four bytes copied at once: its digits, then how many there are.
inline constexpr std::array<std::array<char, 4>, 1000> SMALL_NUMBERS = [] {
  std::array<std::array<char, 4>, 1000> t{};
  for (int v = 0; v < 1000; ++v) {
    auto& e = t[static_cast<std::size_t>(v)];
    const int n = v < 10 ? 1 : v < 100 ? 2 : 3;
    for (int i = n - 1, x = v; i >= 0; --i, x /= 10) e[static_cast<std::size_t>(i)] = static_cast<char>('0' + x % 10);
    e[3] = static_cast<char>(n);
  }
  return t;
}();
char* put_large_integer(char* p, std::int64_t v);
inline char* put_integer(char* p, std::int64_t v) {
  if (v <= -1000 || v >= 1000) return put_large_integer(p, v);
  *p = '-';
  p += v < 0;
  const auto& e = SMALL_NUMBERS[static_cast<std::size_t>(v < 0 ? -v : v)];
  std::memcpy(p, e.data(), e.size());
  return p + e[3];
}

// A remembered date's text as CSV carries it, or JSON (a string): copied
// as one block of ISO_ROOM bytes, then the pointer moved by its length.
inline char* put_iso_data(char* p, const date_texts::text& d, table_format f) {
  const bool json = f == table_format::json;
  *p = '"';
  p += json;
  std::memcpy(p, d.iso.data(), ISO_ROOM);
  p += d.size;
  *p = '"';
  return p + json;
}

// Text written from start to end, with its control bytes (stored ones)
// as the screens show them; the text may grow, so it is written again
// where the buffer has room for it and more bytes behind (a column's
// padding): the new start is start's place after the buffer moved, if
// it did; returns the end.  Most text holds none: it is only looked at.
char* screen_safe_again(text_out& out, char*& start, char* end, std::size_t more);
inline char* screen_safe(text_out& out, char*& start, char* end, std::size_t more) {
  if (!has_control_bytes(std::string_view(start, static_cast<std::size_t>(end - start)))) return end;
  return screen_safe_again(out, start, end, more);
}

// Pads the shown text from start to end to the column's width.
char* pad(char* start, char* end, const column& col);
// A stored field's text as CSV carries it, quoted when it must be.
char* put_csv_stored(char* p, std::span<const u8> field);

}  // namespace table_detail

inline row_out table_writer::row() {
  if (!started_) heading();
  ++rows_;
  return row_out(*this, out_, start_row());
}

template <class Data, class Shown>
inline row_out& row_out::field(cell::kind_t kind, std::size_t room, const Data& data, const Shown& shown) {
  char* p = out_.extend(p_, room + w_.field_room_);
  switch (w_.format_) {
    case table_format::text: {
      const column& col = w_.cols_[column_];
      if (col.width == 0) break;
      if (!first_shown_) *p++ = ' ';
      first_shown_ = false;
      char* end = shown(p);
      end = table_detail::screen_safe(out_, p, end, col.width);
      p = table_detail::pad(p, end, col);
      break;
    }
    case table_format::csv: {
      if (column_ > 0) *p++ = ',';
      char* start = p;
      if (kind != cell::null) p = data(p, table_format::csv);
      if (out_.terminal) p = table_detail::screen_safe(out_, start, p, 0);
      break;
    }
    case table_format::json: {
      p = w_.json_names_[column_].put(p);
      char* start = p;
      if (kind == cell::null) {
        std::memcpy(p, "null", 4);
        p += 4;
      } else {
        p = data(p, table_format::json);
      }
      if (out_.terminal) p = table_detail::screen_safe(out_, start, p, 0);
      break;
    }
  }
  p_ = p;
  ++column_;
  return *this;
}

inline row_out& row_out::stored(std::span<const u8> field_bytes) {
  return field(
      cell::text, MAX_JSON_PER_BYTE * field_bytes.size() + 2,
      [field_bytes](char* p, table_format f) {
        if (f == table_format::csv) return table_detail::put_csv_stored(p, field_bytes);
        *p++ = '"';
        p = put_json_field(field_bytes, p);
        *p++ = '"';
        return p;
      },
      [field_bytes](char* p) { return put_utf8_field(field_bytes, p); });
}

inline row_out& row_out::number(std::int64_t v) {
  const auto put_v = [v](char* p) { return table_detail::put_integer(p, v); };
  return field(
      cell::number, table_detail::NUMBER_ROOM, [&](char* p, table_format) { return put_v(p); }, put_v);
}

inline row_out& row_out::amount(double v) {
  if (!std::isfinite(v)) {
    return field(
        cell::null, 1, [](char* p, table_format) { return p; },
        [](char* p) {
          *p = '?';
          return p + 1;
        });
  }
  const auto put_v = [this, v](char* p) { return w_.amounts_.put(p, v); };
  return field(
      cell::number, table_detail::NUMBER_ROOM, [&](char* p, table_format) { return put_v(p); }, put_v);
}

inline row_out& row_out::date(std::uint16_t packed, int current_year) {
  const date_texts::text& d = w_.dates_.of(packed, current_year);
  return field(
      d.calendar ? cell::text : cell::null, ISO_ROOM + 2,
      [&d](char* p, table_format f) { return table_detail::put_iso_data(p, d, f); },
      [packed](char* p) { return put_shop_date(packed, p); });
}

inline row_out& row_out::value(const ready_cell& c) {
  return field(
      c.kind, std::max(c.data.size(), c.shown.size()) + row_label::BLOCK,
      [&c](char* p, table_format) { return c.data.put(p); }, [&c](char* p) { return c.shown.put(p); });
}

inline void row_out::end() {
  char* p = out_.extend(p_, 4);
  switch (w_.format_) {
    case table_format::text: {
      // Padding is not left at the end of a line, nor a blank value's.
      char* const start = out_.row_start();
      while (p > start && p[-1] == ' ') --p;
      *p++ = '\n';
      break;
    }
    case table_format::csv:
      std::memcpy(p, "\r\n", 2);
      p += 2;
      break;
    case table_format::json:
      std::memcpy(p, "}\n", 2);
      p += 2;
      break;
  }
  out_.advance(p);
}

std::string json_string(const std::string& s);
