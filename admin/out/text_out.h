#pragma once
// Output gathered into large writes, without the stream's formatting:
// the commands' tables write tens of millions of values, straight into
// this buffer.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

// Rows are written in place: room(n) gives a pointer with n bytes free
// behind it (what was taken is written out first if need be), extend(p,
// n) room behind p without writing out what is not taken yet (the row
// begun at row_start(); the buffer may move, p's bytes with it),
// advance(end) takes what was written up to end.
class text_out {
 public:
  explicit text_out(std::ostream& os) : os_(os), buf_(std::make_unique_for_overwrite<char[]>(CAPACITY)) {}
  ~text_out() { flush(); }
  text_out(const text_out&) = delete;
  text_out& operator=(const text_out&) = delete;
  // Whether the output is a terminal: stored control bytes (a title may
  // hold ESC ] 0 ; ... BEL) are then shown as the program's screens show
  // them, never written raw, whatever the form (tables show them so
  // everywhere).  A file gets CSV and JSON byte for byte.
  bool terminal = false;
  text_out& operator<<(const std::string& s) { return add(s.data(), s.size()); }
  text_out& operator<<(const char* s) { return add(s, std::char_traits<char>::length(s)); }
  text_out& operator<<(char c) { return add(&c, 1); }
  text_out& add(const char* s, std::size_t n) {
    char* p = room(n);
    std::copy_n(s, n, p);
    advance(p + n);
    return *this;
  }
  char* room(std::size_t n) {
    if (capacity_ - used_ < n) make_room(n);
    return buf_.get() + used_;
  }
  char* extend(char* p, std::size_t n) {
    const auto at = static_cast<std::size_t>(p - buf_.get());
    if (capacity_ - at < n) grow(at, at + n);
    return buf_.get() + at;
  }
  char* row_start() { return buf_.get() + used_; }
  void advance(char* end) {
    used_ = static_cast<std::size_t>(end - buf_.get());
    if (used_ >= LIMIT) flush();
  }
  void flush() {
    if (used_ > 0) os_.write(buf_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t LIMIT = 1 << 16;       // written when this full
  static constexpr std::size_t CAPACITY = 2 * LIMIT;  // room for a row after LIMIT - 1 bytes
  void make_room(std::size_t n);
  void grow(std::size_t keep, std::size_t n);
  std::ostream& os_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = CAPACITY;
  std::size_t used_ = 0;
};

// Whether os is the process's standard output and that is a terminal.
bool is_terminal(const std::ostream& os);
// Control bytes in UTF-8 text (below 0x20, and 0x7F): bytes of stored
// text that a terminal would take as commands.
// Looked at whole, without a branch per byte: every shown field of a
// table goes through it.
inline bool has_control_bytes(std::string_view utf8) {
  unsigned any = 0;
  for (const char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    any |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u == 0x7F);
  }
  return any != 0;
}
// The text with each control byte as the screens show it, its code page
// 437 glyph (0x1B as an arrow, 0x07 as a dot, 0 as a blank).  At most
// three bytes for each byte of the text, written at out; returns the end.
char* put_screen_glyphs(std::string_view utf8, char* out);
std::string screen_text(std::string_view utf8);
