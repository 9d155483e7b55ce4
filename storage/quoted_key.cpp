/*
 * Trims trailing blanks, then escapes each remaining byte into one string, handing upper-half
 * bytes to the caller's writer when there is one.
 */
#include "storage/quoted_key.h"

std::string quoted_key(std::span<const u8> key, high_byte_writer high) {
  std::size_t n = key.size();
  while (n > 0 && key[n - 1] == ' ') --n;
  std::string s = "'";
  for (const u8 b : key.first(n)) {
    if (b >= 0x80 && high != nullptr) {
      high(s, b);
    } else if (b >= 0x20 && b < 0x7F && b != '\'' && b != '\\') {
      s += static_cast<char>(b);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      s += "\\x";
      // High nibble first, then low, so 0x1B gives \x1b.
      s += hex[b >> 4];
      s += hex[b & 15];
    }
  }
  return s + "'";
}
