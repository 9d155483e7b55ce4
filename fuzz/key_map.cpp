/*
 * Turns each fuzzing input byte into one key code for the scripted console.
 */
#include "fuzz/key_map.h"

#include <array>

#include "console/keyboard.h"

int key_of_byte(std::uint8_t b) {
  if (b >= 32 && b < 127) return b;
  static constexpr std::array<int, 16> special = {
      keys::ENTER, keys::ESC, keys::UP,  keys::DOWN, keys::LEFT,      keys::RIGHT, keys::PGUP, keys::PGDN,
      keys::HOME,  keys::END, keys::INS, keys::DEL,  keys::BACKSPACE, keys::TAB,   keys::F1,   keys::F10};
  // Other bytes pick by remainder of 16: 0 and 16 give Enter, 1 gives Esc, 127 gives F10.
  return special[b % special.size()];
}
