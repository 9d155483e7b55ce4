/*
 * Reads import text, either CSV with a header row or JSON with one object per line, and yields one
 * import_row per record. The cells of each row come in the order of the names given to open. open
 * decides the form once, from the first non-blank byte. For CSV it also reads the header and maps
 * each wanted name to a column. next then goes to next_csv or next_json, which share the read
 * position at_ and the line count line_. Each cell carries present (the column exists), null
 * (empty, or JSON null) and its text.
 */
#include "admin/import/import_source.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include "charset/cp437.h"

namespace {

// Treating '\r' as blank lets lines ending in CRLF count as blank lines and as whitespace in JSON.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A column's name as headers are matched: letters A-Z in lower case, no
// blanks or '_' (Copies in Stock, copies_in_stock and COPIESINSTOCK meet).
std::string header_key(const std::string& name) {
  // Every character is lower-cased, and only blanks and '_' are dropped.
  std::string k;
  for (const char c : name)
    if (!blank(c) && c != '_') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// The separator of a CSV whose header line starts at bytes[from]: ';'
// when the line holds more of them than commas, outside quotes.
char separator_of(std::span<const char> bytes, std::size_t from) {
  long commas = 0, semicolons = 0;
  bool quoted = false;
  // A newline inside quotes does not end the header line. Commas and semicolons are counted only
  // outside quotes.
  for (std::size_t i = from; i < bytes.size() && (quoted || (bytes[i] != '\n' && bytes[i] != '\r')); ++i) {
    if (bytes[i] == '"') quoted = !quoted;
    if (quoted) continue;
    commas += bytes[i] == ',';
    semicolons += bytes[i] == ';';
  }
  // For example, 'title;category;rental_charge,x' has 2 semicolons to 1 comma and gives ';'. A
  // tie, or a header with neither, gives ','.
  return semicolons > commas ? ';' : ',';
}

// A JSON object on one line, member by member: just what export writes
// and any JSON writer writes for such an object.
class json_line {
 public:
  explicit json_line(std::string_view s) : s_(s) {}
  // The members, in order; false with the reason for anything else.
  bool parse(std::vector<std::pair<std::string, import_cell>>& members, std::string& error) {
    skip();
    if (!eat('{')) return fail("not a JSON object", error);
    skip();
    // An empty object is accepted and yields no members.
    if (eat('}')) return end(error);
    for (;;) {
      skip();
      std::string name;
      if (!string(name)) return fail("a member name is not a JSON string", error);
      skip();
      if (!eat(':')) return fail("no ':' after \"" + name + "\"", error);
      skip();
      import_cell v;
      v.present = true;
      // A value is read as text whatever its JSON type. true and false become those words, null
      // sets the null flag, and numbers keep their spelling.
      if (peek() == '"') {
        if (!string(v.text)) return fail("the value of \"" + name + "\" is not a JSON string", error);
      } else if (word("null")) {
        v.null = true;
      } else if (word("true")) {
        v.text = "true";
      } else if (word("false")) {
        v.text = "false";
      } else if (!number(v.text)) {
        return fail("the value of \"" + name + "\" is not a string, number, true, false or null", error);
      }
      members.emplace_back(std::move(name), std::move(v));
      skip();
      if (eat(',')) continue;
      if (eat('}')) return end(error);
      return fail("no ',' or '}' after \"" + members.back().first + "\"", error);
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skip() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  bool word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (s_.substr(i_, n) != w) return false;
    i_ += n;
    return true;
  }
  bool end(std::string& error) {
    skip();
    // Only blanks may follow the closing brace. Anything else is refused, even a second object on
    // the same line.
    return i_ == s_.size() || fail("more after the object's end", error);
  }
  static bool fail(const std::string& why, std::string& error) {
    error = why;
    return false;
  }
  // Four hex digits, in either case (from_chars takes no sign for an
  // unsigned number).
  bool hex4(std::uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    const char* at = s_.data() + i_;
    i_ += 4;
    // from_chars must consume all four characters. '12G4' stops at G and fails, so a short or bad
    // escape refuses the string.
    return std::from_chars(at, at + 4, v, 16).ptr == at + 4;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      // Plain runs between quotes and backslashes are copied in one append. A line with no closing
      // quote ends the string as a failure.
      const std::size_t run = s_.find_first_of("\"\\", i_);
      if (run == std::string_view::npos) return false;
      out.append(s_.substr(i_, run - i_));
      i_ = run + 1;
      if (s_[run] == '"') return true;
      const char e = peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t c = 0;
          if (!hex4(c)) return false;
          if (c >= 0xD800 && c < 0xDC00) {
            std::uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          } else if (c >= 0xDC00 && c < 0xE000) {
            return false;
          }
          append_utf8(out, static_cast<char32_t>(c));
          break;
        }
        default: return false;
      }
    }
  }
  // The number is taken as the run of digits, signs, points and exponent letters, as written. The
  // stored_ helpers decide later whether that text is a valid count or amount.
  bool number(std::string& out) {
    const std::size_t from = i_;
    eat('-');
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == 'e' ||
                              s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
      ++i_;
    if (i_ == from) return false;
    out.assign(s_.substr(from, i_ - from));
    return true;
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<import_source> import_source::open(std::span<const char> bytes, const std::vector<std::string>& names,
                                                 const std::string& record, std::string& error,
                                                 const std::vector<std::vector<std::string>>& labels) {
  import_source s;
  s.in_ = bytes;
  s.names_ = names;
  s.record_ = record;
  const auto refuse = [&error](std::string why) {
    error = std::move(why);
    return std::optional<import_source>();
  };
  // memchr is not called on an empty span. A NUL anywhere is reported with its line number,
  // counted from the newlines before it.
  if (const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size())) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data());
    return refuse("not text: a NUL byte at line " +
                  std::to_string(1 + std::count(bytes.begin(), bytes.begin() + static_cast<long>(at), '\n')) +
                  " (import reads CSV or JSON lines)");
  }
  // A byte order mark, as some spreadsheets write, is no part of the text.
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) s.at_ = 3;
  std::size_t first = s.at_;
  while (first < bytes.size() && blank(bytes[first])) ++first;
  // A first non-blank '{' makes the whole input JSON lines. That form needs no header, so open
  // returns without reading one.
  s.json_ = first < bytes.size() && bytes[first] == '{';
  if (s.json_) return s;
  s.sep_ = separator_of(bytes, s.at_);
  std::vector<std::string> header;
  std::string header_error;
  // csv_fields fails only when no bytes remain, so an input holding only a byte order mark is
  // refused as empty.
  if (!s.csv_fields(header, header_error)) return refuse("empty: no header row naming the columns");
  if (!header_error.empty()) return refuse("line 1: " + header_error);
  // -1 marks a wanted column that the header does not name. next_csv turns that into a cell that
  // is not present.
  s.column_of_.assign(names.size(), -1);
  // Every name a column may be known by, as headers are matched.
  std::vector<std::pair<std::string, std::size_t>> known;
  for (std::size_t k = 0; k < names.size(); ++k) {
    known.emplace_back(header_key(names[k]), k);
    if (k < labels.size())
      for (const std::string& l : labels[k]) known.emplace_back(header_key(l), k);
  }
  // Unknown headers are set aside in ignored_ for the caller. They are not an error, unless they
  // start with a known name.
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::string h = header_key(header[c]);
    const auto n = std::find_if(known.begin(), known.end(), [&](const auto& e) { return e.first == h; });
    if (n == known.end()) {
      // A name that starts as a known one does (Rental Charge (EUR)) is
      // that column spelt otherwise: its data would be left behind, and
      // the rows stored without it.
      for (const auto& [key, k] : known)
        if (h.rfind(key, 0) == 0)
          return refuse("line 1: the column '" + header[c] + "' is not one import knows, but looks like " + names[k] +
                        ": name it " + names[k] + " (or leave it out); nothing imported");
      s.ignored_.push_back(header[c]);
      continue;
    }
    // A column reached twice, by its name and by its label alike, would make one of the two values
    // be dropped, so the import is refused.
    if (s.column_of_[n->second] >= 0) return refuse("line 1: the column " + names[n->second] + " is named twice");
    s.column_of_[n->second] = static_cast<int>(c);
  }
  // The first name is the record's key column, so a file without it cannot be a file of this kind.
  if (s.column_of_[0] < 0)
    return refuse("no " + names[0] + " column in the first line, which names the columns (not a CSV of " + record +
                  "s?)");
  return s;
}

