#pragma once
// The Unicode character shown for each of the 256 screen character codes
// (code page 437).  Code 0 shows as a blank.
#include <array>

extern const std::array<char32_t, 256> cp437_to_unicode;
// The character code of a Unicode character, or -1 when it has none.
int unicode_to_cp437(char32_t ch);
