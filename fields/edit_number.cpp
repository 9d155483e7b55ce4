#include "fields/edit_number.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/format.h"

namespace {

// Keeps every text position the editors touch inside the 20-byte text.
constexpr int MAX_DIGITS = FIELD_TEXT - 2;

void blank_text(field_text& t) {
  for (char& c : t) {
    if (c == '\0') break;
    c = ' ';
  }
}

// Shifts positions 1..width-1 left and puts the digit at width-1.
void push_digit(field_text& t, int width, int digit) {
  std::memmove(t.data(), t.data() + 1, static_cast<std::size_t>(width - 1));
  t[width - 1] = static_cast<char>(digit);
}

// Shifts positions 0..width-2 right (dropping the last digit) and blanks 0.
void pop_digit(field_text& t, int width) {
  std::memmove(t.data() + 1, t.data(), static_cast<std::size_t>(width - 1));
  t[0] = ' ';
}

std::int32_t to_long(const field_text& t) {
  const long v = std::strtol(t.data(), nullptr, 10);
  return static_cast<std::int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// The amount a field's text shows, read with a point whatever the locale
// says (from_chars never looks at it); nothing that reads as a number
// is 0, as strtod would give.
double to_amount(const field_text& t) {
  const char* p = t.data();
  const char* end = p + std::strlen(p);
  while (p < end && *p == ' ') ++p;
  double v = 0;
  if (std::from_chars(p, end, v).ec != std::errc{}) return 0;
  return v;
}

}  // namespace

void edit_long(std::int32_t& value, int width, int col, int row, int allowed) {
  width = std::clamp(width, 1, MAX_DIGITS);
  set_cursor(col, row);
  for (;;) {  // start, and restart on Backspace with nothing typed
    bool wiped = false;
    field_text text{};
    format_long(text, value, width);
    int count = 0;
    for (;;) {
      put_text(col, row, text.data());
      const int key = get_key();
      const int ch = typed_char(key);  // a pasted character counts as typed
      if (classify_key(key, allowed) != 0) {
        value = to_long(text);
        show_long(col, row, value, width);
        return;
      }
      if (key == keys::BACKSPACE) {
        if (count == 0) break;
        pop_digit(text, width);
        --count;
      } else if (ch >= '0' && ch <= '9' && count < width) {
        if (!wiped) {
          wiped = true;
          blank_text(text);
        }
        push_digit(text, width, ch);
        ++count;
      }
    }
  }
}

void edit_byte(std::int8_t& value, int width, int col, int row, int allowed) {
  std::int32_t v = value;
  edit_long(v, width, col, row, allowed);
  value = static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF));
}

void edit_short(std::int16_t& value, int width, int col, int row, int allowed) {
  std::int32_t v = value;
  edit_long(v, width, col, row, allowed);
  value = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

void edit_decimal(double& value, int width, int decimals, int col, int row, int allowed) {
  width = std::clamp(width, 1, MAX_DIGITS);
  decimals = std::min(decimals, MAX_DIGITS - 1 - width);
  const bool has_fraction = decimals > 0;
  set_cursor(col, row);
  for (;;) {
    bool wiped = false;
    field_text text{};
    format_decimal(text, value, width, decimals);
    int count = 0;
    int frac = -1;
    for (;;) {
      put_text(col, row, text.data());
      const int key = get_key();
      const int ch = typed_char(key);  // a pasted character counts as typed
      if (classify_key(key, allowed) != 0) {
        value = to_amount(text);
        show_decimal(col, row, value, width, decimals);
        return;
      }
      if (key == keys::BACKSPACE) {
        if (frac > 0) {
          text[width + frac] = ' ';
          --frac;
        } else if (frac == 0) {
          frac = -1;
        } else if (count > 0) {
          pop_digit(text, width);
          --count;
        } else {
          break;
        }
      } else if (ch >= '0' && ch <= '9') {
        if (!wiped) {
          wiped = true;
          blank_text(text);
          if (has_fraction) text[width] = '.';
        }
        if (frac < 0) {
          if (count < width) {
            push_digit(text, width, ch);
            ++count;
          }
        } else if (frac < decimals) {
          ++frac;
          text[width + frac] = static_cast<char>(ch);
        }
      } else if (ch == '.' && frac < 0 && has_fraction) {
        if (!wiped) {
          format_decimal(text, 0.0, width, decimals);
          wiped = true;
        }
        frac = 0;
      }
    }
  }
}
