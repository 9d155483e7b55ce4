/*
 * A test backend. Its constructor resets the screen globals and installs it. Each key read first
 * snapshots the screen, then takes the next queued key, or the generator's once the queue is
 * empty.
 */
#include "console/scripted.h"

#include "console/keyboard.h"
#include "console/screen.h"

scripted_console::scripted_console() {
  screen_cells.fill(0);
  cur_row = 0;
  last_command = 0;
  cursor_col = 0;
  cursor_row = 0;
  set_backend(this);
}

scripted_console::~scripted_console() {
  // Cleared only while still installed, so a console installed later stays.
  if (current_backend() == this) set_backend(nullptr);
}

scripted_console& scripted_console::keys(std::initializer_list<int> codes) {
  keys_.insert(keys_.end(), codes.begin(), codes.end());
  return *this;
}

scripted_console& scripted_console::type(std::string_view text) {
  // Through u8, so bytes above 127 give codes 128-255.
  for (char c : text) keys_.push_back(static_cast<u8>(c));
  return *this;
}

int scripted_console::read_key() {
  snapshots_.push_back({screen_cells, cursor_col, cursor_row, cur_row});
  if (keys_.empty() && generator) return generator();
  if (keys_.empty()) throw script_exhausted();
  const int k = keys_.front();
  keys_.pop_front();
  return k;
}

std::string scripted_console::row_text(int row, int col, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(screen_cells[row * SCREEN_COLS + col + i] & 0xFF);
  return s;
}

int scripted_console::attr_at(int col, int row) { return screen_cells[row * SCREEN_COLS + col] >> 8; }
