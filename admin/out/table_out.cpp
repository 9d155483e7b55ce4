/*
 * Turns cells into a text table, CSV or JSON lines. The cell makers record where each value came
 * from. put_value, put_shown and put_data render a cell into a buffer whose size cell_room bounds,
 * quoting for CSV or escaping for JSON. table_writer emits the heading once, then each row through
 * row_out, which gets a data writer and a shown writer for each cell; amount_texts and date_texts
 * keep rendered amounts and dates.
 */
#include "admin/out/table_out.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_dates.h"

std::optional<table_format> table_format_named(const std::string& word) {
  if (word == "table") return table_format::text;
  if (word == "csv") return table_format::csv;
  if (word == "json") return table_format::json;
  return std::nullopt;
}

cell text_cell(std::string s) { return {.data = std::move(s)}; }
cell stored_cell(std::span<const u8> field) { return {.from = cell::source::stored, .field = trimmed_field(field)}; }
cell null_cell(std::string shown) { return {.kind = cell::null, .own_shown = std::move(shown)}; }
cell number_cell(std::int64_t v) { return {.kind = cell::number, .from = cell::source::integer, .integer = v}; }
cell amount_cell(double v) {
  // Non-finite amounts become null cells, shown in the text table as "?".
  if (!std::isfinite(v)) return null_cell("?");
  return {.kind = cell::number, .from = cell::source::amount, .amount = v};
}
cell flag_cell(bool v, std::string shown) {
  return {.data = v ? "true" : "false", .kind = cell::boolean, .own_shown = std::move(shown)};
}
cell date_cell(std::uint16_t packed, int current_year) {
  const auto d = unpack_date(packed, current_year);
  // A packed value that is no calendar date gives a null cell that still keeps packed, so the text
  // table can show the stored form.
  return {.kind = d ? cell::text : cell::null,
          .from = cell::source::date,
          .packed = packed,
          .date = d.value_or(civil_date{})};
}

