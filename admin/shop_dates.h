#pragma once
// Dates as they leave the shop's files.  The files keep a packed date:
// day in bits 0-4, month in bits 5-8 and a two-digit year in bits 9-15.
// Wherever a date leaves as a full year (exports, reports that count days)
// the two-digit year yy is the latest year ending in yy that is not after
// the current year: in 2026, 26 is 2026, 27 is 1927, 01 is 2001, 95 is
// 1995.  The program itself never reads a century, so this is the one
// place that chooses it.
#include <cstdint>
#include <optional>
#include <string>

struct civil_date {
  int year = 0, month = 0, day = 0;
  bool operator==(const civil_date&) const = default;
};

// The latest year ending in yy (0-99) that is not after current_year.
int full_year(int yy, int current_year);

// The current year and day by the local clock.
civil_date today();

// The stored date as a calendar date, or nothing when it is none (month
// or day out of range, as 00.00.00, or a year field above 99).
std::optional<civil_date> unpack_date(std::uint16_t packed, int current_year);

// Days since 1970-01-01 (negative before), for counting days between dates.
std::int64_t day_number(const civil_date& d);

// YYYY-MM-DD; "" for a stored date that is not a calendar date.
std::string iso_text(const civil_date& d);
std::string iso_date(std::uint16_t packed, int current_year);
// dd.mm.yy, as the screens show the stored date.
std::string shop_date(std::uint16_t packed);

// A date typed on the command line: YYYY-MM-DD, or dd.mm.yy (the year read
// as above) or dd.mm.yyyy.  Nothing when it is not a calendar date.
std::optional<civil_date> parse_date_arg(const std::string& text, int current_year);
