/*
 * Builds cells and writes the rows of the commands' tables in the chosen form. The cell makers fix
 * each value's kind and, where it differs, its text-table form. table_writer writes the heading
 * once, on the first row or at finish(). It then formats each row straight into text_out's buffer
 * and calls written() so that the buffer is flushed once past its limit. Every row must hold one
 * cell per column, in column order, because emit indexes the cells by column.
 */
#include "admin/table_out.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "admin/cp437_utf8.h"
#include "admin/shop_dates.h"

std::optional<table_format> table_format_named(const std::string& word) {
  if (word == "table") return table_format::text;
  if (word == "csv") return table_format::csv;
  if (word == "json") return table_format::json;
  return std::nullopt;
}

std::string decimal(std::int64_t v) {
  // 24 bytes hold any int64: the longest, -9223372036854775808, is 20 characters.
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

std::string two_decimals(double v) {
  // A stored amount can be any 8 bytes: NaN or infinity is no amount.
  if (!std::isfinite(v)) return "?";
  // As printf's %.2f rounds, without its cost per call.
  char b[400];
  const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 2);
  return std::string(b, r.ptr);
}

cell text_cell(std::string s) { return {std::move(s), cell::text, {}, false}; }
cell null_cell(std::string shown) { return {{}, cell::null, std::move(shown), true}; }
cell number_cell(std::int64_t v) { return {decimal(v), cell::number, {}, false}; }
cell amount_cell(double v) { return std::isfinite(v) ? cell{two_decimals(v), cell::number, {}, false} : null_cell("?"); }
cell flag_cell(bool v, std::string shown) { return {v ? "true" : "false", cell::boolean, std::move(shown), true}; }
// An empty iso_date marks no calendar date. The cell is then null in CSV and JSON, but the table
// still shows shop_date's text.
cell date_cell(std::uint16_t packed, int current_year) {
  std::string iso = iso_date(packed, current_year);
  const cell::kind_t k = iso.empty() ? cell::null : cell::text;
  return {std::move(iso), k, shop_date(packed), true};
}

// The own shown text is set but empty, so the text table shows nothing for this cell.
cell date_data_cell(std::uint16_t packed, int current_year) {
  std::string iso = iso_date(packed, current_year);
  const cell::kind_t k = iso.empty() ? cell::null : cell::text;
  return {std::move(iso), k, {}, true};
}

namespace {

// Only a comma, quote, CR or LF forces quotes; leading and trailing spaces stay bare.
bool needs_quotes(const std::string& s) {
  for (char c : s)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

void append_csv(std::string& out, const std::string& s) {
  if (!needs_quotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // Inner quotes are doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Runs of plain characters are copied whole; quotes, backslashes and
// control characters escaped.
void append_json(std::string& out, const std::string& s) {
  out += '"';
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(s, from, i - from);
    from = i + 1;
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      out += b;
    }
  }
  out.append(s, from, s.size() - from);
  out += '"';
}

}  // namespace

std::string csv_field(const std::string& s) {
  std::string out;
  append_csv(out, s);
  return out;
}

std::string json_string(const std::string& s) {
  std::string out;
  append_json(out, s);
  return out;
}

std::size_t shown_width(const std::string& s) { return utf8_length(s); }

table_writer::table_writer(text_out& out, table_format f, const char* record, std::vector<column> cols)
    : out_(out), format_(f), record_(record), cols_(std::move(cols)) {
  // The record opening and member prefixes are built once, so each JSON row only appends them.
  json_start_ = std::string("{\"record\":\"") + record_ + "\"";
  for (const auto& c : cols_) json_names_.push_back(std::string(",\"") + c.name + "\":");
}

void table_writer::heading() {
  // started_ makes the heading run once, whether it is reached from the first row or from
  // finish().
  if (started_) return;
  started_ = true;
  if (format_ == table_format::json) return;
  if (format_ == table_format::csv) {
    for (std::size_t i = 0; i < cols_.size(); ++i) out_ << (i ? "," : "") << cols_[i].name;
    out_ << "\r\n";
    return;
  }
  // The headings and the rule of dashes go through emit, so they get the same padding and dropping
  // of width-0 columns as the rows.
  std::vector<cell> names, rules;
  for (const auto& c : cols_) {
    names.push_back(text_cell(c.heading));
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

void table_writer::emit(std::span<const cell> cells) {
  // Straight into the output buffer: rows are most of what is written.
  std::string& line_ = out_.buffer();
  const std::size_t start = line_.size();
  switch (format_) {
    case table_format::text: {
      bool first = true;
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        // A width-0 column is left out of the text table but still appears in CSV and JSON.
        if (cols_[i].width == 0) continue;
        const std::string& s = cells[i].shown();
        const std::size_t n = shown_width(s);
        // A value wider than its column gets no padding and pushes the later columns right.
        const std::size_t pad = n < cols_[i].width ? cols_[i].width - n : 0;
        if (!first) line_ += ' ';
        first = false;
        if (cols_[i].right) line_.append(pad, ' ');
        line_ += s;
        if (!cols_[i].right) line_.append(pad, ' ');
      }
      while (line_.size() > start && line_.back() == ' ') line_.pop_back();
      line_ += '\n';
      break;
    }
    case table_format::csv:
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (i) line_ += ',';
        // A null cell leaves an empty field: the cells 1, null, "x" give 1,,x.
        if (cells[i].kind != cell::null) append_csv(line_, cells[i].data);
      }
      line_ += "\r\n";
      break;
    case table_format::json:
      line_ += json_start_;
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        line_ += json_names_[i];
        // Text is quoted and escaped, null is written as null, and numbers and booleans go as
        // their data, e.g. true.
        if (cells[i].kind == cell::text) append_json(line_, cells[i].data);
        else if (cells[i].kind == cell::null) line_ += "null";
        else line_ += cells[i].data;
      }
      line_ += "}\n";
      break;
  }
  out_.written();
}

void table_writer::finish() { heading(); }
