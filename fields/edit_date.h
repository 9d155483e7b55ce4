#pragma once
// Editor for a date stored as a packed_date (year * 512 + month * 32 +
// day, two-digit year) and typed as dd.mm.yy with the points placed
// automatically.  The point key fills in 01 for an empty day or month and
// a leading zero after one digit.  A date outside the calendar is refused
// with the bell and the stored date shows again.
#include <cstdint>

struct parsed_date {
  int day;
  int month;
  int year;
};

void edit_date(std::uint16_t& date, int col, int row, int allowed);
parsed_date parse_date(const char* text);
bool valid_date(int day, int month, int year);
