/*
 * Describes the three record kinds that import builds and turns one parsed import_row into the
 * bytes of such a record. Each kind_spec lists its columns in export's order, with the offset each
 * value takes in the record, or -1 for a value kept elsewhere. make_record walks those columns
 * together with row.cells, which import_source fills in the same order, and hands each value to
 * the stored_ helper for its value_kind. A transaction's account name goes into the separate
 * account key and its removed_customer flag into removed.
 */
#include "admin/import/import_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_dates.h"
#include "storage/disk/bytes.h"
#include "storage/record_templates.h"

// Column order is the order of cells in a row. The first column is the one make_record requires,
// and the one import_source demands in a CSV header.
const kind_spec VIDEOS{"videos",
                       "video",
                       {{"title", value_kind::text, V_TITLE},
                        {"category", value_kind::text, V_CATEGORY},
                        {"copies", value_kind::count, V_COPIES},
                        {"in_stock", value_kind::count, V_COPIES_IN_STOCK, "Copies in Stock"},
                        {"rental_charge", value_kind::amount, V_RENTAL_CHARGE},
                        {"release_date", value_kind::date, V_RELEASE_DATE}},
                       &VIDEO_LAYOUT,
                       VIDEO_TEMPLATE_BYTES};
const kind_spec CUSTOMERS{"customers",
                          "customer",
                          {{"account_name", value_kind::text, C_ACCOUNT_NAME},
                           {"full_name", value_kind::text, C_FULL_NAME},
                           {"address1", value_kind::text, C_ADDRESS1, "Address"},
                           {"address2", value_kind::text, C_ADDRESS2},
                           {"address3", value_kind::text, C_ADDRESS3}},
                          &CUSTOMER_LAYOUT,
                          CUSTOMER_TEMPLATE_BYTES};
// account_name has no offset, so make_record writes it into the account key. removed_customer and
// customer_record are read from export's output but are not stored in the record.
const kind_spec TRANSACTIONS{"transactions",
                             "transaction",
                             {{"account_name", value_kind::text, -1},
                              {"film_title", value_kind::text, T_FILM_TITLE},
                              {"type", value_kind::type_char, T_TYPE, "Type (L/R)"},
                              {"date", value_kind::date, T_DATE, "Transaction Date"},
                              {"removed_customer", value_kind::flag, -1},
                              {"customer_record", value_kind::ignored, -1}},
                             &TRANSACTION_LAYOUT,
                             TRANSACTION_TEMPLATE_BYTES};

// Matches the command-line word exactly, for example "videos" but not "video" or "Videos".
const kind_spec* kind_named(const std::string& word) {
  for (const kind_spec* s : {&VIDEOS, &CUSTOMERS, &TRANSACTIONS})
    if (word == s->word) return s;
  return nullptr;
}

std::vector<std::string> column_names(const kind_spec& kind) {
  std::vector<std::string> names;
  for (const import_column& c : kind.columns) names.emplace_back(c.name);
  return names;
}

std::vector<std::vector<std::string>> column_labels(const kind_spec& kind) {
  std::vector<std::vector<std::string>> labels;
  for (const import_column& c : kind.columns)
    labels.push_back(c.label ? std::vector<std::string>{c.label} : std::vector<std::string>{});
  return labels;
}

namespace {

// The first character of text that code page 437 does not have, quoted,
// with its code point: the one to look for in the spreadsheet.
std::string missing_character(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The length of the UTF-8 sequence comes from its lead byte. For example, 0xE2 starts three
    // bytes. A continuation byte or an ASCII byte counts as one.
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    const std::string one = text.substr(i, n);
    if (!utf8_to_cp437(one)) {
      // A one-byte piece that has no code page 437 byte here is a stray non-ASCII byte, and a
      // piece cut short by the end of the text is incomplete.
      if (n == 1 || one.size() < n) return "a byte that is not UTF-8";
      // The lead byte keeps its low 7-n bits, and each continuation byte adds 6 bits. For example,
      // E2 82 AC gives 2, then 0x82, then 0x20AC, shown as 'U+20AC'.
      auto cp = static_cast<unsigned>(b & (0xFF >> (n + 1)));
      for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(one[k]) & 0x3Fu);
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", cp);
      return "'" + one + "' (" + code + ")";
    }
    i += n;
  }
  return "a character";
}

// An amount written with a decimal comma, as with a point.
std::string with_decimal_point(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  return text;
}

// A text value as the program stores it, blank-padded to n bytes; "" or the
// reason it cannot be.
std::string stored_text(const std::string& text, u8* out, int n, const char* name) {
  // Pure ASCII text is stored as it is. Only other text goes through the code page 437 conversion,
  // which may refuse it.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::optional<std::string> cp;
  if (!ascii) {
    cp = utf8_to_cp437(text);
    if (!cp)
      return std::string(name) + " holds " + missing_character(text) + ", a character code page 437 does not have";
  }
  const std::string& bytes = ascii ? text : *cp;
  // The limit is checked on the converted bytes, one per character, so 'é' counts 1 here even
  // though it is 2 bytes of UTF-8.
  if (bytes.size() > static_cast<std::size_t>(n))
    return std::string(name) + " is " + std::to_string(bytes.size()) + " characters long; the files keep " +
           std::to_string(n);
  std::memcpy(out, bytes.data(), bytes.size());
  // Fields are padded with blanks, the form that field_text later trims. An empty or null value
  // therefore becomes n blanks.
  std::memset(out + bytes.size(), ' ', static_cast<std::size_t>(n) - bytes.size());
  return "";
}

