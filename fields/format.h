#pragma once
// Display formats: whole numbers right-aligned in a width, amounts with a
// fixed number of decimals, dates as dd.mm.yy.  Every text is built in a
// buffer of FIELD_TEXT bytes; a value too long for it is cut, never
// written past the buffer.
#include <array>
#include <cstdint>

inline constexpr int FIELD_TEXT = 20;
using field_text = std::array<char, FIELD_TEXT>;

void format_long(field_text& out, std::int32_t value, int width);
void format_decimal(field_text& out, double value, int width, int decimals);
void format_date(field_text& out, std::uint16_t date);

void show_long(int col, int row, std::int32_t value, int width);
void show_decimal(int col, int row, double value, int width, int decimals);
void show_date(int col, int row, std::uint16_t date);
