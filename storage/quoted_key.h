#pragma once
// A stored key (a title or an account name) as messages show it: in single
// quotes, trailing blanks dropped, printable ASCII as it is, and control
// codes, DEL, quotes and backslashes as \xNN, so that a key holding them
// can neither end the quotes early nor reach the terminal as a command.
#include <span>
#include <string>

#include "storage/disk/bytes.h"

// Appends a byte of the upper half (0x80-0xFF) to out: the data tools
// write the program's character there, as the screens show it.
using high_byte_writer = void (*)(std::string& out, u8 byte);

// With no writer, the upper half is written as \xNN too.
std::string quoted_key(std::span<const u8> key, high_byte_writer high = nullptr);
