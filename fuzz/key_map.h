#pragma once
// Fuzzing input bytes as key codes: printable bytes type themselves, the
// others name the keys that move, edit and leave (Enter, Esc, the arrows,
// the paging keys, Ins, Del, Tab, Backspace, F1, F10).
#include <cstdint>

int key_of_byte(std::uint8_t b);
