#pragma once
// The Unicode character shown for each of the 256 screen character codes
// (code page 437, charset/cp437.h).  Code 0 shows as a blank.
#include "charset/cp437.h"

inline constexpr const std::array<char32_t, 256>& cp437_to_unicode = CP437;
// The character code of a Unicode character, or -1 when it has none.
int unicode_to_cp437(char32_t ch);
