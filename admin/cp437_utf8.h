#pragma once
// Text fields as stored (code page 437, padded with blanks) to UTF-8.
#include <span>
#include <string>

#include "storage/bytes.h"

// Bytes below 0x80 are taken as ASCII; the upper half through the table.
std::string cp437_to_utf8(std::span<const u8> text);
// The same with trailing blanks (and NULs) removed, for a stored field.
std::string field_text(std::span<const u8> field);
// Number of characters in a UTF-8 string, for padding table columns.
std::size_t utf8_length(const std::string& s);
