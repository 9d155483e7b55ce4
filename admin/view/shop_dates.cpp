/*
 * Turns packed stored dates and calendar dates into ISO and dd.mm.yy text, counts days on the
 * civil calendar, and reads a date typed on the command line. Each put_ writer fills a caller's
 * buffer, and the matching string form runs it over a stack buffer. The century of a two-digit
 * year comes from full_year and the year the caller passes.
 */
#include "admin/view/shop_dates.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Digits only, all of them; -1 otherwise.
int number(std::string_view s) {
  int v = 0;
  // Digits only, so signs and spaces are refused; at most four digits keeps the value within
  // 0-9999.
  if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : -1;
}

}  // namespace

civil_date today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0.
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Howard Hinnant's days_from_civil.
std::int64_t day_number(const civil_date& d) {
  // The year is taken to start in March, so January and February count in the year before and a
  // leap day is its last day. For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080,
  // and 584388 + 135080 - 719468 is 0.
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// Two digits of v (0-99) at p.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

char* put_iso_text(const civil_date& d, char* out) {
  // A year with a sign or more than four digits goes through snprintf, which ISO_ROOM holds.
  if (d.year < 0 || d.year > 9999) {
    char b[ISO_ROOM];
    const int n = std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
    return std::copy_n(b, n, out);
  }
  // The year as two pairs: 2026 is "20" then "26".
  put2(out, d.year / 100);
  put2(out + 2, d.year % 100);
  out[4] = '-';
  put2(out + 5, d.month);
  out[7] = '-';
  put2(out + 8, d.day);
  return out + 10;
}

std::string iso_text(const civil_date& d) {
  char b[ISO_ROOM];
  return std::string(b, put_iso_text(d, b));
}

std::string iso_date(std::uint16_t packed, int current_year) {
  const auto d = unpack_date(packed, current_year);
  return d ? iso_text(*d) : std::string();
}

char* put_shop_date(std::uint16_t packed, char* out) {
  // The fields are written as stored, with no check: the template's date gives 01.01.80, an empty
  // one 00.00.00, and a year field above 99 is taken modulo 100 to keep two digits.
  put2(out, packed & 31);
  out[2] = '.';
  put2(out + 3, (packed >> 5) & 15);
  out[5] = '.';
  put2(out + 6, (packed >> 9) % 100);
  return out + SHOP_DATE_LEN;
}

std::string shop_date(std::uint16_t packed) {
  char b[SHOP_DATE_LEN];
  return std::string(b, put_shop_date(packed, b));
}

std::optional<civil_date> parse_date_arg(std::string_view text, int current_year) {
  civil_date d;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    d = {number(text.substr(0, 4)), number(text.substr(5, 2)), number(text.substr(8, 2))};
  } else if (text.size() >= 8 && text[2] == '.' && text[5] == '.') {
    const std::string_view y = text.substr(6);
    const int year = number(y);
    if (year < 0 || (y.size() != 2 && y.size() != 4)) return std::nullopt;
    d = {y.size() == 2 ? full_year(year, current_year) : year, number(text.substr(3, 2)), number(text.substr(0, 2))};
  } else {
    return std::nullopt;
  }
  // A part that number refused is -1: a year of -1 fails here, and a month or day of -1 fails
  // is_calendar_date.
  if (d.year < 0 || !is_calendar_date(d)) return std::nullopt;
  return d;
}
