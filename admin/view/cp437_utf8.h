#pragma once
// Text fields as stored (code page 437, padded with blanks) to UTF-8.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "charset/cp437.h"
#include "storage/disk/bytes.h"

// Bytes below 0x80 are taken as ASCII; the upper half through the table.
std::string cp437_to_utf8(std::span<const u8> text);
// The same with trailing blanks (and NULs) removed, for a stored field.
std::string field_text(std::span<const u8> field);
// A stored field without its trailing blanks (and NULs): the bytes that
// field_text converts.
std::span<const u8> trimmed_field(std::span<const u8> field);

// Writers straight into an output buffer, one pass and no string between
// (exports write tens of millions of fields): each writes text at out and
// returns the end of what it wrote.  The caller gives room for
// MAX_UTF8_PER_BYTE (put_utf8) or MAX_JSON_PER_BYTE (put_json_text) bytes
// for each byte of text.
inline constexpr std::size_t MAX_UTF8_PER_BYTE = 3;  // code page 437 is all in the Basic Multilingual Plane
inline constexpr std::size_t MAX_JSON_PER_BYTE = 6;  // a control code as backslash, u and four hex digits
// The text in UTF-8, as cp437_to_utf8.
char* put_utf8(std::span<const u8> text, char* out);
// The text in UTF-8 as the inside of a JSON string, escaped as
// json_string escapes the UTF-8 text: quotes and backslashes after a
// backslash, control codes as backslash, u and four hex digits.
char* put_json_text(std::span<const u8> text, char* out);
// The same two for a whole stored field, trailing blanks (and NULs)
// dropped: put_utf8(trimmed_field(field)) and put_json_text(trimmed_
// field(field)).  A field of plain ASCII, as most are, is looked at eight
// bytes at a time and copied whole (the bytes past its text are written
// over by what follows), so the room is MAX_UTF8_PER_BYTE or
// MAX_JSON_PER_BYTE bytes for each byte of the whole field.
char* put_utf8_field(std::span<const u8> field, char* out);
char* put_json_field(std::span<const u8> field, char* out);
// A stored key for a message, in quotes: trailing blanks dropped, the
// program's characters in UTF-8, control codes, quotes and backslashes as
// \xNN, so that a message shows 'Amélie' as the export does.
std::string key_for_message(std::span<const u8> key);

// The character whose sequence starts at s[i], into c, and how many bytes
// follow its first; -1 where no sequence starts or it is cut short.  Read
// as its bits say: a longer form than needed, a surrogate or a value past
// U+10FFFF is read too, for the caller to refuse.
int utf8_at(const std::string& s, std::size_t i, char32_t& c);
// The characters of UTF-8 text; a byte that starts no sequence stands for
// itself as U+FFFD.
std::vector<char32_t> utf8_chars(const std::string& s);
// UTF-8 text as the program stores it, or nothing when a character has no
// code page 437 byte.
std::optional<std::string> utf8_to_cp437(const std::string& s);
