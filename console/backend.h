#pragma once
// What the console needs from the machine it runs on: a way to show the
// cells and the cursor, a blocking key read and a bell.  The terminal
// backend (terminal.h) and the scripted backend for tests (scripted.h)
// implement it; exactly one is installed at a time.
#include <cstdint>
#include <span>

class console_backend {
 public:
  virtual ~console_backend() = default;
  // Bring the visible screen up to date with the cells and the cursor.
  virtual void present(std::span<const std::uint16_t> cells, int col, int row) = 0;
  // Wait for a key and return its key code, or KEY_INPUT_ENDED when the
  // input is gone or a stop was requested meanwhile.
  virtual int read_key() = 0;
  virtual void bell() = 0;
};

inline constexpr int KEY_INPUT_ENDED = -1;

void set_backend(console_backend* backend);
console_backend* current_backend();
