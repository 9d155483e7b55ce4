#pragma once
// The pop-up menu engine.  run_menu shows a table of items in a frame,
// lets the user move the highlight or pick an item by digit, F-key or hot
// key, opens submenus as further pop-ups and runs actions on a blank
// screen, restoring the screen exactly afterwards.  It returns on Esc.

struct menu_item {
  const char* label;         // nullptr ends the table
  const menu_item* submenu;  // the menu this item opens, or nullptr
  void (*action)();          // the screen this item runs
};

// column >= 0: placed relative to a parent frame at (column, row) of
// outer size width x height; column == -2: centred; any other negative
// column: at the fixed position (10, 5).
void run_menu(const menu_item* menu, int column, int row, int width, int height);
void draw_menu_item(int col, int row, int index, const menu_item& item, int longest, bool highlighted);
// The hot key of a label: its first character that is not a-z.
int hot_key(const char* label);
