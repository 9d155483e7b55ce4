#pragma once
// Editor for one fixed-length text field (padded with spaces, no NUL) on
// one screen row.  The first character typed wipes the field; Backspace
// takes back the last character, and on an empty field brings back what
// the field held at entry.  Returns when a command key in `allowed` is
// pressed, leaving its command code in last_command.
#include <span>

using u8 = unsigned char;

inline constexpr int TEXT_FIELD_MAX = 256;

void edit_text(std::span<u8> field, int col, int row, int allowed);
