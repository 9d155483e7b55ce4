#pragma once
// Editors for whole numbers and amounts, typed calculator-style: each new
// digit enters at the right of the integer part; after the point, digits
// fill the fraction from the left.  The first digit wipes the old value;
// Backspace takes back the last digit and, with nothing left to take
// back, restores the entry value.  On a permitted command key the text is
// converted, stored and redrawn in its display format.
#include <cstdint>

void edit_long(std::int32_t& value, int width, int col, int row, int allowed);
void edit_byte(std::int8_t& value, int width, int col, int row, int allowed);
void edit_short(std::int16_t& value, int width, int col, int row, int allowed);
void edit_decimal(double& value, int width, int decimals, int col, int row, int allowed);
