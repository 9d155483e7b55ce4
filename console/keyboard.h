#pragma once
// Key codes and command codes.  A key code is the character code of a key
// (1-255) or, for a key without one, its PC scan code times 256.
// classify_key maps a key code to a command code through key_table,
// accepting it only when the command's bit is in the caller's mask; the
// result is left in last_command.
#include <array>
#include <cstdint>

namespace keys {
inline constexpr int BACKSPACE = 8;
inline constexpr int TAB = 9;
inline constexpr int ENTER = 13;
inline constexpr int ESC = 27;
inline constexpr int F1 = 0x3B00;
inline constexpr int F10 = 0x4400;
inline constexpr int HOME = 0x4700;
inline constexpr int UP = 0x4800;
inline constexpr int PGUP = 0x4900;
inline constexpr int LEFT = 0x4B00;
inline constexpr int RIGHT = 0x4D00;
inline constexpr int END = 0x4F00;
inline constexpr int DOWN = 0x5000;
inline constexpr int PGDN = 0x5100;
inline constexpr int INS = 0x5200;
inline constexpr int DEL = 0x5300;
// Added to a character that came in a bracketed paste: it matches no
// command, hot key or answer, and only the field editors take it, as the
// character it carries (typed_char).
inline constexpr int PASTED = 0x10000;
}  // namespace keys

// The character of a typed or pasted key.
inline constexpr int typed_char(int key) { return key & ~keys::PASTED; }

enum command : int {
  C_NONE = -1,
  C_ENTER = 0,
  C_ESC,
  C_UP,
  C_DOWN,
  C_LEFT,
  C_RIGHT,
  C_PGUP,
  C_PGDN,
  C_HOME,
  C_END,
  C_INS,
  C_DEL
};

enum permission : int {
  K_ENTER = 0x001,
  K_ESC = 0x002,
  K_UP = 0x004,
  K_DOWN = 0x008,
  K_LEFT = 0x010,
  K_RIGHT = 0x020,
  K_PGUP = 0x040,
  K_PGDN = 0x080,
  K_HOME = 0x100,
  K_END = 0x200,
  K_INS = 0x400,
  K_DEL = 0x800
};

// Position in the table = command code = bit number of the permission.
inline constexpr std::array<int, 12> key_table = {keys::ENTER, keys::ESC,   keys::UP,   keys::DOWN,
                                                  keys::LEFT,  keys::RIGHT, keys::PGUP, keys::PGDN,
                                                  keys::HOME,  keys::END,   keys::INS,  keys::DEL};

extern std::int16_t last_command;

int get_key();
int classify_key(int key, int mask);
int press_any_key();

// Once set (by a hangup, a termination signal or the end of input), every
// key read answers Esc so that each open screen leaves as Esc leaves it.
// A program that keeps asking past STOP_READS_MAX such reads is ended.
inline constexpr int STOP_READS_MAX = 300;
void request_stop();
bool stop_requested();
