/*
 * Keeps the 80 x 25 cell array that every drawing call writes into. Writers find an offset through
 * cell_addr, which also remembers the row for later calls given a negative one, and store drops
 * any offset outside the array. Scrolling and saved rectangles move cells by offset directly.
 */
#include "console/screen.h"

#include <new>

#include "console/backend.h"
#include "console/exit_door.h"

std::array<cell, SCREEN_CELLS> screen_cells{};
std::int16_t cur_row = 0;
int cursor_col = 0;
int cursor_row = 0;

namespace {

constexpr int ROW_BYTES = SCREEN_COLS;  // cells per row

void store(int offset, cell value) {
  if (offset >= 0 && offset < SCREEN_CELLS) screen_cells[offset] = value;
}

// Reads outside the array give a normal-attribute space, so copy_line and save_rect never read
// past it.
cell load(int offset) { return (offset >= 0 && offset < SCREEN_CELLS) ? screen_cells[offset] : cell{0x0720}; }

cell make_cell(int ch) { return static_cast<cell>((ATTR_NORMAL << 8) | (ch & 0xFF)); }

}  // namespace

int cell_addr(int col, int row) {
  // Example: (10, -1) with cur_row 5 gives 5 * 80 + 10 = 410 and leaves cur_row at 5.
  if (row < 0) row = cur_row;
  cur_row = static_cast<std::int16_t>(row);
  return row * ROW_BYTES + col;
}

// Code 0 in every cell, which the terminal backend shows as a space.
void init_screen() { screen_cells.fill(0x0700); }

void set_cursor(int col, int row) {
  if (row < 0) row = cur_row;
  cursor_col = col;
  cursor_row = row;
}

void put_text(int col, int row, const char* text) {
  int at = cell_addr(col, row);
  for (; *text != '\0'; ++text) store(at++, make_cell(static_cast<u8>(*text)));
}

void put_field(int col, int row, const void* text, int n) {
  int at = cell_addr(col, row);
  const auto* bytes = static_cast<const u8*>(text);
  for (int i = 0; i < n; ++i) store(at++, make_cell(bytes[i]));
}

void fill_char(int col, int row, int n, int ch) {
  int at = cell_addr(col, row);
  for (int i = 0; i < n; ++i) store(at++, make_cell(ch));
}

void put_char(int col, int row, int ch) { fill_char(col, row, 1, ch); }

void draw_box(int col, int row, int width, int height) {
  // Code page 437 single-line corners and edges, which the terminal backend draws with its
  // line-drawing set; a width of 2 leaves both fills empty.
  put_char(col, row, 0xDA);
  fill_char(col + 1, row, width - 2, 0xC4);
  put_char(col + width - 1, row, 0xBF);
  for (int k = height - 2; k >= 1; --k) {
    put_char(col, row + k, 0xB3);
    put_char(col + width - 1, row + k, 0xB3);
  }
  put_char(col, row + height - 1, 0xC0);
  fill_char(col + 1, row + height - 1, width - 2, 0xC4);
  put_char(col + width - 1, row + height - 1, 0xD9);
}

namespace {
void copy_line(int col, int from_row, int to_row, int width) {
  const int src = from_row * ROW_BYTES + col;
  const int dst = to_row * ROW_BYTES + col;
  for (int i = 0; i < width; ++i) store(dst + i, load(src + i));
}
}  // namespace

void scroll_up(int col, int row, int width, int height) {
  // Copied from the top so each row is read before it is overwritten: row 5, height 3 moves row 6
  // to 5 and row 7 to 6, then blanks row 7.
  for (int i = row + 1; i <= row + height - 1; ++i) copy_line(col, i, i - 1, width);
  if (height != 0) fill_char(col, row + height - 1, width, ' ');
}

void scroll_down(int col, int row, int width, int height) {
  // Sets cur_row to row + height; the blanking below then sets it to row unless height is 0.
  cell_addr(col, row + height);
  // Bottom up, the reverse of scroll_up, so no row is overwritten before it is read.
  for (int i = row + height - 2; i >= row; --i) copy_line(col, i, i + 1, width);
  if (height != 0) fill_char(col, row, width, ' ');
}

void ring_bell() {
  if (console_backend* b = current_backend()) b->bell();
}

std::vector<cell> alloc_or_die(std::size_t n) {
  try {
    return std::vector<cell>(n);
  } catch (const std::bad_alloc&) {
    end_program(1, "Out of memory", message_stream::output);
  }
}

saved_rect save_rect(int col, int row, int width, int height) {
  const int at = cell_addr(col, row);
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  const std::size_t h = height > 0 ? static_cast<std::size_t>(height) : 0;
  std::vector<cell> cells = alloc_or_die(w * h);
  std::size_t k = 0;
  // Row by row from the top-left offset: width 3, height 2 at (10, 5) reads 410-412, then 490-492.
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) cells[k++] = load(at + static_cast<int>(r) * ROW_BYTES + static_cast<int>(c));
  return saved_rect(std::move(cells));
}

void restore_rect(int col, int row, int width, int height, saved_rect saved) {
  const int at = cell_addr(col, row);
  std::vector<cell>& cells = saved.cells();
  std::size_t k = 0;
  // Same order as save_rect; the count check stops at the saved cells when this rectangle is
  // larger than what was saved.
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width && k < cells.size(); ++c) store(at + r * ROW_BYTES + c, cells[k++]);
}
