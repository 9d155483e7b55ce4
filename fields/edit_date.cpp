#include "fields/edit_date.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/format.h"

namespace {
constexpr std::array<int, 12> days_in_month = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr char date_template[] = "  .  .  ";
}  // namespace

bool valid_date(int day, int month, int year) {
  if (month < 1 || month > 12) return false;
  int days = days_in_month[month - 1];
  // Two-digit years: year 0 is taken as a common year.
  if (month == 2 && year % 4 == 0 && year != 0) days = 29;
  return day >= 1 && day <= days;
}

parsed_date parse_date(const char* text) {
  auto number = [&](std::size_t at) {
    return std::strlen(text) > at ? static_cast<int>(std::strtol(text + at, nullptr, 10)) : 0;
  };
  return {number(0), number(3), number(6)};
}

void edit_date(std::uint16_t& date, int col, int row, int allowed) {
  set_cursor(col, row);
  for (;;) {
    int pos = 0;
    bool wiped = false;
    field_text text{};
    format_date(text, date);
    auto wipe = [&] {
      std::memcpy(text.data(), date_template, sizeof date_template);
      wiped = true;
    };
    // Set when the last key was a digit after which the editor stepped over
    // a point by itself: a point typed next is that point and does nothing,
    // so a date typed as it is shown (26.11.42) comes out as typed.
    bool stepped_over_point = false;
    for (;;) {
      put_text(col, row, text.data());
      const int key = get_key();
      const int ch = typed_char(key);  // a pasted character counts as typed
      const bool point_already_passed = stepped_over_point;
      stepped_over_point = false;
      if (classify_key(key, allowed) != 0) {
        const parsed_date d = parse_date(text.data());
        if (valid_date(d.day, d.month, d.year)) {
          date = static_cast<std::uint16_t>(d.year * 512 + d.month * 32 + d.day);
          show_date(col, row, date);
          return;
        }
        // The program is being stopped: nobody is there to type a valid
        // date, and a stored one that is not (00.00.00 from a damaged file)
        // would refuse every Esc.  The field keeps the date it held.
        if (stop_requested()) {
          show_date(col, row, date);
          return;
        }
        ring_bell();
        break;
      }
      if (key == keys::BACKSPACE) {
        if (pos == 0) break;
        if (pos == 3 || pos == 6) --pos;
        --pos;
        text[pos] = ' ';
      } else if (ch >= '0' && ch <= '9' && pos < 8) {
        if (!wiped) wipe();
        text[pos++] = static_cast<char>(ch);
        if (pos == 2 || pos == 5) {
          ++pos;
          stepped_over_point = true;
        }
      } else if (ch == '.' && !point_already_passed) {
        switch (pos) {
          case 0:
            if (!wiped) wipe();
            text[0] = '0';
            text[1] = '1';
            pos = 3;
            break;
          case 1:
            text[1] = text[0];
            text[0] = '0';
            pos = 3;
            break;
          case 3:
            text[3] = '0';
            text[4] = '1';
            pos = 6;
            break;
          case 4:
            text[4] = text[3];
            text[3] = '0';
            pos = 6;
            break;
          default: break;
        }
      }
    }
  }
}