namespace {

using table_detail::NUMBER_ROOM;
using table_detail::pad;
using table_detail::put_integer;

// Bytes a cell can take in any form: text grows most in JSON (a byte as
// backslash, u and four hex digits).
std::size_t cell_room(const cell& c) {
  return MAX_JSON_PER_BYTE * (c.data.size() + c.field.size()) + (c.own_shown ? c.own_shown->size() : 0) + NUMBER_ROOM +
         2;
}

char* put(char* p, std::string_view s) { return std::copy(s.begin(), s.end(), p); }
// As printf's %.2f rounds, without its cost per call.  A stored amount
// can be any 8 bytes: NaN or infinity is no amount.
char* put_amount(char* p, double v) {
  if (!std::isfinite(v)) return put(p, "?");
  return std::to_chars(p, p + NUMBER_ROOM, v, std::chars_format::fixed, 2).ptr;
}

// The value as CSV and JSON carry it, before quoting.
char* put_value(char* p, const cell& c) {
  switch (c.from) {
    case cell::source::integer: return put_integer(p, c.integer);
    case cell::source::amount: return put_amount(p, c.amount);
    case cell::source::date: return put_iso_text(c.date, p);
    case cell::source::owned: return put(p, c.data);
    case cell::source::stored: return put_utf8(c.field, p);
  }
  return p;
}

// What the text table shows.
char* put_shown(char* p, const cell& c) {
  if (c.own_shown) return put(p, *c.own_shown);
  // Dates are shown in the shop's own form from the packed value, not as ISO text.
  if (c.from == cell::source::date) return put_shop_date(c.packed, p);
  return put_value(p, c);
}

bool csv_special(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

char* put_csv(char* p, std::string_view s) {
  // Quoted only when needed: ab"c becomes "ab""c", while abc stays bare.
  if (std::none_of(s.begin(), s.end(), csv_special)) return put(p, s);
  *p++ = '"';
  for (char c : s) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

// Stored text: the characters CSV quotes are ASCII, the same bytes in
// code page 437 as in UTF-8, so the stored bytes are looked at.
char* put_csv(char* p, std::span<const u8> field) {
  const auto special = [](u8 b) { return csv_special(static_cast<char>(b)); };
  if (std::none_of(field.begin(), field.end(), special)) return put_utf8(field, p);
  *p++ = '"';
  // Each run between quotes is converted in one put_utf8 call, and then the quote is written
  // doubled.
  for (auto from = field.begin(); from != field.end();) {
    const auto quote = std::find(from, field.end(), u8{'"'});
    p = put_utf8(std::span<const u8>(from, quote), p);
    if (quote == field.end()) break;
    p = put(p, "\"\"");
    from = quote + 1;
  }
  *p++ = '"';
  return p;
}

// Quotes, backslashes and control characters escaped, the rest copied.
char* put_json(char* p, std::string_view s) {
  constexpr char hex[] = "0123456789abcdef";
  *p++ = '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != '"' && u != '\\') {
      *p++ = c;
    } else if (u == '"' || u == '\\') {
      *p++ = '\\';
      *p++ = c;
    } else {
      p = put(p, "\\u00");
      *p++ = hex[u >> 4];
      *p++ = hex[u & 15];
    }
  }
  *p++ = '"';
  return p;
}

// Stored text as a JSON string.
char* put_json_quoted(char* p, std::span<const u8> field) {
  *p++ = '"';
  p = put_json_text(field, p);
  *p++ = '"';
  return p;
}

// A calendar date as CSV carries it, or JSON (a string).
char* put_iso_data(char* p, const civil_date& d, table_format f) {
  if (f == table_format::csv) return put_iso_text(d, p);
  *p++ = '"';
  p = put_iso_text(d, p);
  *p++ = '"';
  return p;
}

// A cell's value as CSV or JSON carries it: text quoted and escaped as
// the form needs, numbers and booleans as they are.
char* put_data(char* p, const cell& c, table_format f) {
  // Numbers, booleans and nulls go through put_value unquoted; only text cells get CSV quoting or
  // the JSON string form.
  if (c.kind != cell::text) return put_value(p, c);
  const bool csv = f == table_format::csv;
  switch (c.from) {
    case cell::source::owned: return csv ? put_csv(p, c.data) : put_json(p, c.data);
    case cell::source::stored: return csv ? put_csv(p, c.field) : put_json_quoted(p, c.field);
    // A text cell from date_cell lands here as ISO text, quoted only in JSON.
    default: return put_iso_data(p, c.date, f);
  }
}

}  // namespace

std::string two_decimals(double v) {
  char b[NUMBER_ROOM];
  return std::string(b, put_amount(b, v));
}

// Pads the shown text from start to end to the column's width.
char* table_detail::pad(char* start, char* end, const column& col) {
  // Columns count characters; the shown text is UTF-8.
  const auto n = static_cast<std::size_t>(std::count_if(start, end, [](char c) { return (c & 0xC0) != 0x80; }));
  const std::size_t pad = n < col.width ? col.width - n : 0;
  // Right alignment shifts the text pad bytes further on and fills the gap before it; the caller
  // must have room for pad bytes past end.
  if (col.right) std::copy_backward(start, end, end + pad);
  std::fill_n(col.right ? start : end, pad, ' ');
  return end + pad;
}

char* table_detail::screen_safe_again(text_out& out, char*& start, char* end, std::size_t more) {
  // Copied first, because start is replaced by extend's result and the glyphs are written from
  // there; the room is three bytes for each original byte, plus more.
  const std::string text(start, end);
  start = out.extend(start, 3 * text.size() + more);
  return put_screen_glyphs(text, start);
}

char* table_detail::put_csv_stored(char* p, std::span<const u8> field) { return put_csv(p, trimmed_field(field)); }

char* table_detail::put_large_integer(char* p, std::int64_t v) { return std::to_chars(p, p + NUMBER_ROOM, v).ptr; }

std::string json_string(const std::string& s) {
  // Sized for the worst case, with every byte escaped, then cut to what put_json wrote.
  std::string out(MAX_JSON_PER_BYTE * s.size() + 2, '\0');
  out.resize(static_cast<std::size_t>(put_json(out.data(), s) - out.data()));
  return out;
}

