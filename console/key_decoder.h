#pragma once
// Turns the bytes a terminal sends into the program's key codes.
//
// Every escape sequence is consumed whole: the cursor, editing and
// function keys in each of their common spellings (normal and application
// cursor mode, xterm, VT220, rxvt and Linux console), the keypad in
// application mode as the characters printed on its keys, and any other
// CSI ("ESC [" parameters, intermediates, final byte), SS3 ("ESC O" and
// one byte) or "ESC [ [" and one byte sequence, which is dropped.  A
// modified key (Shift, Ctrl or Alt with an arrow, say) acts as the plain
// key; Alt with a character key is dropped.
//
// Characters are decoded in the terminal's character set (UTF-8, or the
// locale's own through mbrtowc) and given as their code page 437 code;
// one that code page 437 cannot hold is refused, and a byte that does not
// decode is skipped on its own.  Inside a bracketed paste only printable
// characters come through, marked as pasted (keys::PASTED).
#include <cstddef>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

class key_decoder {
 public:
  // Events that are not keys.
  static constexpr int REDRAW = -2;   // Ctrl-L: repaint the whole screen
  static constexpr int REFUSED = -3;  // input that cannot be a key: ring the bell

  explicit key_decoder(bool utf8) : utf8_(utf8) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next key or event, or nothing while the bytes so far may still be
  // the start of a longer sequence (or there are none).
  std::optional<int> next();
  // True while bytes wait for more to complete them; the caller waits the
  // escape delay for more and then calls expire().
  bool waiting() const { return pos_ < buf_.size(); }
  // The wait for more bytes ran out: what is pending is taken as it is
  // (a lone Esc is the Esc key, a cut-off sequence is dropped).
  void expire() { expired_ = true; }
  bool in_paste() const { return paste_; }

 private:
  struct parsed {
    bool complete;
    std::size_t length;
    int key;  // 0: nothing
  };
  parsed parse_escape() const;
  parsed parse_csi(std::size_t at) const;
  parsed parse_ss3(std::size_t at) const;
  parsed parse_char();
  std::optional<int> deliver(int key, bool typed_text);
  void consume(std::size_t n);

  bool utf8_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool expired_ = false;
  bool paste_ = false;
  bool last_refused_ = false;
  std::mbstate_t mb_{};
};

// The key a CSI sequence stands for: its parameter bytes and final byte
// (the text between "ESC [" and the end, final included).  0 for none.
int csi_key(std::string_view params, char final_byte);
