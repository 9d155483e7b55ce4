#pragma once
// Text fields as stored (code page 437, padded with blanks) to UTF-8.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "charset/cp437.h"
#include "storage/bytes.h"

// Bytes below 0x80 are taken as ASCII; the upper half through the table.
std::string cp437_to_utf8(std::span<const u8> text);
// The same with trailing blanks (and NULs) removed, for a stored field.
std::string field_text(std::span<const u8> field);
// A stored key for a message, in quotes: trailing blanks dropped, the
// program's characters in UTF-8, control codes, quotes and backslashes as
// \xNN, so that a message shows 'Amélie' as the export does.
std::string key_for_message(std::span<const u8> key);
// The same, for check_options::key_text.
std::string key_for_message_at(const u8* key, int n);
// Number of characters in a UTF-8 string, for padding table columns.
std::size_t utf8_length(const std::string& s);

// The character of one stored byte.
char32_t cp437_char(u8 b);
// The characters of UTF-8 text; a byte that starts no valid sequence
// stands for itself as U+FFFD.
std::vector<char32_t> utf8_chars(const std::string& s);
// UTF-8 text as the program stores it, or nothing when a character has no
// code page 437 byte.
std::optional<std::string> utf8_to_cp437(const std::string& s);
