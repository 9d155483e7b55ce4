#include "admin/out/text_out.h"

#include <iostream>
#include <unistd.h>

#include "charset/cp437.h"

void text_out::grow(std::size_t keep, std::size_t n) {
  // A row longer than the room left: the buffer grows with the row in it.
  capacity_ = std::max(n, 2 * capacity_);
  auto longer = std::make_unique_for_overwrite<char[]>(capacity_);
  std::copy_n(buf_.get(), keep, longer.get());
  buf_ = std::move(longer);
}

void text_out::make_room(std::size_t n) {
  flush();
  if (n <= capacity_) return;
  // A row larger than the buffer: a longer buffer for it and those after.
  capacity_ = n;
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

bool is_terminal(const std::ostream& os) { return &os == &std::cout && isatty(STDOUT_FILENO) == 1; }

namespace {
bool control_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
}  // namespace

char* put_screen_glyphs(std::string_view utf8, char* out) {
  for (const char c : utf8) {
    if (!control_byte(c)) {
      *out++ = c;
      continue;
    }
    // UTF-8 of the stored text holds bytes below 0x80 only as themselves
    // (the upper half's sequences are all 0x80 and above), so the byte is
    // the stored one.
    std::string glyph;
    append_utf8(glyph, CP437[static_cast<unsigned char>(c)]);
    out = std::copy(glyph.begin(), glyph.end(), out);
  }
  return out;
}

std::string screen_text(std::string_view utf8) {
  if (!has_control_bytes(utf8)) return std::string(utf8);
  std::string out(3 * utf8.size(), '\0');
  out.resize(static_cast<std::size_t>(put_screen_glyphs(utf8, out.data()) - out.data()));
  return out;
}
