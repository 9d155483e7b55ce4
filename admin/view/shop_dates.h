#pragma once
// Dates as they leave the shop's files.  The files keep a packed date:
// day in bits 0-4, month in bits 5-8 and a two-digit year in bits 9-15.
// Wherever a date leaves as a full year (exports, reports that count days)
// the two-digit year yy is the latest year ending in yy that is not after
// the current year: in 2026, 26 is 2026, 27 is 1927, 01 is 2001, 95 is
// 1995.  The program itself never reads a century, so this is the one
// place that chooses it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct civil_date {
  int year = 0, month = 0, day = 0;
  bool operator==(const civil_date&) const = default;
};

// The latest year ending in yy (0-99) that is not after current_year.
inline int full_year(int yy, int current_year) {
  const int back = ((current_year - yy) % 100 + 100) % 100;
  return current_year - back;
}

// The days of a month 0-15 of the year (0 for a number that is no
// month).  Arithmetic, not branches: see unpack_date.
inline int days_in_month(int year, int month) {
  constexpr int DAYS[16] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0, 0, 0};
  const bool leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0));
  return DAYS[month & 15] + static_cast<int>((month == 2) & leap);
}

// Whether the month is one of the twelve and the day one of its days.
inline bool is_calendar_date(const civil_date& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

// The current year and day by the local clock.
civil_date today();

// The stored date as a calendar date, or nothing when it is none (month
// or day out of range, as 00.00.00, or a year field above 99).  Inline:
// every date of an export comes here, and the optional then costs nothing.
// The tests are arithmetic, not branches: stored days are any day of the
// month, and a branch on each would be guessed wrong often.
inline std::optional<civil_date> unpack_date(std::uint16_t packed, int current_year) {
  const int yy = packed >> 9, month = (packed >> 5) & 15, day = packed & 31;
  const civil_date d{full_year(yy, current_year), month, day};
  if (!((yy <= 99) & (day >= 1) & (day <= days_in_month(d.year, month)))) return std::nullopt;
  return d;
}

// Days since 1970-01-01 (negative before), for counting days between dates.
std::int64_t day_number(const civil_date& d);

// YYYY-MM-DD; "" for a stored date that is not a calendar date.
std::string iso_text(const civil_date& d);
std::string iso_date(std::uint16_t packed, int current_year);
// dd.mm.yy, as the screens show the stored date.
std::string shop_date(std::uint16_t packed);
// The same two written at out, for rows written in place; each returns
// the end of what it wrote.  Room: ISO_ROOM and SHOP_DATE_LEN bytes.
inline constexpr std::size_t ISO_ROOM = 32;  // a year beyond 9999 as printf writes it
inline constexpr std::size_t SHOP_DATE_LEN = 8;
char* put_iso_text(const civil_date& d, char* out);
char* put_shop_date(std::uint16_t packed, char* out);

// A date typed on the command line: YYYY-MM-DD, or dd.mm.yy (the year read
// as above) or dd.mm.yyyy.  Nothing when it is not a calendar date.
std::optional<civil_date> parse_date_arg(std::string_view text, int current_year);
