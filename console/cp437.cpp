/*
 * Printable ASCII is its own code; other characters are searched among codes 0x80 to 0xFF.
 */
#include "console/cp437.h"

int unicode_to_cp437(char32_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return static_cast<int>(ch);
  for (int i = 0x80; i < 256; ++i)
    if (cp437_to_unicode[i] == ch) return i;
  return -1;
}
