/*
 * Draws pop-up menus straight into the screen cells and runs their keyboard loop. run_menu
 * measures the table, gets a frame from place, saves what lies under it, and draws the box and
 * labels. classify_key turns each key into a command, and the key is also offered to selection, so
 * one key can both move the highlight and pick an item. activate either runs a nested run_menu
 * placed from this frame, or blanks the whole screen around an action and then puts it back.
 */
#include "shell/menu.h"

#include <cstring>

#include "console/keyboard.h"
#include "console/screen.h"

int hot_key(const char* label) {
  const char* p = label;
  while (*p >= 'a' && *p <= 'z') ++p;
  // A label made only of lowercase letters yields its terminating 0, which no letter key matches.
  return static_cast<unsigned char>(*p);
}

void draw_menu_item(int col, int row, int index, const menu_item& item, int longest, bool highlighted) {
  const cell attr = highlighted ? ATTR_HIGHLIGHT : ATTR_NORMAL;
  const int at = cell_addr(col + 1, row + 1 + index);
  const int len = static_cast<int>(std::strlen(item.label));
  // Each cell packs the attribute in its high byte and the character in its low byte; writes that
  // fall outside the screen are dropped.
  auto put = [&](int k, int ch) {
    const int off = at + k;
    if (off >= 0 && off < SCREEN_CELLS) screen_cells[off] = static_cast<cell>((attr << 8) | (ch & 0xFF));
  };
  int k = 0;
  put(k++, ' ');
  for (int i = 0; i < len; ++i) put(k++, static_cast<unsigned char>(item.label[i]));
  // Pads to longest + 1 after the label so every bar has the same width. With longest 15 and a
  // 12-character label, 4 spaces follow, for 17 cells in all.
  for (int i = 0; i < longest - len + 1; ++i) put(k++, ' ');
}

namespace {

struct frame {
  int col, row, width, height;
};

frame place(int count, int longest, int column, int row, int width, int height) {
  // By default the frame sits at (10, 5) and is sized longest + 4 by count + 2, which leaves room
  // for the border and the margin.
  frame f{10, 5, longest + 4, count + 2};
  if (column == -2) {
    // Centred: a menu of 4 items with longest 12 lands at column 32, row 10.
    f.col = 38 - longest / 2;
    f.row = 12 - count / 2;
  } else if (column >= 0) {
    // Beside the parent frame: 8 columns in and 4 rows down from its corner. It is pushed right or
    // down until it meets the parent's right or bottom edge, less the menu's own size, but never
    // placed past the parent's last column or row.
    f.col = column + 8;
    if (column + width - longest - 3 > f.col) f.col = column + width - longest - 3;
    if (column + width - 1 < f.col) f.col = column + width - 1;
    f.row = row + 4;
    if (row + height - count - 1 > f.row) f.row = row + height - count - 1;
    if (row + height - 1 < f.row) f.row = row + height - 1;
  }
  // Last, the frame is held on the screen, with col at most 76 - longest and row at most 23 -
  // count; for longest 20 and 5 items these limits are 56 and 18.
  if (76 - longest < f.col) f.col = 76 - longest;
  if (23 - count < f.row) f.row = 23 - count;
  return f;
}

// The item a selection key picks, or -1: digits 1-9 and 0, F1-F10, or a
// hot-key letter in either case.
int selection(const menu_item* menu, int count, int key) {
  int index = -1;
  // Digit 0 means the tenth item. Function keys count in steps of 256 from F1, with a zero low
  // byte, so F3 gives index 2.
  if (key == '0')
    index = 9;
  else if (key >= '1' && key <= '9')
    index = key - '1';
  else if (key >= keys::F1 && key <= keys::F10 && key % 256 == 0)
    index = (key - keys::F1) / 256;
  else {
    // Lowercase letters are raised so they can match hot_key's result, which is 'A' for "Add a
    // Video".
    const int upper = (key >= 'a' && key <= 'z') ? key - 'a' + 'A' : key;
    for (int i = 0; i < count; ++i)
      if (hot_key(menu[i].label) == upper) return i;
    return -1;
  }
  // A digit or F-key past the end of the table picks nothing.
  return index < count ? index : -1;
}

void activate(const menu_item& item, const frame& f) {
  if (item.submenu != nullptr) {
    run_menu(item.submenu, f.col, f.row, f.width, f.height);
    return;
  }
  // The whole screen is saved and blanked, so the action starts on an empty screen; afterwards the
  // screen is restored whatever the action drew.
  saved_rect screen = save_rect(0, 0, SCREEN_COLS, SCREEN_ROWS);
  fill_char(0, 0, SCREEN_CELLS, ' ');
  if (item.action != nullptr) item.action();
  restore_rect(0, 0, SCREEN_COLS, SCREEN_ROWS, std::move(screen));
  // The cursor goes back to (0, 25), where run_menu keeps it while a menu waits.
  set_cursor(0, 25);
}

}  // namespace

void run_menu(const menu_item* menu, int column, int row, int width, int height) {
  set_cursor(0, 25);
  int count = 0;
  int longest = 0;
  // count and longest come from the labels up to the null label that ends the table.
  for (; menu[count].label != nullptr; ++count) {
    const int len = static_cast<int>(std::strlen(menu[count].label));
    if (len > longest) longest = len;
  }
  const frame f = place(count, longest, column, row, width, height);
  // What lies under the frame is kept until Esc restores it.
  saved_rect under = save_rect(f.col, f.row, f.width, f.height);
  draw_box(f.col, f.row, f.width, f.height);
  for (int i = 0; i < count; ++i) put_text(f.col + 2, f.row + 1 + i, menu[i].label);
  int current = 0;
  // Unhighlights the old item before moving; the top of the loop then highlights the new one.
  auto move_to = [&](int i) {
    if (i == current) return;
    draw_menu_item(f.col, f.row, current, menu[current], longest, false);
    current = i;
  };
  for (;;) {
    draw_menu_item(f.col, f.row, current, menu[current], longest, true);
    const int key = get_key();
    classify_key(key, -1);
    switch (last_command) {
      // The continue skips the selection test, so Enter is never also read as a pick.
      case C_ENTER: activate(menu[current], f); continue;
      case C_ESC: restore_rect(f.col, f.row, f.width, f.height, std::move(under)); return;
      case C_UP:
        if (current > 0) move_to(current - 1);
        break;
      case C_DOWN:
        if (current < count - 1) move_to(current + 1);
        break;
      case C_PGUP:
      case C_HOME: move_to(0); break;
      case C_PGDN:
      case C_END: move_to(count - 1); break;
      default: break;
    }
    // Any key other than Enter or Esc is also tried as a pick; a matching key highlights its item
    // and runs it at once.
    const int chosen = selection(menu, count, key);
    if (chosen >= 0) {
      move_to(chosen);
      // Drawn highlighted before activate saves the screen, so the restore after an action shows
      // this item lit.
      draw_menu_item(f.col, f.row, current, menu[current], longest, true);
      activate(menu[current], f);
    }
  }
}
