/*
 * Converts between CP437 bytes, the shop's text, and UTF-8. Bytes below 0x80 pass through, and
 * higher ones map through the CP437 table; the reverse search of that table refuses any character
 * the table lacks.
 */
#include "admin/cp437_utf8.h"

#include "charset/cp437.h"

char32_t cp437_char(u8 b) { return b < 0x80 ? char32_t{b} : CP437[b]; }

std::vector<char32_t> utf8_chars(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // more is the number of continuation bytes the lead byte announces, or -1 for a stray
    // continuation byte or a byte from 0xF8 up.
    const int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of s, or one with a bad continuation byte, gives U+FFFD and
    // advances one byte, so the next byte is read afresh.
    bool ok = more >= 0 && i + static_cast<std::size_t>(more) < s.size();
    for (int k = 1; ok && k <= more; ++k) {
      const auto t = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

std::optional<std::string> utf8_to_cp437(const std::string& s) {
  std::string out;
  for (char32_t c : utf8_chars(s)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A linear search of the table's upper half; the index found is the CP437 byte.
    std::size_t i = 0x80;
    while (i < CP437.size() && CP437[i] != c) ++i;
    if (i == CP437.size()) return std::nullopt;
    out += static_cast<char>(i);
  }
  return out;
}

std::string cp437_to_utf8(std::span<const u8> text) {
  // Text that is all ASCII is returned without reserving or mapping.
  std::size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  std::string out(reinterpret_cast<const char*>(text.data()), ascii);
  if (ascii == text.size()) return out;
  out.reserve(text.size() * 2);
  for (u8 b : text.subspan(ascii)) {
    if (b < 0x80) out += static_cast<char>(b);
    else append_utf8(out, cp437_char(b));
  }
  return out;
}

std::string field_text(std::span<const u8> field) {
  std::size_t n = field.size();
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  return cp437_to_utf8(field.first(n));
}

std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string key_for_message(std::span<const u8> key) {
  std::size_t n = key.size();
  while (n > 0 && key[n - 1] == ' ') --n;
  std::string s = "'";
  for (u8 b : key.first(n)) {
    // The quote and the backslash are escaped too, so the quotes around the key stay unambiguous.
    if (b < 0x20 || b == 0x7F || b == '\'' || b == '\\') {
      static constexpr char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[b >> 4];
      s += hex[b & 15];
    } else {
      append_utf8(s, cp437_char(b));
    }
  }
  return s + "'";
}

std::string key_for_message_at(const u8* key, int n) {
  return key_for_message(std::span<const u8>(key, static_cast<std::size_t>(n)));
}