// A whole number 0-99, as the screens take one.
std::string stored_count(const std::string& text, u8* out, const char* name) {
  // Only one or two digits are accepted, so signs, blanks and '100' are refused, and '07' reads as
  // 7.
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::string(name) + " is '" + text + "', not a whole number 0-99";
  *out = static_cast<u8>(text.size() == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0'));
  return "";
}

// An amount 0.00-99.99 with at most two decimals.
std::string stored_amount(const std::string& text, u8* out, const char* name) {
  const std::size_t dot = text.find('.');
  const std::string_view all(text);
  const std::string_view whole = all.substr(0, dot), part = dot == std::string::npos ? "" : all.substr(dot + 1);
  const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), ::isdigit); };
  // Accepted forms are '2', '2.5', '.5' and '12.34'. Refused forms are '', '.', '2.' (point
  // without decimals), '123' and '1.234'.
  if (whole.size() > 2 || part.size() > 2 || (whole.empty() && part.empty()) || !digits(whole) || !digits(part) ||
      (dot != std::string::npos && part.empty()))
    return std::string(name) + " is '" + text + "', not an amount 0.00-99.99 with at most two decimals";
  // In cents, then divided: both exact, the quotient rounded once, to the
  // double nearest the decimal, as strtod reads it.
  int cents = 0;
  // Digits are padded to exactly two decimals. For example, '2.5' gives cents 2, then 25, then
  // 250, stored as 250/100 = 2.5.
  for (char c : whole) cents = cents * 10 + (c - '0');
  for (std::size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < part.size() ? part[i] - '0' : 0);
  put_f64(out, static_cast<double>(cents) / 100.0);
  return "";
}

// A date as the files keep it: the year's last two digits, which must read
// back as the same year; null or empty: no date (stored 0, 00.00.00).
std::string stored_date(const import_cell& c, u8* out, const char* name, int year) {
  // A present column holding an empty value, or a JSON null, stores 0, which export shows as no
  // date.
  if (c.null || c.text.empty()) {
    put_u16(out, 0);
    return "";
  }
  const auto d = parse_date_arg(c.text, year);
  if (!d) return std::string(name) + " is '" + c.text + "', not a date YYYY-MM-DD of the calendar";
  const int yy = d->year % 100;
  // Only years that full_year gives back from their last two digits fit. In 2026, 1942-11-26 keeps
  // yy 42 and reads back as 1942, but 1926-01-01 would read back as 2026 and is refused.
  if (full_year(yy, year) != d->year)
    return std::string(name) + " " + c.text + ": the files keep two digits of the year, read back as " +
           std::to_string(full_year(yy, year));
  // The day takes the low 5 bits, the month the next 4, and yy the bits above. For example,
  // 1942-11-26 gives 42*512 + 11*32 + 26 = 21882.
  put_u16(out, static_cast<std::uint16_t>(yy * 512 + d->month * 32 + d->day));
  return "";
}

}  // namespace

std::string make_record(const kind_spec& kind, const import_row& row, std::span<u8> rec,
                        std::array<u8, KEY_LEN>& account, bool& removed, int year, bool decimal_comma) {
  // removed is reset first, so it is true only for a row that says removed_customer true.
  removed = false;
  for (std::size_t k = 0; k < kind.columns.size(); ++k) {
    const import_column& col = kind.columns[k];
    const import_cell& c = row.cells[k];
    // Without the first column there is no key (title or account name) for the record, so the row
    // is refused rather than stored half-filled.
    if (k == 0 && !c.present) return std::string("no ") + col.name;
    if (!c.present) continue;
    std::string why;
    // A column with no offset gets a null at. Only text columns use it, writing to account
    // instead.
    u8* at = col.off >= 0 ? rec.data() + col.off : nullptr;
    switch (col.kind) {
      case value_kind::text:
        // Text is the only kind that stores a null: the field is overwritten with blanks. Other
        // kinds leave the blank record's bytes in place for null.
        why = stored_text(c.null ? std::string() : c.text, at != nullptr ? at : account.data(), TEXT_LEN, col.name);
        break;
      case value_kind::count:
        if (!c.null) why = stored_count(c.text, at, col.name);
        break;
      case value_kind::amount:
        // In a file using ';' as separator, '2,50' is read as '2.50' before parsing.
        if (!c.null) why = stored_amount(decimal_comma ? with_decimal_point(c.text) : c.text, at, col.name);
        break;
      case value_kind::date: why = stored_date(c, at, col.name, year); break;
      case value_kind::type_char: {
        // An empty or null type is stored as a blank. Any other value must be exactly one code
        // page 437 character.
        std::array<u8, 1> t{' '};
        if (!c.null && !c.text.empty()) why = stored_text(c.text, t.data(), 1, col.name);
        // The length message of stored_text is replaced, so 'LR' reads as not one character
        // instead of a length count.
        if (why.find("long") != std::string::npos)
          why = std::string(col.name) + " is '" + c.text + "', not one character";
        *at = t[0];
        break;
      }
      case value_kind::flag:
        // Null and 'false' both mean a customer still on file. Any text other than 'true' refuses
        // the row.
        if (c.null || c.text == "false") break;
        if (c.text == "true") {
          removed = true;
          break;
        }
        why = std::string(col.name) + " is '" + c.text + "', not true or false";
        break;
      case value_kind::ignored: break;
    }
    if (!why.empty()) return why;
  }
  return "";
}