table_writer::table_writer(text_out& out, table_format f, const char* record, std::vector<column> cols)
    : out_(out), format_(f), record_(record), cols_(std::move(cols)) {
  // The JSON row start and each ",\"name\":" are built once here rather than for each row.
  json_start_ = row_label(std::string("{\"record\":\"") + record_ + "\"");
  for (const auto& c : cols_) {
    json_names_.emplace_back(std::string(",\"") + c.name + "\":");
    // field_room_ is the largest name prefix plus a label block, the column width and two bytes.
    field_room_ = std::max(field_room_, json_names_.back().size() + row_label::BLOCK + c.width + 2);
  }
}

void table_writer::heading() {
  // Runs once, from the first row or from finish, so an empty table still gets its heading.
  if (started_) return;
  started_ = true;
  if (format_ == table_format::json) return;
  if (format_ == table_format::csv) {
    for (std::size_t i = 0; i < cols_.size(); ++i) out_ << (i ? "," : "") << cols_[i].name;
    out_ << "\r\n";
    return;
  }
  std::vector<cell> names, rules;
  for (const auto& c : cols_) {
    names.push_back(text_cell(c.heading));
    // The text table's heading is two rows through emit: the names, then a dash rule as wide as
    // each column.
    rules.push_back(text_cell(std::string(c.width, '-')));
  }
  emit(names);
  emit(rules);
}

void table_writer::row(std::span<const cell> cells) {
  heading();
  ++rows_;
  emit(cells);
}

char* amount_texts::put_new(char* p, double v, entry& e) {
  char* const end = put_amount(p, v);
  const auto n = static_cast<std::size_t>(end - p);
  // Only texts that fit the entry are stored. The bit pattern kept beside the text tells 0.0 from
  // -0.0. Longer texts are written but not kept.
  if (n <= e.text.size()) {
    e.bits = std::bit_cast<std::uint64_t>(v);
    e.size = static_cast<std::uint8_t>(n);
    std::copy_n(p, n, e.text.begin());
  }
  return end;
}

const date_texts::text& date_texts::fill(std::uint16_t packed, int current_year) {
  // unpack_date depends on the current year, so a new year empties every entry.
  if (current_year != year_) {
    entries_ = {};
    year_ = current_year;
  }
  // The slot is packed % size, so a colliding date overwrites the slot's previous one.
  text& e = entries_[packed % entries_.size()];
  const auto d = unpack_date(packed, current_year);
  e.packed = packed;
  e.filled = true;
  e.calendar = d.has_value();
  e.size = d ? static_cast<std::uint8_t>(put_iso_text(*d, e.iso.data()) - e.iso.data()) : 0;
  return e;
}

row_label::row_label(std::string text) : text_(std::move(text)) {
  std::copy_n(text_.begin(), std::min(text_.size(), BLOCK), block_.begin());
}

void table_writer::emit(std::span<const cell> cells) {
  row_out r(*this, out_, start_row());
  for (const cell& c : cells) r.value(c);
  r.end();
}

row_out& row_out::value(const cell& c) {
  return field(
      c.kind, cell_room(c), [&c](char* p, table_format f) { return put_data(p, c, f); },
      [&c](char* p) { return put_shown(p, c); });
}

ready_cell table_writer::ready(const cell& c) const {
  // Most cells are short: made on the stack.
  std::array<char, 1024> small;
  std::unique_ptr<char[]> large;
  const std::size_t room = cell_room(c);
  // make_unique_for_overwrite skips zeroing, since put_data and put_shown write the bytes before
  // anything reads them.
  char* const b = room <= small.size() ? small.data() : (large = std::make_unique_for_overwrite<char[]>(room)).get();
  ready_cell r;
  r.kind = c.kind;
  // A null cell gets only its shown label; the data text is copied into its label before b is
  // reused for the shown text.
  if (c.kind != cell::null) r.data = row_label(std::string(b, put_data(b, c, format_)));
  r.shown = row_label(std::string(b, put_shown(b, c)));
  return r;
}

void table_writer::finish() { heading(); }
