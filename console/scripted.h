#pragma once
// A console backend for tests: keys come from a queue, the cells and the
// cursor are read straight from the screen globals, and bells are counted.
// Asking for a key the script does not have throws script_exhausted, so a
// test that waits for a key it never gets fails instead of hanging.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/backend.h"

struct script_exhausted : std::runtime_error {
  script_exhausted() : std::runtime_error("the program asked for a key the script does not have") {}
};

class scripted_console final : public console_backend {
 public:
  // Installs itself as the backend and resets the screen state to that
  // of a fresh start (all cells 0, cur_row 0, last_command 0).
  scripted_console();
  ~scripted_console() override;
  scripted_console(const scripted_console&) = delete;
  scripted_console& operator=(const scripted_console&) = delete;

  scripted_console& keys(std::initializer_list<int> codes);
  scripted_console& type(std::string_view text);  // one key per character
  std::size_t pending() const { return keys_.size(); }
  int bells() const { return bells_; }
  int presents() const { return presents_; }
  // When the queue is empty, keys come from here (it may look at the
  // program's state first); without one an empty queue throws.
  std::function<int()> generator;

  // The screen as it stood when each key was read, in order.
  struct snapshot {
    std::array<std::uint16_t, 2000> cells;
    int cursor_col;
    int cursor_row;
    std::int16_t cur_row;
  };
  const std::vector<snapshot>& snapshots() const { return snapshots_; }

  // The text of one screen row (cells' character codes), for assertions.
  static std::string row_text(int row, int col = 0, int n = 80);
  static int attr_at(int col, int row);

  void present(std::span<const std::uint16_t>, int, int) override { ++presents_; }
  int read_key() override;
  void bell() override { ++bells_; }

 private:
  std::deque<int> keys_;
  int bells_ = 0;
  int presents_ = 0;
  std::vector<snapshot> snapshots_;
};
