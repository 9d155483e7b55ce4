#pragma once
// The 80 x 25 text screen: an array of 16-bit cells (character code in the
// low byte, attribute in the high byte), the hardware cursor, saved screen
// rectangles, scrolling and the bell.  Everything the program draws goes
// through these functions; a console backend (terminal or scripted) shows
// the cells whenever the program waits for a key.
#include <array>
#include <cstdint>
#include <vector>

using u8 = unsigned char;
using cell = std::uint16_t;

inline constexpr int SCREEN_COLS = 80;
inline constexpr int SCREEN_ROWS = 25;
inline constexpr int SCREEN_CELLS = SCREEN_COLS * SCREEN_ROWS;
// The row no screen draws on (the top one: the menus, forms and lists
// start at row 5 and the transaction list ends on the last row).  A
// terminal one row short shows the screen without it.
inline constexpr int SCREEN_SPARE_ROW = 0;
inline constexpr int SCREEN_ROWS_MIN = SCREEN_ROWS - 1;

inline constexpr cell ATTR_NORMAL = 0x07;     // light grey on black
inline constexpr cell ATTR_HIGHLIGHT = 0x70;  // black on light grey

// The cells in row-major order.  Writes that fall outside them are dropped.
extern std::array<cell, SCREEN_CELLS> screen_cells;
// The row last used; a negative row argument means this row.
extern std::int16_t cur_row;
// Where set_cursor put the hardware cursor; row 25 hides it.
extern int cursor_col;
extern int cursor_row;

void init_screen();
void set_cursor(int col, int row);
void put_text(int col, int row, const char* text);
void put_field(int col, int row, const void* text, int n);
void put_char(int col, int row, int ch);
void fill_char(int col, int row, int n, int ch);
void draw_box(int col, int row, int width, int height);
void scroll_up(int col, int row, int width, int height);
void scroll_down(int col, int row, int width, int height);
// Sounds the bell (named apart from curses' beep(), which the terminal
// backend sees too).
void ring_bell();

// Offset of a cell, applying (and updating) the cur_row rule.  The result
// may lie outside the screen; writers drop such cells.
int cell_addr(int col, int row);

// A saved screen area.  Move-only: it is restored exactly once.
class saved_rect {
 public:
  saved_rect() = default;
  explicit saved_rect(std::vector<cell> cells) : cells_(std::move(cells)) {}
  saved_rect(saved_rect&&) noexcept = default;
  saved_rect& operator=(saved_rect&&) noexcept = default;
  saved_rect(const saved_rect&) = delete;
  saved_rect& operator=(const saved_rect&) = delete;
  std::vector<cell>& cells() { return cells_; }

 private:
  std::vector<cell> cells_;
};

saved_rect save_rect(int col, int row, int width, int height);
void restore_rect(int col, int row, int width, int height, saved_rect saved);

// Allocates n cells or ends the program with "Out of memory".
std::vector<cell> alloc_or_die(std::size_t n);