// Reads one CSV row at at_ into fields. It returns false only when the input is used up. Problems
// inside the row go to error while the row is still returned.
bool import_source::csv_fields(std::vector<std::string>& fields, std::string& error) {
  if (at_ >= in_.size()) {
    fields.clear();
    return false;
  }
  // The strings of the last row are filled again: a row's fields take no
  // allocation once the first rows have made them.
  std::size_t count = 0;
  // Strings past count are resized away at the end but not freed. Strings up to count are cleared
  // and reused, so each row reuses the previous row's buffers.
  const auto next_field = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count++];
    f.clear();
    return f;
  };
  std::string* field = &next_field();
  for (;;) {
    if (at_ < in_.size() && in_[at_] == '"') {
      // Quoted: up to the quote not doubled; the quote's line is counted
      // as the text's own line breaks are.
      ++at_;
      for (;;) {
        const void* q = std::memchr(in_.data() + at_, '"', in_.size() - at_);
        if (q == nullptr) {
          error = "a quoted field that never ends";
          // An unclosed quote takes the rest of the input as the field, and line_ still advances
          // by its newlines.
          line_ += std::count(in_.begin() + static_cast<long>(at_), in_.end(), '\n');
          at_ = in_.size();
          fields.resize(count);
          return true;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(q) - in_.data());
        line_ += std::count(in_.begin() + static_cast<long>(at_), in_.begin() + static_cast<long>(end), '\n');
        field->append(in_.data() + at_, end - at_);
        at_ = end + 1;
        // A doubled quote inside quotes stands for one quote character, and reading continues in
        // the same field.
        if (at_ < in_.size() && in_[at_] == '"') {
          *field += '"';
          ++at_;
          continue;
        }
        break;
      }
      // Only the first problem of a row is kept, so a later one does not overwrite an unclosed
      // quote reported earlier.
      if (at_ < in_.size() && in_[at_] != sep_ && in_[at_] != '\n' && in_[at_] != '\r' && error.empty())
        error = "text after a quoted field's closing quote";
    }
    // Unquoted text (or what follows a quoted field) up to a separator or the line's end.
    std::size_t end = at_;
    while (end < in_.size() && in_[end] != sep_ && in_[end] != '\n' && in_[end] != '\r') ++end;
    field->append(in_.data() + at_, end - at_);
    at_ = end;
    if (at_ < in_.size() && in_[at_] == sep_) {
      ++at_;
      field = &next_field();
      continue;
    }
    fields.resize(count);
    // A line may end in '\n', '\r\n' or '\r' alone, and each counts as one line.
    if (at_ < in_.size() && in_[at_] == '\r') ++at_;
    if (at_ < in_.size() && in_[at_] == '\n') ++at_;
    ++line_;
    return true;
  }
}

