#include "fields/edit_text.h"

#include <algorithm>
#include <array>

#include "console/keyboard.h"
#include "console/screen.h"

void edit_text(std::span<u8> field, int col, int row, int allowed) {
  const int length = static_cast<int>(std::min<std::size_t>(field.size(), TEXT_FIELD_MAX));
  set_cursor(col, row);
  std::array<u8, TEXT_FIELD_MAX> saved{};
  std::copy_n(field.begin(), length, saved.begin());
  int pos = 0;
  bool wiped = false;
  for (;;) {
    const int key = get_key();
    const int ch = typed_char(key);  // a pasted character counts as typed
    if (classify_key(key, allowed) != 0) return;
    // Printable ASCII and the code page 437 characters above it (accented
    // letters typed in any locale arrive as their 437 codes).
    if ((ch >= 32 && ch <= 126) || (ch >= 128 && ch <= 255)) {
      if (pos >= length) continue;
      if (!wiped) {
        wiped = true;
        fill_char(col, row, length, ' ');
        std::fill_n(field.begin(), length, ' ');
      }
      put_char(col + pos, row, ch);
      field[pos++] = static_cast<u8>(ch);
    } else if (key == keys::BACKSPACE) {
      if (pos > 0) {
        --pos;
        field[pos] = ' ';
        put_char(col + pos, row, ' ');
      } else {
        std::copy_n(saved.begin(), length, field.begin());
        put_field(col, row, field.data(), length);
        wiped = false;
      }
    }
  }
}
