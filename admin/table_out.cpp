#include "admin/table_out.h"

#include <charconv>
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
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

std::string two_decimals(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

cell text_cell(std::string s) { return {s, std::move(s), cell::text}; }
cell number_cell(std::int64_t v) {
  std::string s = decimal(v);
  return {s, std::move(s), cell::number};
}
cell amount_cell(double v) {
  std::string s = two_decimals(v);
  return {s, std::move(s), cell::number};
}
cell flag_cell(bool v, std::string shown) { return {std::move(shown), v ? "true" : "false", cell::boolean}; }
cell date_cell(std::uint16_t packed, int current_year) {
  std::string iso = iso_date(packed, current_year);
  const cell::kind_t k = iso.empty() ? cell::null : cell::text;
  return {shop_date(packed), std::move(iso), k};
}

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string json_string(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (u < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      q += b;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

std::size_t shown_width(const std::string& s) { return utf8_length(s); }

table_writer::table_writer(text_out& out, table_format f, const char* record, std::vector<column> cols)
    : out_(out), format_(f), record_(record), cols_(std::move(cols)) {}

void table_writer::heading() {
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
    rules.push_back(text_cell(std::string(c.width, '-')));
  }
  emit(names);
  emit(rules);
}

void table_writer::row(const std::vector<cell>& cells) {
  heading();
  ++rows_;
  emit(cells);
}

void table_writer::emit(const std::vector<cell>& cells) {
  line_.clear();
  switch (format_) {
    case table_format::text: {
      bool first = true;
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (cols_[i].width == 0) continue;
        const std::string& s = cells[i].shown;
        const std::size_t n = shown_width(s);
        const std::size_t pad = n < cols_[i].width ? cols_[i].width - n : 0;
        if (!first) line_ += ' ';
        first = false;
        if (cols_[i].right) line_.append(pad, ' ');
        line_ += s;
        if (!cols_[i].right) line_.append(pad, ' ');
      }
      line_.erase(line_.find_last_not_of(' ') + 1);
      line_ += '\n';
      break;
    }
    case table_format::csv:
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (i) line_ += ',';
        line_ += cells[i].kind == cell::null ? std::string() : csv_field(cells[i].data);
      }
      line_ += "\r\n";
      break;
    case table_format::json:
      line_ += "{\"record\":\"";
      line_ += record_;
      line_ += '"';
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        line_ += ",\"";
        line_ += cols_[i].name;
        line_ += "\":";
        line_ += cells[i].kind == cell::text ? json_string(cells[i].data) : cells[i].kind == cell::null ? "null" : cells[i].data;
      }
      line_ += "}\n";
      break;
  }
  out_ << line_;
}

void table_writer::finish() { heading(); }