bool import_source::next(import_row& row) { return json_ ? next_json(row) : next_csv(row); }

bool import_source::next_csv(import_row& row) {
  for (;;) {
    row.line = line_;
    row.error.clear();
    if (!csv_fields(fields_, row.error)) return false;
    // A blank line gives one empty field and is skipped. line_ still counts it, so later rows
    // report their true line.
    if (fields_.size() == 1 && fields_[0].empty() && row.error.empty()) continue;  // a blank line
    row.cells.resize(names_.size());
    for (std::size_t k = 0; k < names_.size(); ++k) {
      const int c = column_of_[k];
      import_cell& cell = row.cells[k];
      cell.present = c >= 0;
      cell.text.clear();
      // swap moves the field's text into the cell and leaves the cell's old buffer in fields_ for
      // the next row. A short row leaves its missing columns empty.
      if (c >= 0 && static_cast<std::size_t>(c) < fields_.size()) cell.text.swap(fields_[static_cast<std::size_t>(c)]);
      // A column that is present but empty is null. For text this stores blanks, and for a count
      // or amount the template value stays.
      cell.null = c >= 0 && cell.text.empty();
    }
    return true;
  }
}

bool import_source::next_json(import_row& row) {
  for (;;) {
    if (at_ >= in_.size()) return false;
    row.line = line_;
    row.error.clear();
    // Each line up to '\n' is one object. A final line with no newline still counts.
    const void* nl = std::memchr(in_.data() + at_, '\n', in_.size() - at_);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - in_.data()) : in_.size();
    const std::string_view line(in_.data() + at_, end - at_);
    at_ = nl ? end + 1 : end;
    ++line_;
    if (std::all_of(line.begin(), line.end(), blank)) continue;
    std::vector<std::pair<std::string, import_cell>> members;
    // Cells are reset for each line, so a member missing from this object is not present, rather
    // than left over from the row before.
    row.cells.assign(names_.size(), import_cell{});
    // A line that fails to parse is still returned as a row carrying the error, so the caller can
    // report it with its line.
    if (!json_line(line).parse(members, row.error)) return true;
    bool other_record = false;
    for (auto& [name, value] : members) {
      if (name == "record") {
        // An object whose record names another kind, as in a file holding all of export's kinds,
        // is skipped and counted in passed_over_. An object with no record member is taken as this
        // kind.
        other_record = value.text != record_;
        continue;
      }
      const auto n = std::find(names_.begin(), names_.end(), name);
      if (n != names_.end()) row.cells[static_cast<std::size_t>(n - names_.begin())] = std::move(value);
    }
    if (other_record) {
      ++passed_over_;
      continue;
    }
    return true;
  }
}
